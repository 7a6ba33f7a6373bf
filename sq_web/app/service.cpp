/*
 * Checks a proposed service name and returns why it is unfit, or an empty text when it fits.
 */
#include "sq_web/app/service.h"

namespace ravelin {

std::string service_name_problem(const std::string& name) {
  if (name.empty() || name.size() > 64) return "a service name has 1 to 64 characters";
  for (char c : name) {
    // Only ASCII letters, digits, '-', '_' and '.' pass, so any byte above 0x7F fails.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return "a service name has only letters, digits, '-', '_' and '.': " + name;
  }
  return "";
}

}  // namespace ravelin

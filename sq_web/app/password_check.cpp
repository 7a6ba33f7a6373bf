/*
 * Returns the first warning that applies to a web password, checked in this order: empty, the
 * built-in default, the README example, then too short. An empty password therefore reports
 * emptiness, and "" means no warning.
 */
#include "sq_web/app/password_check.h"

#include "sq_web/state/settings_keys.h"

namespace ravelin {

std::string web_password_warning(std::string_view webpass) {
  if (webpass.empty()) return "warning: WEBPASS is empty, so every path reaches the remote control";
  if (webpass == settings_key("WEBPASS").default_value)
    return "warning: WEBPASS is the built-in default, which is published; set your own";
  if (webpass == kSampleWebpass)
    return "warning: WEBPASS is the README's example, which is published; set your own";
  if (webpass.size() < kShortWebpass)
    return "warning: WEBPASS is shorter than " + std::to_string(kShortWebpass) +
           " characters and easy to guess";
  return "";
}

}  // namespace ravelin

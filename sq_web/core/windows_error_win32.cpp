/*
 * Asks FormatMessageA for the system's text of an error code into a 256-byte buffer, strips
 * trailing line ends and full stops, and falls back to "error <code>" when the call returns no
 * characters or nothing remains.
 */
#include <windows.h>

#include "sq_web/core/windows_error.h"

namespace ravelin {

std::string windows_error_text(unsigned long code) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

}  // namespace ravelin

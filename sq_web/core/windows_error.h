#pragma once
// Windows only: the text of a system error code, for the Windows backends' messages.

#include <string>

namespace ravelin {

// The system's own words for `code` (GetLastError, WSAGetLastError), without the trailing full
// stop and line end; "error <code>" when the system has none.
std::string windows_error_text(unsigned long code);

}  // namespace ravelin

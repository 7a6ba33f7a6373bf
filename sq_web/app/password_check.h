#pragma once
// Web passwords that protect nothing much: the start says so, and changes nothing else.

#include <string>
#include <string_view>

namespace ravelin {

// A WEBPASS shorter than this many characters is easy to guess.
inline constexpr std::size_t kShortWebpass = 12;
// The example WEBPASS the README shows: as public as the built-in one.
inline constexpr std::string_view kSampleWebpass = "choose-a-secret";

// The one warning for `webpass` (without a line end): empty (every path reaches the remote
// control), the built-in default, the README's example, or shorter than kShortWebpass
// characters; "" when none applies.
std::string web_password_warning(std::string_view webpass);

}  // namespace ravelin

#pragma once
// `ravelin --check`: the settings as a start in a folder would read them, where each value comes
// from, and what looks wrong, without opening any port.

#include <string>
#include <string_view>

namespace ravelin {

struct SettingsCheck {
  std::string report;  // lines ended by "\n": the keys, then "warning: ..." and "error: ..." lines
  bool fatal = false;  // an error: a start with these settings would stop
};

// Checks `dir`/config.ini and `dir`/web/. `dir` ends with "/".
SettingsCheck check_settings(const std::string& dir);

// True when the text has a line feed without a carriage return before it: such a line does not
// end there, however it looks in an editor.
bool has_lf_only_line_ends(std::string_view text);

// The one warning a start gives for `dir`/config.ini with LF-only line ends; "" for any other.
std::string line_end_warning(const std::string& dir);

}  // namespace ravelin

#pragma once
// config.ini as a start reads it, line by line: where each key's value comes from, what looks
// wrong (`ravelin --check`), and the words a start uses when a setting stops it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sq_web/core/assoc.h"

namespace ravelin {

// One entry of the settings list as the file builds it, with the lines that made it.
struct SettingsEntry {
  std::string name;
  std::string value;
  int line = 0;       // the line that added it
  int last_line = 0;  // the line that set its value last
};

// The file read by the settings list's own rule (a leading UTF-8 byte-order mark dropped, lines
// split at CR LF, a valid line holds exactly one "|"), keeping line numbers.
struct SettingsFile {
  std::string path;
  bool exists = false;
  bool bom = false;                 // it began with a UTF-8 byte-order mark
  bool lf_only = false;             // it has a line feed without a carriage return before it
  bool ends_with_line_end = false;  // empty, or its last line is ended by CR LF
  // Its bytes beyond ASCII are all well-formed UTF-8: its texts (UNIT, MODES) are read as UTF-8.
  // Otherwise they are Windows-1252, as Notepad and older editors on Windows save them.
  bool utf8 = false;
  std::vector<SettingsEntry> entries;
  std::vector<std::string> notes;  // lines skipped or set again: --check warns about them

  // The entry a key reads: the first whose name begins with `key`; null when the key is not set.
  const SettingsEntry* entry_for(std::string_view key) const;
  // Where a key's value comes from, for messages: "line 3" or "default".
  std::string origin(std::string_view key) const;
};

SettingsFile read_settings_file(const std::string& path);

// What --check asks of the system beyond files; main() fills it, tests may leave it out.
struct CheckOptions {
  std::string user;  // --user NAME: judge access as that user ("" : see make_user_access)
  // Why the web server could not listen on port and address right now; "" when it could. Not
  // asked when null.
  std::function<std::string(long port, const std::string& address)> listen_problem;
  // Why the certificate and key files cannot serve HTTPS; "" when they can. Not asked when null.
  std::function<std::string(const std::string& cert_file, const std::string& key_file)> tls_problem;
};

struct SettingsCheck {
  std::string report;  // lines ended by "\n": the keys, then "warning: ..." and "error: ..." lines
  bool fatal = false;  // an error: a start with these settings would stop
};

// Checks `dir`/config.ini, `dir`/web/ and what the settings name. `dir` ends with a separator.
// Writes nothing.
SettingsCheck check_settings(const std::string& dir, const CheckOptions& options = {});

// True when the text has a line feed without a carriage return before it: such a line does not
// end there, however it looks in an editor.
bool has_lf_only_line_ends(std::string_view text);

// What a start says about the file itself before it uses it, one line each without "ravelin: ":
// a byte-order mark dropped, LF-only line ends. Empty for a sound file; a missing file is the
// caller's to describe.
std::vector<std::string> settings_file_warnings(const SettingsFile& file);

// A value as a message shows it: as it stands, or in double quotes with control characters
// made visible when it is empty or holds blanks or controls.
std::string shown_value(std::string_view value);

// The reason a start stops for WEBPORT, "" when it is a port number from 1 to 65535.
std::string web_port_problem(const SettingsFile& file, const std::string& value);

// The reason a start stops for BAUD, "" when it is a speed above 0.
std::string baud_problem(const SettingsFile& file, const std::string& value);

// The words for a serial port that would not open: "serial port /dev/ttyUSB0 (DEVICE, line 1)
// does not exist". `path` the device, `problem` what stands in the way.
std::string serial_port_reason(const SettingsFile& file, long port, const std::string& path,
                               const std::string& problem);

}  // namespace ravelin

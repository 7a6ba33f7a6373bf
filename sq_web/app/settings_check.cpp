/*
 * Judges a settings folder the way a start would read it and writes a readable report.
 * read_settings_file splits config.ini on CR LF into NAME|value entries. It follows the same
 * first-prefix rule as the program's reader and records a note for each odd line.
 * SettingsFile::entry_for and origin then tell which entry answers for a key and on which line.
 * check_settings combines that view with INI_TO_ASSOC's effective values, a UserAccess judge of
 * file and port permissions, a device probe and the MQTT check, and collects warnings and errors.
 * The report ends with every warning, then every error, then whether a start would stop; any error
 * makes it fatal.
 */
#include "sq_web/app/settings_check.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "sq_web/app/app.h"
#include "sq_web/app/password_check.h"
#include "sq_web/app/user_access.h"
#include "sq_web/core/files.h"
#include "sq_web/core/text.h"
#include "sq_web/mqtt/mqtt_check.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/codepage.h"
#include "sq_web/state/process_value.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

namespace {

// True when s starts with prefix; a prefix longer than s fails, because substr then returns all of
// s, which is shorter than the prefix.
bool begins_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// In double quotes, with the control characters a stray line end leaves made visible.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  // Only LF, CR and tab are escaped; every other byte is copied as it is, so a value a<CR>b shows
  // as "a\rb".
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The value when it is digits alone (trailing blanks allowed, as the number rule reads them);
// nothing otherwise.
std::optional<long long> whole_number(std::string_view v) {
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  // At most fifteen digits keeps n*10 + digit well inside long long. Example: "9600  " gives 9600,
  // while " 9600", "96a" and an empty value give nothing.
  if (v.empty() || v.size() > 15) return std::nullopt;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "BAUD fast (line 2)": a key's value and where it stands.
std::string key_value(const SettingsFile& file, std::string_view key, const std::string& value) {
  // origin is "line N" of the last line that set the key, or "default"; the default is left out,
  // so an unset key shows as just "BAUD 9600".
  std::string origin = file.origin(key);
  return std::string(key) + " " + shown_value(value) +
         (origin == "default" ? std::string() : " (" + origin + ")");
}

// Rates a start takes without a warning; check_settings compares BAUD's read speed with these once
// its range test has passed.
constexpr long kStandardSpeeds[] = {50,    75,    110,   134,    150,    200,    300,
                                    600,   1200,  1800,  2400,   4800,   9600,   14400,
                                    19200, 38400, 57600, 115200, 230400, 460800, 921600};

}  // namespace

const SettingsEntry* SettingsFile::entry_for(std::string_view key) const {
  // An entry answers for key when the entry's name begins with the key, so an entry COMPORT
  // answers for COM; the first such entry in file order wins.
  for (const SettingsEntry& e : entries)
    if (begins_with(e.name, key)) return &e;
  return nullptr;
}

std::string SettingsFile::origin(std::string_view key) const {
  const SettingsEntry* e = entry_for(key);
  // last_line, not line: when a key is set twice, the later line holds the value that counts.
  return e ? "line " + std::to_string(e->last_line) : "default";
}

namespace {

// The MQTT broker reachable with these settings, the CA file readable (when MQTTURL is set).
void append_mqtt_check(const ASSOC& oINI, long port, std::string& report,
                       std::vector<std::string>& warnings) {
  // The MQTT check's own report lines go straight into the report; its warnings join the others
  // and are printed with them at the end.
  MqttCheck mqtt = check_mqtt(oINI, port);
  report += mqtt.report;
  warnings.insert(warnings.end(), mqtt.warnings.begin(), mqtt.warnings.end());
}

}  // namespace

bool has_lf_only_line_ends(std::string_view text) {
  // An LF at the very start, or one not preceded by CR, counts: "A|1\r\nB|2\nC|3" is true because
  // of the second LF.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

SettingsFile read_settings_file(const std::string& path) {
  SettingsFile f;
  f.path = path;
  std::error_code ec;
  // The error_code form gives false for a missing or unreadable path instead of throwing.
  f.exists = std::filesystem::is_regular_file(path, ec);
  std::string text = MYREADFILE(path);
  f.bom = has_utf8_bom(text);
  // The mark is removed before the line-end and UTF-8 tests, so it counts neither as text nor as
  // part of the first name.
  if (f.bom) text.erase(0, kUtf8Bom.size());
  f.lf_only = has_lf_only_line_ends(text);
  // An empty file counts as ending with a line end.
  f.ends_with_line_end = text.empty() || text.ends_with("\r\n");
  // Pure ASCII text is not marked UTF-8. Only a BOM, or valid UTF-8 with at least one byte of 0x80
  // or above, sets it; otherwise check_settings converts shown values from ANSI.
  f.utf8 = f.bom || (is_utf8(text) &&
                     std::any_of(text.begin(), text.end(), [](char c) { return c & 0x80; }));

  // Each valid line sets the value of the first entry whose name begins with the line's name,
  // or adds an entry when none does: the list's own rule, so the report cannot drift from it.
  std::vector<std::string> lines = SPLIT(text, "\r\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line numbers are 1-based and count CR LF lines only, so lines joined by a lone LF share one
    // number.
    const int n = static_cast<int>(i) + 1;
    const std::string& line = lines[i];
    std::vector<std::string> parts = SPLIT(line, "|");
    // Any count of parts other than two means no '|' or several; an empty line is skipped without
    // a note.
    if (parts.size() != 2) {
      if (!line.empty())
        f.notes.push_back("line " + std::to_string(n) +
                          " is skipped: a setting is NAME|value with exactly one |");
      continue;
    }
    const std::string& name = parts[0];
    SettingsEntry* hit = nullptr;
    for (SettingsEntry& e : f.entries)
      if (begins_with(e.name, name)) {
        hit = &e;
        break;
      }
    if (!hit) {
      // A new entry starts with line and last_line both at this line.
      f.entries.push_back(SettingsEntry{name, parts[1], n, n});
      continue;
    }
    const std::string at = " (line " + std::to_string(hit->line) + ")";
    // An empty name is a prefix of every name, so it lands on the very first entry.
    if (name.empty()) {
      f.notes.push_back("line " + std::to_string(n) + " has an empty name: it sets the value of " +
                        in_quotes(hit->name) + at);
    } else if (hit->name != name) {
      f.notes.push_back("line " + std::to_string(n) + " " + in_quotes(name) +
                        " adds no setting of its own: it sets the value of " +
                        in_quotes(hit->name) + at + ", the first name that begins with " +
                        in_quotes(name));
    } else {
      f.notes.push_back("line " + std::to_string(n) + ": " + in_quotes(name) +
                        " is set again (first" + at + "); the later value counts");
    }
    // In each matched case the value and last_line move to this line, while line keeps the first
    // one, which the notes quote.
    hit->value = parts[1];
    hit->last_line = n;
  }
  return f;
}

// The two file-level warnings a start prints, each with the "warning: " prefix and the file's
// path; the per-line notes are left to check_settings.
std::vector<std::string> settings_file_warnings(const SettingsFile& file) {
  std::vector<std::string> out;
  if (file.bom)
    out.push_back("warning: " + file.path +
                  " begins with a UTF-8 byte-order mark (as Notepad saves it); it is left out");
  if (file.lf_only)
    out.push_back("warning: " + file.path +
                  " has lines ended by LF alone; only CR LF ends a line, so such lines run "
                  "together (run ravelin --check)");
  return out;
}

std::string shown_value(std::string_view value) {
  bool plain = !value.empty();
  // Bytes are compared unsigned, so those of 0x80 and above count as plain. A space, a control
  // byte, DEL or an empty value makes it quoted, so 9600 with a trailing space is shown in quotes.
  for (unsigned char c : value) plain = plain && c > ' ' && c != 0x7F;
  return plain ? std::string(value) : in_quotes(value);
}

std::string web_port_problem(const SettingsFile& file, const std::string& value) {
  const SettingsKey& key = settings_key("WEBPORT");
  // Strict: only digits, with trailing blanks, within the table's min and max pass, so "80x"
  // fails.
  std::optional<long long> n = whole_number(value);
  if (n && *n >= key.min && *n <= key.max) return "";
  return key_value(file, key.name, value) + " is not a port number (" + std::to_string(key.min) +
         " to " + std::to_string(key.max) + ")";
}

std::string baud_problem(const SettingsFile& file, const std::string& value) {
  const SettingsKey& key = settings_key("BAUD");
  // Unlike the web port, the speed is read leniently by settings_number and only its range is
  // judged here; check_settings warns separately when the text is not plain digits.
  if (const long n = settings_number(value); n >= key.min && n <= key.max) return "";
  return key_value(file, key.name, value) + " is not a speed";
}

std::string serial_port_reason(const SettingsFile& file, long port, const std::string& path,
                               const std::string& problem) {
  std::string origin;
  // DEVICE names the port when it is set and not empty; otherwise COM's number does, with its line
  // or "by default".
  if (file.entry_for("DEVICE") && !file.entry_for("DEVICE")->value.empty()) {
    origin = "DEVICE, " + file.origin("DEVICE");
  } else {
    origin = "COM " + std::to_string(port) + ", " +
             (file.entry_for("COM") ? file.origin("COM") : std::string("by default"));
  }
  // With no probed path, the port is named COM plus its number.
  return "serial port " + (path.empty() ? "COM" + std::to_string(port) : path) + " (" + origin +
         ") " + problem;
}

SettingsCheck check_settings(const std::string& dir, const CheckOptions& options) {
  SettingsCheck out;
  std::vector<std::string> warnings, errors;
  // dir is joined without a separator, so it must already end in one; the web folder below is
  // built the same way.
  const SettingsFile file = read_settings_file(dir + "config.ini");

  std::string who_error;
  std::unique_ptr<UserAccess> user = make_user_access(options.user, dir, &who_error);
  // Without a user to judge as, nothing else can be judged: the report is that one error, and it
  // is fatal.
  if (!user) {
    out.report = "error: " + who_error + "\n";
    out.fatal = true;
    return out;
  }

  // A missing file and an unreadable one are both errors, though a start would run on defaults.
  if (!file.exists) {
    errors.push_back("no " + file.path + ": every key would take its default (COM" +
                     settings_key("COM").default_value + ", web port " +
                     settings_key("WEBPORT").default_value + ", the built-in WEBPASS)");
  } else if (std::string why = user->access_problem(file.path, false); !why.empty()) {
    errors.push_back(user->who() + " cannot read " + file.path + " (" + why +
                     "): every key would take its default");
  }
  if (file.bom)
    warnings.push_back(
        "config.ini begins with a UTF-8 byte-order mark (as Notepad saves it); "
        "ravelin leaves it out");
  // A start lives with such lines (it warns and reads the file as it stands), so they are a
  // warning here too: what they cost shows in the values below and in the errors they cause.
  if (file.lf_only)
    warnings.push_back(
        "config.ini has lines ended by LF alone: only CR LF ends a line, so those lines run "
        "together (a file without any CR LF is one line, and every key takes its default); "
        "save it with CR LF line ends");
  // The reader's notes (skipped lines, names set twice or reached through a prefix) become
  // warnings as they stand.
  for (const std::string& n : file.notes) warnings.push_back(n);

  // Effective values through the program's own reader, so the report cannot drift from it.
  const ASSOC oINI = INI_TO_ASSOC(file.path);
  std::string report = "settings of " + file.path + (file.exists ? "" : " (no such file)") + "\n";
  // Only values with a byte of 0x80 or above make the encoding worth stating.
  const bool beyond_ascii =
      std::any_of(file.entries.begin(), file.entries.end(), [](const auto& e) {
        return std::any_of(e.value.begin(), e.value.end(), [](char c) { return c & 0x80; });
      });
  if (beyond_ascii)
    report += file.utf8 ? "  texts read as UTF-8\n"
                        : "  texts read as Windows-1252 (the file is not valid UTF-8)\n";
  // Names are padded to the longest key name so the '=' signs line up: with COM and WEBPASS the
  // width is 7, and COM becomes "COM    ".
  size_t width = 0;
  for (const SettingsKey& k : settings_keys()) width = std::max(width, std::string(k.name).size());
  std::vector<const SettingsEntry*> used;
  for (const SettingsKey& k : settings_keys()) {
    const SettingsEntry* e = file.entry_for(k.name);
    const std::string value = read_setting(oINI, k);
    std::string shown = file.utf8 ? value : ansi_to_utf8(value);  // the terminal's UTF-8
    // A secret's value is never shown: only its length when the file sets it, otherwise whether a
    // non-empty default exists.
    if (k.secret)
      shown = e                  ? "(set, " + std::to_string(value.size()) + " characters)"
              : *k.default_value ? "(built in)"
                                 : "(not set)";
    std::string origin = "default";
    if (e) {
      used.push_back(e);
      origin = "file, line " + std::to_string(e->last_line);
      // The entry reached the key through the prefix rule, so its own name is shown and warned
      // about.
      if (e->name != k.name) {
        origin += " " + in_quotes(e->name);
        warnings.push_back(in_quotes(e->name) + " (line " + std::to_string(e->line) +
                           ") answers for " + k.name +
                           ": a key reads the first name that "
                           "begins with it");
      }
    }
    std::string name = k.name;
    name.resize(width, ' ');
    report += "  " + name + " = " + (k.secret ? shown : in_quotes(shown)) + "  (" + origin + ")\n";
  }
  // used holds the entries some key read; any other entry, compared by address, is unknown.
  for (const SettingsEntry& e : file.entries) {
    if (std::find(used.begin(), used.end(), &e) == used.end())
      warnings.push_back("unknown key " + in_quotes(e.name) + " (line " + std::to_string(e.line) +
                         "): no setting reads it");
  }
  // Panel problems come in the file's encoding and are converted when it is ANSI, like the shown
  // values.
  for (const std::string& p : panel_settings(oINI, file.utf8).problems)
    warnings.push_back(file.utf8 ? p : ansi_to_utf8(p));

  // Each value as a start reads it, judged by the table's limits.
  auto set = [&](const SettingsKey& k) { return file.entry_for(k.name) != nullptr; };
  auto value = [&](const SettingsKey& k) { return read_setting(oINI, k); };
  // A COM that is not plain digits is only a warning, which shows the count it is read as.
  if (const SettingsKey& com = settings_key("COM"); set(com) && !whole_number(value(com)))
    warnings.push_back(key_value(file, com.name, value(com)) +
                       " is not a whole number: it "
                       "counts as " +
                       std::to_string(read_setting_number(oINI, com)));
  const std::string baud = value(settings_key("BAUD"));
  // An out-of-range speed is an error. A speed in range gets warnings only, for a loose spelling
  // or for a rate outside kStandardSpeeds.
  if (std::string why = baud_problem(file, baud); !why.empty()) {
    errors.push_back(why);
  } else {
    const long speed = read_setting_number(oINI, settings_key("BAUD"));
    if (!whole_number(baud))
      warnings.push_back(key_value(file, "BAUD", baud) + " counts as " + std::to_string(speed));
    if (std::find(std::begin(kStandardSpeeds), std::end(kStandardSpeeds), speed) ==
        std::end(kStandardSpeeds))
      warnings.push_back(key_value(file, "BAUD", baud) +
                         " is not a standard rate: only a port whose driver takes any rate can "
                         "be set to it, or the start stops");
  }
  if (const SettingsKey& timeout = settings_key("TIMEOUT");
      set(timeout) && !whole_number(value(timeout)))
    warnings.push_back(key_value(file, timeout.name, value(timeout)) +
                       " is not a number of milliseconds: it counts as " +
                       std::to_string(read_setting_number(oINI, timeout)));
  if (const SettingsKey& gap = settings_key("GAP"); set(gap)) {
    const std::string text = value(gap);
    std::optional<long long> n = whole_number(text);
    const std::string most = std::to_string(gap.max);
    // Zero or a non-number falls back to the default gap, and a value above the most is cut to the
    // most; both cases are warnings.
    if (!n || *n == 0)
      warnings.push_back(key_value(file, gap.name, text) +
                         " is not a number above 0: the default gap is used");
    else if (*n > gap.max)
      warnings.push_back(key_value(file, gap.name, text) + " is above " + most + ": " + most +
                         " is used");
  }
  for (const SettingsKey* k : {&settings_key("Q"), &settings_key("H")}) {
    const std::string v = value(*k);
    std::optional<long long> n = whole_number(v);
    const std::string most = std::to_string(k->max);
    // Q and H go to the device as text, so a value longer than the maximum's digits is also warned
    // about: with a maximum of 99, "0099" is in range but has four characters.
    if (set(*k) && (!n || *n < k->min || *n > k->max || v.size() > most.size()))
      warnings.push_back(key_value(file, k->name, v) + " is sent as it stands (" + k->name + "=" +
                         v + "); the device takes " + std::to_string(k->min) + " to " + most);
  }
  if (const SettingsKey& repeat = settings_key("REPEAT");
      set(repeat) && !whole_number(value(repeat)))
    warnings.push_back(key_value(file, repeat.name, value(repeat)) +
                       " is not a number of milliseconds: it goes into the status frame's script "
                       "as it stands, the script fails and the panel never updates");
  {
    const SettingsKey& key = settings_key("WEBPASS");
    // web_password_warning's text carries its own "warning: " prefix, which is cut because the
    // report adds one to every warning.
    std::string why = web_password_warning(value(key));
    if (!set(key))
      warnings.push_back(
          "WEBPASS is the built-in one, which is published: a start writes a "
          "random one into config.ini when it may write the file");
    else if (!why.empty())
      warnings.push_back(why.substr(std::string_view("warning: ").size()));
  }
  if (const std::string journal = value(settings_key("JOURNAL")); !journal.empty()) {
    std::filesystem::path p(journal);
    // A relative journal path lies under dir. An existing file must be writable; otherwise its
    // folder must be, or dir when the path has no folder.
    if (p.is_relative()) p = std::filesystem::path(dir) / p;
    std::error_code ec;
    const std::string target = p.string();
    std::string why;
    if (std::filesystem::exists(p, ec)) {
      why = user->access_problem(target, true);
    } else {
      std::filesystem::path folder = p.parent_path();
      why = user->access_problem(folder.empty() ? dir : folder.string(), true);
      if (!why.empty()) why = "its folder: " + why;
    }
    if (!why.empty())
      warnings.push_back(key_value(file, "JOURNAL", journal) + " cannot be written by " +
                         user->who() + " (" + why + "): the journal stays in memory only");
  }

  const long port = read_setting_number(oINI, settings_key("COM"));
  const DeviceProbe device = probe_device(port, value(settings_key("DEVICE")), false);
  std::string device_problem = device.problem;
  // The access test runs only once the probe has found the device, since it needs the device's
  // path.
  if (device_problem.empty()) {
    if (std::string why = user->access_problem(device.path, true); !why.empty())
      device_problem = "cannot be read and written by " + user->who() + " (" + why +
                       "; on Debian the dialout group gives access)";
  }
  if (!device_problem.empty()) {
    errors.push_back(serial_port_reason(file, port, device.path, device_problem));
  } else {
    report += "  serial port: " + device.path + "\n";
    report += "  low latency: " + low_latency_hint(device.path) + "\n";
    // A DEVICE path that could lead to another adapter only warns; an empty hint means there is
    // nothing to suggest.
    if (const std::string stable = stable_name_hint(device.path); !stable.empty())
      warnings.push_back("DEVICE " + device.path +
                         " may lead to another adapter after a re-plug; this adapter's stable "
                         "name is " +
                         stable);
  }

  const std::string webport = value(settings_key("WEBPORT"));
  // The port is only tried when its text passes. user->port_problem comes first; listen_problem,
  // when the caller gives one, is asked only if port_problem finds nothing.
  if (std::string why = web_port_problem(file, webport); !why.empty()) {
    errors.push_back(why);
  } else {
    const long wp = read_setting_number(oINI, settings_key("WEBPORT"));
    const std::string bind = value(settings_key("WEBBIND"));
    std::string why_not = user->port_problem(wp);
    if (why_not.empty() && options.listen_problem) why_not = options.listen_problem(wp, bind);
    if (!why_not.empty()) {
      errors.push_back("web server cannot listen on port " + std::to_string(wp) +
                       (bind.empty() ? "" : " of " + shown_value(bind)) + ": " + why_not);
    }
  }
  {
    // HTTPS: both files, readable by the user a start runs as, a key that belongs to the
    // certificate, and a key nobody else reads.
    const std::string cert = value(settings_key("WEBCERT")), key = value(settings_key("WEBKEY"));
    auto at = [&](const std::string& f) {
      std::filesystem::path p(f);
      return (p.is_relative() ? std::filesystem::path(dir) / p : p).string();
    };
    // Exactly one of WEBCERT and WEBKEY set is an error; with neither set, the server stays plain
    // HTTP and nothing more is checked.
    if (cert.empty() != key.empty()) {
      errors.push_back("HTTPS needs both WEBCERT and WEBKEY: only " +
                       std::string(cert.empty() ? "WEBKEY" : "WEBCERT") + " is set");
    } else if (!cert.empty()) {
      std::string why;
      // Only the first unreadable file is named, and tls_problem is asked only when both files are
      // readable.
      for (const auto& [name, f] : {std::pair{"WEBCERT", cert}, std::pair{"WEBKEY", key}})
        if (std::string no = user->access_problem(at(f), false); !no.empty() && why.empty())
          why = key_value(file, name, f) + " cannot be read by " + user->who() + " (" + no + ")";
      if (why.empty() && options.tls_problem) why = options.tls_problem(at(cert), at(key));
      if (!why.empty()) {
        errors.push_back("web server cannot start HTTPS: " + why);
      } else {
        report += "  web server: HTTPS with " + at(cert) + "\n";
        // others_may_read names who else may read the key, or is empty.
        if (std::string who = user->others_may_read(at(key)); !who.empty())
          warnings.push_back(key_value(file, "WEBKEY", key) + " can be read by " + who +
                             ", not only by " + user->who() +
                             ": whoever reads it can pose as this server (chmod 0600, or 0640 "
                             "with a group of the service user alone)");
      }
    }
  }
  append_mqtt_check(oINI, port, report, warnings);

  const std::string web = dir + "web";
  std::error_code ec;
  // A missing web folder only warns, because the settings still let a start run.
  if (!std::filesystem::is_directory(web, ec))
    warnings.push_back("no web/ folder in " + dir + ": the panel's pages and images are missing");

  // Shown only when judging for a user other than the current one.
  if (user->who() != "this user") report += "  judged as " + user->who() + "\n";
  // Warnings come first, then errors, each with its prefix; reload_settings takes the lines that
  // begin with "error: " as its reasons.
  for (const std::string& w : warnings) report += "warning: " + w + "\n";
  for (const std::string& e : errors) report += "error: " + e + "\n";
  // Any error is fatal; warnings never are.
  out.fatal = !errors.empty();
  report += out.fatal ? "ravelin would stop at start\n" : "ravelin would start\n";
  out.report = std::move(report);
  return out;
}

}  // namespace ravelin

#include "sq_web/app/settings_check.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "sq_web/app/app.h"
#include "sq_web/app/settings_keys.h"
#include "sq_web/core/assoc.h"
#include "sq_web/core/files.h"
#include "sq_web/core/text.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/process_value.h"

namespace ravelin {

namespace {

// One entry of the settings list as the file builds it, with the line that made it.
struct Entry {
  std::string name;
  std::string value;
  int line = 0;       // the line that added it
  int last_line = 0;  // the line that set its value
};

bool begins_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// In double quotes, with the control characters a stray line end leaves made visible.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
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

// The key's entry by the list's own rule: the first whose name begins with the key.
const Entry* entry_for(const std::vector<Entry>& entries, std::string_view key) {
  for (const Entry& e : entries)
    if (begins_with(e.name, key)) return &e;
  return nullptr;
}

bool starts_with_number(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (i < v.size() && v[i] == '.') ++i;
  return i < v.size() && v[i] >= '0' && v[i] <= '9';
}

}  // namespace

bool has_lf_only_line_ends(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

std::string line_end_warning(const std::string& dir) {
  const std::string file = dir + "config.ini";
  if (!has_lf_only_line_ends(MYREADFILE(file))) return "";
  return "ravelin: warning: " + file +
         " has lines ended by LF alone; only CR LF ends a line, so such lines run together "
         "(run ravelin --check)";
}

SettingsCheck check_settings(const std::string& dir) {
  SettingsCheck out;
  std::vector<std::string> warnings, errors;
  const std::string file = dir + "config.ini";
  std::error_code ec;
  const bool exists = std::filesystem::is_regular_file(file, ec);
  const std::string text = MYREADFILE(file);

  // The file read line by line as the program reads it, keeping line numbers for the report.
  std::vector<Entry> entries;
  if (!exists) {
    warnings.push_back("no " + file + ": every key takes its default");
  } else if (has_lf_only_line_ends(text)) {
    warnings.push_back(
        "config.ini has lines ended by LF alone: only CR LF ends a line, so those lines run "
        "together (a file without any CR LF is one line, and every key takes its default)");
  }
  std::vector<std::string> lines = SPLIT(text, "\r\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    const std::string& line = lines[i];
    std::vector<std::string> parts = SPLIT(line, "|");
    if (parts.size() != 2) {
      if (!line.empty())
        warnings.push_back("line " + std::to_string(n) +
                           " is skipped: a setting is NAME|value with exactly one |");
      continue;
    }
    const std::string& name = parts[0];
    Entry* hit = nullptr;
    for (Entry& e : entries)
      if (begins_with(e.name, name)) {
        hit = &e;
        break;
      }
    if (!hit) {
      entries.push_back(Entry{name, parts[1], n, n});
      continue;
    }
    if (name.empty()) {
      warnings.push_back("line " + std::to_string(n) + " has an empty name: it sets the value of " +
                         in_quotes(hit->name) + " (line " + std::to_string(hit->line) + ")");
    } else if (hit->name != name) {
      warnings.push_back("line " + std::to_string(n) + ": " + in_quotes(name) +
                         " is shadowed: names are found by their beginning, so it sets " +
                         in_quotes(hit->name) + " (line " + std::to_string(hit->line) + ")");
    } else {
      warnings.push_back("line " + std::to_string(n) + ": " + in_quotes(name) +
                         " is set again (line " + std::to_string(hit->line) +
                         "); the later value counts");
    }
    hit->value = parts[1];
    hit->last_line = n;
  }

  // Effective values through the program's own reader, so the report cannot drift from it.
  const ASSOC oINI = INI_TO_ASSOC(file);
  std::string report = "settings of " + file + (exists ? "" : " (no such file)") + "\n";
  size_t width = 0;
  for (const SettingsKey& k : settings_keys()) width = std::max(width, std::string(k.name).size());
  std::vector<const Entry*> used;
  for (const SettingsKey& k : settings_keys()) {
    const Entry* e = entry_for(entries, k.name);
    const std::string value = oINI.r(k.name, k.default_value);
    std::string shown = value;
    if (k.secret)
      shown = e ? "(set, " + std::to_string(value.size()) + " characters)" : "(built in)";
    std::string origin = "default";
    if (e) {
      used.push_back(e);
      origin = "file, line " + std::to_string(e->last_line);
      if (e->name != k.name) {
        origin += " " + in_quotes(e->name);
        warnings.push_back(in_quotes(e->name) + " (line " + std::to_string(e->line) +
                           ") answers for " + k.name + ": names are found by their beginning");
      }
    }
    std::string name = k.name;
    name.resize(width, ' ');
    report += "  " + name + " = " + (k.secret ? shown : in_quotes(shown)) + "  (" + origin + ")\n";
    if (e && k.number && !starts_with_number(value))
      warnings.push_back(std::string(k.name) + " " + in_quotes(value) +
                         " is not a number: it counts as 0");
  }
  for (const Entry& e : entries) {
    bool answers = false;
    for (const Entry* u : used) answers = answers || u == &e;
    if (!answers)
      warnings.push_back("unknown key " + in_quotes(e.name) + " (line " + std::to_string(e.line) +
                         "): no setting reads it");
  }
  for (const std::string& p : panel_settings(oINI).problems) warnings.push_back(p);
  if (!entry_for(entries, "WEBPASS"))
    warnings.push_back("WEBPASS is the built-in one: choose a secret of your own");

  const long port = settings_number(oINI.r("COM", "1"));
  const DeviceProbe device = probe_device(port, oINI.r("DEVICE", ""));
  if (!device.problem.empty()) {
    errors.push_back("serial port: " + (device.path.empty() ? "" : device.path + " ") +
                     device.problem);
  } else {
    report += "  serial port: " + device.path + "\n";
  }

  const std::string web = dir + "web";
  if (!std::filesystem::is_directory(web, ec))
    warnings.push_back("no web/ folder in " + dir + ": the panel's pages and images are missing");

  for (const std::string& w : warnings) report += "warning: " + w + "\n";
  for (const std::string& e : errors) report += "error: " + e + "\n";
  out.fatal = !errors.empty();
  report += out.fatal ? "ravelin would stop at start\n" : "ravelin would start\n";
  out.report = std::move(report);
  return out;
}

}  // namespace ravelin

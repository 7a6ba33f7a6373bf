#include "sq_web/serial/console_guard.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace ravelin {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "4:64" -> device number; false for anything else.
bool parse_devnum(const std::string& text, dev_t& out) {
  unsigned maj = 0, min = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> maj >> colon >> min) || colon != ':') return false;
  out = makedev(maj, min);
  return true;
}

struct Console {
  std::string name;
  dev_t number = 0;
  bool has_number = false;
};

// Consoles the kernel names: the active list ("tty0 ttyS0") and /proc/consoles, whose lines read
// "ttyS0  -W- (EC p a)    4:64".
std::vector<Console> consoles(const ConsoleRoots& roots) {
  std::vector<Console> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name, const std::string& number) {
    if (name.empty() || !seen.insert(name).second) return;
    Console c;
    c.name = name;
    c.has_number = parse_devnum(number, c.number) ||
                   parse_devnum(read_all(roots.sysfs + "/class/tty/" + name + "/dev"), c.number);
    out.push_back(c);
  };
  std::istringstream active(read_all(roots.sysfs + "/class/tty/console/active"));
  for (std::string name; active >> name;) add(name, "");
  std::istringstream lines(read_all(roots.proc + "/consoles"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, field, last;
    fields >> name;
    while (fields >> field) last = field;
    add(name, last);
  }
  add("console", "5:1");  // the console device itself
  return out;
}

// The path with its symlinks followed; as given when it cannot be resolved (a missing device is
// no console, and the open reports it).
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

std::string active_console(const std::string& device, const ConsoleRoots& roots) {
  const std::string path = resolved(device);
  struct stat st {};
  const bool is_char = ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
  const std::string dev_root = resolved(roots.dev);
  for (const Console& c : consoles(roots)) {
    if (path == dev_root + "/" + c.name) return c.name;
    if (is_char && c.has_number && st.st_rdev == c.number) return c.name;
  }
  return "";
}

std::string console_refusal_text(long port, const std::string& device, const std::string& console) {
  return "COM" + std::to_string(port) + ": " + device + " is the active system console (" +
         console + "); not opened. Name the device's own file with DEVICE in config.ini.";
}

}  // namespace ravelin

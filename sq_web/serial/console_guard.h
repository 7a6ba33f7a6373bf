#pragma once
// Keeps the program off the machine's system console: on many servers the first serial port is
// the console, and a device program writing its commands there takes it over.

#include <string>

namespace ravelin {

// Where the guard looks; tests point these at folders of their own.
struct ConsoleRoots {
  std::string sysfs = "/sys";  // <sysfs>/class/tty/console/active, <sysfs>/class/tty/<name>/dev
  std::string proc = "/proc";  // <proc>/consoles
  std::string dev = "/dev";    // a console named ttyS0 is <dev>/ttyS0
};

// The name of the active system console (for example "ttyS0") that `device` is, after following
// symlinks; "" when it is none. A device is a console when its resolved path is <dev>/<name> for a
// console named in <sysfs>/class/tty/console/active or <proc>/consoles, or when it is a character
// device with a console's device number; <dev>/console itself always is. Never opens `device`;
// unreadable lists count as naming no console. Safe from any thread.
std::string active_console(const std::string& device, const ConsoleRoots& roots = {});

// The line the program prints on standard error when it refuses `device` for port COM<port>.
std::string console_refusal_text(long port, const std::string& device, const std::string& console);

}  // namespace ravelin

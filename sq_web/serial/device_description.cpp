/*
 * Builds the words that tell serial devices apart from sysfs and procfs alone. describe_device
 * sorts a device number into one of two kinds: a pseudo-terminal, whose holder pty_holder finds by
 * scanning each process's master descriptors, or a character device, whose sysfs folder
 * usb_description climbs for a USB identity. stable_device_name separately matches a path against
 * the by-id links. Filesystem failures give an empty or fallback string, not an error.
 */
#include "sq_web/serial/device_description.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace ravelin {
namespace {

namespace fs = std::filesystem;

// Trailing newlines, carriage returns and spaces are stripped; an unreadable file gives "".
std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// UNIX98 pseudo-terminals' slaves have majors 136 to 143.
bool is_pty_slave(dev_t rdev) { return major(rdev) >= 136 && major(rdev) <= 143; }

// The name of the program that holds the master of pseudo-terminal `index` ("tty-index" in the
// fdinfo of a /dev/ptmx descriptor); "" when none can be seen.
std::string pty_holder(unsigned index, const std::string& proc) {
  const std::string self = std::to_string(::getpid());
  const std::string want = "tty-index:\t" + std::to_string(index);
  std::error_code ec;
  // A proc that cannot be listed leaves this loop empty; this process is skipped, so it is never
  // reported as the holder.
  for (const auto& entry : fs::directory_iterator(proc, ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || (target != "/dev/ptmx" && target != "/dev/pts/ptmx")) continue;
      std::ifstream info(entry.path() / "fdinfo" / fd.path().filename());
      for (std::string line; std::getline(info, line);) {
        // Only an exact line matches, so index 7 does not match a line for 70.
        if (line != want) continue;
        const std::string comm = first_line(entry.path() / "comm");
        return comm.empty() ? "pid " + pid : comm;
      }
    }
  }
  return "";
}

}  // namespace

std::string usb_description(const std::string& device_dir) {
  std::error_code ec;
  // Climbs from a tty folder such as .../usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0 to the first
  // ancestor holding both files (here .../1-2), stopping at the root.
  for (fs::path dir = device_dir; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec) || !fs::exists(dir / "idProduct", ec)) continue;
    std::string words = "usb " + first_line(dir / "idVendor") + ":" + first_line(dir / "idProduct");
    const std::string serial = first_line(dir / "serial");
    return words + (serial.empty() ? " at " + dir.filename().string() : " serial " + serial);
  }
  return "";
}

std::string describe_device(dev_t rdev, uid_t uid, const std::string& sys,
                            const std::string& proc) {
  const std::string owner = ", uid " + std::to_string(uid);
  if (is_pty_slave(rdev)) {
    // Each of majors 136 to 143 holds 256 minors: major 137, minor 7 gives index 263.
    const unsigned index = (major(rdev) - 136) * 256 + minor(rdev);
    const std::string holder = pty_holder(index, proc);
    return "pseudo-terminal" + (holder.empty() ? "" : " of " + holder) + owner;
  }
  const std::string numbers = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  std::error_code ec;
  // Follows the sysfs link for the number to the device's real folder; without one, the plain
  // number and owner are used. A USB description leaves out the owner.
  const fs::path dir = fs::canonical(fs::path(sys) / "dev" / "char" / numbers, ec);
  if (!ec) {
    const std::string usb = usb_description(dir.string());
    if (!usb.empty()) return usb;
  }
  return "char " + numbers + owner;
}

std::string stable_device_name(const std::string& device, const std::string& by_id) {
  std::error_code ec;
  // A path directly inside by_id is already the stable name.
  if (fs::path(device).parent_path() == fs::path(by_id)) return "";
  const fs::path real = fs::canonical(device, ec);
  if (ec) return "";
  for (const auto& link : fs::directory_iterator(by_id, ec)) {
    std::error_code link_ec;
    if (fs::canonical(link.path(), link_ec) == real && !link_ec) return link.path().string();
  }
  return "";
}

}  // namespace ravelin

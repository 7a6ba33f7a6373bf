// The serial service on POSIX termios. Serves real ports and pseudo-terminals alike.

#include "sq_web/serial/serial_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "sq_web/serial/console_guard.h"
#include "sq_web/serial/device_description.h"
#include "sq_web/serial/port_table.h"

namespace ravelin {

namespace {

using Clock = SerialClock;

struct SpeedCode {
  long rate;
  speed_t code;
};
constexpr SpeedCode kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

#ifdef __linux__
// Linux takes any rate through the termios2 calls; glibc does not declare them, and the kernel's
// own header clashes with <termios.h>, so the structure is spelled out here (x86 and ARM layout).
struct Termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTcGets2 = _IOR('T', 0x2A, Termios2);
constexpr unsigned long kTcSets2 = _IOW('T', 0x2B, Termios2);
constexpr tcflag_t kBother = 0010000;

bool set_custom_speed(int fd, long speed) {
  Termios2 t2;
  if (ioctl(fd, kTcGets2, &t2) != 0) return false;
  t2.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
  t2.c_cflag |= kBother;
  t2.c_ispeed = t2.c_ospeed = static_cast<speed_t>(speed);
  return ioctl(fd, kTcSets2, &t2) == 0;
}
// Asks the driver to pass received bytes on at once instead of holding them back for a while
// (USB adapters hold them up to their latency timer, 16 ms by default). Pseudo-terminals and
// many built-in ports have no such setting.
std::string ask_low_latency(int fd) {
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return "not offered";
  if (!(ss.flags & ASYNC_LOW_LATENCY)) {
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &ss) != 0 || ioctl(fd, TIOCGSERIAL, &ss) != 0) return "refused";
  }
  return ss.flags & ASYNC_LOW_LATENCY ? "on" : "refused";
}
#else
bool set_custom_speed(int, long) {
  errno = EINVAL;
  return false;
}
std::string ask_low_latency(int) { return "not offered"; }
#endif

class PosixSerialService : public SerialPortTable {
 public:
  ~PosixSerialService() override {
    for (auto& [n, p] : ports_) ::close(fd_of(p));
  }

  bool COM_OPEN(long port) override {
    std::lock_guard lk(mu_);
    if (port < 1 || ports_.count(port)) return refuse();
    const std::string device = device_of(port);
    // Never the system console, whatever name leads there: our commands would go to its login.
    if (std::string console = active_console(device); !console.empty()) {
      std::string line = "ravelin: " + console_refusal_text(port, device, console) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      errno = EPERM;
      return failed();
    }
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed();
    if (!isatty(fd)) {
      ::close(fd);
      errno = ENOTTY;
      return failed();
    }
    add_port(port, fd);
    find(port)->low_latency = ask_low_latency(fd);
    if (struct stat st{}; ::fstat(fd, &st) == 0)
      find(port)->description = describe_device(st.st_rdev, st.st_uid);
    return true;
  }

  bool COM_INIT(long port, long speed, char parity, int data_bits, int stop_bits) override {
    return on_port(port, [&](Port& p) {
      termios t;
      if (tcgetattr(fd_of(p), &t) != 0) return failed();
      bool custom = false;
      if (!make_line_settings(t, speed, parity, data_bits, stop_bits, custom)) return refuse();
      // A pseudo-terminal takes the set-up without a word the first time and refuses it with
      // EINVAL after that: both times it keeps 8 data bits without parity.
      const bool set = tcsetattr(fd_of(p), TCSANOW, &t) == 0;
      if (!set && errno != EINVAL) return failed();
      if ((!set || !line_kept(fd_of(p), t)) && !pseudo_terminal_took(p, t, port)) {
        if (!set) {
          errno = EINVAL;
          return failed();
        }
      }
      if (custom && !set_custom_speed(fd_of(p), speed)) return failed();
      p.speed = speed;
      return true;
    });
  }

  bool COM_HARD(long port, bool rts_cts, bool /*dtr*/) override {
    return change_flags(port, [&](termios& t) {
      if (rts_cts)
        t.c_cflag |= CRTSCTS;
      else
        t.c_cflag &= ~CRTSCTS;
    });
  }

  bool COM_SOFT(long port, bool xon_xoff) override {
    return change_flags(port, [&](termios& t) {
      if (xon_xoff)
        t.c_iflag |= IXON | IXOFF;
      else
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
    });
  }

  bool COM_SEND(long port, std::string_view txt, long wait_ms) override {
    return on_port(port, [&](Port& p) { return write_all(p, txt, wait_ms); });
  }

  std::string device_identity(long port) override {
    const std::string device = device_name(port);
    // The link itself (a re-created udev or simulator link is a new inode) and what it leads to.
    struct stat link {
    }, target{};
    if (::lstat(device.c_str(), &link) != 0 || ::stat(device.c_str(), &target) != 0) return "";
    auto id = [](const struct stat& st) {
      return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
             std::to_string(st.st_rdev) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec);
    };
    return id(link) + "/" + id(target);
  }

  bool device_gone(long port) override {
    const auto device = open_device(port);
    if (!device) return false;
    struct stat st {};
    return ::stat(device->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }

  bool line_hung_up(long port) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return false;
    pollfd pfd{fd_of(*p), 0, 0};
    if (::poll(&pfd, 1, 0) <= 0) return false;
    if (!(pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
    hung_up();
    return true;
  }

  bool wait_input(long port, long wait_ms) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0L, wait_ms));
    for (;;) {
      pollfd pfd{fd_of(*p), POLLIN, 0};
      int n = ::poll(&pfd, 1, remaining_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      // A hang-up counts as something to read: the read that follows finds it.
      return n > 0;
    }
  }

 private:
  static int fd_of(const Port& p) { return static_cast<int>(p.handle); }

  // The one place where an OS error becomes the service's answer. On a terminal, EIO is what
  // a hang-up (or a vanished pseudo-terminal master) looks like.
  bool failed() {
    last_error_ = errno == EIO ? "device hung up" : strerror(errno);
    // A port opened for exclusive use (TIOCEXCL) by another program.
    if (errno == EBUSY) last_error_ = "in use by another program (" + last_error_ + ")";
    return false;
  }
  bool hung_up() {
    errno = EIO;
    return failed();
  }
  bool refuse() override {
    errno = EINVAL;
    return failed();
  }
  bool close_handle(std::intptr_t handle) override {
    return ::close(static_cast<int>(handle)) == 0 || failed();
  }

  // Reads what the port holds, up to the limit, without waiting.
  StepResult take(Port& p, std::string& got, size_t max_bytes) override {
    char buf[4096];
    bool some = false;
    while (got.size() < max_bytes) {
      size_t want = std::min(sizeof buf, max_bytes - got.size());
      ssize_t n = ::read(fd_of(p), buf, want);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        some = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A terminal in raw mode reads 0 bytes when none are there; a hang-up shows as EIO or
      // POLLHUP, which poll() reports.
      if (n == 0 || errno == EAGAIN) break;
      failed();
      return some ? StepResult::some : StepResult::gone;
    }
    return some ? StepResult::some : StepResult::none;
  }

  // Waits with poll(); the gap is the rule's to watch (each wait is one gap long then).
  StepResult wait(Port& p, std::string& got, size_t max_bytes, int wait_ms, int) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      pollfd pfd{fd_of(p), POLLIN, 0};
      int n = ::poll(&pfd, 1, remaining_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(), StepResult::gone;
      if (n == 0) return StepResult::none;
      if (pfd.revents & POLLIN) {
        StepResult r = take(p, got, max_bytes);
        if (r != StepResult::none) return r;
      }
      if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return hung_up(), StepResult::gone;
      return StepResult::none;
    }
  }

  // Writes all of `txt` unless `wait_ms` passes first, then waits until it has left the port.
  bool write_all(Port& p, std::string_view txt, long wait_ms) {
    const int fd = fd_of(p);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0L, wait_ms));
    size_t done = 0;
    bool ok = true;
    while (done < txt.size()) {
      ssize_t n = ::write(fd, txt.data() + done, txt.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        ok = failed();
        break;
      }
      int left = remaining_ms(deadline);
      pollfd pfd{fd, POLLOUT, 0};
      if (left <= 0 || ::poll(&pfd, 1, left) <= 0 || (pfd.revents & (POLLHUP | POLLERR))) {
        errno = ETIMEDOUT;
        ok = failed();
        break;
      }
    }
    if (ok && done > 0 && tcdrain(fd) != 0) ok = failed();
    // The answer's time-out counts from here, whether or not everything went out.
    mark_sent(p);
    return ok;
  }

  // The data bits and parity the driver kept are those asked for.
  static bool line_kept(int fd, const termios& asked) {
    termios now;
    if (tcgetattr(fd, &now) != 0) return true;  // nothing to tell: the next call fails by itself
    constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD;
    return (now.c_cflag & kFrame) == (asked.c_cflag & kFrame);
  }

  // A pseudo-terminal always runs 8 data bits without parity: the first set-up is taken as if
  // all of it held, later ones are refused with EINVAL although everything else was set. That
  // is no fault of the line (the simulator runs on one); said once per port on standard error,
  // at the first open.
  bool pseudo_terminal_took(Port& p, const termios& asked, long port) {
    const char* name = ::ttyname(fd_of(p));
    if (!name || std::string_view(name).rfind("/dev/pts/", 0) != 0) return false;
    termios now;
    if (tcgetattr(fd_of(p), &now) != 0 || cfgetospeed(&now) != cfgetospeed(&asked)) return false;
    if (told_pseudo_terminal_.insert(port).second) {
      std::string line = "ravelin: COM" + std::to_string(port) + " (" + device_of(port) +
                         ") is a pseudo-terminal, which always runs 8 data bits without parity; "
                         "the rest of the line set-up holds\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return true;
  }

  bool change_flags(long port, const auto& change) {
    return on_port(port, [&](Port& p) {
      termios t;
      if (tcgetattr(fd_of(p), &t) != 0) return failed();
      change(t);
      if (tcsetattr(fd_of(p), TCSANOW, &t) != 0) return failed();
      return true;
    });
  }

  std::set<long> told_pseudo_terminal_;
};

}  // namespace

bool make_line_settings(termios& t, long speed, char parity, int data_bits, int stop_bits,
                        bool& custom_speed) {
  if (!line_parameters_valid(speed, parity, data_bits, stop_bits)) return false;
  cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[data_bits - 5] | CREAD | CLOCAL;
  if (parity != 'N') t.c_cflag |= PARENB;
  if (parity == 'O') t.c_cflag |= PARODD;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;  // the descriptor is non-blocking; reads never wait in the driver
  t.c_cc[VTIME] = 0;
  custom_speed = true;
  speed_t code = B38400;  // placeholder until the arbitrary-rate call sets the real one
  for (const SpeedCode& s : kSpeeds) {
    if (s.rate == speed) {
      code = s.code;
      custom_speed = false;
    }
  }
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  return true;
}

std::string default_device_name(long port) { return "/dev/ttyS" + std::to_string(port - 1); }

std::unique_ptr<SerialService> make_system_serial_service() {
  return std::make_unique<PosixSerialService>();
}

}  // namespace ravelin

namespace ravelin {

DeviceProbe probe_device(long port, const std::string& device, bool check_access) {
  DeviceProbe probe = name_to_probe(port, device);
  if (probe.path.empty()) return probe;
  struct stat st;
  if (::stat(probe.path.c_str(), &st) != 0) {
    probe.problem = errno == ENOENT ? "does not exist" : std::string(strerror(errno));
  } else if (!S_ISCHR(st.st_mode)) {
    probe.problem = "is not a character device";
  } else if (std::string console = active_console(probe.path); !console.empty()) {
    probe.problem = "is the system console (" + console + "); ravelin never opens it";
  } else if (check_access && ::access(probe.path.c_str(), R_OK | W_OK) != 0) {
    probe.problem = "cannot be read and written by this user (" + std::string(strerror(errno)) +
                    "; on Debian the dialout group gives access)";
  }
  return probe;
}

std::string stable_name_hint(const std::string& path) { return stable_device_name(path); }

std::string low_latency_hint(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return "unknown (" + std::string(strerror(errno)) + ")";
  const std::string_view dev(real);
  if (dev.rfind("/dev/pts/", 0) == 0) return "not offered (a pseudo-terminal)";
  const std::string_view name = dev.substr(dev.rfind('/') + 1);
  // USB adapters that hold bytes back for a time show that time here.
  std::string timer;
  if (FILE* f = std::fopen(
          ("/sys/class/tty/" + std::string(name) + "/device/latency_timer").c_str(), "re")) {
    char buf[32] = {};
    if (std::fgets(buf, sizeof buf, f)) timer = std::string(buf).substr(0, std::strcspn(buf, "\n"));
    std::fclose(f);
  }
  std::string text = "asked for when ravelin opens the port";
  if (!timer.empty()) text += " (the adapter's latency timer is " + timer + " ms now)";
  return text + "; the health page says whether the driver took it";
}

}  // namespace ravelin

// The serial service on the Win32 communications API. The handle is synchronous: every call on
// the service is serialised by its mutex anyway, so overlapped I/O would buy nothing. Reads wait
// through COMMTIMEOUTS, set before each ReadFile to what the moment needs:
//   take what has arrived:  interval MAXDWORD, multiplier 0, constant 0 (returns at once);
//   wait up to T:           interval = the inter-character gap, multiplier 0, constant T: the
//                           read ends when the line has been quiet for a gap after the first
//                           byte, or at T when nothing came.
// (The "MAXDWORD, MAXDWORD, T" form that should return at the first byte waits the whole T
// under Wine, which would add the time-out to every exchange.)

#include "sq_web/serial/serial_win32.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "sq_web/serial/serial_service.h"

namespace ravelin {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe_error(DWORD err) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                           0, text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(err) : s;
}

// "COM3" for "\\.\COM3" or "COM3"; "" for a name that is a path.
std::string dos_name(const std::string& device) {
  std::string name = device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
  return name.find_first_of("\\/:") == std::string::npos ? name : "";
}

// The system's device behind a DOS device name (COM3 -> \Device\Serial2); no value when the
// name is not one, or names nothing now.
std::optional<std::string> dos_device_target(const std::string& device) {
  const std::string name = dos_name(device);
  if (name.empty()) return std::nullopt;
  char target[1024] = {};
  if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return std::nullopt;
  return std::string(target);
}

// What the directory says about a device given by a path (Wine's Z:\dev\..., or a link to
// one). FindFirstFile answers for device files too, where GetFileAttributes fails under Wine;
// a link whose target is gone is not found.
std::optional<WIN32_FIND_DATAA> find_path(const std::string& device) {
  if (device.find_first_of("*?") != std::string::npos) return std::nullopt;  // no patterns
  WIN32_FIND_DATAA data{};
  HANDLE h = FindFirstFileA(device.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(h);
  return data;
}

// Text that names what the device's name leads to now, "" when nothing: for a COM name the
// system's device behind it (a re-plugged adapter may come back as another one), for a path the
// creation time of the file it names (a new device file, or a link made again, has a new one).
// Found without opening anything.
std::string identity_of(const std::string& device) {
  if (!dos_name(device).empty()) return dos_device_target(device).value_or("");
  auto found = find_path(device);
  if (!found) return "";
  auto stamp = [](FILETIME t) {
    return std::to_string((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                          t.dwLowDateTime);
  };
  // Not the write time: a terminal's changes as bytes pass.
  return stamp(found->ftCreationTime);
}

// Whether the device's name leads anywhere, found without opening it.
bool device_exists(const std::string& device) {
  if (!dos_name(device).empty()) return dos_device_target(device).has_value();
  return find_path(device).has_value();
}

class Win32SerialService : public SerialService {
 public:
  ~Win32SerialService() override {
    for (auto& [n, p] : ports_) CloseHandle(p.h);
  }

  void name_device(long port, std::string device) override {
    std::lock_guard lk(mu_);
    devices_[port] = std::move(device);
  }

  bool COM_OPEN(long port) override {
    std::lock_guard lk(mu_);
    if (port < 1 || ports_.count(port)) return refuse();
    const std::string device = device_of(port);
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed();
    // Only a communications device takes a line state; a plain file or a pipe is refused.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      SetLastError(err);
      return failed();
    }
    Port p;
    p.h = h;
    p.identity = identity_of(device);
    p.sent_at = Clock::now();
    ports_[port] = p;
    return true;
  }

  bool COM_INIT(long port, long speed, char parity, int data_bits, int stop_bits) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return refuse();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(p->h, &dcb)) return failed();
    if (!make_line_settings(dcb, speed, parity, data_bits, stop_bits)) return refuse();
    if (!SetCommState(p->h, &dcb)) return failed();
    p->speed = speed;
    return true;
  }

  bool COM_HARD(long port, bool rts_cts, bool /*dtr*/) override {
    return change_state(port, [&](DCB& dcb) {
      dcb.fOutxCtsFlow = rts_cts;
      dcb.fRtsControl = rts_cts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    });
  }

  bool COM_SOFT(long port, bool xon_xoff) override {
    return change_state(port, [&](DCB& dcb) {
      dcb.fOutX = xon_xoff;
      dcb.fInX = xon_xoff;
    });
  }

  bool COM_READMODE(long port, int mode, long timeout_ms) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p || (mode != 0 && mode != 1)) return refuse();
    p->mode = mode;
    p->timeout_ms = std::max(0L, timeout_ms);
    return true;
  }

  bool COM_SEND(long port, std::string_view txt, long wait_ms) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return refuse();
    bool ok = true;
    if (!txt.empty()) {
      // The write gives up when the bytes have not been taken within wait_ms.
      COMMTIMEOUTS t{};
      t.ReadIntervalTimeout = MAXDWORD;
      t.WriteTotalTimeoutConstant = static_cast<DWORD>(std::clamp(wait_ms, 1L, 3600000L));
      DWORD done = 0;
      if (!SetCommTimeouts(p->h, &t) ||
          !WriteFile(p->h, txt.data(), static_cast<DWORD>(txt.size()), &done, nullptr)) {
        ok = failed();
      } else if (done != txt.size()) {
        SetLastError(ERROR_TIMEOUT);
        ok = failed();
      } else if (!FlushFileBuffers(p->h)) {  // the drain: returns when the bytes have left
        ok = failed();
      }
    }
    // The answer's time-out counts from here, whether or not everything went out.
    p->sent_at = Clock::now();
    p->awaiting_answer = true;
    return ok;
  }

  std::optional<std::string> COM_READ(long port, size_t max_bytes) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return std::nullopt;
    std::string got;
    if (max_bytes == 0) return got;
    // Take what has arrived; then, if nothing has, wait for the first byte until the time-out
    // after the last send; then read on until the line is quiet for a gap.
    Take r = read_waiting(*p, got, max_bytes, 0, 0);
    if (r == Take::gone) return got.empty() ? std::nullopt : std::optional(got);
    // Only the first read after a send waits for an answer; later ones (the read that clears
    // the line before the next command) take what is there.
    const bool awaiting = p->awaiting_answer;
    p->awaiting_answer = false;
    if (got.empty()) {
      auto deadline =
          p->sent_at + std::chrono::milliseconds(p->mode == 1 && awaiting ? p->timeout_ms : 0);
      r = read_waiting(*p, got, max_bytes, remaining_ms(deadline), gap_of(port, *p));
      if (r == Take::gone) return got.empty() ? std::nullopt : std::optional(got);
      if (got.empty() || r == Take::quiet) return got;
    }
    const int gap = gap_of(port, *p);
    while (got.size() < max_bytes) {
      r = read_waiting(*p, got, max_bytes, gap, gap);
      if (r != Take::some) break;
    }
    return got;
  }

  void set_read_gap(long port, long gap_ms) override {
    std::lock_guard lk(mu_);
    if (gap_ms <= 0)
      gaps_.erase(port);
    else
      gaps_[port] = static_cast<int>(std::min(gap_ms, kMaxGapMs));
  }

  std::string device_name(long port) override {
    std::lock_guard lk(mu_);
    return device_of(port);
  }

  std::string device_identity(long port) override {
    std::string device;
    {
      std::lock_guard lk(mu_);
      device = device_of(port);
    }
    return identity_of(device);
  }

  bool device_gone(long port) override {
    std::string device;
    {
      std::lock_guard lk(mu_);
      if (!find(port)) return false;
      device = device_of(port);
    }
    // Gone, or another file behind the same name now (a link made again): under Wine a closed
    // pseudo-terminal reads as quiet instead of failing, so the name is all there is to go by.
    const std::string now = identity_of(device);
    std::lock_guard lk(mu_);
    Port* p = find(port);
    return p && (now.empty() || now != p->identity);
  }

  std::string last_error(long) override {
    std::lock_guard lk(mu_);
    return last_error_;
  }

  bool COM_CLOSE(long port) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return refuse();
    HANDLE h = p->h;
    ports_.erase(port);
    if (!CloseHandle(h)) return failed();
    return true;
  }

 private:
  struct Port {
    HANDLE h = INVALID_HANDLE_VALUE;
    long speed = 0;
    int mode = 0;
    long timeout_ms = 0;
    Clock::time_point sent_at;
    bool awaiting_answer = false;
    std::string identity;  // of the device file when it was opened
  };
  // `quiet`: bytes came and the read then saw the line quiet for a gap.
  enum class Take { none, some, quiet, gone };

  static constexpr long kMaxGapMs = 10000;

  std::string device_of(long port) const {
    auto named = devices_.find(port);
    return named != devices_.end() ? named->second : default_device_name(port);
  }

  int gap_of(long port, const Port& p) const {
    auto own = gaps_.find(port);
    return own != gaps_.end() ? own->second : inter_character_gap_ms(p.speed);
  }

  Port* find(long port) {
    auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : &it->second;
  }

  // The one place where a system error becomes the service's answer.
  bool failed() {
    const DWORD err = GetLastError();
    last_error_ = describe_error(err);
    // A port that another program holds answers "access denied" (or a sharing violation).
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
      last_error_ = "in use by another program (" + last_error_ + ")";
    return false;
  }
  // A read on an open port fails only when the device has gone (an unplugged adapter, a closed
  // pseudo-terminal under Wine); the system's code for it varies by driver.
  bool hung_up() {
    last_error_ = "device hung up";
    return false;
  }
  bool refuse() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return failed();
  }

  static int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }

  // One ReadFile: with `wait_ms` 0 whatever is there (up to the limit), at once; else what
  // arrives within `wait_ms`, ending early once the line is quiet for a gap after a byte (then
  // `quiet`). A failed read means the device has gone (unplugged, closed).
  Take read_waiting(Port& p, std::string& got, size_t max_bytes, int wait_ms, int gap_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    if (wait_ms > 0) {
      t.ReadIntervalTimeout = static_cast<DWORD>(gap_ms);
      t.ReadTotalTimeoutConstant = static_cast<DWORD>(wait_ms);
    }
    if (!SetCommTimeouts(p.h, &t)) return hung_up(), Take::gone;
    char buf[2048];
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max_bytes - got.size()));
    DWORD n = 0;
    const auto started = Clock::now();
    if (!ReadFile(p.h, buf, want, &n, nullptr)) return hung_up(), Take::gone;
    if (n == 0) return Take::none;
    got.append(buf, n);
    // Short of the limit and before the deadline: only the gap can have ended it.
    const bool by_gap =
        wait_ms > 0 && n < want && Clock::now() - started < std::chrono::milliseconds(wait_ms - 1);
    return by_gap ? Take::quiet : Take::some;
  }

  bool change_state(long port, const auto& change) {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return refuse();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(p->h, &dcb)) return failed();
    change(dcb);
    if (!SetCommState(p->h, &dcb)) return failed();
    return true;
  }

  std::mutex mu_;
  std::map<long, Port> ports_;
  std::map<long, std::string> devices_;
  std::map<long, int> gaps_;  // GAP per port, in ms
  std::string last_error_;
};

}  // namespace

bool make_line_settings(DCB& dcb, long speed, char parity, int data_bits, int stop_bits) {
  if (speed <= 0 || data_bits < 5 || data_bits > 8 || (stop_bits != 1 && stop_bits != 2))
    return false;
  if (parity != 'E' && parity != 'O' && parity != 'N') return false;
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = static_cast<DWORD>(speed);
  dcb.ByteSize = static_cast<BYTE>(data_bits);
  dcb.Parity = parity == 'E' ? EVENPARITY : parity == 'O' ? ODDPARITY : NOPARITY;
  dcb.StopBits = stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  // Parity is generated on output; received bytes pass unchecked, as on the termios side.
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // A line error must not stall every later read until someone clears it.
  dcb.fAbortOnError = FALSE;
  return true;
}

std::string default_device_name(long port) { return "\\\\.\\COM" + std::to_string(port); }

std::unique_ptr<SerialService> make_system_serial_service() {
  return std::make_unique<Win32SerialService>();
}

}  // namespace ravelin

namespace ravelin {

DeviceProbe probe_device(long port, const std::string& device, bool) {
  DeviceProbe probe;
  if (device.empty()) {
    if (port < 1) {
      probe.problem = "COM " + std::to_string(port) + " names no port";
      return probe;
    }
    probe.path = default_device_name(port);
  } else {
    probe.path = device;
  }
  // Whether another program holds the port, or it takes a line state, only opening would tell.
  if (!device_exists(probe.path)) {
    probe.problem = "does not exist";
  } else if (dos_name(probe.path).empty() &&
             (find_path(probe.path)->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    probe.problem = "is a folder, not a device";
  }
  return probe;
}

}  // namespace ravelin

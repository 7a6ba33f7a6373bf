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
    auto named = devices_.find(port);
    std::string device = named != devices_.end() ? named->second : default_device_name(port);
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
    Take r = read_waiting(*p, got, max_bytes, 0);
    if (r == Take::gone) return got.empty() ? std::nullopt : std::optional(got);
    // Only the first read after a send waits for an answer; later ones (the read that clears
    // the line before the next command) take what is there.
    const bool awaiting = p->awaiting_answer;
    p->awaiting_answer = false;
    if (got.empty()) {
      auto deadline =
          p->sent_at + std::chrono::milliseconds(p->mode == 1 && awaiting ? p->timeout_ms : 0);
      r = read_waiting(*p, got, max_bytes, remaining_ms(deadline));
      if (r == Take::gone) return got.empty() ? std::nullopt : std::optional(got);
      if (got.empty() || r == Take::quiet) return got;
    }
    const int gap = inter_character_gap_ms(p->speed);
    while (got.size() < max_bytes) {
      r = read_waiting(*p, got, max_bytes, gap);
      if (r != Take::some) break;
    }
    return got;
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
  };
  // `quiet`: bytes came and the read then saw the line quiet for a gap.
  enum class Take { none, some, quiet, gone };

  Port* find(long port) {
    auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : &it->second;
  }

  // The one place where a system error becomes the service's answer.
  bool failed() {
    last_error_ = GetLastError();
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
  Take read_waiting(Port& p, std::string& got, size_t max_bytes, int wait_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    if (wait_ms > 0) {
      t.ReadIntervalTimeout = static_cast<DWORD>(inter_character_gap_ms(p.speed));
      t.ReadTotalTimeoutConstant = static_cast<DWORD>(wait_ms);
    }
    if (!SetCommTimeouts(p.h, &t)) return failed(), Take::gone;
    char buf[2048];
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max_bytes - got.size()));
    DWORD n = 0;
    const auto started = Clock::now();
    if (!ReadFile(p.h, buf, want, &n, nullptr)) return failed(), Take::gone;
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
  DWORD last_error_ = 0;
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

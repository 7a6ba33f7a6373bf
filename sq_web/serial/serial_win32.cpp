// The serial service on the Win32 communications API. The handle is synchronous: every call on
// the service is serialised by its mutex anyway, so overlapped I/O would buy nothing. Reads wait
// through COMMTIMEOUTS, set before each ReadFile to what the moment needs:
//   take what has arrived:  interval MAXDWORD, multiplier 0, constant 0 (returns at once);
//   wait up to T:           interval = the inter-character gap, multiplier 0, constant T: the
//                           read ends when the line has been quiet for a gap after the first
//                           byte, or at T when nothing came.
// (The "MAXDWORD, MAXDWORD, T" form that should return at the first byte waits the whole T
// under Wine, which would add the time-out to every exchange.)
// While a read waits for an answer of known length, it asks for no more bytes than that answer
// still lacks (the read rule's limit), so ReadFile returns as soon as the answer is complete.

#include "sq_web/serial/serial_win32.h"

#include <algorithm>
#include <chrono>

#include "sq_web/core/directory_entry.h"
#include "sq_web/core/windows_error.h"
#include "sq_web/serial/port_table.h"

namespace ravelin {

namespace {

using Clock = SerialClock;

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

// Text that names what the device's name leads to now, "" when nothing: for a COM name the
// system's device behind it (a re-plugged adapter may come back as another one). A path only
// tells whether it leads somewhere: under Wine a terminal's file reports the time of its latest
// traffic as its creation time (the kernel moves it every 8 s while bytes pass), so no file time
// tells one device from the next. Found without opening anything.
std::string identity_of(const std::string& device) {
  if (!dos_name(device).empty()) return dos_device_target(device).value_or("");
  return find_directory_entry(device) ? "present" : "";
}

// Whether the device's name leads anywhere, found without opening it.
bool device_exists(const std::string& device) {
  if (!dos_name(device).empty()) return dos_device_target(device).has_value();
  return find_directory_entry(device).has_value();
}

class Win32SerialService : public SerialPortTable {
 public:
  ~Win32SerialService() override {
    for (auto& [n, p] : ports_) CloseHandle(handle_of(p));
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
    add_port(port, reinterpret_cast<std::intptr_t>(h), identity_of(device));
    return true;
  }

  bool COM_INIT(long port, long speed, char parity, int data_bits, int stop_bits) override {
    return on_port(port, [&](Port& p) {
      DCB dcb{};
      dcb.DCBlength = sizeof dcb;
      if (!GetCommState(handle_of(p), &dcb)) return failed();
      if (!make_line_settings(dcb, speed, parity, data_bits, stop_bits)) return refuse();
      if (!SetCommState(handle_of(p), &dcb)) return failed();
      p.speed = speed;
      return true;
    });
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

  bool COM_SEND(long port, std::string_view txt, long wait_ms) override {
    return on_port(port, [&](Port& p) {
      bool ok = true;
      if (!txt.empty()) {
        // The write gives up when the bytes have not been taken within wait_ms.
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.WriteTotalTimeoutConstant = static_cast<DWORD>(std::clamp(wait_ms, 1L, 3600000L));
        DWORD done = 0;
        if (!SetCommTimeouts(handle_of(p), &t) ||
            !WriteFile(handle_of(p), txt.data(), static_cast<DWORD>(txt.size()), &done, nullptr)) {
          ok = failed();
        } else if (done != txt.size()) {
          SetLastError(ERROR_TIMEOUT);
          ok = failed();
        } else if (!FlushFileBuffers(handle_of(p))) {  // the drain: returns when the bytes left
          ok = failed();
        }
      }
      // The answer's time-out counts from here, whether or not everything went out.
      mark_sent(p);
      return ok;
    });
  }

  std::string device_identity(long port) override { return identity_of(device_name(port)); }

  bool device_gone(long port) override {
    const auto device = open_device(port);
    if (!device) return false;
    // Gone, or another device behind the same COM name now: under Wine a closed pseudo-terminal
    // reads as quiet instead of failing, so the name is all there is to go by.
    const std::string now = identity_of(*device);
    std::lock_guard lk(mu_);
    Port* p = find(port);
    return p && (now.empty() || now != p->identity);
  }

  // The driver's count of received bytes, asked every millisecond: a synchronous handle has no
  // wait for input that ends at a time. A port whose count cannot be had counts as having input,
  // so that the read that follows finds out what is wrong.
  bool wait_input(long port, long wait_ms) override {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    if (!p) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0L, wait_ms));
    for (;;) {
      DWORD errors = 0;
      COMSTAT st{};
      if (!ClearCommError(handle_of(*p), &errors, &st) || st.cbInQue > 0) return true;
      if (Clock::now() >= deadline) return false;
      Sleep(1);
    }
  }

 private:
  static HANDLE handle_of(const Port& p) { return reinterpret_cast<HANDLE>(p.handle); }

  // The one place where a system error becomes the service's answer.
  bool failed() {
    const DWORD err = GetLastError();
    last_error_ = windows_error_text(err);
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
  bool refuse() override {
    SetLastError(ERROR_INVALID_PARAMETER);
    return failed();
  }
  bool close_handle(std::intptr_t handle) override {
    return CloseHandle(reinterpret_cast<HANDLE>(handle)) || failed();
  }

  StepResult take(Port& p, std::string& got, size_t max_bytes) override {
    return read_waiting(p, got, max_bytes, 0, 0);
  }
  StepResult wait(Port& p, std::string& got, size_t max_bytes, int wait_ms, int gap_ms) override {
    return read_waiting(p, got, max_bytes, wait_ms, gap_ms);
  }

  // One ReadFile: with `wait_ms` 0 whatever is there (up to the limit), at once; else what
  // arrives within `wait_ms`, ending early once the line is quiet for a gap after a byte (then
  // `quiet`). A failed read means the device has gone (unplugged, closed).
  StepResult read_waiting(Port& p, std::string& got, size_t max_bytes, int wait_ms, int gap_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    if (wait_ms > 0) {
      t.ReadIntervalTimeout = static_cast<DWORD>(gap_ms);
      t.ReadTotalTimeoutConstant = static_cast<DWORD>(wait_ms);
    }
    if (!SetCommTimeouts(handle_of(p), &t)) return hung_up(), StepResult::gone;
    char buf[2048];
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max_bytes - got.size()));
    DWORD n = 0;
    const auto started = Clock::now();
    if (!ReadFile(handle_of(p), buf, want, &n, nullptr)) return hung_up(), StepResult::gone;
    if (n == 0) return StepResult::none;
    got.append(buf, n);
    // Short of the limit and before the deadline: only the gap can have ended it.
    const bool by_gap =
        wait_ms > 0 && n < want && Clock::now() - started < std::chrono::milliseconds(wait_ms - 1);
    return by_gap ? StepResult::quiet : StepResult::some;
  }

  bool change_state(long port, const auto& change) {
    return on_port(port, [&](Port& p) {
      DCB dcb{};
      dcb.DCBlength = sizeof dcb;
      if (!GetCommState(handle_of(p), &dcb)) return failed();
      change(dcb);
      if (!SetCommState(handle_of(p), &dcb)) return failed();
      return true;
    });
  }
};

}  // namespace

bool make_line_settings(DCB& dcb, long speed, char parity, int data_bits, int stop_bits) {
  if (!line_parameters_valid(speed, parity, data_bits, stop_bits)) return false;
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
  DeviceProbe probe = name_to_probe(port, device);
  if (probe.path.empty()) return probe;
  // Whether another program holds the port, or it takes a line state, only opening would tell.
  if (!device_exists(probe.path)) {
    probe.problem = "does not exist";
  } else if (dos_name(probe.path).empty() && find_directory_entry(probe.path)->folder) {
    probe.problem = "is a folder, not a device";
  }
  return probe;
}

// COM names stay with their adapter on Windows.
std::string stable_name_hint(const std::string&) { return ""; }

std::string low_latency_hint(const std::string&) {
  return "not offered (the read time-outs return a complete answer at once)";
}

}  // namespace ravelin

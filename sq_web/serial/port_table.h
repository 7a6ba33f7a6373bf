#pragma once
// What every serial backend keeps alike: the table of open ports and named devices, the read
// gaps, the last error's text, and the read itself. A backend adds what talks to its OS: opening,
// line settings, sending, and the two read steps (take what is there, wait for more).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sq_web/serial/read_rule.h"
#include "sq_web/serial/serial_service.h"

namespace ravelin {

// The name COM_OPEN opens for COMn when no device is named: /dev/ttyS<n-1> on POSIX, "\\.\COMn"
// on Windows (the form that also reaches COM10 and above). Each backend defines it.
std::string default_device_name(long port);

// The first part of probe_device, alike on every system: the device's name for `port` and the
// DEVICE setting `device`, or the problem that the port number names no device.
DeviceProbe name_to_probe(long port, const std::string& device);

// Whether a port takes the line parameters (see COM_INIT): a positive speed, parity 'E', 'O' or
// 'N', 5 to 8 data bits, 1 or 2 stop bits.
bool line_parameters_valid(long speed, char parity, int data_bits, int stop_bits);

class SerialPortTable : public SerialService {
 public:
  void name_device(long port, std::string device) override;
  bool COM_READMODE(long port, int mode, long timeout_ms) override;
  std::optional<std::string> COM_READ(long port, size_t max_bytes) override;
  bool COM_CLOSE(long port) override;
  void set_read_gap(long port, long gap_ms) override;
  void expect_answer(long port, AnswerEnd end) override;
  ReadEnd last_read(long port) override;
  std::string low_latency(long port) override;
  std::string device_name(long port) override;
  std::string device_description(long port) override;
  std::string last_error(long port) override;

 protected:
  struct Port {
    std::intptr_t handle = -1;  // the OS's: a file descriptor, or a HANDLE
    long speed = 0;             // as COM_INIT set it; the default gap follows it
    ReadState read;
    std::string identity;  // what the device's name led to at the open, where the backend keeps it
    std::string low_latency = "not offered";  // see SerialService::low_latency
    std::string description;                  // see SerialService::device_description
  };

  // The backend's read steps on an open port (see ReadSteps), called under `mu_`.
  virtual StepResult take(Port& p, std::string& got, size_t max_bytes) = 0;
  virtual StepResult wait(Port& p, std::string& got, size_t max_bytes, int wait_ms, int gap_ms) = 0;
  // Releases the OS's handle; false, with `last_error_` set, when that fails.
  virtual bool close_handle(std::intptr_t handle) = 0;
  // Sets `last_error_` for a call the service refuses (a port not open, a bad parameter); false.
  virtual bool refuse() = 0;

  // Runs `use` on the open port under `mu_` and returns its answer; refuses a port that is not
  // open.
  template <class Use>
  bool on_port(long port, Use&& use) {
    std::lock_guard lk(mu_);
    Port* p = find(port);
    return p ? use(*p) : refuse();
  }
  // The device of an open port, read under `mu_`; no value when the port is not open.
  std::optional<std::string> open_device(long port);

  // Under `mu_`.
  Port* find(long port);
  // Enters a port that has just been opened; the answer's time-out counts from now.
  void add_port(long port, std::intptr_t handle, std::string identity = "");
  std::string device_of(long port) const;
  // The answer's time-out counts from now, the end of a COM_SEND.
  static void mark_sent(Port& p);

  std::mutex mu_;  // held for the whole of every call, blocking ones included
  std::map<long, Port> ports_;
  std::string last_error_;

 private:
  int gap_of(long port, const Port& p) const;

  std::map<long, std::string> devices_;
  std::map<long, int> gaps_;  // GAP per port, in ms
};

}  // namespace ravelin

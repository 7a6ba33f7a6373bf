/*
 * Implements the part of the serial service that every backend shares: a map of open ports, device
 * names and read gaps per port, and one last-error text. Each public call holds mu_ throughout.
 * Device names and gaps are kept apart from the open ports, so they outlive COM_CLOSE and apply
 * again at the next open. COM_READ hands the port's ReadState and the backend's take and wait
 * steps to read_by_rule.
 */
#include "sq_web/serial/port_table.h"

#include <algorithm>

#include "sq_web/serial/serial_gap.h"

namespace ravelin {

// A named device always wins; otherwise port 0 or below becomes the problem "COM 0 names no port",
// and port 3 gets default_device_name(3).
DeviceProbe name_to_probe(long port, const std::string& device) {
  DeviceProbe probe;
  if (!device.empty())
    probe.path = device;
  else if (port < 1)
    probe.problem = "COM " + std::to_string(port) + " names no port";
  else
    probe.path = default_device_name(port);
  return probe;
}

bool line_parameters_valid(long speed, char parity, int data_bits, int stop_bits) {
  return speed > 0 && data_bits >= 5 && data_bits <= 8 && (stop_bits == 1 || stop_bits == 2) &&
         (parity == 'E' || parity == 'O' || parity == 'N');
}

// Replaces any earlier name; a port already open keeps its handle, and the name counts from the
// next lookup.
void SerialPortTable::name_device(long port, std::string device) {
  std::lock_guard lk(mu_);
  devices_[port] = std::move(device);
}

bool SerialPortTable::COM_READMODE(long port, int mode, long timeout_ms) {
  std::lock_guard lk(mu_);
  Port* p = find(port);
  // A mode other than 0 or 1 is refused; a negative time-out becomes 0.
  if (!p || (mode != 0 && mode != 1)) return refuse();
  p->read.mode = mode;
  p->read.timeout_ms = std::max(0L, timeout_ms);
  return true;
}

std::optional<std::string> SerialPortTable::COM_READ(long port, size_t max_bytes) {
  std::lock_guard lk(mu_);
  Port* p = find(port);
  // A port not open gives no value without calling refuse, so last_error_ is left as it was.
  if (!p) return std::nullopt;
  // Steps holds a reference into ports_, which stays valid because mu_ is held until read_by_rule
  // returns, so no COM_CLOSE can erase the entry.
  struct Steps final : ReadSteps {
    Steps(SerialPortTable& owner, Port& line) : table(owner), port(line) {}
    StepResult take(std::string& got, size_t max_bytes) override {
      return table.take(port, got, max_bytes);
    }
    StepResult wait(std::string& got, size_t max_bytes, int wait_ms, int gap_ms) override {
      return table.wait(port, got, max_bytes, wait_ms, gap_ms);
    }
    SerialPortTable& table;
    Port& port;
  } steps(*this, *p);
  return read_by_rule(steps, p->read, gap_of(port, *p), max_bytes);
}

bool SerialPortTable::COM_CLOSE(long port) {
  std::lock_guard lk(mu_);
  Port* p = find(port);
  if (!p) return refuse();
  // The handle is copied before erase destroys the Port; the port leaves the table even when
  // closing fails.
  const std::intptr_t handle = p->handle;
  ports_.erase(port);
  return close_handle(handle);
}

void SerialPortTable::set_read_gap(long port, long gap_ms) {
  std::lock_guard lk(mu_);
  // Zero or less drops the port's own gap, so gap_of falls back to the one that follows the speed;
  // larger values are cut to kMaxReadGapMs.
  if (gap_ms <= 0)
    gaps_.erase(port);
  else
    gaps_[port] = static_cast<int>(std::min(gap_ms, kMaxReadGapMs));
}

void SerialPortTable::expect_answer(long port, AnswerEnd end) {
  std::lock_guard lk(mu_);
  // Ignored for a port not open; read_by_rule consumes it on the next read.
  if (Port* p = find(port)) p->read.expected = std::move(end);
}

ReadEnd SerialPortTable::last_read(long port) {
  std::lock_guard lk(mu_);
  Port* p = find(port);
  if (!p) return {};
  return {p->read.ended_early, p->read.last_byte_at, gap_of(port, *p)};
}

std::string SerialPortTable::low_latency(long port) {
  std::lock_guard lk(mu_);
  Port* p = find(port);
  return p ? p->low_latency : "";
}

std::string SerialPortTable::device_name(long port) {
  std::lock_guard lk(mu_);
  return device_of(port);
}

std::string SerialPortTable::device_description(long port) {
  std::lock_guard lk(mu_);
  Port* p = find(port);
  return p ? p->description : "";
}

std::string SerialPortTable::last_error(long) {
  std::lock_guard lk(mu_);
  return last_error_;
}

std::optional<std::string> SerialPortTable::open_device(long port) {
  std::lock_guard lk(mu_);
  if (!find(port)) return std::nullopt;
  return device_of(port);
}

// Takes no lock of its own and replaces any entry for the same port. A read before any send does
// not wait, since awaiting_answer starts false.
void SerialPortTable::add_port(long port, std::intptr_t handle, std::string identity) {
  Port p;
  p.handle = handle;
  p.identity = std::move(identity);
  p.read.sent_at = SerialClock::now();
  ports_[port] = std::move(p);
}

SerialPortTable::Port* SerialPortTable::find(long port) {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : &it->second;
}

std::string SerialPortTable::device_of(long port) const {
  auto named = devices_.find(port);
  return named != devices_.end() ? named->second : default_device_name(port);
}

void SerialPortTable::mark_sent(Port& p) {
  p.read.sent_at = SerialClock::now();
  p.read.awaiting_answer = true;
}

int SerialPortTable::gap_of(long port, const Port& p) const {
  auto own = gaps_.find(port);
  return own != gaps_.end() ? own->second : inter_character_gap_ms(p.speed);
}

}  // namespace ravelin

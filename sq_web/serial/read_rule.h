#pragma once
// The rule by which a read of the serial service waits, written once for every backend. A backend
// supplies the two steps that talk to its OS (take what has arrived; wait up to a time for more);
// the rule decides how long each wait may be.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "sq_web/serial/serial_service.h"  // AnswerEnd

namespace ravelin {

using SerialClock = std::chrono::steady_clock;

// What a step brought.
enum class StepResult {
  none,   // no byte
  some,   // bytes, and more may follow
  quiet,  // bytes, after which the line stayed quiet for a gap (a wait that watches the gap)
  gone,   // the device has gone (hang-up, I/O error); bytes taken before still count
};

// A backend's steps on one open port.
class ReadSteps {
 public:
  virtual ~ReadSteps() = default;
  // Appends what the port holds, up to `max_bytes` in all, without waiting.
  virtual StepResult take(std::string& got, std::size_t max_bytes) = 0;
  // Waits up to `wait_ms` for bytes and appends them, up to `max_bytes` in all. A backend whose
  // OS ends a wait on a quiet line is told the gap (`gap_ms`) and then reports `quiet`.
  virtual StepResult wait(std::string& got, std::size_t max_bytes, int wait_ms, int gap_ms) = 0;
  // The clock the rule's deadlines count on.
  virtual SerialClock::time_point now() const { return SerialClock::now(); }
};

// How a port's reads wait, as COM_READMODE and COM_SEND leave it.
struct ReadState {
  int mode = 0;                     // 0: never wait; 1: wait for an answer
  long timeout_ms = 0;              // mode 1: the wait for a first byte, from `sent_at`
  SerialClock::time_point sent_at;  // when the last COM_SEND had left the port
  bool awaiting_answer = false;     // no read since that send
  AnswerEnd expected;               // the answer the first read after the send may end on
  // How the last read ended: on a complete answer, and when its last byte came.
  bool ended_early = false;
  std::optional<SerialClock::time_point> last_byte_at;
};

// One read: take what has arrived; if nothing has, wait for a first byte until the time-out after
// the last send (only the first read after a send waits; later ones take what is there); once
// bytes flow, read on until the line is quiet for `gap_ms` or `max_bytes` are there. The first
// read after a send ends at once when the bytes are the complete answer `state.expected` names
// (a backend's wait then asks for no more than its length). No value when the device has gone
// before a byte came.
std::optional<std::string> read_by_rule(ReadSteps& steps, ReadState& state, int gap_ms,
                                        std::size_t max_bytes);

// Whole milliseconds from `now` to `deadline`, rounded up; 0 once it has passed.
int remaining_ms(SerialClock::time_point deadline,
                 SerialClock::time_point now = SerialClock::now());

}  // namespace ravelin

#pragma once
// The serial port's health: one small state machine that the serial link drives from what its
// exchanges see, with the counters and the last exchange that the health and metrics pages show.
// While the port is lost it retries, in the background, the reopen that the link hands it.
//
//   closed --opened--> open --answer--> answering
//   open/answering --3 exchanges without an answer--> silent --answer--> answering
//   open/answering/silent --device gone--> lost --reopened--> open
//   any --closed--> closed
//
// Safe from every thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sq_web/state/exchange.h"

namespace ravelin {

enum class PortState { open, answering, silent, lost, closed };

// "open", "answering", "silent", "lost", "closed".
std::string_view port_state_name(PortState state);

// A copy of the health at one moment.
struct PortHealthView {
  using Steady = std::chrono::steady_clock;
  long port = 0;       // n of COMn; 0 before the port was opened
  std::string device;  // the device the port opens
  PortState state = PortState::closed;
  std::optional<Steady::time_point> last_answer_at;  // none when nothing ever answered
  unsigned long long exchanges = 0;      // every finished exchange, those while lost included
  unsigned long long empty_answers = 0;  // exchanges that got no answer
  unsigned long long reopens = 0;        // times the lost port was opened again
  unsigned long long io_errors = 0;      // failed sends and reads that found the device gone
  std::optional<Exchange> last;          // the last exchange
  std::optional<std::string> reading;    // the answer of the last status poll that got one
  Steady::time_point started;            // when the health began (the program's start)
};

// What the background retry calls while the port is lost. `attempt` reopens the port with the
// settings it had (and calls reopened()); true ends the retry. `identity` names the file behind
// the device path (changes when a device comes back behind the same path; "" when absent or
// unknown): a change is tried at once instead of waiting for the next step of the back-off.
struct ReopenHooks {
  std::function<bool()> attempt;
  std::function<std::string()> identity;
};

class PortHealth {
 public:
  using Steady = std::chrono::steady_clock;
  static constexpr int kSilentAfter = 3;                         // exchanges without an answer
  static constexpr std::chrono::milliseconds kFirstRetry{1000};  // then doubled ...
  static constexpr std::chrono::milliseconds kMaxRetry{5000};    // ... up to this
  static constexpr std::chrono::milliseconds kWatchEvery{100};   // identity checks

  PortHealth();
  ~PortHealth();  // stops the retry and waits for it
  PortHealth(const PortHealth&) = delete;
  PortHealth& operator=(const PortHealth&) = delete;

  // Receives one line ("COM1 lost: device hung up") for each change worth telling; called
  // outside the health's lock, on the thread that caused the change.
  void set_announcer(std::function<void(const std::string&)> announce);

  // Start-up opened and set up the port: open. `hooks` serve the retry after a loss (empty hooks:
  // no retry).
  void opened(long port, std::string device, ReopenHooks hooks);
  // A finished exchange (the link hands each one here through the module's observers).
  void exchanged(const Exchange& exchange);
  // A send failed or a read found the device gone.
  void io_error();
  // The device has gone: lost, and the retry starts. Ignored unless the port is open.
  void lost(const std::string& why);
  // The retry has the port open again: open. Ignored unless lost.
  void reopened();
  // The port was closed on purpose (quit): closed; the retry stops. Must not be called from a
  // hook.
  void closed();
  // Stops the retry without changing the state (the program ends without closing the port).
  void stop_retry();

  PortState state() const { return state_.load(); }
  PortHealthView view() const;

 private:
  void announce(const std::optional<std::string>& line);
  std::optional<std::string> change_text(PortState from, PortState to,
                                         const std::string& why) const;
  void retry_loop();

  std::atomic<PortState> state_{PortState::closed};
  mutable std::mutex mu_;
  PortHealthView v_;
  int silent_run_ = 0;
  ReopenHooks hooks_;
  std::function<void(const std::string&)> announce_;

  std::mutex thread_mu_;  // the retry thread object
  std::thread retry_;
  std::mutex retry_mu_;  // the stop flag
  std::condition_variable retry_cv_;
  bool retry_stop_ = false;
};

}  // namespace ravelin

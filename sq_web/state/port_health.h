#pragma once
// The serial port's health: one small state machine that the serial link drives from what its
// exchanges see, with the counters and the last exchange that the health and metrics pages show.
// While the port is lost it retries, in the background, the reopen that the link hands it.
//
//   closed --opened--> open --answer--> answering
//   open/answering/garbled --3 exchanges without an answer--> silent --answer--> answering
//   open/answering/silent --3 answers in a row that do not fit--> garbled --answer--> answering
//   open/answering/silent/garbled --device gone--> lost --reopened--> open
//   any --closed--> closed
//
// While the port is open, a monitor thread calls the link's watch hook a few times a second (the
// line checked without an exchange, and the program's own poll); while it is lost, the same
// thread retries the reopen. Safe from every thread.

#include <array>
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

enum class PortState { open, answering, silent, garbled, lost, closed };

// "open", "answering", "silent", "garbled", "lost", "closed".
std::string_view port_state_name(PortState state);

// A copy of the health at one moment.
// Upper bounds (seconds) of the exchange-duration histogram's buckets; +Inf follows.
inline constexpr std::array<double, 10> kExchangeSecondsBounds{0.005, 0.01, 0.025, 0.05, 0.1,
                                                               0.25,  0.5,  1,     2.5,  5};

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
  unsigned long long bad_answers = 0;    // answers that did not fit their command
  std::optional<Exchange> last;          // the last exchange
  std::optional<Steady::time_point> last_exchange_at;  // when the last exchange ended
  // The last status answer that fits ("S=2048"), whoever asked, and when its last byte came.
  // Never a bad answer: one found bad after the fact is withdrawn. Until `reading_settles_at`
  // the line is still watched after it (the answer ended as soon as it was complete).
  std::optional<std::string> reading;
  std::optional<Steady::time_point> reading_at;
  std::optional<Steady::time_point> reading_settles_at;
  // The last set command ("Q=0077") and whether the device has confirmed it by its echo since
  // the port was last opened (a reopen makes it unconfirmed again); the last confirmed one.
  std::optional<std::string> set_command;
  bool set_confirmed = false;
  std::optional<std::string> confirmed_set;
  Steady::time_point started;  // when the health began (the program's start)
  std::string low_latency;     // the open port's driver setting (SerialService::low_latency)
  // What tells the open device from another behind the same path (see
  // SerialService::device_description; "" when unknown), that of the device whose set values the
  // program holds (the one found at the start, or accepted since), and whether the two differ.
  std::string device_description;
  std::string accepted_device;
  bool other_device = false;
  // Every exchange's duration: how many fell in each bucket (not cumulative; the last is above
  // every bound), and their sum in seconds.
  std::array<unsigned long long, kExchangeSecondsBounds.size() + 1> duration_buckets{};
  double duration_sum_s = 0;
};

// Whether a port in `state` is open (open, answering, silent, garbled).
bool port_is_open(PortState state);

// What the monitor thread calls. While the port is lost: `attempt` reopens the port with the
// settings it had (and calls reopened()); true ends the retry, and `after_reopen` follows.
// `identity` names the file behind the device path (changes when a device comes back behind the
// same path; "" when absent or unknown): a device behind the path other than the one that was
// open is tried at once instead of waiting for the next step of the back-off. While the port is
// open: `watch`, every kWatchEvery or sooner when it asks for it (its result: the longest wait
// until the next call; zero or less for the default). Each may be empty.
struct ReopenHooks {
  std::function<bool()> attempt;
  std::function<std::string()> identity;
  // Words that tell the open device from another (SerialService::device_description), asked at
  // the open and after every reopen.
  std::function<std::string()> description;
  std::function<std::chrono::milliseconds()> watch;
  std::function<void()> after_reopen;
};

class PortHealth {
 public:
  using Steady = std::chrono::steady_clock;
  static constexpr int kSilentAfter = 3;                         // exchanges without an answer
  static constexpr std::chrono::milliseconds kFirstRetry{1000};  // then doubled ...
  static constexpr std::chrono::milliseconds kMaxRetry{5000};    // ... up to this
  static constexpr std::chrono::milliseconds kWatchEvery{100};   // identity and line checks

  PortHealth();
  ~PortHealth();  // stops the retry and waits for it
  PortHealth(const PortHealth&) = delete;
  PortHealth& operator=(const PortHealth&) = delete;

  // Receives one line ("COM1 lost: device hung up") for each change worth telling; called
  // outside the health's lock, on the thread that caused the change.
  void set_announcer(std::function<void(const std::string&)> announce);
  // Receives the same changes as an event word ("lost", "back", "another device", "silent",
  // "garbled", "answering again", "open", "closed") with the line, right after the announcer.
  void set_event_listener(
      std::function<void(std::string_view event, const std::string& line)> listener);

  // Start-up opened and set up the port: open. `hooks` serve the retry after a loss (empty hooks:
  // no retry).
  void opened(long port, std::string device, ReopenHooks hooks);
  // The serial link tells what the driver said to low latency at each open.
  void set_low_latency(std::string text);
  // A finished exchange (the link hands each one here through the module's observers).
  void exchanged(const Exchange& exchange);
  // An exchange told again: bytes came right after its answer (see ExchangeObservers::revise).
  // A bad one counts as a bad answer, and its reading or set value's echo no longer stands.
  void revised(const Exchange& exchange);
  // A send failed or a read found the device gone.
  void io_error();
  // The device has gone: lost, and the retry starts. Ignored unless the port is open.
  void lost(const std::string& why);
  // The identity of the device file the port has open (the reopen's `identity` at the open); ""
  // when unknown.
  std::string open_identity() const;
  // The retry has the port open again: open. Ignored unless lost.
  void reopened();
  // True when the device that came back is not the one whose set values the program holds: the
  // event "another device"; RESEND sends nothing to it.
  bool other_device() const;
  // An operator's set value reached that other device: from now on it is the device the set
  // values belong to. Its description when this changed anything.
  std::optional<std::string> accept_device();
  // The port was closed on purpose (quit): closed; the retry stops. Must not be called from a
  // hook.
  void closed();
  // Stops the retry without changing the state (the program ends without closing the port).
  void stop_retry();

  PortState state() const { return state_.load(); }
  PortHealthView view() const;

 private:
  struct Change {
    std::string event, line;
  };
  void announce(const std::optional<Change>& change);
  std::optional<Change> change_text(PortState from, PortState to, const std::string& why) const;
  void start_monitor();
  void monitor_loop();
  void set_state(PortState to);

  std::atomic<PortState> state_{PortState::closed};
  mutable std::mutex mu_;
  PortHealthView v_;
  int silent_run_ = 0;
  int bad_run_ = 0;
  ReopenHooks hooks_;
  std::string open_identity_;
  std::function<void(const std::string&)> announce_;
  std::function<void(std::string_view, const std::string&)> listener_;

  std::mutex thread_mu_;  // the monitor thread object
  std::thread monitor_;
  std::mutex retry_mu_;  // the stop and wake flags
  std::condition_variable retry_cv_;
  bool retry_stop_ = false;
  bool wake_ = false;
};

}  // namespace ravelin

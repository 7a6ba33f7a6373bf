/*
 * Keeps the serial port's state (open, answering, silent, garbled, lost, closed) and its counters,
 * driven by finished exchanges, their revisions and port events. Each method changes state and
 * builds the change's text under mu_, then announces it after releasing the lock through the
 * announcer and event listener. When opened() gets an attempt or watch hook, a monitor thread
 * follows the watch interval and, while the port is lost, retries the attempt hook with a growing
 * delay; lost() wakes it early. closed() and the destructor stop and join that thread.
 */
#include "sq_web/state/port_health.h"

#include <algorithm>
#include <utility>

namespace ravelin {

// Reached only for a value outside the enumerators.
std::string_view port_state_name(PortState state) {
  switch (state) {
    case PortState::open:
      return "open";
    case PortState::answering:
      return "answering";
    case PortState::silent:
      return "silent";
    case PortState::garbled:
      return "garbled";
    case PortState::lost:
      return "lost";
    case PortState::closed:
      return "closed";
  }
  return "closed";
}

// lost() uses this to ignore a loss reported while the port is already lost or closed.
bool port_is_open(PortState state) {
  return state == PortState::open || state == PortState::answering || state == PortState::silent ||
         state == PortState::garbled;
}

PortHealth::PortHealth() { v_.started = Steady::now(); }

// Joins the monitor thread so it stops running before the members it reads are destroyed.
PortHealth::~PortHealth() { stop_retry(); }

void PortHealth::set_announcer(std::function<void(const std::string&)> announce) {
  std::lock_guard lk(mu_);
  announce_ = std::move(announce);
}

void PortHealth::set_event_listener(
    std::function<void(std::string_view, const std::string&)> listener) {
  std::lock_guard lk(mu_);
  listener_ = std::move(listener);
}

// Callbacks are copied under mu_ and called after it is released, so a callback that reaches back
// into the health does not deadlock; a null change tells nothing.
void PortHealth::announce(const std::optional<Change>& change) {
  if (!change) return;
  std::function<void(const std::string&)> a;
  std::function<void(std::string_view, const std::string&)> l;
  {
    std::lock_guard lk(mu_);
    a = announce_;
    l = listener_;
  }
  if (a) a(change->line);
  if (l) l(change->event, change->line);
}

// Reads v_, so callers hold mu_. For port 1 and why "device hung up", a loss gives event "lost"
// and line "COM1 lost: device hung up".
std::optional<PortHealth::Change> PortHealth::change_text(PortState from, PortState to,
                                                          const std::string& why) const {
  const std::string com = "COM" + std::to_string(v_.port);
  switch (to) {
    case PortState::open:
      if (from == PortState::lost) return Change{"back", com + " back"};
      return Change{"open", com + " open: " + v_.device};
    case PortState::answering:
      // The first answer after opening is the normal course; only a recovery is told.
      if (from == PortState::silent || from == PortState::garbled)
        return Change{"answering again", com + " answering again"};
      return std::nullopt;
    case PortState::silent:
      return Change{"silent", com + " silent: no answer to the last " +
                                  std::to_string(kSilentAfter) + " commands"};
    case PortState::garbled:
      return Change{"garbled", com + " garbled: the last " + std::to_string(kSilentAfter) +
                                   " answers did not fit their commands"};
    case PortState::lost:
      return Change{"lost", com + " lost: " + why};
    case PortState::closed:
      return Change{"closed", com + " closed"};
  }
  return std::nullopt;
}

// state_ is atomic so the monitor can read it without mu_; v_.state is the copy that view() hands
// out.
void PortHealth::set_state(PortState to) {
  state_ = to;
  v_.state = to;
}

void PortHealth::opened(long port, std::string device, ReopenHooks hooks) {
  std::optional<Change> line;
  // The hooks are called before mu_ is taken.
  std::string id = hooks.identity ? hooks.identity() : std::string();
  std::string description = hooks.description ? hooks.description() : std::string();
  bool monitor = false;
  {
    std::lock_guard lk(mu_);
    v_.port = port;
    v_.device = std::move(device);
    // The device found at the start is the one whose set values the program holds.
    v_.device_description = description;
    v_.accepted_device = std::move(description);
    v_.other_device = false;
    hooks_ = std::move(hooks);
    // The monitor thread is only needed when there is a hook to retry or a watch interval to
    // follow.
    monitor = static_cast<bool>(hooks_.attempt) || static_cast<bool>(hooks_.watch);
    open_identity_ = std::move(id);
    silent_run_ = 0;
    bad_run_ = 0;
    const PortState from = state_.load();
    set_state(PortState::open);
    line = change_text(from, PortState::open, "");
  }
  announce(line);
  if (monitor) start_monitor();
}

void PortHealth::exchanged(const Exchange& exchange) {
  std::optional<Change> line;
  {
    std::lock_guard lk(mu_);
    const auto now = Steady::now();
    ++v_.exchanges;
    // lower_bound gives the index of the first bound not below `secs`, so a duration equal to a
    // bound counts in that bound's bucket.
    const double secs = std::chrono::duration<double>(exchange.duration).count();
    v_.duration_sum_s += secs;
    ++v_.duration_buckets[static_cast<size_t>(
        std::lower_bound(kExchangeSecondsBounds.begin(), kExchangeSecondsBounds.end(), secs) -
        kExchangeSecondsBounds.begin())];
    v_.last = exchange;
    v_.last_exchange_at = now;
    const PortState from = state_.load();
    PortState to = from;
    // Runs count consecutive outcomes: each empty answer clears the bad run. kSilentAfter empty
    // answers in a row make an open, answering or garbled port silent; a lost or closed one stays
    // as it is.
    if (exchange.answer.empty()) {
      ++v_.empty_answers;
      ++silent_run_;
      bad_run_ = 0;
      if ((from == PortState::open || from == PortState::answering || from == PortState::garbled) &&
          silent_run_ >= kSilentAfter)
        to = PortState::silent;
    } else if (exchange.check == AnswerCheck::bad) {
      // The line carries something, but not what the command asks for: no reading, no sign of a
      // working device either.
      ++v_.bad_answers;
      // Likewise, kSilentAfter bad answers in a row turn an open, answering or silent port
      // garbled.
      ++bad_run_;
      silent_run_ = 0;
      if ((from == PortState::open || from == PortState::answering || from == PortState::silent) &&
          bad_run_ >= kSilentAfter)
        to = PortState::garbled;
    } else {
      silent_run_ = 0;
      bad_run_ = 0;
      // Without answered_at, the observer's own time stands in.
      v_.last_answer_at = exchange.answered_at.value_or(now);
      // Only a fitting status answer becomes the reading; settles_at is kept so a later revision
      // can withdraw it.
      if (judge_answer(exchange.command, exchange.answer) == AnswerCheck::fits &&
          exchange.command == kStatusQuery) {
        v_.reading = exchange.answer;
        v_.reading_at = exchange.answered_at.value_or(now);
        v_.reading_settles_at = exchange.settles_at;
      }
      // The move is recorded from open as well, but change_text only tells it when leaving silent
      // or garbled.
      if (from == PortState::open || from == PortState::silent || from == PortState::garbled)
        to = PortState::answering;
    }
    // A Q= set command counts as confirmed only when its echo fits; confirmed_set keeps the last
    // confirmed one. On a lost or closed port it is recorded, unconfirmed.
    if (exchange.command.size() >= 2 && exchange.command[0] == 'Q' && exchange.command[1] == '=' &&
        from != PortState::lost && from != PortState::closed) {
      v_.set_command = exchange.command;
      v_.set_confirmed = exchange.check == AnswerCheck::fits;
      if (v_.set_confirmed) v_.confirmed_set = exchange.command;
    } else if (exchange.command.size() >= 2 && exchange.command[0] == 'Q' &&
               exchange.command[1] == '=') {
      v_.set_command = exchange.command;  // sent while the port was away: not confirmed
      v_.set_confirmed = false;
    }
    if (to != from) {
      set_state(to);
      line = change_text(from, to, "");
    }
  }
  announce(line);
}

void PortHealth::set_low_latency(std::string text) {
  std::lock_guard lk(mu_);
  v_.low_latency = std::move(text);
}

void PortHealth::revised(const Exchange& exchange) {
  std::optional<Change> line;
  {
    std::lock_guard lk(mu_);
    // The revision concerns the current reading when both the answer text and answered_at match; a
    // revision without answered_at is compared against a default time point.
    const bool same_reading = v_.reading && v_.reading_at && *v_.reading == exchange.answer &&
                              *v_.reading_at == exchange.answered_at.value_or(Steady::time_point{});
    // The settle window is over, whatever the revision found.
    if (same_reading) v_.reading_settles_at.reset();
    // The last exchange is replaced only when it is the same one, matched by start time and
    // command.
    if (v_.last && v_.last->at == exchange.at && v_.last->command == exchange.command)
      v_.last = exchange;
    // A revision that is not bad changes no counter or state.
    if (exchange.check != AnswerCheck::bad) return;
    ++v_.bad_answers;
    if (same_reading) {
      v_.reading.reset();
      v_.reading_at.reset();
    }
    // Only the confirmation flag drops; confirmed_set keeps the last value that was confirmed.
    if (v_.set_command && *v_.set_command == exchange.command) v_.set_confirmed = false;
    const PortState from = state_.load();
    // The bad run grows only when the state is open, answering or silent, because the increment is
    // skipped otherwise.
    if ((from == PortState::open || from == PortState::answering || from == PortState::silent) &&
        ++bad_run_ >= kSilentAfter) {
      set_state(PortState::garbled);
      line = change_text(from, PortState::garbled, "");
    }
  }
  announce(line);
}

void PortHealth::io_error() {
  std::lock_guard lk(mu_);
  ++v_.io_errors;
}

void PortHealth::lost(const std::string& why) {
  std::optional<Change> line;
  {
    std::lock_guard lk(mu_);
    const PortState from = state_.load();
    if (!port_is_open(from)) return;
    set_state(PortState::lost);
    silent_run_ = 0;
    bad_run_ = 0;
    line = change_text(from, PortState::lost, why);
  }
  announce(line);
  {
    std::lock_guard lk(retry_mu_);
    // Set under retry_mu_ so the monitor's wait predicate sees it and ends its wait.
    wake_ = true;  // a device already back behind the path is tried at once
  }
  retry_cv_.notify_all();
}

std::string PortHealth::open_identity() const {
  std::lock_guard lk(mu_);
  return open_identity_;
}

// Called after a successful reopen: hooks are copied and run outside mu_, then the state is
// checked again, and nothing happens unless the port is still lost.
void PortHealth::reopened() {
  std::optional<Change> line;
  std::function<std::string()> identity, describe;
  {
    std::lock_guard lk(mu_);
    identity = hooks_.identity;
    describe = hooks_.description;
  }
  std::string id = identity ? identity() : std::string();
  std::string description = describe ? describe() : std::string();
  {
    std::lock_guard lk(mu_);
    if (state_.load() != PortState::lost) return;
    set_state(PortState::open);
    ++v_.reopens;
    open_identity_ = std::move(id);
    silent_run_ = 0;
    bad_run_ = 0;
    // A new device, or the old one after a reset: it holds the set value only once it has
    // echoed a set command again.
    v_.set_confirmed = false;
    line = change_text(PortState::lost, PortState::open, "");
    // Where both are known, a device other than the one the set values belong to is told as
    // such and stays "another device" until an operator's set value or a fresh start accepts it.
    v_.other_device =
        !description.empty() && !v_.accepted_device.empty() && description != v_.accepted_device;
    if (v_.other_device)
      line = Change{"another device", "COM" + std::to_string(v_.port) + " back: another device (" +
                                          description + "; was " + v_.accepted_device +
                                          "), its set value is not sent again"};
    // Stored even for another device, so accept_device() can adopt it later.
    v_.device_description = std::move(description);
  }
  announce(line);
}

bool PortHealth::other_device() const {
  std::lock_guard lk(mu_);
  return v_.other_device;
}

// Returns the newly accepted description, or nothing when no other device is pending.
std::optional<std::string> PortHealth::accept_device() {
  std::lock_guard lk(mu_);
  if (!v_.other_device) return std::nullopt;
  v_.other_device = false;
  v_.accepted_device = v_.device_description;
  return v_.accepted_device;
}

void PortHealth::closed() {
  std::optional<Change> line;
  {
    std::lock_guard lk(mu_);
    // exchange() lets a second close find the port closed already and announce nothing.
    const PortState from = state_.exchange(PortState::closed);
    v_.state = PortState::closed;
    if (from != PortState::closed) line = change_text(from, PortState::closed, "");
  }
  // Joins the monitor before the line is announced.
  stop_retry();
  announce(line);
}

void PortHealth::start_monitor() {
  std::lock_guard lk(thread_mu_);
  if (monitor_.joinable()) return;  // one monitor for the health's life (until closed)
  {
    std::lock_guard stop(retry_mu_);
    // Cleared so that a monitor started after an earlier stop_retry() does not return at once.
    retry_stop_ = false;
  }
  monitor_ = std::thread([this] { monitor_loop(); });
}

void PortHealth::stop_retry() {
  std::lock_guard lk(thread_mu_);
  {
    std::lock_guard stop(retry_mu_);
    retry_stop_ = true;
  }
  retry_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
}

// The hooks are copied once at the thread's start; hooks given to a later opened() while it runs
// are not seen.
void PortHealth::monitor_loop() {
  ReopenHooks hooks;
  {
    std::lock_guard lk(mu_);
    hooks = hooks_;
  }
  auto identity = [&] { return hooks.identity ? hooks.identity() : std::string(); };
  bool retrying = false;  // the port is lost and the back-off below runs
  std::string seen;
  auto delay = kFirstRetry;
  auto next = Steady::now();
  std::chrono::milliseconds wait = kWatchEvery;
  for (;;) {
    {
      std::unique_lock lk(retry_mu_);
      // wait_for returns the predicate's value: true with the stop flag ends the thread, while a
      // wake only cuts the wait short.
      if (retry_cv_.wait_for(lk, wait, [&] { return retry_stop_ || wake_; }) && retry_stop_) return;
      wake_ = false;
    }
    wait = kWatchEvery;
    const PortState s = state_.load();
    // A closed port leaves the thread idling until it is stopped.
    if (s == PortState::closed) continue;
    if (s != PortState::lost) {
      retrying = false;
      if (hooks.watch) {
        const auto asked = hooks.watch();
        // The watch hook can shorten the wait below kWatchEvery, never lengthen it; zero or less
        // keeps kWatchEvery.
        if (asked > std::chrono::milliseconds::zero()) wait = std::min(wait, asked);
      }
      continue;
    }
    if (!retrying) {
      // Compared with the device that was open, so that one that took its place at once (a
      // device that reset, a link made again without a gap) counts as having appeared.
      retrying = true;
      // The first comparison is against the device that was open.
      seen = open_identity();
      delay = kFirstRetry;
      next = Steady::now() + delay;
    }
    const std::string now_id = identity();
    const bool changed = now_id != seen;
    seen = now_id;
    // A device that has just appeared behind the path is tried at once; otherwise the back-off.
    if (!(changed && !now_id.empty()) && Steady::now() < next) continue;
    // On success the retry ends and the after_reopen hook runs.
    if (hooks.attempt && hooks.attempt()) {
      retrying = false;
      if (hooks.after_reopen) hooks.after_reopen();
      continue;
    }
    // After a failure the delay doubles, kFirstRetry to twice and four times that and so on,
    // capped at kMaxRetry; a failure right after an identity change keeps the delay.
    if (!changed) delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxRetry);
    next = Steady::now() + delay;
  }
}

PortHealthView PortHealth::view() const {
  std::lock_guard lk(mu_);
  // The state comes from the atomic state_.
  PortHealthView v = v_;
  v.state = state_.load();
  return v;
}

}  // namespace ravelin

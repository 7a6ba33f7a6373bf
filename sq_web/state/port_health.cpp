#include "sq_web/state/port_health.h"

#include <algorithm>
#include <utility>

namespace ravelin {

std::string_view port_state_name(PortState state) {
  switch (state) {
    case PortState::open:
      return "open";
    case PortState::answering:
      return "answering";
    case PortState::silent:
      return "silent";
    case PortState::lost:
      return "lost";
    case PortState::closed:
      return "closed";
  }
  return "closed";
}

PortHealth::PortHealth() { v_.started = Steady::now(); }

PortHealth::~PortHealth() { stop_retry(); }

void PortHealth::set_announcer(std::function<void(const std::string&)> announce) {
  std::lock_guard lk(mu_);
  announce_ = std::move(announce);
}

void PortHealth::announce(const std::optional<std::string>& line) {
  if (!line) return;
  std::function<void(const std::string&)> a;
  {
    std::lock_guard lk(mu_);
    a = announce_;
  }
  if (a) a(*line);
}

std::optional<std::string> PortHealth::change_text(PortState from, PortState to,
                                                   const std::string& why) const {
  const std::string com = "COM" + std::to_string(v_.port);
  switch (to) {
    case PortState::open:
      if (from == PortState::lost) return com + " back";
      return com + " open: " + v_.device;
    case PortState::answering:
      // The first answer after opening is the normal course; only a recovery is told.
      if (from == PortState::silent) return com + " answering again";
      return std::nullopt;
    case PortState::silent:
      return com + " silent: no answer to the last " + std::to_string(kSilentAfter) + " commands";
    case PortState::lost:
      return com + " lost: " + why;
    case PortState::closed:
      return com + " closed";
  }
  return std::nullopt;
}

void PortHealth::opened(long port, std::string device, ReopenHooks hooks) {
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    v_.port = port;
    v_.device = std::move(device);
    hooks_ = std::move(hooks);
    silent_run_ = 0;
    const PortState from = state_.exchange(PortState::open);
    v_.state = PortState::open;
    line = change_text(from, PortState::open, "");
  }
  announce(line);
}

void PortHealth::exchanged(const Exchange& exchange) {
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    ++v_.exchanges;
    v_.last = exchange;
    const PortState from = state_.load();
    PortState to = from;
    if (exchange.answer.empty()) {
      ++v_.empty_answers;
      ++silent_run_;
      if ((from == PortState::open || from == PortState::answering) && silent_run_ >= kSilentAfter)
        to = PortState::silent;
    } else {
      silent_run_ = 0;
      v_.last_answer_at = Steady::now();
      if (exchange.origin == Origin::poll) v_.reading = exchange.answer;
      if (from == PortState::open || from == PortState::silent) to = PortState::answering;
    }
    if (to != from) {
      state_ = to;
      v_.state = to;
      line = change_text(from, to, "");
    }
  }
  announce(line);
}

void PortHealth::io_error() {
  std::lock_guard lk(mu_);
  ++v_.io_errors;
}

void PortHealth::lost(const std::string& why) {
  std::optional<std::string> line;
  bool retry = false;
  {
    std::lock_guard lk(mu_);
    const PortState from = state_.load();
    if (from != PortState::open && from != PortState::answering && from != PortState::silent)
      return;
    retry = static_cast<bool>(hooks_.attempt);
    state_ = PortState::lost;
    v_.state = PortState::lost;
    silent_run_ = 0;
    line = change_text(from, PortState::lost, why);
  }
  announce(line);
  if (!retry) return;
  std::lock_guard lk(thread_mu_);
  // A former retry has ended: it stops only once the port was back.
  if (retry_.joinable()) retry_.join();
  {
    std::lock_guard stop(retry_mu_);
    retry_stop_ = false;
  }
  retry_ = std::thread([this] { retry_loop(); });
}

void PortHealth::reopened() {
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    if (state_.load() != PortState::lost) return;
    state_ = PortState::open;
    v_.state = PortState::open;
    ++v_.reopens;
    line = change_text(PortState::lost, PortState::open, "");
  }
  announce(line);
}

void PortHealth::closed() {
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    const PortState from = state_.exchange(PortState::closed);
    v_.state = PortState::closed;
    if (from != PortState::closed) line = change_text(from, PortState::closed, "");
  }
  stop_retry();
  announce(line);
}

void PortHealth::stop_retry() {
  std::lock_guard lk(thread_mu_);
  {
    std::lock_guard stop(retry_mu_);
    retry_stop_ = true;
  }
  retry_cv_.notify_all();
  if (retry_.joinable()) retry_.join();
}

void PortHealth::retry_loop() {
  ReopenHooks hooks;
  {
    std::lock_guard lk(mu_);
    hooks = hooks_;
  }
  auto identity = [&] { return hooks.identity ? hooks.identity() : std::string(); };
  std::string seen = identity();
  auto delay = kFirstRetry;
  auto next = Steady::now() + delay;
  for (;;) {
    {
      std::unique_lock lk(retry_mu_);
      if (retry_cv_.wait_for(lk, kWatchEvery, [&] { return retry_stop_; })) return;
    }
    if (state_.load() != PortState::lost) return;
    const std::string now_id = identity();
    const bool changed = now_id != seen;
    seen = now_id;
    // A device that has just appeared behind the path is tried at once; otherwise the back-off.
    if (!(changed && !now_id.empty()) && Steady::now() < next) continue;
    if (hooks.attempt && hooks.attempt()) return;
    if (!changed) delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxRetry);
    next = Steady::now() + delay;
  }
}

PortHealthView PortHealth::view() const {
  std::lock_guard lk(mu_);
  PortHealthView v = v_;
  v.state = state_.load();
  return v;
}

}  // namespace ravelin

/*
 * Keeps the device's last reading, its set-value state and the outcome of the newest status query
 * under one mutex. The serial link feeds it through exchanged(), and the withdraw and reopen calls
 * correct it afterwards. snapshot() copies that state under the lock, then asks the attached port
 * health and alarm tracker outside it. From those it works out the unwatched state, the scaled
 * value, the percent, the age and the staleness for the given time. Until attach() is called, a
 * snapshot shows the port as closed and no alarm.
 */
#include "sq_web/state/device_snapshot.h"

#include <algorithm>

namespace ravelin {

namespace {

// A set command is any command that begins "Q="; shorter commands never count.
bool is_set_command(std::string_view command) {
  return command.size() >= 2 && command[0] == 'Q' && command[1] == '=';
}

}  // namespace

std::string_view DeviceSnapshot::state_name() const {
  return unwatched ? std::string_view("unwatched") : port_state_name(port);
}

// A failed query leaves reading_ in place but changes status_check_, which is why status_check
// must also be fits.
bool DeviceSnapshot::reading_current() const {
  return reading && !reading->stale && port == PortState::answering && !unwatched &&
         status_check == AnswerCheck::fits;
}

void DeviceState::attach(const PortHealth* health, const AlarmTracker* alarm) {
  std::lock_guard lk(mu_);
  health_ = health;
  alarm_ = alarm;
}

void DeviceState::set_scale(const ProcessScale& scale) {
  std::lock_guard lk(mu_);
  scale_ = scale;
}

void DeviceState::set_watch_interval(std::chrono::milliseconds watch) {
  std::lock_guard lk(mu_);
  // A 1000 ms watch gives a 3000 ms limit; 0 or less falls back to kUnwatchedLimit.
  stale_after_ = watch.count() > 0 ? 3 * watch : kUnwatchedLimit;
}

void DeviceState::exchanged(const Exchange& exchange, Steady::time_point answered_at) {
  std::lock_guard lk(mu_);
  if (exchange.command == kStatusQuery) {
    const AnswerJudgement j = judge(exchange.command, exchange.answer);
    status_check_ = j.check;
    status_reason_ = std::string(j.reason);
    // A bad or empty answer leaves reading_ untouched, so the last good reading stays and keeps
    // ageing.
    if (j.check == AnswerCheck::fits) {
      DeviceReading r;
      r.raw = status_answer_raw(exchange.answer).value_or(0);
      r.answer = exchange.answer;
      r.answered_at = answered_at;
      r.settles_at = exchange.settles_at;
      // answered_at is a steady-clock point, so the wall time is found by subtracting the steady
      // time that has passed since it from the system clock's now.
      r.answered_wall = std::chrono::system_clock::now() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            Steady::now() - answered_at);
      // The replaced reading is kept one step deep, so that withdraw_reading can restore it.
      previous_ = std::move(reading_);
      reading_ = std::move(r);
    }
  } else if (is_set_command(exchange.command)) {
    set_.sent = exchange.command;
    // confirmed is worked out again on every set command, while unknown and last_confirmed change
    // only on a confirmation.
    set_.confirmed = judge_answer(exchange.command, exchange.answer) == AnswerCheck::fits;
    if (set_.confirmed) {
      set_.last_confirmed = exchange.command;
      set_.unknown = false;
    }
  }
}

void DeviceState::withdraw_reading(std::string_view reason) {
  std::lock_guard lk(mu_);
  if (!reading_) return;
  // It steps back only once: previous_ is cleared, so a second withdraw leaves no reading.
  reading_ = std::move(previous_);
  previous_.reset();
  status_check_ = AnswerCheck::bad;
  status_reason_ = std::string(reason);
}

void DeviceState::withdraw_set_confirmation() {
  std::lock_guard lk(mu_);
  set_.confirmed = false;
}

void DeviceState::reopened() {
  std::lock_guard lk(mu_);
  set_.confirmed = false;
  set_.unknown = true;
}

DeviceSnapshot DeviceState::snapshot(Steady::time_point now) const {
  DeviceSnapshot s;
  s.taken = now;
  const PortHealth* health = nullptr;
  const AlarmTracker* alarm = nullptr;
  {
    std::lock_guard lk(mu_);
    // mu_ is released before health and alarm are called, so their own locking never runs while it
    // is held.
    health = health_;
    alarm = alarm_;
    s.reading = reading_;
    s.status_check = status_check_;
    s.status_reason = status_reason_;
    s.set = set_;
    s.scale = scale_;
    s.stale_after = stale_after_;
  }
  if (alarm) {
    s.alarm = alarm->state();
    s.alarm_ack = alarm->acknowledged();
    if (s.alarm == AlarmKind::none) s.alarm_ack.reset();  // read apart: never an orphan
  }
  if (health) {
    const PortHealthView view = health->view();
    s.port = view.state;
    // Before the first exchange, the time is counted from when the port was started.
    const Steady::time_point asked = view.last_exchange_at.value_or(view.started);
    // With a 3000 ms limit and the last exchange 3100 ms ago, an answering port counts as
    // unwatched.
    s.unwatched = s.port == PortState::answering && now - asked > s.stale_after;
  }
  if (s.reading) {
    DeviceReading& r = *s.reading;
    r.value = s.scale.value(r.raw);
    // A raw value of 2048 gives 50 percent.
    r.percent = r.raw * 100.0 / 4096;
    // The age is clamped at zero when `now` lies before the answer.
    r.age = std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - r.answered_at));
    r.stale = r.age > s.stale_after;
  }
  return s;
}

}  // namespace ravelin

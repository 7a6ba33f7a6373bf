#include "sq_web/serial/serial_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "sq_web/state/toolkit.h"

namespace ravelin {

SerialService::~SerialService() = default;
void SerialService::set_read_gap(long, long) {}
std::string SerialService::device_name(long) { return ""; }
std::string SerialService::device_identity(long) { return ""; }
bool SerialService::device_gone(long) { return false; }
std::string SerialService::last_error(long) { return ""; }

bool SerialService::line_hung_up(long) { return false; }
bool SerialService::wait_input(long, long) { return false; }
void SerialService::expect_answer(long, AnswerEnd) {}
ReadEnd SerialService::last_read(long) { return {}; }
std::string SerialService::low_latency(long) { return "not offered"; }
std::string SerialService::device_description(long) { return ""; }

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kSendWaitMs = 1000;

struct Read {
  std::string text;
  bool gone = false;  // the read had no value: the device has gone (or the port is not open)
};

// COM_LESEN with the exchange lock held by the caller.
Read read_locked(Module& m) {
  Read r;
  if (m.serial) {
    std::optional<std::string> got = m.serial->COM_READ(m.H_PORT, kReadMax);
    r.gone = !got;
    r.text = got.value_or("");
  }
  if (!r.text.empty()) {
    m.log.append("COM: " + r.text);
    m.log.OUT_M();
  }
  return r;
}

bool watched(const Module& m) { return m.serial && port_is_open(m.health.state()); }

bool is_set_command(std::string_view command) {
  return command.size() >= 2 && command[0] == 'Q' && command[1] == '=';
}

// The device has gone under an exchange (lock held): lost, and the dead handle is let go at once
// (a removed USB adapter that is still held open comes back under another name).
void mark_lost(Module& m, std::string why) {
  if (!watched(m)) return;
  m.health.io_error();
  if (why.empty()) why = "device gone";
  m.health.lost(why);
  m.serial->COM_CLOSE(m.H_PORT);
}

// The complete answer a command expects, where the answer check knows it: "S=" and four digits
// for the status query, the echo for a set value. Other commands keep the quiet gap.
AnswerEnd answer_end(const std::string& command) {
  const std::size_t length = command == kStatusQuery ? 6 : command.size();
  if (judge_answer(command, std::string(length, '?')) == AnswerCheck::none) return {};
  return {length, [command](std::string_view answer) {
            return judge_answer(command, answer) == AnswerCheck::fits;
          }};
}

// Closes the window after an answer that ended as soon as it was complete (lock held): with
// `wait`, waits out what is left of it first; without, leaves a window that is still open alone.
// What came in it is taken off the line (logged like any text the device sends) and tells the
// exchange again: bad unless it was only line ends.
void settle_tail_locked(Module& m, bool wait) {
  if (!m.tail) return;
  if (!m.serial || m.health.state() == PortState::lost) {
    m.tail.reset();
    return;
  }
  const auto left = std::chrono::ceil<milliseconds>(*m.tail->settles_at - Steady::now());
  if (left > milliseconds::zero() && !wait) return;
  Exchange ex = std::move(*m.tail);
  m.tail.reset();
  if (!m.serial->wait_input(m.H_PORT, std::max<long>(0, static_cast<long>(left.count())))) return;
  const Read r = read_locked(m);
  if (r.gone) mark_lost(m, m.serial->last_error(m.H_PORT));
  if (r.text.empty()) return;
  ex.tail = r.text;
  if (!tail_is_line_end(ex.tail)) {
    ex.check = AnswerCheck::bad;
    ex.check_reason = "tail";
    // The window is closed before the next exchange, so its reading is still the newest.
    if (ex.command == kStatusQuery) m.device.withdraw_reading("tail");
    if (is_set_command(ex.command)) m.device.withdraw_set_confirmation();
  }
  m.exchanges.revise(ex);
}

// One reopen attempt (lock held): the port opened and set up as start-up did it.
bool reopen_locked(Module& m) {
  if (m.health.state() != PortState::lost) return true;  // closed meanwhile: nothing to do
  SerialService* s = m.serial;
  const long port = m.H_PORT;
  const LineSettings& ls = m.link;
  s->COM_CLOSE(port);  // whatever a former attempt left half done
  if (!s->COM_OPEN(port)) return false;
  bool ok = s->COM_HARD(port, ls.rts_cts, false) &&
            s->COM_INIT(port, ls.speed, ls.parity, ls.data_bits, ls.stop_bits) &&
            s->COM_HARD(port, ls.rts_cts, false) && s->COM_SOFT(port, ls.xon_xoff) &&
            s->COM_READMODE(port, ls.read_mode, ls.timeout_ms);
  if (!ok) {
    s->COM_CLOSE(port);
    return false;
  }
  m.stragglers_until = {};
  m.device.reopened();  // first: whoever sees the reopen sees the set value as unknown
  m.tail.reset();
  m.health.set_low_latency(s->low_latency(port));
  m.health.reopened();
  return true;
}

// The background retry's attempt.
bool reopen(Module& m) {
  std::lock_guard lk(m.exchange_mu);
  return reopen_locked(m);
}

std::string exchange_locked(Module& m, std::string_view txt, Origin origin, bool may_resend);

// RESEND's tries: the first at once, then after kResendFirstWait, doubled up to kResendMaxWait,
// kResendTries in all (about six seconds), each an exchange in the journal.
constexpr int kResendTries = 6;
constexpr milliseconds kResendFirstWait{250};
constexpr milliseconds kResendMaxWait{2000};

// One try of a resend under way (lock held): the last set value the device had confirmed goes out
// again until the device echoes it; after the last try, one line tells the operator.
void resend_try_locked(Module& m) {
  m.resend_due.reset();
  const DeviceSnapshot d = m.device.snapshot();
  if (!d.set.last_confirmed || d.set.confirmed || !port_is_open(d.port)) return;
  const std::string command = *d.set.last_confirmed;
  exchange_locked(m, command, Origin::resend, false);
  ++m.resend_tries;
  if (m.device.snapshot().set.confirmed) return;
  if (m.resend_tries < kResendTries && port_is_open(m.health.state())) {
    milliseconds wait = kResendFirstWait;
    for (int i = 1; i < m.resend_tries && wait < kResendMaxWait; ++i) wait *= 2;
    m.resend_due = Steady::now() + std::min(wait, kResendMaxWait);
    return;
  }
  if (port_is_open(m.health.state())) {
    const auto took = std::chrono::duration<double>(Steady::now() - m.resend_began).count();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", took);
    m.report("COM" + std::to_string(m.H_PORT) + ": set value " + command + " not confirmed after " +
             std::to_string(m.resend_tries) + " tries in " + secs +
             " s; the device's set value is unknown");
  }
}

// RESEND: after a reopen, the device gets the last set value it had confirmed (lock held), unless
// the exchange that follows carries a set value of its own.
void resend_locked(Module& m, std::string_view next_command) {
  m.resend_due.reset();
  // Another device came back behind the path: the set value is not its own.
  if (!m.link.resend || is_set_command(next_command) || m.health.other_device()) return;
  m.resend_tries = 0;
  m.resend_began = Steady::now();
  resend_try_locked(m);
}

// One exchange with the device (lock held); see COM_SENDEN.
std::string exchange_locked(Module& m, std::string_view txt, Origin origin, bool may_resend) {
  const auto started = Steady::now();
  bool lost = m.health.state() == PortState::lost;
  // A lost port whose path already leads to a device again is tried at once, so that a command
  // after a quiet re-plug is not dropped while the background retry waits for its next turn.
  if (lost && m.link_watched && m.serial && !m.serial->device_identity(m.H_PORT).empty() &&
      reopen_locked(m)) {
    lost = false;
    if (may_resend) resend_locked(m, txt);
  }
  Exchange ex;
  ex.at = std::chrono::system_clock::now();
  // A lost port is not touched: the exchange is logged as usual and gets "" at once.
  bool gone_before = false;
  if (!lost) {
    // The line is watched for a gap after an answer that ended early: what comes in that window
    // belongs to the last exchange, never to this one.
    settle_tail_locked(m, true);
    const Read first = read_locked(m);
    gone_before = first.gone;
    // The answer to a failed exchange may still be on its way: wait for it, up to the time-out
    // after that exchange ended, and take it off the line like any text sent beforehand, so
    // that it never passes for this command's answer.
    const auto now = Steady::now();
    if (!gone_before && first.text.empty() && now < m.stragglers_until &&
        m.serial->wait_input(
            m.H_PORT,
            static_cast<long>(std::chrono::ceil<milliseconds>(m.stragglers_until - now).count())))
      gone_before = read_locked(m).gone;
  }
  m.stragglers_until = {};
  m.log.set("");
  m.log.OUT_M();
  std::string command;
  if (txt.empty()) {
    if (m.toolkit) command = m.toolkit->send_line();
    m.log.append("LOC: " + command + "\r\n");
    origin = Origin::loc;
  } else {
    command.assign(txt);
    m.log.append("WEB: " + command + "\r\n");
  }
  // A set value of its own replaces whatever a resend under way would bring back.
  if (origin != Origin::resend && is_set_command(command)) m.resend_due.reset();
  if (gone_before) {  // told after the command line, so that the wiped log does not lose it
    mark_lost(m, m.serial->last_error(m.H_PORT));
    lost = m.health.state() == PortState::lost;
  }
  if (m.toolkit) m.toolkit->set_button_enabled(false);
  if (m.serial && !lost && m.link.end_on_complete_answer)
    m.serial->expect_answer(m.H_PORT, answer_end(command));
  if (m.serial && !lost && !m.serial->COM_SEND(m.H_PORT, command, kSendWaitMs) && watched(m))
    m.health.io_error();
  if (m.toolkit) m.toolkit->set_button_enabled(true);
  std::string answer;
  ReadEnd read_end;
  if (!lost) {
    Read r = read_locked(m);
    if (m.serial) read_end = m.serial->last_read(m.H_PORT);
    answer = std::move(r.text);
    if (r.gone)
      mark_lost(m, m.serial->last_error(m.H_PORT));
    else if (answer.empty() && watched(m) && m.serial->device_gone(m.H_PORT))
      mark_lost(m, "device file gone");
  }

  ex.origin = origin;
  if (origin == Origin::web || origin == Origin::poll) ex.client = ClientScope::current();
  ex.command = std::move(command);
  ex.answer = answer;
  const AnswerJudgement judgement = judge(ex.command, ex.answer);
  ex.check = judgement.check;
  ex.check_reason = judgement.reason;
  const auto ended = Steady::now();
  ex.duration = std::chrono::duration_cast<std::chrono::microseconds>(ended - started);
  if (!answer.empty()) {
    ex.answered_at = read_end.last_byte_at.value_or(ended);
    if (read_end.early && ex.check == AnswerCheck::fits && !lost)
      ex.settles_at = *ex.answered_at + milliseconds(std::max(read_end.gap_ms, 1));
  }
  m.tail.reset();
  if (ex.settles_at) m.tail = ex;
  if (m.link_watched && watched(m) && (answer.empty() || ex.check == AnswerCheck::bad))
    m.stragglers_until = Steady::now() + milliseconds(std::max(0L, m.link.timeout_ms));
  m.device.exchanged(ex, ex.answered_at.value_or(ended));  // before the observers, which read it
  m.exchanges.notify(ex);
  // An operator's set value that the other device confirmed makes it the device the set values
  // belong to.
  if (origin != Origin::resend && is_set_command(ex.command) && ex.check == AnswerCheck::fits)
    if (const auto accepted = m.health.accept_device())
      m.report("COM" + std::to_string(m.H_PORT) + ": " + *accepted +
               " accepted by a set value; RESEND brings its set values back from now on");
  return answer;
}

// The watch, a few times a second while the port is open: a hang-up, a device file that has gone
// or now leads to another device, all found without an exchange; and WATCH's own status poll.
// Returns how long until the next poll is due (zero: no poll to make).
milliseconds watch_tick(Module& m) {
  const long port = m.H_PORT;
  {
    // A running exchange finds a dead line by itself; the watch only looks when none runs.
    std::unique_lock lk(m.exchange_mu, std::try_to_lock);
    if (lk.owns_lock() && watched(m)) settle_tail_locked(m, false);
    if (lk.owns_lock() && watched(m)) {
      if (m.serial->line_hung_up(port)) {
        mark_lost(m, m.serial->last_error(port));
      } else if (m.serial->device_gone(port)) {
        mark_lost(m, "device file gone");
      } else if (const std::string was = m.health.open_identity(); !was.empty()) {
        const std::string now_id = m.serial->device_identity(port);
        if (!now_id.empty() && now_id != was) mark_lost(m, "another device behind the path");
      }
    }
  }
  {
    // A resend whose next try is due.
    std::unique_lock lk(m.exchange_mu);
    if (m.resend_due && Steady::now() >= *m.resend_due && watched(m)) resend_try_locked(m);
  }
  // A window still open is closed as soon as it has passed.
  milliseconds tail_left = milliseconds::zero();
  {
    std::unique_lock lk(m.exchange_mu, std::try_to_lock);
    if (lk.owns_lock() && m.tail)
      tail_left = std::max(milliseconds(1),
                           std::chrono::ceil<milliseconds>(*m.tail->settles_at - Steady::now()));
  }
  const long every = std::atomic_ref<long>(m.link.watch_ms).load();
  if (every <= 0 || !watched(m)) return tail_left;
  auto due_in = [&] {
    const PortHealthView v = m.health.view();
    const auto due = v.last_exchange_at.value_or(v.started) + milliseconds(every);
    return std::chrono::ceil<milliseconds>(due - Steady::now());
  };
  if (const auto left = due_in(); left > milliseconds::zero())
    return tail_left > milliseconds::zero() ? std::min(left, tail_left) : left;
  // Looked at again under the exchange lock: an exchange that ran meanwhile (a viewer's frame)
  // makes this poll unneeded.
  std::lock_guard lk(m.exchange_mu);
  if (const auto left = due_in(); left > milliseconds::zero()) return left;
  if (watched(m)) exchange_locked(m, kStatusQuery, Origin::watch, true);
  return milliseconds(every);
}

void resend_after_reopen(Module& m) {
  std::lock_guard lk(m.exchange_mu);
  if (watched(m)) resend_locked(m, "");
}

}  // namespace

std::string status_poll(long fresh_ms, bool* queried) {
  Module& m = module();
  std::lock_guard lk(m.exchange_mu);
  if (fresh_ms > 0) {
    // A reading is shared only once the line has been watched for its window.
    settle_tail_locked(m, true);
    const DeviceSnapshot d = m.device.snapshot();
    if (d.reading_current() && d.reading->age < milliseconds(fresh_ms)) {
      if (queried) *queried = false;
      return d.reading->answer;
    }
  }
  if (queried) *queried = true;
  return exchange_locked(m, kStatusQuery, Origin::poll, true);
}

std::string COM_LESEN() {
  Module& m = module();
  std::lock_guard lk(m.exchange_mu);
  if (m.health.state() == PortState::lost) return "";
  settle_tail_locked(m, true);
  Read r = read_locked(m);
  if (r.gone) mark_lost(m, m.serial->last_error(m.H_PORT));
  return r.text;
}

std::string COM_SENDEN(std::string_view txt, Origin origin) {
  Module& m = module();
  std::lock_guard lk(m.exchange_mu);
  return exchange_locked(m, txt, origin, true);
}

void port_opened(const LineSettings& settings) {
  Module& m = module();
  if (!m.serial) return;
  {
    std::lock_guard lk(m.exchange_mu);
    m.link = settings;
    if (m.link.watch_ms > 0) m.link.watch_ms = std::max(m.link.watch_ms, kMinWatchMs);
    std::atomic_ref<bool>(m.link_watched).store(true);
    m.stragglers_until = {};
    m.device.set_watch_interval(milliseconds(std::max(0L, m.link.watch_ms)));
  }
  m.health.set_low_latency(m.serial->low_latency(m.H_PORT));
  Module* mp = &m;
  SerialService* s = m.serial;
  const long port = m.H_PORT;
  ReopenHooks hooks;
  hooks.attempt = [mp] { return reopen(*mp); };
  hooks.identity = [s, port] { return s->device_identity(port); };
  hooks.description = [s, port] { return s->device_description(port); };
  hooks.watch = [mp] { return watch_tick(*mp); };
  hooks.after_reopen = [mp] { resend_after_reopen(*mp); };
  m.health.opened(port, s->device_name(port), std::move(hooks));
}

void change_watch(long watch_ms, bool resend) {
  Module& m = module();
  std::lock_guard lk(m.exchange_mu);
  if (!m.link_watched) return;
  if (watch_ms > 0) watch_ms = std::max(watch_ms, kMinWatchMs);
  // Read without the lock by the watch and the status frames.
  std::atomic_ref<long>(m.link.watch_ms).store(std::max(0L, watch_ms));
  m.link.resend = resend;
  m.device.set_watch_interval(milliseconds(std::max(0L, watch_ms)));
}

long watch_interval() {
  Module& m = module();
  if (!std::atomic_ref<bool>(m.link_watched).load()) return 0;
  return std::atomic_ref<long>(m.link.watch_ms).load();
}

bool close_port() {
  Module& m = module();
  const bool was_lost = m.health.state() == PortState::lost;
  m.health.closed();  // the watch and the retry have stopped when this returns
  if (!m.serial) return false;
  std::lock_guard lk(m.exchange_mu);
  std::atomic_ref<bool>(m.link_watched).store(false);
  m.resend_due.reset();
  const bool closed = m.serial->COM_CLOSE(m.H_PORT);
  return closed || was_lost;
}

void stop_port_watch() { module().health.stop_retry(); }

}  // namespace ravelin

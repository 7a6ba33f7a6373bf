/*
 * Turns the panel's settings into checked values and tracks alarm state for the readings.
 * panel_settings reads the settings UNIT, SCALE, ALARMLO, ALARMHI, DEADBAND and MODES. Any value
 * it rejects leaves its default in place and adds one line of text to `problems`. AlarmTracker
 * keeps the current lo/hi alarm, the limits and deadband that configure set, and one
 * acknowledgement per alarm. One mutex guards all of them, so readings, acknowledgements and
 * queries may come from different threads.
 */
#include "sq_web/state/process_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "sq_web/core/text.h"
#include "sq_web/state/codepage.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

namespace {

// Strips only spaces and tabs, not line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole value as one number ("12.5", "-3", "1e3"); nothing for "", "12abc" or "1,5". Stricter
// than the text-to-number rule on purpose: a limit read as 0 from a typo would alarm at once.
std::optional<double> strict_number(std::string_view text) {
  text = trim(text);
  // from_chars accepts no leading '+', so it is dropped here; a lone "+" becomes empty and is
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses "12abc" and "1,5". isfinite refuses "inf" and "nan", which from_chars
  // would parse.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

}  // namespace

// Picks enough decimals to show one raw step. For 0..100 over 4095 counts, the step is 0.0244 and
// -log10 gives 1.61, so 2 decimals. The result is clamped to 0..6, and a zero or NaN step gives 0.
int ProcessScale::decimals() const {
  const double step = std::fabs(high - low) / raw_span;
  if (!(step > 0)) return 0;
  const int d = static_cast<int>(std::ceil(-std::log10(step)));
  return d < 0 ? 0 : d > 6 ? 6 : d;
}

std::string_view alarm_kind_name(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::lo:
      return "lo";
    case AlarmKind::hi:
      return "hi";
    case AlarmKind::none:
      break;
  }
  return "none";
}

std::string fixed_text(double v, int decimals) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // A failed or truncated format gives "0".
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return "0";
  std::string out(buf, static_cast<size_t>(n));
  // Drops the sign when rounding leaves only zeros: -0.001 at 2 decimals is "0.00", not "-0.00".
  if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

PanelSettings panel_settings(const ASSOC& ini, bool utf8) {
  PanelSettings p;
  // Converts to Windows-1252 only when the settings are UTF-8, and records a problem if any
  // character was lost.
  const auto as_ansi = [&](const std::string& value, std::string_view key) {
    if (!utf8) return value;
    bool lossy = false;
    std::string ansi = utf8_to_ansi(value, &lossy);
    if (lossy)
      p.problems.push_back(std::string(key) + " " + quoted(value) +
                           " has characters that Windows-1252 lacks: they show as \"?\"");
    return ansi;
  };
  if (std::string unit = read_setting(ini, settings_key("UNIT")); !unit.empty())
    p.unit = as_ansi(unit, "UNIT");

  if (std::string scale = read_setting(ini, settings_key("SCALE")); !scale.empty()) {
    std::vector<std::string> parts = SPLIT(scale, ",");
    std::optional<double> low, high;
    // Exactly two parts: "0,100,5" is refused like a typo.
    if (parts.size() == 2) {
      low = strict_number(parts[0]);
      high = strict_number(parts[1]);
    }
    // Equal ends give a zero span, which would leave no step and no deadband.
    if (low && high && *low != *high) {
      p.scale = ProcessScale{*low, *high, 4095};
    } else {
      p.problems.push_back("SCALE " + quoted(scale) +
                           " is not two different numbers low,high: the reading stays in % of "
                           "4096");
    }
  }
  // The default deadband is 1 % of the scale, so it follows a given SCALE: 0,250 gives 2.5.
  p.deadband = std::fabs(p.scale.high - p.scale.low) / 100;

  const SettingsKey& alarm_lo = settings_key("ALARMLO");
  const SettingsKey& alarm_hi = settings_key("ALARMHI");
  for (auto [key, limit] : {std::pair{&alarm_lo, &p.alarm_lo}, std::pair{&alarm_hi, &p.alarm_hi}}) {
    std::string text = read_setting(ini, *key);
    if (text.empty()) continue;
    *limit = strict_number(text);
    if (!*limit)
      p.problems.push_back(std::string(key->name) + " " + quoted(text) +
                           " is not a number: no such limit");
  }
  // Written as !(lo < hi), this also refuses equal limits; both limits are dropped, not just one.
  if (p.alarm_lo && p.alarm_hi && !(*p.alarm_lo < *p.alarm_hi)) {
    p.problems.push_back("ALARMLO " + quoted(read_setting(ini, alarm_lo)) +
                         " is not below ALARMHI " + quoted(read_setting(ini, alarm_hi)) +
                         ": no alarm limits");
    p.alarm_lo.reset();
    p.alarm_hi.reset();
  }

  if (std::string band = read_setting(ini, settings_key("DEADBAND")); !band.empty()) {
    std::optional<double> v = strict_number(band);
    if (v && *v >= 0) {
      p.deadband = *v;
    } else {
      p.problems.push_back("DEADBAND " + quoted(band) +
                           " is not a number of 0 or more: 1 % of the scale is used");
    }
  }

  if (std::string modes = read_setting(ini, settings_key("MODES")); !modes.empty()) {
    std::vector<std::string> names = SPLIT(modes, ",");
    if (names.size() > p.modes.size())
      p.problems.push_back("MODES names " + std::to_string(names.size()) +
                           " modes: only the first seven are used");
    // Names beyond the size of p.modes are ignored after the problem above.
    for (size_t i = 0; i < names.size() && i < p.modes.size(); ++i)
      p.modes[i] = as_ansi(std::string(trim(names[i])), "MODES");
  }
  return p;
}

// Clamps a negative deadband to 0 and clears any alarm and acknowledgement; the next reading
// decides afresh.
void AlarmTracker::configure(std::optional<double> lo, std::optional<double> hi, double deadband) {
  std::lock_guard lk(mu_);
  lo_ = lo;
  hi_ = hi;
  deadband_ = deadband < 0 ? 0 : deadband;
  state_ = AlarmKind::none;
  ack_.reset();
}

// A reading over hi wins over one under lo. Leaving an alarm needs the value back inside by the
// deadband. With hi 80 and deadband 2: 81 raises hi, 79 stays hi, 78 clears it. A jump from hi
// straight to lo reports the end of hi, then the start of lo.
std::vector<AlarmChange> AlarmTracker::reading(double value) {
  std::lock_guard lk(mu_);
  AlarmKind next = state_;
  if (hi_ && value > *hi_) {
    next = AlarmKind::hi;
  } else if (lo_ && value < *lo_) {
    next = AlarmKind::lo;
  } else if (state_ == AlarmKind::hi && value <= *hi_ - deadband_) {
    next = AlarmKind::none;
  } else if (state_ == AlarmKind::lo && value >= *lo_ + deadband_) {
    next = AlarmKind::none;
  }
  std::vector<AlarmChange> changes;
  if (next == state_) return changes;
  if (state_ != AlarmKind::none) changes.push_back(AlarmChange{state_, false, value});
  if (next != AlarmKind::none) changes.push_back(AlarmChange{next, true, value});
  state_ = next;
  ack_.reset();  // a new alarm, or none: nobody has seen it yet
  return changes;
}

AlarmKind AlarmTracker::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Accepts only the alarm now in force, and only once; the next change in reading() clears it.
bool AlarmTracker::acknowledge(AlarmKind kind, std::chrono::system_clock::time_point at,
                               std::string client) {
  std::lock_guard lk(mu_);
  if (state_ == AlarmKind::none || kind != state_ || ack_) return false;
  ack_ = AlarmAck{at, std::move(client)};
  return true;
}

std::optional<AlarmAck> AlarmTracker::acknowledged() const {
  std::lock_guard lk(mu_);
  return ack_;
}

}  // namespace ravelin

#pragma once
// The reading in the operator's units, the alarm limits and the names of the modes: what the
// settings keys UNIT, SCALE, ALARMLO, ALARMHI, DEADBAND and MODES say, and the alarm tracker that
// watches the readings against the limits.
//
// The device knows only raw values (0 ... 4095 for a reading, four digits for a set value); the
// status frame keeps its percent. Everything here is ours and works on raw values.

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sq_web/core/assoc.h"

namespace ravelin {

// Raw value <-> process value. Without SCALE the process value is the percent of 4096 the status
// frame has always shown; SCALE "low,high" gives the process value at raw 0 and at raw 4095.
struct ProcessScale {
  double low = 0;
  double high = 100;
  double raw_span = 4096;  // 4095 once SCALE is set

  double value(double raw) const { return low + raw * (high - low) / raw_span; }
  // The raw value for a process value, not rounded (the set command rounds it).
  double raw(double value) const { return (value - low) * raw_span / (high - low); }
  // Decimals that show one raw step, 0 to 6 ("0,100" over 4096: 2; "0,4095": 0).
  int decimals() const;
};

enum class AlarmKind { none, lo, hi };

// "none", "lo", "hi".
std::string_view alarm_kind_name(AlarmKind kind);

struct PanelSettings {
  std::string unit = "%";
  ProcessScale scale;
  std::optional<double> alarm_lo;  // process units; none: no lower limit
  std::optional<double> alarm_hi;
  // How far a reading must come back inside a limit before its alarm clears (process units).
  // Default: 1 % of the scale's span.
  double deadband = 1;
  std::array<std::string, 7> modes;  // "" where MODES names none
  // One line per value that could not be used (it then takes its default), for the start and
  // for --check.
  std::vector<std::string> problems;
};

// The panel settings in force: set at start and by a reload while other threads read them.
class LivePanelSettings {
 public:
  PanelSettings get() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  void set(PanelSettings p) {
    std::lock_guard lk(mu_);
    p_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  PanelSettings p_;
};

// Reads the keys from the settings list. A value that is not what its key takes is left at its
// default and named in `problems`: SCALE needs two numbers that differ; ALARMLO/ALARMHI one number
// each, and ALARMLO below ALARMHI; DEADBAND a number not below 0; MODES at most seven names.
// `utf8`: config.ini is UTF-8 (settings_check.h, SettingsFile::utf8): UNIT and MODES are taken
// into Windows-1252, the program's text code page ("?" for a character it lacks, named in
// `problems`); otherwise they are Windows-1252 already.
PanelSettings panel_settings(const ASSOC& ini, bool utf8 = false);

// `v` with `decimals` decimals, "-0" written as "0"; never an exponent.
std::string fixed_text(double v, int decimals);

struct AlarmChange {
  AlarmKind kind = AlarmKind::none;  // the alarm that entered or cleared
  bool entered = false;
  double value = 0;  // the reading that did it (process units)
};

// An operator's acknowledgement of the alarm that stands: when, and from which web client.
struct AlarmAck {
  std::chrono::system_clock::time_point at;
  std::string client;
};

// The alarm state over successive readings. A reading above ALARMHI enters the high alarm, one
// below ALARMLO the low alarm; an alarm clears once the reading is back inside its limit by the
// dead band (at or below ALARMHI - DEADBAND, at or above ALARMLO + DEADBAND), so a reading
// wandering around a limit does not flap. Safe from every thread.
class AlarmTracker {
 public:
  void configure(std::optional<double> lo, std::optional<double> hi, double deadband);
  // The changes one reading causes, in order (a jump from high to low clears one, enters the
  // other).
  std::vector<AlarmChange> reading(double value);
  AlarmKind state() const;

  // Acknowledges the alarm that stands, if it is of `kind` (what the operator saw: an alarm that
  // changed meanwhile is not acknowledged unseen) and not acknowledged yet. True when this call
  // acknowledged it. An acknowledgement lasts until the alarm clears or another enters.
  bool acknowledge(AlarmKind kind, std::chrono::system_clock::time_point at, std::string client);
  // The standing alarm's acknowledgement; none without an alarm or before one.
  std::optional<AlarmAck> acknowledged() const;

 private:
  mutable std::mutex mu_;
  std::optional<double> lo_, hi_;
  double deadband_ = 0;
  AlarmKind state_ = AlarmKind::none;
  std::optional<AlarmAck> ack_;
};

}  // namespace ravelin

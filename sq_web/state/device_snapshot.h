#pragma once
// The device as the program knows it, in one place: the reading (raw, in units, when its answer
// arrived, whether it still counts), the set value (sent, confirmed, unknown since the device came
// back), the port's state and the alarm. The serial link updates it; the status frame's shared
// reading, the panel (through the health page), health, metrics, MQTT and the window read a
// snapshot of it and work nothing out again.
//
// The rules:
// - Only an answer that fits its status query is a reading (judge(): "S=" and four digits up to
//   4095, CR/LF/NUL after it allowed). An empty or bad answer never becomes a value; the last good
//   reading is kept with its age but is no longer current.
// - A reading is stale once it is older than the limit (three WATCH intervals, or 10 s when nothing
//   watches).
// - An open port that nobody has queried for longer than the limit is "unwatched", never
//   "answering": nobody knows whether the device still answers.
// - After a reopen the set value is unknown until the device echoes a set command again.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sq_web/state/exchange.h"
#include "sq_web/state/port_health.h"
#include "sq_web/state/process_value.h"

namespace ravelin {

struct DeviceReading {
  int raw = 0;         // 0 ... 4095
  double value = 0;    // in the operator's unit (SCALE)
  double percent = 0;  // raw in percent of 4096, as the status frame has it
  std::string answer;  // the answer as received ("S=2048", "S=2048\r\n")
  std::chrono::steady_clock::time_point answered_at;  // when its last byte arrived
  std::chrono::system_clock::time_point answered_wall;
  // The answer ended as soon as it was complete: the line is watched after it until then, and a
  // byte in that window withdraws it (Exchange::settles_at). Not shared before.
  std::optional<std::chrono::steady_clock::time_point> settles_at;
  std::chrono::milliseconds age{0};  // at the snapshot
  bool stale = false;                // older than the limit
};

struct DeviceSetValue {
  std::optional<std::string> sent;  // the last set command sent ("Q=2048"); none before one
  bool confirmed = false;           // the device has echoed `sent` since the port was last opened
  std::optional<std::string> last_confirmed;  // the last set command the device echoed, ever
  // The device came back (a reopen) and has echoed no set command since: what it holds is
  // unknown; `sent` is the value it was last given.
  bool unknown = false;
};

struct DeviceSnapshot {
  PortState port = PortState::closed;
  // The port is open but nobody has queried the device for longer than the limit.
  bool unwatched = false;
  // The last good reading, with its age; none before the first, or once withdrawn.
  std::optional<DeviceReading> reading;
  // How the newest status query ended: fits (it gave `reading`), bad (with `status_reason`), or
  // none (no answer; also before the first query).
  AnswerCheck status_check = AnswerCheck::none;
  std::string status_reason;
  DeviceSetValue set;
  AlarmKind alarm = AlarmKind::none;
  std::optional<AlarmAck> alarm_ack;  // the standing alarm's acknowledgement, if any
  ProcessScale scale;
  std::chrono::milliseconds stale_after{10000};
  std::chrono::steady_clock::time_point taken;

  // "unwatched" when so, else the port state's name.
  std::string_view state_name() const;
  // The reading is the device's now: answering, watched, the newest status query gave it, and it
  // is not stale. Only then is it shown as a live figure.
  bool reading_current() const;
};

class DeviceState {
 public:
  using Steady = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kUnwatchedLimit{10000};

  // Where the port's state and the alarm are read from (the module's own).
  void attach(const PortHealth* health, const AlarmTracker* alarm);
  // The scale readings are converted with (start-up).
  void set_scale(const ProcessScale& scale);
  // WATCH's interval (0: off): the limit becomes three intervals, or kUnwatchedLimit without.
  void set_watch_interval(std::chrono::milliseconds watch);

  // The serial link: a finished exchange; `answered_at` is when its answer's last byte arrived.
  void exchanged(const Exchange& exchange, Steady::time_point answered_at);
  // The newest reading turned out bad after the fact (`reason`, e.g. a byte that followed it):
  // it is withdrawn, and the reading before it is the last good one again.
  void withdraw_reading(std::string_view reason);
  // The echo of the last set command turned out bad after the fact: not confirmed.
  void withdraw_set_confirmation();
  // The port was opened again: the set value is unknown until the device confirms one.
  void reopened();

  DeviceSnapshot snapshot(Steady::time_point now = Steady::now()) const;

 private:
  mutable std::mutex mu_;
  const PortHealth* health_ = nullptr;
  const AlarmTracker* alarm_ = nullptr;
  ProcessScale scale_;
  std::chrono::milliseconds stale_after_{kUnwatchedLimit};
  std::optional<DeviceReading> reading_, previous_;
  AnswerCheck status_check_ = AnswerCheck::none;
  std::string status_reason_;
  DeviceSetValue set_;
};

}  // namespace ravelin

#pragma once
// The health page (JSON) and the metrics page (Prometheus text) as plain functions of a health
// snapshot: neither makes a device exchange.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sq_web/journal/trend.h"
#include "sq_web/state/device_snapshot.h"
#include "sq_web/state/port_health.h"
#include "sq_web/state/process_value.h"

namespace ravelin {

// What the two pages show besides the health itself.
struct HealthPageInput {
  long port = 0;       // n of COMn
  std::string device;  // the device the port opens
  // Whether the driver passes received bytes on at once (SerialService::low_latency); "" when
  // the port is not open.
  std::string low_latency;
  PortHealthView health;  // the counters and the last exchange
  DeviceSnapshot state;   // the state, the reading, the set value and the alarm
  std::chrono::steady_clock::time_point now;
  std::chrono::system_clock::time_point wall_now;  // the same moment on the calendar
  std::string_view version;
  unsigned long long http_requests = 0;
  unsigned long long http_refused = 0;
  PanelSettings panel;                     // unit, scale, limits and mode names
  unsigned long long journal_dropped = 0;  // journal lines the file did not get
  // The MQTT client; "mqtt" is null in the JSON and its metrics are left out when it is off.
  struct Mqtt {
    bool enabled = false;
    bool connected = false;
    unsigned long long queued = 0;
    unsigned long long dropped = 0;
    unsigned long long published = 0;
  } mqtt;
};

// One line of JSON (ended by "\n"):
// {"port":"COM1","device":"/dev/pts/3","low_latency":"not offered",
//  "device_identity":"pseudo-terminal of devsim, uid 0",
//  "accepted_identity":"pseudo-terminal of devsim, uid 0","other_device":false,"state":"answering",
//  "last_answer_ms_ago":412,
//  "exchanges":9,"empty_answers":0,"reopens":0,"io_errors":0,"journal_dropped":0,
//  "bad_answers":0,"uptime_s":31,"version":"0.1.0","last":{"origin":"WEB","command":"Q=2048",
//  "answer":"Q=2048","ms":29,"check":"ok","reason":""},"reading":{"answer":"S=2048","raw":2048,
//  "value":50.00,"ms_ago":420,"stale":false,"current":true},"stale_after_ms":10000,
//  "set_value":{"command":"Q=2048","confirmed":true,"last_confirmed":"Q=2048","unknown":false},
//  "unit":"%","scale":[0,100,4096],"raw":2048,"value":50.00,"alarm":"none","alarm_ack":null,
//  "alarm_lo":null,
//  "alarm_hi":95,"deadband":1,"modes":["","","","","","",""],
//  "mqtt":{"connected":true,"queued":0,"dropped":0}}
// "low_latency" is "on", "refused", "not offered", or null while the port is not open.
// "device_identity" tells the device now behind the path from another ("usb 0403:6001 serial
// A10K3X2Q"; null when unknown), "accepted_identity" the device whose set values ravelin holds;
// "other_device" is true while they differ: RESEND then sends nothing.
// "state" is the port's state, or "unwatched" when the port is answering but nobody has queried
// the device for longer than "stale_after_ms". "last_answer_ms_ago" counts from the last answer
// that fit its command (null before one), "last" is null before the first exchange ("reason" says
// why a bad answer is bad: "range", "form", "echo"). "reading" is the device's last good reading
// (null before one): "stale" once it is older than "stale_after_ms", "current" only while it is
// the answer to the newest status query of a watched, answering device. "set_value" is null before
// the first set command; "unknown" after a reopen until the device echoes one again ("command" is
// then the value last sent). "scale" is [low, high, raw span]: value = low + raw * (high - low) /
// span. "raw" and "value" (the reading in "unit", with the decimals of one raw step) are null
// unless the reading is current; "alarm" is "none", "lo" or "hi"; "alarm_ack" is null unless an
// operator acknowledged the standing alarm: {"time":"2026-...Z","client":"10.0.0.7"}; an unset
// limit is null; "mqtt" is
// null when MQTT is off. Texts are Windows-1252 bytes, written as UTF-8 with JSON escapes.
std::string health_json(const HealthPageInput& in);

// The Prometheus text exposition format, version 0.0.4, in UTF-8.
std::string metrics_text(const HealthPageInput& in);

// The trend page, one line of JSON (ended by "\n"): the span [from, to] in milliseconds since
// 1970 (UTC) cut into `px` columns, and the columns that hold a reading or a confirmed set value:
// {"from":1781270866123,"to":1781274466123,"px":600,"unit":"%","buckets":[
//  {"c":0,"lo":2048,"hi":2051,"lo_value":50.00,"hi_value":50.07,"set":[2048]},
//  {"c":1,"lo":null,"hi":null,"lo_value":null,"hi_value":null,"set":[2100]},...]}
// "lo" and "hi" are the lowest and highest raw reading in the column, "lo_value" and "hi_value"
// the same in "unit" (null where no reading came, the reading's gap), "set" the raw set values
// confirmed in it.
std::string trend_json(int64_t from_ms, int64_t to_ms, int px,
                       const std::vector<TrendBucket>& buckets, const PanelSettings& panel);

// `text` (Windows-1252 bytes) as a JSON string literal with its quotes.
std::string json_string(std::string_view text);

}  // namespace ravelin

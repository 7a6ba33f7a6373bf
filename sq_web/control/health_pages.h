#pragma once
// The health page (JSON) and the metrics page (Prometheus text) as plain functions of a health
// snapshot: neither makes a device exchange.

#include <chrono>
#include <string>
#include <string_view>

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
  PortHealthView health;
  std::chrono::steady_clock::time_point now;
  std::string_view version;
  unsigned long long http_requests = 0;
  unsigned long long http_refused = 0;
  PanelSettings panel;  // unit, scale, limits and mode names
  AlarmKind alarm = AlarmKind::none;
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
// {"port":"COM1","device":"/dev/pts/3","low_latency":"not offered","state":"answering",
//  "last_answer_ms_ago":412,
//  "exchanges":9,"empty_answers":0,"reopens":0,"io_errors":0,"journal_dropped":0,
//  "bad_answers":0,"uptime_s":31,"version":"0.1.0","last":{"origin":"WEB","command":"Q=2048",
//  "answer":"Q=2048","ms":29,"check":"ok"},"reading":{"answer":"S=2048","ms_ago":420},
//  "set_value":{"command":"Q=2048","confirmed":true,"last_confirmed":"Q=2048"},
//  "unit":"%","scale":[0,100,4096],"raw":2048,"value":50.00,"alarm":"none","alarm_lo":null,
//  "alarm_hi":95,"deadband":1,"modes":["","","","","","",""],
//  "mqtt":{"connected":true,"queued":0,"dropped":0}}
// "low_latency" is "on", "refused", "not offered", or null while the port is not open;
// "last_answer_ms_ago" counts from the last answer that fit its command (null before one),
// "last" is null before the first exchange, "reading" before the first fitting status answer,
// "set_value" before the first set command. "scale" is [low, high, raw span]: value = low + raw *
// (high - low) / span. "raw" and "value" (the reading in "unit", with the
// decimals of one raw step) are null unless the device is answering with a reading; "alarm" is
// "none", "lo" or "hi"; an unset limit is null; "mqtt" is null when MQTT is off. Texts are
// Windows-1252 bytes, written as UTF-8 with JSON escapes.
std::string health_json(const HealthPageInput& in);

// The Prometheus text exposition format, version 0.0.4.
std::string metrics_text(const HealthPageInput& in);

// `text` (Windows-1252 bytes) as a JSON string literal with its quotes.
std::string json_string(std::string_view text);

}  // namespace ravelin

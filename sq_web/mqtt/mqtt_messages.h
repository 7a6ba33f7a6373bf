#pragma once
// What the MQTT client publishes, as plain functions: the settings it reads, the topics, the JSON
// payloads, the Home Assistant discovery configs, and the checks that decide what a finished
// exchange means (a good reading, a confirmed set value, a bad answer). No network here.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sq_web/core/assoc.h"
#include "sq_web/state/device_snapshot.h"
#include "sq_web/state/exchange.h"
#include "sq_web/state/process_value.h"

namespace ravelin {

// mqtt://host:1883 or mqtts://host:8883 (the port may be left out).
struct BrokerAddress {
  std::string host;  // a name or a numeric address; IPv6 in brackets in the URL, without here
  int port = 1883;
  bool tls = false;
};

// The broker address of `url`, or nothing with `error` saying what is wrong.
std::optional<BrokerAddress> parse_broker_url(std::string_view url, std::string* error = nullptr);

// The MQTT settings of config.ini.
struct MqttSettings {
  std::string url;          // MQTTURL as written; "" means MQTT is off
  BrokerAddress broker;     // parsed from `url`
  std::string id;           // MQTTID, or the default; already fit for a topic level
  std::string user;         // MQTTUSER ("" = none)
  std::string password;     // MQTTPASS
  std::string ca_file;      // MQTTCA ("" = the system's CAs for mqtts)
  bool accept_set = false;  // MQTTSET|1
  // The reading's unit and scale (UNIT, SCALE) for the payloads and Home Assistant's entities.
  PanelSettings panel;
  // How old a reading may be before it no longer counts: Home Assistant's expire_after.
  std::chrono::milliseconds stale_after{10000};
};

// Reads the MQTT keys of `ini`. `default_id` serves when MQTTID is absent (host name and port).
// Nothing when MQTTURL is absent or empty; with `error` set when MQTTURL is not a broker URL.
std::optional<MqttSettings> mqtt_settings(const ASSOC& ini, const std::string& default_id,
                                          std::string* error = nullptr);

// `id` fit for one topic level: "/", "+", "#" and control characters become "_"; "" becomes
// "ravelin".
std::string topic_level(std::string_view id);

// "ravelin/<id>/" + `leaf`.
std::string topic(const MqttSettings& s, std::string_view leaf);

// The set value a "Q=" exchange confirmed: the device answered with the command itself.
std::optional<int> confirmed_set_value(const Exchange& e);

// An answer that does not fit its command (a status poll's answer that is no reading, a set
// command's echo that is not the command).
bool bad_answer(const Exchange& e);

// Whether the exchange is published as an event: every command but the status polls (POLL,
// WATCH), and every exchange with a bad answer.
bool is_event(const Exchange& e);

// `text` (UTF-8; bytes that are no UTF-8 become U+FFFD) as a JSON string literal with its quotes.
std::string json_utf8(std::string_view text);

// The unit of UNIT as UTF-8: as written when it is valid UTF-8, else read as Windows-1252.
std::string unit_utf8(const PanelSettings& panel);

// {"time":"...","raw":2048,"percent":50.0000,"value":50.00,"unit":"%","exchange_ms":29}
// ("time" when the answer arrived, "value" in UNIT with the decimals of one raw step)
std::string reading_payload(const DeviceReading& r, std::chrono::microseconds exchange,
                            const PanelSettings& panel);
// {"time":"...","raw":77,"percent":1.8799,"value":1.88,"unit":"%","origin":"WEB",
//  "confirmed":true}
std::string setvalue_payload(const Exchange& e, int raw, const PanelSettings& panel);
// After a reopen the device's set value is unknown until it confirms one: raw and value are
// null, the last value sent beside them.
// {"time":"...","raw":null,"value":null,"unit":"%","confirmed":false,"last_sent":{"raw":77,
//  "value":1.88}}
std::string setvalue_unknown_payload(std::chrono::system_clock::time_point at,
                                     std::optional<int> last_sent, const PanelSettings& panel);
// {"time":"...","origin":"WEB","client":"127.0.0.1","command":"Q=0077","answer":"Q=0077",
//  "ms":29,"bad_answer":false}
std::string exchange_event_payload(const Exchange& e);
// {"time":"...","origin":"PORT","event":"COM1 lost: device hung up","state":"lost"}
std::string port_event_payload(std::chrono::system_clock::time_point at, const std::string& line,
                               std::string_view state);
// {"value":"abc","error":"..."}: the value quoted as at most kQuotedBytes bytes of valid UTF-8
// (cut at a character, "…" where it was cut, with "bytes": its whole length then).
std::string set_error_payload(std::string_view value, std::string_view error);
inline constexpr size_t kQuotedBytes = 64;

// A set value received over MQTT: a whole number from 0 to full scale, 4095 ("2048", " 77 ",
// "2048.0"), as plain digits without leading zeros; nothing with `error` for anything else. Above
// full scale `error` is the panel's warning, and the value is not sent: nobody is there to
// confirm it.
std::optional<std::string> parse_set_value(std::string_view payload, std::string* error,
                                           const PanelSettings& panel = {});

// One retained discovery message.
struct Discovery {
  std::string topic;
  std::string payload;  // "" removes an entity that was announced before
};

// The Home Assistant discovery messages: the reading sensor (in UNIT, expiring after
// `stale_after`), the answering binary sensor, and the set value number (in UNIT from the value
// of raw 0 to that of full scale, one raw step a step; its config only with `accept_set`, else an
// empty one that removes it). Each names ravelin as its origin.
std::vector<Discovery> discovery_messages(const MqttSettings& s, std::string_view version);

}  // namespace ravelin

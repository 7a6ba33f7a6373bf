#include "sq_web/mqtt/mqtt_messages.h"

#include <chrono>

#include "sq_web/control/health_pages.h"
#include "sq_web/control/pages.h"
#include "sq_web/core/text.h"
#include "sq_web/state/module.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string time_field(std::chrono::system_clock::time_point at) {
  return "\"time\":" + json_string(utc_timestamp(at));
}

long long exchange_ms(const Exchange& e) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(e.duration).count();
}

}  // namespace

std::optional<BrokerAddress> parse_broker_url(std::string_view url, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<BrokerAddress> {
    if (error) *error = why;
    return std::nullopt;
  };
  BrokerAddress a;
  if (url.substr(0, 7) == "mqtt://") {
    url.remove_prefix(7);
  } else if (url.substr(0, 8) == "mqtts://") {
    url.remove_prefix(8);
    a.tls = true;
    a.port = 8883;
  } else {
    return fail("a broker URL begins with mqtt:// or mqtts://");
  }
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view port;
  if (!url.empty() && url.front() == '[') {  // [::1]:1883
    size_t close = url.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address needs its closing ]");
    a.host = std::string(url.substr(1, close - 1));
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("only :port may follow the host");
      port = rest.substr(1);
      if (port.empty()) return fail("the port after : is missing");
    }
  } else {
    size_t colon = url.find(':');
    a.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = url.substr(colon + 1);
      if (port.empty()) return fail("the port after : is missing");
    }
  }
  if (a.host.empty()) return fail("the host is missing");
  for (char c : a.host)
    if (c == '/' || c == '@' || c == ' ' || c == '?' || c == '#' ||
        static_cast<unsigned char>(c) < 0x20)
      return fail("the host holds a character no host name has (user names go in MQTTUSER)");
  if (!port.empty()) {
    if (!all_digits(port) || port.size() > 5 || digits_value(port) < 1 ||
        digits_value(port) > 65535)
      return fail("the port is not a number from 1 to 65535");
    a.port = digits_value(port);
  }
  return a;
}

std::string topic_level(std::string_view id) {
  std::string out;
  for (char c : id) {
    unsigned char b = static_cast<unsigned char>(c);
    out += (c == '/' || c == '+' || c == '#' || b < 0x20 || b == 0x7F) ? '_' : c;
  }
  return out.empty() ? "ravelin" : out;
}

std::optional<MqttSettings> mqtt_settings(const ASSOC& ini, const std::string& default_id,
                                          std::string* error) {
  MqttSettings s;
  s.url = read_setting(ini, settings_key("MQTTURL"));
  if (s.url.empty()) return std::nullopt;
  std::optional<BrokerAddress> a = parse_broker_url(s.url, error);
  if (!a) return std::nullopt;
  s.broker = *a;
  s.id = topic_level(read_setting(ini, settings_key("MQTTID"), default_id));
  s.user = read_setting(ini, settings_key("MQTTUSER"));
  s.password = read_setting(ini, settings_key("MQTTPASS"));
  s.ca_file = read_setting(ini, settings_key("MQTTCA"));
  s.accept_set = read_setting(ini, settings_key("MQTTSET")) == "1";
  return s;
}

std::string topic(const MqttSettings& s, std::string_view leaf) {
  return "ravelin/" + s.id + "/" + std::string(leaf);
}

std::optional<int> good_reading(const Exchange& e) {
  if (e.command != kStatusQuery || judge_answer(e.command, e.answer) != AnswerCheck::fits)
    return std::nullopt;
  return digits_value(std::string_view(e.answer).substr(2, 4));
}

std::optional<int> confirmed_set_value(const Exchange& e) {
  if (e.command.size() != 6 || e.command.compare(0, 2, "Q=") != 0) return std::nullopt;
  std::string_view digits = std::string_view(e.command).substr(2);
  if (!all_digits(digits) || e.answer != e.command) return std::nullopt;
  return digits_value(digits);
}

bool bad_answer(const Exchange& e) { return judge_answer(e.command, e.answer) == AnswerCheck::bad; }

bool is_event(const Exchange& e) {
  return (e.origin != Origin::poll && e.origin != Origin::watch) || bad_answer(e);
}

std::string reading_payload(const Exchange& e, int raw) {
  const std::string r = std::to_string(raw);
  return "{" + time_field(e.at) + ",\"raw\":" + r + ",\"percent\":" + percent_text(r) +
         ",\"exchange_ms\":" + std::to_string(exchange_ms(e)) + "}";
}

std::string setvalue_payload(const Exchange& e, int raw) {
  const std::string r = std::to_string(raw);
  return "{" + time_field(e.at) + ",\"raw\":" + r + ",\"percent\":" + percent_text(r) +
         ",\"origin\":" + json_string(origin_name(e.origin)) + "}";
}

std::string exchange_event_payload(const Exchange& e) {
  return "{" + time_field(e.at) + ",\"origin\":" + json_string(origin_name(e.origin)) +
         ",\"client\":" + json_string(e.client) + ",\"command\":" + json_string(e.command) +
         ",\"answer\":" + json_string(e.answer) + ",\"ms\":" + std::to_string(exchange_ms(e)) +
         ",\"bad_answer\":" + (bad_answer(e) ? "true" : "false") + "}";
}

std::string port_event_payload(std::chrono::system_clock::time_point at, const std::string& line,
                               std::string_view state) {
  return "{" + time_field(at) + ",\"origin\":\"PORT\",\"event\":" + json_string(line) +
         ",\"state\":" + json_string(state) + "}";
}

std::string set_error_payload(std::string_view value, std::string_view error) {
  return "{\"value\":" + json_string(value) + ",\"error\":" + json_string(error) + "}";
}

std::optional<std::string> parse_set_value(std::string_view p, std::string* error) {
  auto fail = [&]() -> std::optional<std::string> {
    if (error) *error = "a set value is a whole number from 0 to 9999";
    return std::nullopt;
  };
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
  while (!p.empty() &&
         (p.back() == ' ' || p.back() == '\t' || p.back() == '\n' || p.back() == '\r'))
    p.remove_suffix(1);
  std::string_view whole = p, fraction;
  if (size_t dot = p.find('.'); dot != std::string_view::npos) {
    whole = p.substr(0, dot);
    fraction = p.substr(dot + 1);
    if (fraction.empty()) return fail();
    for (char c : fraction)
      if (c != '0') return fail();  // Home Assistant sends 2048.0; 12.5 is no set value
  }
  if (!all_digits(whole)) return fail();
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (whole.size() > 4) return fail();
  return std::string(whole);
}

std::vector<Discovery> discovery_messages(const MqttSettings& s, std::string_view version) {
  // Home Assistant's ids take letters, digits, "_" and "-" only.
  std::string object;
  for (char c : s.id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    object += ok ? c : '_';
  }
  const std::string base = "ravelin_" + object;
  const std::string device = "\"device\":{\"identifiers\":[" + json_string(base) +
                             "],\"name\":" + json_string("ravelin " + s.id) +
                             ",\"manufacturer\":\"ravelin\",\"model\":\"serial gateway\"" +
                             ",\"sw_version\":" + json_string(version) + "}";
  const std::string availability =
      "\"availability_topic\":" + json_string(topic(s, "availability")) +
      ",\"payload_available\":\"online\"" + ",\"payload_not_available\":\"offline\"";
  std::vector<Discovery> out;
  out.push_back({"homeassistant/sensor/" + base + "/reading/config",
                 "{\"name\":\"Reading\",\"unique_id\":" + json_string(base + "_reading") +
                     ",\"state_topic\":" + json_string(topic(s, "reading")) +
                     ",\"value_template\":\"{{ value_json.percent }}\"" +
                     ",\"unit_of_measurement\":\"%\",\"state_class\":\"measurement\"" +
                     ",\"suggested_display_precision\":2," + availability + "," + device + "}"});
  out.push_back(
      {"homeassistant/binary_sensor/" + base + "/answering/config",
       "{\"name\":\"Device answering\",\"unique_id\":" + json_string(base + "_answering") +
           ",\"state_topic\":" + json_string(topic(s, "state")) +
           ",\"value_template\":\"{{ 'ON' if value == 'answering' else 'OFF' }}\"" +
           ",\"device_class\":\"connectivity\"," + availability + "," + device + "}"});
  Discovery number{"homeassistant/number/" + base + "/setvalue/config", ""};
  if (s.accept_set)
    number.payload = "{\"name\":\"Set value\",\"unique_id\":" + json_string(base + "_setvalue") +
                     ",\"state_topic\":" + json_string(topic(s, "setvalue")) +
                     ",\"value_template\":\"{{ value_json.raw }}\"" +
                     ",\"command_topic\":" + json_string(topic(s, "setvalue/set")) +
                     ",\"min\":0,\"max\":9999,\"step\":1,\"mode\":\"box\"," + availability + "," +
                     device + "}";
  out.push_back(number);
  return out;
}

}  // namespace ravelin

/*
 * Turns the MQTT settings and finished serial exchanges into topics, JSON payloads and Home
 * Assistant discovery configs, with no network I/O. Text from the device or config.ini may be
 * UTF-8 or Windows-1252: utf8_length and valid_utf8 tell the two apart, ansi_to_utf8 converts the
 * second, and json_utf8 escapes the result, turning any stray byte into U+FFFD. Numbers go out in
 * three forms: percent_text uses whole-number arithmetic on the raw value, value_text goes through
 * the panel's scale, and number_text trims fixed decimals. The full scale of 4095 limits set
 * values coming in and sets the range of the discovery number entity.
 */
#include "sq_web/mqtt/mqtt_messages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "sq_web/core/text.h"
#include "sq_web/state/codepage.h"
#include "sq_web/state/module.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

namespace {

// An empty string is not all digits, so an empty port or set value is rejected.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers first limit the input to at most five digits, so the result fits in an int.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string time_field(std::chrono::system_clock::time_point at) {
  return "\"time\":" + json_utf8(utc_timestamp(at));
}

long long exchange_ms(const Exchange& e) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(e.duration).count();
}

// The highest raw value a set command may carry; parse_set_value refuses anything above it, and
// discovery uses it as the top of the number range.
constexpr int kFullScale = 4095;

// The length of the UTF-8 sequence at the start of `s`, 0 when it is none (a stray or overlong
// byte, a surrogate, a sequence cut short).
size_t utf8_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  // The caller must pass a non-empty view, since s[0] is read unchecked. Every caller passes
  // substr(i) with i below the size.
  if (c < 0x80) return 1;
  // A continuation byte (0x80–0xBF) as the first byte, and the lead bytes C0, C1 and F5–FF, give
  // 0.
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  // A sequence that the end of the view cuts short is invalid.
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
  if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

// An empty string counts as valid, and each step moves by one whole sequence.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A number for JSON or a template: up to six decimals, no trailing zeros, never an exponent.
std::string number_text(double v) {
  // Trimming happens only when there is a point: 2.500000 becomes "2.5", 4095.000000 becomes
  // "4095", and "100" without a point keeps its zeros.
  std::string t = fixed_text(v, 6);
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

// Bytes of the device or of config.ini (commands, answers, port lines) as a JSON string: as
// UTF-8 when they are, else read as Windows-1252.
std::string json_text(std::string_view bytes) {
  // Valid UTF-8 is passed through unchanged; any other byte string is converted whole from
  // Windows-1252.
  return json_utf8(valid_utf8(bytes) ? std::string(bytes) : ansi_to_utf8(bytes));
}

// A raw value in percent of 4096 (the status frame's), four decimals, halves away from zero;
// whole numbers throughout, so no half moves.
std::string percent_text(int raw) {
  // raw * 100 / 4096 * 10^4 = raw * 15625 / 64
  const long long scaled = (static_cast<long long>(raw) * 15625 * 2 + 64) / 128;
  char buf[32];
  // scaled is raw*15625/64 rounded half up, done as (x*2+64)/128. Raw 2048 gives 500000, printed
  // as "50.0000". Raw 77 gives (2406250+64)/128 = 18799, printed as "1.8799".
  std::snprintf(buf, sizeof buf, "%lld.%04lld", scaled / 10000, scaled % 10000);
  return buf;
}

// The value in UNIT, with as many decimals as the scale says one raw step needs.
std::string value_text(const PanelSettings& panel, int raw) {
  return fixed_text(panel.scale.value(raw), panel.scale.decimals());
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
  // Only one trailing slash is dropped; a longer path stays in the host and fails the character
  // check below on its '/'.
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view port;
  if (!url.empty() && url.front() == '[') {  // [::1]:1883
    size_t close = url.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address needs its closing ]");
    // "[]" gives an empty host, which the check after this branch rejects.
    a.host = std::string(url.substr(1, close - 1));
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("only :port may follow the host");
      port = rest.substr(1);
      if (port.empty()) return fail("the port after : is missing");
    }
  } else {
    // The first colon splits host from port. So "a:b:c" gives port "b:c", which fails the digit
    // check, and an unbracketed IPv6 address such as "::1" gives an empty host.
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
    // Checking the length before calling digits_value keeps the value within int; "01883" passes
    // as 1883, while "0" and "65536" fail.
    if (!all_digits(port) || port.size() > 5 || digits_value(port) < 1 ||
        digits_value(port) > 65535)
      return fail("the port is not a number from 1 to 65535");
    a.port = digits_value(port);
  }
  return a;
}

std::string topic_level(std::string_view id) {
  // A topic is UTF-8: an id written in Windows-1252 is read as such.
  const std::string text = valid_utf8(id) ? std::string(id) : ansi_to_utf8(id);
  std::string out;
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    out += (c == '/' || c == '+' || c == '#' || b < 0x20 || b == 0x7F) ? '_' : c;
  }
  return out.empty() ? "ravelin" : out;
}

// Nothing is returned both for an empty MQTTURL, with `error` untouched, and for a URL that does
// not parse, with `error` set by parse_broker_url. A caller tells the two apart by reading MQTTURL
// first.
std::optional<MqttSettings> mqtt_settings(const ASSOC& ini, const std::string& default_id,
                                          std::string* error) {
  MqttSettings s;
  s.url = read_setting(ini, settings_key("MQTTURL"));
  if (s.url.empty()) return std::nullopt;
  std::optional<BrokerAddress> a = parse_broker_url(s.url, error);
  if (!a) return std::nullopt;
  s.broker = *a;
  // The default id goes through topic_level as well, so host names with '/' or control characters
  // are made fit for a topic too.
  s.id = topic_level(read_setting(ini, settings_key("MQTTID"), default_id));
  s.user = read_setting(ini, settings_key("MQTTUSER"));
  s.password = read_setting(ini, settings_key("MQTTPASS"));
  s.ca_file = read_setting(ini, settings_key("MQTTCA"));
  // Only the exact text "1" turns set commands on; "yes", "true" or " 1" leave them off.
  s.accept_set = read_setting(ini, settings_key("MQTTSET")) == "1";
  return s;
}

std::string topic(const MqttSettings& s, std::string_view leaf) {
  return "ravelin/" + s.id + "/" + std::string(leaf);
}

std::optional<int> confirmed_set_value(const Exchange& e) {
  // Only "Q=" followed by four characters qualifies, and only when they are digits and the answer
  // echoes the command exactly: "Q=0077" answered "Q=0077" gives 77.
  if (e.command.size() != 6 || e.command.compare(0, 2, "Q=") != 0) return std::nullopt;
  std::string_view digits = std::string_view(e.command).substr(2);
  if (!all_digits(digits) || e.answer != e.command) return std::nullopt;
  return digits_value(digits);
}

bool bad_answer(const Exchange& e) { return judge_answer(e.command, e.answer) == AnswerCheck::bad; }

// POLL and WATCH exchanges become events only when their answer is bad; exchanges of every other
// origin always do.
bool is_event(const Exchange& e) {
  return (e.origin != Origin::poll && e.origin != Origin::watch) || bad_answer(e);
}

std::string json_utf8(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_length(text.substr(i));
    if (n == 0) {
      // Only the one bad byte is consumed, so two bad bytes in a row give two U+FFFD characters.
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is no UTF-8
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      // A valid multibyte character is copied whole, not escaped.
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

std::string unit_utf8(const PanelSettings& panel) {
  return valid_utf8(panel.unit) ? panel.unit : ansi_to_utf8(panel.unit);
}

// "value" is formatted from r.value as the reading already carries it, not recomputed from raw;
// the exchange time is cut down to whole milliseconds.
std::string reading_payload(const DeviceReading& r, std::chrono::microseconds exchange,
                            const PanelSettings& panel) {
  return "{" + time_field(r.answered_wall) + ",\"raw\":" + std::to_string(r.raw) +
         ",\"percent\":" + percent_text(r.raw) +
         ",\"value\":" + fixed_text(r.value, panel.scale.decimals()) +
         ",\"unit\":" + json_utf8(unit_utf8(panel)) + ",\"exchange_ms\":" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(exchange).count()) +
         "}";
}

// Unlike the reading, the value here is computed from `raw` through the panel's scale, and
// "confirmed" is always true.
std::string setvalue_payload(const Exchange& e, int raw, const PanelSettings& panel) {
  const std::string r = std::to_string(raw);
  return "{" + time_field(e.at) + ",\"raw\":" + r + ",\"percent\":" + percent_text(raw) +
         ",\"value\":" + value_text(panel, raw) + ",\"unit\":" + json_utf8(unit_utf8(panel)) +
         ",\"origin\":" + json_text(origin_name(e.origin)) + ",\"confirmed\":true}";
}

std::string setvalue_unknown_payload(std::chrono::system_clock::time_point at,
                                     std::optional<int> last_sent, const PanelSettings& panel) {
  // last_sent is written as JSON null when no value has been sent.
  std::string sent = "null";
  if (last_sent)
    sent = "{\"raw\":" + std::to_string(*last_sent) +
           ",\"value\":" + value_text(panel, *last_sent) + "}";
  return "{" + time_field(at) +
         ",\"raw\":null,\"value\":null,\"unit\":" + json_utf8(unit_utf8(panel)) +
         ",\"confirmed\":false,\"last_sent\":" + sent + "}";
}

// Client, command and answer are device or user bytes, so each goes through json_text to become
// valid UTF-8 first.
std::string exchange_event_payload(const Exchange& e) {
  return "{" + time_field(e.at) + ",\"origin\":" + json_text(origin_name(e.origin)) +
         ",\"client\":" + json_text(e.client) + ",\"command\":" + json_text(e.command) +
         ",\"answer\":" + json_text(e.answer) + ",\"ms\":" + std::to_string(exchange_ms(e)) +
         ",\"bad_answer\":" + (bad_answer(e) ? "true" : "false") + "}";
}

std::string port_event_payload(std::chrono::system_clock::time_point at, const std::string& line,
                               std::string_view state) {
  return "{" + time_field(at) + ",\"origin\":\"PORT\",\"event\":" + json_text(line) +
         ",\"state\":" + json_text(state) + "}";
}

std::string set_error_payload(std::string_view value, std::string_view error) {
  // Whole characters up to kQuotedBytes bytes (a byte that is no UTF-8 counts as one and is
  // quoted as U+FFFD).
  size_t end = 0;
  // Only whole characters are taken. A stray byte counts as one, through the max with 1. With the
  // 64-byte limit, a three-byte character that starts at byte 63 is left out, and the quote ends
  // at byte 63.
  while (end < value.size()) {
    const size_t n = std::max<size_t>(1, utf8_length(value.substr(end)));
    if (end + n > kQuotedBytes) break;
    end += n;
  }
  std::string quoted = json_utf8(value.substr(0, end));
  std::string bytes;
  if (end < value.size()) {
    // The ellipsis goes just inside the closing quote, and "bytes" gives the full original length,
    // but only when the value was cut.
    quoted.insert(quoted.size() - 1, "\xE2\x80\xA6");  // …
    bytes = ",\"bytes\":" + std::to_string(value.size());
  }
  return "{\"value\":" + quoted + bytes + ",\"error\":" + json_utf8(error) + "}";
}

std::optional<std::string> parse_set_value(std::string_view p, std::string* error,
                                           const PanelSettings& panel) {
  auto fail = [&]() -> std::optional<std::string> {
    if (error) *error = "a set value is a whole number from 0 to 4095 (raw, full scale)";
    return std::nullopt;
  };
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
  while (!p.empty() &&
         (p.back() == ' ' || p.back() == '\t' || p.back() == '\n' || p.back() == '\r'))
    p.remove_suffix(1);
  std::string_view whole = p, fraction;
  // A fraction is accepted only when it is all zeros: "2048.0" and "2048.000" give "2048", while
  // "2048." and "12.5" fail, and ".0" leaves an empty whole part that all_digits rejects.
  if (size_t dot = p.find('.'); dot != std::string_view::npos) {
    whole = p.substr(0, dot);
    fraction = p.substr(dot + 1);
    if (fraction.empty()) return fail();
    for (char c : fraction)
      if (c != '0') return fail();  // Home Assistant sends 2048.0; 12.5 is no set value
  }
  // Signs and other characters fail here, so "-1" and "+5" are refused. After this, leading zeros
  // are stripped down to one digit: "0077" becomes "77" and "0000" becomes "0".
  if (!all_digits(whole)) return fail();
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // The panel's texts: above what the device takes it refuses; above full scale it warns, and
  // here, with nobody to heed the warning, the value is not sent.
  if (whole.size() > 4) {
    // More than four digits left after stripping zeros means 10000 or more, beyond what the Q=
    // command can carry.
    if (error) *error = "refused: the device takes 0 to 9999 (full scale 4095)";
    return std::nullopt;
  }
  const int raw = digits_value(whole);
  // Values from 4096 to 9999 get the panel's warning with the command the device would see: 5000
  // gives "Q=5000" and its value in UNIT.
  if (raw > kFullScale) {
    if (error) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%04d", raw);
      *error = "above full scale (4095): device receives Q=" + std::string(digits) + "  (" +
               value_text(panel, raw) + " " + unit_utf8(panel) + "); not sent over MQTT";
    }
    return std::nullopt;
  }
  // The result is the normalized digit string, not the number.
  return std::string(whole);
}

std::vector<Discovery> discovery_messages(const MqttSettings& s, std::string_view version) {
  // Home Assistant's ids take letters, digits, "_" and "-" only.
  std::string object;
  // Home Assistant ids allow only ASCII, so each other byte becomes '_', one per byte; "Lab 2"
  // gives "ravelin_Lab_2", and a two-byte UTF-8 letter gives "__".
  for (char c : s.id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    object += ok ? c : '_';
  }
  const std::string base = "ravelin_" + object;
  const std::string device = "\"device\":{\"identifiers\":[" + json_utf8(base) +
                             "],\"name\":" + json_utf8("ravelin " + s.id) +
                             ",\"manufacturer\":\"ravelin\",\"model\":\"serial gateway\"" +
                             ",\"sw_version\":" + json_utf8(version) + "}";
  const std::string availability = "\"availability_topic\":" + json_utf8(topic(s, "availability")) +
                                   ",\"payload_available\":\"online\"" +
                                   ",\"payload_not_available\":\"offline\"";
  const std::string origin =
      "\"origin\":{\"name\":\"ravelin\",\"sw_version\":" + json_utf8(version) + "}";
  const PanelSettings& p = s.panel;
  const std::string unit = json_utf8(unit_utf8(p));
  // Rounded up to whole seconds, at least 1: the default of 10000 ms gives 10, 1500 ms gives 2 and
  // 0 ms gives 1.
  const long long expire_s =
      std::max<long long>(1, (s.stale_after.count() + 999) / 1000);  // whole seconds, rounded up
  std::vector<Discovery> out;
  out.push_back({"homeassistant/sensor/" + base + "/reading/config",
                 "{\"name\":\"Reading\",\"unique_id\":" + json_utf8(base + "_reading") +
                     ",\"state_topic\":" + json_utf8(topic(s, "reading")) +
                     ",\"value_template\":\"{{ value_json.value }}\"" +
                     ",\"unit_of_measurement\":" + unit + ",\"state_class\":\"measurement\"" +
                     ",\"suggested_display_precision\":" + std::to_string(p.scale.decimals()) +
                     ",\"expire_after\":" + std::to_string(expire_s) + "," + availability + "," +
                     device + "," + origin + "}"});
  out.push_back({"homeassistant/binary_sensor/" + base + "/answering/config",
                 "{\"name\":\"Device answering\",\"unique_id\":" + json_utf8(base + "_answering") +
                     ",\"state_topic\":" + json_utf8(topic(s, "state")) +
                     ",\"value_template\":\"{{ 'ON' if value == 'answering' else 'OFF' }}\"" +
                     ",\"device_class\":\"connectivity\"," + availability + "," + device + "," +
                     origin + "}"});
  // The payload stays empty unless MQTTSET is on, and the empty retained config removes a number
  // entity announced earlier.
  Discovery number{"homeassistant/number/" + base + "/setvalue/config", ""};
  if (s.accept_set) {
    // In UNIT from raw 0 to full scale; Home Assistant sends the value in UNIT, the command
    // template turns it back into the raw whole number the topic takes.
    const double at0 = p.scale.value(0), at_full = p.scale.value(kFullScale);
    // One raw step in UNIT, used as the entity's step; its absolute value is taken so that a
    // falling scale still gives a positive step.
    const double step = std::fabs(p.scale.value(1) - at0);
    // The template computes (value − low) × raw_span / (high − low) from the scale's fields,
    // rounded to a whole number, so the set topic receives a raw value.
    const std::string to_raw = "{{ ((value - " + number_text(p.scale.low) + ") * " +
                               number_text(p.scale.raw_span) + " / " +
                               number_text(p.scale.high - p.scale.low) + ") | round(0) | int }}";
    number.payload =
        "{\"name\":\"Set value\",\"unique_id\":" + json_utf8(base + "_setvalue") +
        ",\"state_topic\":" + json_utf8(topic(s, "setvalue")) +
        ",\"value_template\":\"{{ value_json.value }}\"" +
        ",\"command_topic\":" + json_utf8(topic(s, "setvalue/set")) +
        ",\"command_template\":" + json_utf8(to_raw) + ",\"unit_of_measurement\":" + unit +
        ",\"min\":" + number_text(std::min(at0, at_full)) +
        ",\"max\":" + number_text(std::max(at0, at_full)) + ",\"step\":" + number_text(step) +
        ",\"mode\":\"box\"," + availability + "," + device + "," + origin + "}";
  }
  // The number message is always added, so the list always holds three messages.
  out.push_back(number);
  return out;
}

}  // namespace ravelin

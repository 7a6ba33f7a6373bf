#include "sq_web/control/health_pages.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "sq_web/control/pages.h"
#include "sq_web/state/codepage.h"

namespace ravelin {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The reading of a status answer in percent, as the status frame has it.
std::string reading_percent(const std::string& answer) {
  return percent_text(answer_reading(answer));
}

std::string number(unsigned long long n) { return std::to_string(n); }

// The shortest text that reads back as `v`; a JSON number.
std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string json_limit(const std::optional<double>& v) { return v ? json_number(*v) : "null"; }

// The raw reading of the last status poll while the device answers; none otherwise.
std::optional<int> current_raw(const PortHealthView& h) {
  if (!h.reading || h.state != PortState::answering) return std::nullopt;
  return status_answer_raw(*h.reading);
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char b : text) {
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", b);
          out += esc;
        } else if (b < 0x80) {
          out += static_cast<char>(b);
        } else {
          append_utf8(out, ansi_to_unicode(b));
        }
    }
  }
  out += '"';
  return out;
}

std::string health_json(const HealthPageInput& in) {
  const PortHealthView& h = in.health;
  std::string j = "{\"port\":" + json_string("COM" + std::to_string(in.port));
  j += ",\"device\":" + json_string(in.device);
  j += ",\"low_latency\":" + (in.low_latency.empty() ? "null" : json_string(in.low_latency));
  j += ",\"state\":" + json_string(port_state_name(h.state));
  j += ",\"last_answer_ms_ago\":";
  if (h.last_answer_at)
    j += std::to_string(
        std::max<long long>(0, duration_cast<milliseconds>(in.now - *h.last_answer_at).count()));
  else
    j += "null";
  j += ",\"exchanges\":" + number(h.exchanges);
  j += ",\"empty_answers\":" + number(h.empty_answers);
  j += ",\"reopens\":" + number(h.reopens);
  j += ",\"io_errors\":" + number(h.io_errors);
  j += ",\"journal_dropped\":" + number(in.journal_dropped);
  j += ",\"bad_answers\":" + number(h.bad_answers);
  j += ",\"uptime_s\":" +
       std::to_string(std::max<long long>(0, duration_cast<seconds>(in.now - h.started).count()));
  j += ",\"version\":" + json_string(in.version);
  j += ",\"last\":";
  if (h.last) {
    const Exchange& e = *h.last;
    j += "{\"origin\":" + json_string(origin_name(e.origin));
    j += ",\"command\":" + json_string(e.command);
    j += ",\"answer\":" + json_string(e.answer);
    j += ",\"ms\":" + std::to_string(duration_cast<milliseconds>(e.duration).count());
    j += ",\"check\":" + json_string(check_name(e.check)) + "}";
  } else {
    j += "null";
  }
  j += ",\"reading\":";
  if (h.reading && h.reading_at) {
    j += "{\"answer\":" + json_string(*h.reading) + ",\"ms_ago\":" +
         std::to_string(
             std::max<long long>(0, duration_cast<milliseconds>(in.now - *h.reading_at).count())) +
         "}";
  } else {
    j += "null";
  }
  j += ",\"set_value\":";
  if (h.set_command) {
    j += "{\"command\":" + json_string(*h.set_command);
    j += ",\"confirmed\":" + std::string(h.set_confirmed ? "true" : "false");
    j += ",\"last_confirmed\":" + (h.confirmed_set ? json_string(*h.confirmed_set) : "null");
    j += "}";
  } else {
    j += "null";
  }
  const PanelSettings& p = in.panel;
  j += ",\"unit\":" + json_string(p.unit);
  j += ",\"scale\":[" + json_number(p.scale.low) + "," + json_number(p.scale.high) + "," +
       json_number(p.scale.raw_span) + "]";
  const std::optional<int> raw = current_raw(h);
  j += ",\"raw\":" + (raw ? std::to_string(*raw) : std::string("null"));
  j += ",\"value\":" +
       (raw ? fixed_text(p.scale.value(*raw), p.scale.decimals()) : std::string("null"));
  j += ",\"alarm\":" + json_string(alarm_kind_name(in.alarm));
  j += ",\"alarm_lo\":" + json_limit(p.alarm_lo);
  j += ",\"alarm_hi\":" + json_limit(p.alarm_hi);
  j += ",\"deadband\":" + json_number(p.deadband);
  j += ",\"modes\":[";
  for (size_t i = 0; i < p.modes.size(); ++i) j += (i ? "," : "") + json_string(p.modes[i]);
  j += "]";
  j += ",\"mqtt\":";
  if (in.mqtt.enabled)
    j += std::string("{\"connected\":") + (in.mqtt.connected ? "true" : "false") +
         ",\"queued\":" + number(in.mqtt.queued) + ",\"dropped\":" + number(in.mqtt.dropped) + "}";
  else
    j += "null";
  j += "}\n";
  return j;
}

std::string metrics_text(const HealthPageInput& in) {
  const PortHealthView& h = in.health;
  std::string t;
  auto family = [&](const char* name, const char* type, const char* help) {
    t += std::string("# HELP ") + name + " " + help + "\n";
    t += std::string("# TYPE ") + name + " " + type + "\n";
  };
  auto sample = [&](const std::string& name, const std::string& value) {
    t += name + " " + value + "\n";
  };
  const bool up = port_is_open(h.state);
  family("ravelin_port_up", "gauge", "1 while the serial port is open, 0 when lost or closed.");
  sample("ravelin_port_up", up ? "1" : "0");
  family("ravelin_port_state", "gauge", "The port's health state: 1 for the current one.");
  for (PortState s : {PortState::open, PortState::answering, PortState::silent, PortState::garbled,
                      PortState::lost, PortState::closed})
    sample("ravelin_port_state{port=\"COM" + std::to_string(in.port) + "\",state=\"" +
               std::string(port_state_name(s)) + "\"}",
           s == h.state ? "1" : "0");
  family("ravelin_exchanges_total", "counter", "Exchanges with the device.");
  sample("ravelin_exchanges_total", number(h.exchanges));
  family("ravelin_empty_answers_total", "counter", "Exchanges that got no answer.");
  sample("ravelin_empty_answers_total", number(h.empty_answers));
  family("ravelin_reopens_total", "counter", "Times the lost port was opened again.");
  sample("ravelin_reopens_total", number(h.reopens));
  family("ravelin_io_errors_total", "counter",
         "Failed sends and reads that found the device gone.");
  sample("ravelin_io_errors_total", number(h.io_errors));
  family("ravelin_bad_answers_total", "counter", "Answers that did not fit their command.");
  sample("ravelin_bad_answers_total", number(h.bad_answers));
  family("ravelin_last_answer_age_seconds", "gauge",
         "Seconds since the device's last answer that fit its command; NaN before the first.");
  if (h.last_answer_at) {
    char age[32];
    std::snprintf(age, sizeof age, "%.3f",
                  std::max(0.0, std::chrono::duration<double>(in.now - *h.last_answer_at).count()));
    sample("ravelin_last_answer_age_seconds", age);
  } else {
    sample("ravelin_last_answer_age_seconds", "NaN");
  }
  family("ravelin_reading_percent", "gauge",
         "The device's last reading in percent; NaN unless the device is answering.");
  sample("ravelin_reading_percent",
         h.reading && h.state == PortState::answering ? reading_percent(*h.reading) : "NaN");
  family("ravelin_alarm", "gauge",
         "1 while the reading is beyond its alarm limit of this kind (ALARMLO, ALARMHI).");
  for (AlarmKind k : {AlarmKind::hi, AlarmKind::lo})
    sample("ravelin_alarm{kind=\"" + std::string(alarm_kind_name(k)) + "\"}",
           in.alarm == k ? "1" : "0");
  family("ravelin_http_requests_total", "counter", "Web connections whose request was read.");
  sample("ravelin_http_requests_total", number(in.http_requests));
  family("ravelin_http_refused_total", "counter",
         "Web connections closed without an answer, those over the limit included.");
  sample("ravelin_http_refused_total", number(in.http_refused));
  family("ravelin_journal_dropped_total", "counter",
         "Journal lines the file did not get (disk full or read-only, writer behind).");
  sample("ravelin_journal_dropped_total", number(in.journal_dropped));
  if (in.mqtt.enabled) {
    family("ravelin_mqtt_connected", "gauge", "1 while the MQTT broker has the connection.");
    sample("ravelin_mqtt_connected", in.mqtt.connected ? "1" : "0");
    family("ravelin_mqtt_queued", "gauge", "MQTT messages waiting for the broker.");
    sample("ravelin_mqtt_queued", number(in.mqtt.queued));
    family("ravelin_mqtt_dropped_total", "counter",
           "MQTT messages let go by the full queue (the oldest readings first).");
    sample("ravelin_mqtt_dropped_total", number(in.mqtt.dropped));
    family("ravelin_mqtt_published_total", "counter", "MQTT messages handed to the broker.");
    sample("ravelin_mqtt_published_total", number(in.mqtt.published));
  }
  family("ravelin_uptime_seconds", "gauge", "Seconds since the program started.");
  sample("ravelin_uptime_seconds", std::to_string(std::max<long long>(
                                       0, duration_cast<seconds>(in.now - h.started).count())));
  return t;
}

}  // namespace ravelin

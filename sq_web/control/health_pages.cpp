/*
 * Builds three text pages from a health snapshot passed in by value: the health object as one JSON
 * line, the trend columns as one JSON line, and the metrics in Prometheus text form. Nothing here
 * does I/O; each page is assembled by appending to one string. Texts that come as Windows-1252
 * bytes reach JSON through json_string, which turns each high byte into a code point and writes it
 * as UTF-8. In metrics they reach labels through ansi_to_utf8 and then label_value. Ages and
 * uptimes are measured against in.now and clamped at zero.
 */
#include "sq_web/control/health_pages.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "sq_web/control/pages.h"
#include "sq_web/core/text.h"
#include "sq_web/state/codepage.h"

namespace ravelin {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Writes one code point as UTF-8 in at most three bytes, so only code points below 0x10000 are
// covered. U+00E9 becomes C3 A9, and U+20AC becomes E2 82 AC.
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

std::string number(unsigned long long n) { return std::to_string(n); }

// The shortest text that reads back as `v`; a JSON number.
std::string json_number(double v) {
  // JSON has no NaN or infinity, so they print as null. to_chars without a format gives the
  // shortest text that reads back as the same double: 100.0 gives "100" and 0.5 gives "0.5".
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// An unset alarm limit is written as null rather than as a number.
std::string json_limit(const std::optional<double>& v) { return v ? json_number(*v) : "null"; }

// The reading while it is current (the device's now); none otherwise.
std::optional<int> current_raw(const DeviceSnapshot& d) {
  // Dereferences d.reading as soon as reading_current() is true, so it relies on that check
  // implying a reading is present.
  if (!d.reading_current()) return std::nullopt;
  return d.reading->raw;
}

std::string seconds_text(double v) {
  char buf[40];
  // A negative span is clamped to zero before printing with three decimals, so 1.23456 prints as
  // "1.235".
  std::snprintf(buf, sizeof buf, "%.3f", std::max(0.0, v));
  return buf;
}

// A label value of the exposition format: backslash, quote and line feed escaped.
std::string label_value(std::string_view utf8) {
  // Only backslash, quote and line feed are escaped, so a"b becomes a\"b. Every other byte passes
  // unchanged, which is why callers hand in text already turned into UTF-8.
  std::string out;
  for (char c : utf8) {
    if (c == '\\' || c == '"')
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char makes bytes 0x80 and up compare as large values instead of negative
  // ones.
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
          // Each byte from 0x80 up is taken as one Windows-1252 character on its own. It is mapped
          // by ansi_to_unicode and then encoded, rather than being read as part of a UTF-8
          // sequence.
          append_utf8(out, ansi_to_unicode(b));
        }
    }
  }
  out += '"';
  return out;
}

// Appends the keys in one fixed order; every optional part is written as null when absent, so each
// key is always present.
std::string health_json(const HealthPageInput& in) {
  const PortHealthView& h = in.health;
  std::string j = "{\"port\":" + json_string("COM" + std::to_string(in.port));
  j += ",\"device\":" + json_string(in.device);
  // An empty low_latency text means the port is not open, so it is shown as null.
  j += ",\"low_latency\":" + (in.low_latency.empty() ? "null" : json_string(in.low_latency));
  auto text_or_null = [](const std::string& s) { return s.empty() ? "null" : json_string(s); };
  j += ",\"device_identity\":" + text_or_null(h.device_description);
  j += ",\"accepted_identity\":" + text_or_null(h.accepted_device);
  j += std::string(",\"other_device\":") + (h.other_device ? "true" : "false");
  const DeviceSnapshot& d = in.state;
  j += ",\"state\":" + json_string(d.state_name());
  j += ",\"last_answer_ms_ago\":";
  // The age is clamped at zero, so a last_answer_at later than in.now prints 0.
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
  // Uptime is truncated to whole seconds: 31.9 s prints as 31.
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
    j += ",\"check\":" + json_string(check_name(e.check));
    j += ",\"reason\":" + json_string(e.check_reason) + "}";
  } else {
    j += "null";
  }
  const PanelSettings& p = in.panel;
  j += ",\"reading\":";
  // The reading object appears whenever one exists, even a stale one, and carries its own
  // "current" flag. The top-level "raw" and "value" further down appear only while it is current.
  if (d.reading) {
    const DeviceReading& r = *d.reading;
    // The value is printed with the scale's decimals, the same count used for the top-level
    // "value" and the trend.
    j += "{\"answer\":" + json_string(r.answer) + ",\"raw\":" + std::to_string(r.raw) +
         ",\"value\":" + fixed_text(r.value, p.scale.decimals()) +
         ",\"ms_ago\":" + std::to_string(r.age.count()) +
         ",\"stale\":" + (r.stale ? "true" : "false") +
         ",\"current\":" + (d.reading_current() ? "true" : "false") + "}";
  } else {
    j += "null";
  }
  j += ",\"stale_after_ms\":" + std::to_string(d.stale_after.count());
  j += ",\"set_value\":";
  // set_value stays null until a set command has been sent; "last_confirmed" is null until one is
  // confirmed.
  if (d.set.sent) {
    j += "{\"command\":" + json_string(*d.set.sent);
    j += ",\"confirmed\":" + std::string(d.set.confirmed ? "true" : "false");
    j += ",\"last_confirmed\":" +
         (d.set.last_confirmed ? json_string(*d.set.last_confirmed) : "null");
    j += ",\"unknown\":" + std::string(d.set.unknown ? "true" : "false");
    j += "}";
  } else {
    j += "null";
  }
  j += ",\"unit\":" + json_string(p.unit);
  // Printed through json_number, so a scale of 0 to 100 over 4096 steps reads [0,100,4096].
  j += ",\"scale\":[" + json_number(p.scale.low) + "," + json_number(p.scale.high) + "," +
       json_number(p.scale.raw_span) + "]";
  // Computed once so that "raw" and "value" are either both numbers or both null.
  const std::optional<int> raw = current_raw(d);
  j += ",\"raw\":" + (raw ? std::to_string(*raw) : std::string("null"));
  j += ",\"value\":" +
       (raw ? fixed_text(p.scale.value(*raw), p.scale.decimals()) : std::string("null"));
  j += ",\"alarm\":" + json_string(alarm_kind_name(d.alarm));
  j += ",\"alarm_ack\":";
  if (d.alarm_ack)
    j += "{\"time\":" + json_string(utc_timestamp(d.alarm_ack->at)) +
         ",\"client\":" + json_string(d.alarm_ack->client) + "}";
  else
    j += "null";
  j += ",\"alarm_lo\":" + json_limit(p.alarm_lo);
  j += ",\"alarm_hi\":" + json_limit(p.alarm_hi);
  j += ",\"deadband\":" + json_number(p.deadband);
  j += ",\"modes\":[";
  // A comma goes before every name except the first; empty names are kept as "".
  for (size_t i = 0; i < p.modes.size(); ++i) j += (i ? "," : "") + json_string(p.modes[i]);
  j += "]";
  j += ",\"mqtt\":";
  // The JSON carries connected, queued and dropped; the published count appears only in the
  // metrics.
  if (in.mqtt.enabled)
    j += std::string("{\"connected\":") + (in.mqtt.connected ? "true" : "false") +
         ",\"queued\":" + number(in.mqtt.queued) + ",\"dropped\":" + number(in.mqtt.dropped) + "}";
  else
    j += "null";
  // The trailing line feed ends the single JSON line.
  j += "}\n";
  return j;
}

// Writes the buckets in the order given, with no sorting or filling of empty columns. The decimals
// are computed once and reused for every column.
std::string trend_json(int64_t from_ms, int64_t to_ms, int px,
                       const std::vector<TrendBucket>& buckets, const PanelSettings& panel) {
  std::string j = "{\"from\":" + std::to_string(from_ms) + ",\"to\":" + std::to_string(to_ms) +
                  ",\"px\":" + std::to_string(px) + ",\"unit\":" + json_string(panel.unit) +
                  ",\"buckets\":[";
  const int decimals = panel.scale.decimals();
  // A missing low or high (a gap in the readings) is null both as raw and as value.
  auto raw = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "null"; };
  auto value = [&](const std::optional<int>& v) {
    return v ? fixed_text(panel.scale.value(*v), decimals) : "null";
  };
  bool first = true;
  for (const TrendBucket& b : buckets) {
    // The first flag keeps the leading comma off the first bucket.
    j += first ? "{\"c\":" : ",{\"c\":";
    first = false;
    j += std::to_string(b.column);
    j += ",\"lo\":" + raw(b.lo) + ",\"hi\":" + raw(b.hi);
    j += ",\"lo_value\":" + value(b.lo) + ",\"hi_value\":" + value(b.hi) + ",\"set\":[";
    for (size_t i = 0; i < b.set.size(); ++i) j += (i ? "," : "") + std::to_string(b.set[i]);
    j += "]}";
  }
  j += "]}\n";
  return j;
}

// For each metric, family() writes the HELP and TYPE lines and sample() then writes its sample
// lines. The order here is the order on the page.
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
  const DeviceSnapshot& d = in.state;
  const bool up = port_is_open(d.port);
  family("ravelin_port_up", "gauge", "1 while the serial port is open, 0 when lost or closed.");
  sample("ravelin_port_up", up ? "1" : "0");
  family("ravelin_other_device", "gauge",
         "1 while the device behind the path is another than the one whose set values ravelin "
         "holds (no RESEND until an operator's set value accepts it).");
  sample("ravelin_other_device", h.other_device ? "1" : "0");
  family("ravelin_port_state", "gauge",
         "The port's health state: 1 for the current one (unwatched: answering, but nobody has "
         "queried the device for longer than the reading's limit).");
  // One sample per listed state name: the one equal to state_name() gets 1 and every other gets 0.
  for (std::string_view s :
       {"open", "answering", "unwatched", "silent", "garbled", "lost", "closed"})
    sample("ravelin_port_state{port=\"COM" + std::to_string(in.port) + "\",state=\"" +
               std::string(s) + "\"}",
           s == d.state_name() ? "1" : "0");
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
  // Before the first fitting answer the age is NaN; afterwards it is seconds with three decimals,
  // clamped at zero.
  if (h.last_answer_at) {
    char age[32];
    std::snprintf(age, sizeof age, "%.3f",
                  std::max(0.0, std::chrono::duration<double>(in.now - *h.last_answer_at).count()));
    sample("ravelin_last_answer_age_seconds", age);
  } else {
    sample("ravelin_last_answer_age_seconds", "NaN");
  }
  // The reading is given only while it is current; its age always tells how old the last one is.
  const bool current = d.reading_current();
  family("ravelin_reading_percent", "gauge",
         "The device's reading in percent of 4096; NaN unless it is current (answering, "
         "watched, not stale).");
  // d.reading is dereferenced only when current is true, so no reading means NaN here and in the
  // next two gauges.
  sample("ravelin_reading_percent", current ? percent_text(std::to_string(d.reading->raw)) : "NaN");
  family("ravelin_reading", "gauge",
         "The device's reading in the unit of UNIT and SCALE (the label); NaN unless it is "
         "current.");
  // The unit is converted from Windows-1252 to UTF-8 first, then escaped for use as a label value.
  sample("ravelin_reading{unit=\"" + label_value(ansi_to_utf8(in.panel.unit)) + "\"}",
         current ? fixed_text(d.reading->value, in.panel.scale.decimals()) : "NaN");
  family("ravelin_reading_raw", "gauge",
         "The device's raw reading (0 to 4095); NaN unless it is current.");
  sample("ravelin_reading_raw", current ? std::to_string(d.reading->raw) : "NaN");
  family("ravelin_reading_age_seconds", "gauge",
         "Seconds since the last good reading arrived; NaN before the first.");
  sample("ravelin_reading_age_seconds",
         d.reading ? seconds_text(std::chrono::duration<double>(d.reading->age).count()) : "NaN");
  family("ravelin_reading_stale", "gauge",
         "1 when the last good reading is older than its limit, or there is none.");
  // Reads 1 both when there is no reading at all and when the last one is stale.
  sample("ravelin_reading_stale", !d.reading || d.reading->stale ? "1" : "0");
  family("ravelin_alarm", "gauge",
         "1 while the reading is beyond its alarm limit of this kind (ALARMLO, ALARMHI).");
  // With no alarm standing, both kinds read 0.
  for (AlarmKind k : {AlarmKind::hi, AlarmKind::lo})
    sample("ravelin_alarm{kind=\"" + std::string(alarm_kind_name(k)) + "\"}",
           d.alarm == k ? "1" : "0");
  family("ravelin_http_requests_total", "counter", "Web connections whose request was read.");
  sample("ravelin_http_requests_total", number(in.http_requests));
  family("ravelin_http_refused_total", "counter",
         "Web connections closed without an answer, those over the limit included.");
  sample("ravelin_http_refused_total", number(in.http_refused));
  family("ravelin_journal_dropped_total", "counter",
         "Journal lines the file did not get (disk full or read-only, writer behind).");
  sample("ravelin_journal_dropped_total", number(in.journal_dropped));
  // The four MQTT families are left out entirely while MQTT is off, rather than reported as zeros.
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
  family("ravelin_exchange_duration_seconds", "histogram",
         "Durations of the exchanges with the device, from the command to the answer's end.");
  // Bucket counts are added up so each le line carries the total at or below its bound. Entries
  // past the end of kExchangeSecondsBounds get le="+Inf". With buckets {3,5,1} and bounds
  // {0.1,0.5} the lines are 0.1:3, 0.5:8, +Inf:9.
  unsigned long long cumulative = 0;
  for (size_t i = 0; i < h.duration_buckets.size(); ++i) {
    cumulative += h.duration_buckets[i];
    char le[32] = "+Inf";
    if (i < kExchangeSecondsBounds.size())
      std::snprintf(le, sizeof le, "%g", kExchangeSecondsBounds[i]);
    sample(std::string("ravelin_exchange_duration_seconds_bucket{le=\"") + le + "\"}",
           number(cumulative));
  }
  char sum[40];
  std::snprintf(sum, sizeof sum, "%.6f", h.duration_sum_s);
  sample("ravelin_exchange_duration_seconds_sum", sum);
  // The count is the last cumulative total, which equals the sum of all bucket entries.
  sample("ravelin_exchange_duration_seconds_count", number(cumulative));
  family("ravelin_build_info", "gauge", "Always 1; the label names the program's version.");
  sample("ravelin_build_info{version=\"" + label_value(in.version) + "\"}", "1");
  family("process_start_time_seconds", "gauge", "When the program started, in seconds since 1970.");
  // The start time is the wall clock now minus the steady-clock time elapsed since h.started. With
  // wall_now at 1000000 s and 31 s elapsed, this prints 999969.000.
  sample("process_start_time_seconds",
         seconds_text(
             std::chrono::duration<double>(
                 (in.wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    in.now - h.started))
                     .time_since_epoch())
                 .count()));
  family("ravelin_uptime_seconds", "gauge", "Seconds since the program started.");
  // Same truncated, clamped uptime as the JSON page's uptime_s.
  sample("ravelin_uptime_seconds", std::to_string(std::max<long long>(
                                       0, duration_cast<seconds>(in.now - h.started).count())));
  return t;
}

}  // namespace ravelin

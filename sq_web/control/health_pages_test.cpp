// The health page (read back as JSON) and the metrics page (read back with a small parser of the
// Prometheus text format), as plain functions and through the dispatcher.

#include "sq_web/control/health_pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "sq_web/control/remote_control.h"
#include "sq_web/serial/testing/fake_serial.h"
#include "sq_web/state/module.h"
#include "sq_web/state/testing/fake_toolkit.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Builds a health input for an answering port with every counter non-zero, so a wrong field shows
// as a wrong number. Now is 100 s and the port started 31 s before, which gives uptime 31; the
// last answer came 412 ms before now, which gives last_answer_ms_ago 412 and an age of 0.412 s in
// the metrics.
HealthPageInput answering_input() {
  HealthPageInput in;
  in.port = 1;
  in.device = "/dev/pts/3";
  in.now = std::chrono::steady_clock::time_point(100s);
  in.version = "0.1.0";
  PortHealthView& h = in.health;
  h.started = in.now - 31s;
  h.state = PortState::answering;
  h.last_answer_at = in.now - 412ms;
  h.exchanges = 9;
  h.empty_answers = 2;
  h.reopens = 1;
  h.io_errors = 3;
  h.reading = "S=2048";
  h.duration_buckets[3] = 9;  // every exchange between 25 and 50 ms
  h.duration_sum_s = 0.27;
  // The wall clock is used only for the metrics' start time: 1'700'000'000 s minus the 31 s of
  // uptime gives the expected 1'699'999'969.
  in.wall_now = std::chrono::system_clock::time_point(1'700'000'000s);
  Exchange e;
  e.origin = Origin::web;
  e.command = "Q=2048";
  e.answer = "Q=2048";
  // 29400 µs is written as "ms":29 in the health JSON, so the milliseconds are not rounded up.
  e.duration = 29400us;
  h.last = e;
  in.http_requests = 17;
  in.http_refused = 4;
  in.journal_dropped = 5;
  in.low_latency = "on";
  DeviceSnapshot& d = in.state;
  d.port = PortState::answering;
  d.status_check = AnswerCheck::fits;
  // A raw 2048 out of the default 4096 steps is 50 percent, which matches the value set here.
  DeviceReading r;
  r.raw = 2048;
  r.value = 50;
  r.answer = "S=2048";
  r.age = 420ms;
  d.reading = r;
  return in;
}

// ---- a small reader of the Prometheus text exposition format ----------------------------------

struct Exposition {
  // Maps each family named by a TYPE line to its type; the samples are checked against this map.
  std::map<std::string, std::string> types;  // family -> counter/gauge/...
  // The key is the sample text before its value blank, so lookups must give the labels in the
  // order the page writes them.
  std::map<std::string, double> samples;     // name{labels} as written -> value
  // Each entry is one format fault quoting its line; the tests expect this to be empty for good
  // pages.
  std::vector<std::string> errors;
};

// Reads the text line by line. It records TYPE lines, rejects a second TYPE or HELP for a family,
// and checks each sample's name, labels and value. It then maps histogram suffixes back to their
// family, so a sample whose family has no TYPE line yet is an error.
Exposition parse_exposition(const std::string& text) {
  static const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex label_re(
      "([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\\\n]|\\\\[\"\\\\n])*)\"");
  Exposition e;
  // The format needs every line ended by a line feed, including the last one, so text without a
  // final '\n' is a fault even if every line parses.
  if (text.empty() || text.back() != '\n') e.errors.push_back("does not end with a line feed");
  std::istringstream in(text);
  std::set<std::string> helped;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream w(line.substr(1));
      std::string kind, name, rest;
      w >> kind >> name;
      // Whatever follows the family name, with blanks skipped, is the type word, such as "gauge".
      std::getline(w >> std::ws, rest);
      if (kind == "TYPE") {
        static const std::set<std::string> kinds = {"counter", "gauge", "histogram", "summary",
                                                    "untyped"};
        if (!kinds.count(rest)) e.errors.push_back("bad type: " + line);
        if (e.types.count(name)) e.errors.push_back("second TYPE: " + line);
        e.types[name] = rest;
      } else if (kind == "HELP") {
        if (!helped.insert(name).second) e.errors.push_back("second HELP: " + line);
      }
      continue;
    }
    // name, optional {labels}, one blank, value
    size_t end_name = line.find_first_of("{ ");
    std::string name = line.substr(0, end_name);
    if (!std::regex_match(name, name_re)) e.errors.push_back("bad name: " + line);
    size_t at = end_name;
    if (at != std::string::npos && line[at] == '{') {
      size_t close = line.find('}', at);
      if (close == std::string::npos) {
        e.errors.push_back("unclosed labels: " + line);
        continue;
      }
      std::string labels = line.substr(at + 1, close - at - 1);
      std::string rest = labels;
      std::smatch mt;
      while (!rest.empty()) {
        // The match must start at position 0; otherwise regex_search would skip leading junk and
        // still accept the labels.
        if (!std::regex_search(rest, mt, label_re) || mt.position(0) != 0) {
          e.errors.push_back("bad labels: " + line);
          break;
        }
        rest = mt.suffix();
        // Labels are separated by commas; a single trailing comma also ends the loop without an
        // error.
        if (!rest.empty() && rest[0] == ',') rest.erase(0, 1);
      }
      at = close + 1;
    }
    // At this point `at` is the blank after the name, or the character after '}', and exactly one
    // blank must follow.
    if (at == std::string::npos || line[at] != ' ') {
      e.errors.push_back("no value: " + line);
      continue;
    }
    std::string value = line.substr(at + 1);
    double v = 0;
    if (value == "NaN") {
      v = std::nan("");
    } else if (value == "+Inf" || value == "-Inf") {
      v = value[0] == '-' ? -INFINITY : INFINITY;
    } else {
      size_t used = 0;
      try {
        // `used` catches trailing junk: "1x" parses 1 but leaves used at 1, not 2, while "one"
        // throws and sets used to 0.
        v = std::stod(value, &used);
      } catch (...) {
        used = 0;
      }
      if (used == 0 || used != value.size()) e.errors.push_back("bad value: " + line);
    }
    // A histogram's samples carry its family's name with _bucket, _sum or _count.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string sx = suffix;
      // Turns "ravelin_exchange_duration_seconds_bucket" into its family only if the full name has
      // no TYPE of its own and the stripped name is typed histogram.
      if (!e.types.count(name) && name.size() > sx.size() &&
          name.compare(name.size() - sx.size(), sx.size(), sx) == 0 &&
          e.types.count(name.substr(0, name.size() - sx.size())) &&
          e.types[name.substr(0, name.size() - sx.size())] == "histogram")
        name = name.substr(0, name.size() - sx.size());
    }
    if (!e.types.count(name)) e.errors.push_back("sample before its TYPE: " + line);
    if (e.types[name] == "counter" && name.size() < 6) e.errors.push_back("counter: " + line);
    // The key keeps the labels exactly as written, e.g.
    // `ravelin_port_state{port="COM1",state="lost"}`.
    const std::string key = line.substr(0, at);
    // A repeated name with identical labels would silently overwrite the first value, so it is
    // reported instead.
    if (e.samples.count(key)) e.errors.push_back("second sample: " + line);
    e.samples[key] = v;
  }
  return e;
}

// Compares the whole body byte for byte, so key order, the two decimals of "value":50.00 and the
// final line feed are all part of the contract.
TEST(HealthJson, FieldsAsThePanelReadsThem) {
  const std::string body = health_json(answering_input());
  EXPECT_EQ(body,
            "{\"port\":\"COM1\",\"device\":\"/dev/pts/3\",\"low_latency\":\"on\","
            "\"device_identity\":null,\"accepted_identity\":null,\"other_device\":false,"
            "\"state\":\"answering\","
            "\"last_answer_ms_ago\":412,\"exchanges\":9,\"empty_answers\":2,\"reopens\":1,"
            "\"io_errors\":3,\"journal_dropped\":5,\"bad_answers\":0,\"uptime_s\":31,"
            "\"version\":\"0.1.0\",\"last\":{\"origin\":\"WEB\",\"command\":\"Q=2048\","
            "\"answer\":\"Q=2048\",\"ms\":29,\"check\":\"\",\"reason\":\"\"},"
            "\"reading\":{\"answer\":\"S=2048\",\"raw\":2048,\"value\":50.00,\"ms_ago\":420,"
            "\"stale\":false,\"current\":true},\"stale_after_ms\":10000,\"set_value\":null,"
            "\"unit\":\"%\",\"scale\":[0,100,4096],\"raw\":2048,\"value\":50.00,\"alarm\":\"none\","
            "\"alarm_ack\":null,\"alarm_lo\":null,\"alarm_hi\":null,\"deadband\":1,"
            "\"modes\":[\"\",\"\",\"\",\"\",\"\",\"\",\"\"],\"mqtt\":null}\n");
  // The exact text above must also parse as JSON.
  EXPECT_NO_THROW(json::parse(body));
}

TEST(HealthJson, ProcessValueInItsUnitWithLimitsAndModeNames) {
  HealthPageInput in = answering_input();
  ASSOC ini;
  ini.s("UNIT", std::string("\xb0"
                            "C"));  // Windows-1252, as config.ini holds it
  ini.s("SCALE", std::string("-50,150"));
  ini.s("ALARMHI", std::string("80.5"));
  ini.s("MODES", std::string("Temperature,Set \"point\""));
  in.panel = panel_settings(ini);
  // The panel's scale replaces the default one, so the reading's value is recomputed from raw 2048
  // with that scale before rendering.
  in.state.reading->value = in.panel.scale.value(2048);
  in.state.alarm = AlarmKind::hi;
  json j = json::parse(health_json(in));
  EXPECT_EQ(j["unit"], "\u00b0C");
  EXPECT_EQ(j["scale"], json::parse("[-50,150,4095]"));
  EXPECT_EQ(j["raw"], 2048);
  EXPECT_EQ(j["value"], 50.02);  // -50 + 2048 * 200 / 4095 = 50.0244, one raw step 0.049
  EXPECT_EQ(j["alarm"], "hi");
  EXPECT_TRUE(j["alarm_ack"].is_null());
  in.state.alarm_ack = AlarmAck{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000123)), "10.0.0.7"};
  // An acknowledgement is rendered as an object with an ISO time in milliseconds and the client
  // text; without one the field is null.
  EXPECT_EQ(json::parse(health_json(in))["alarm_ack"],
            json::parse(R"({"time":"2025-12-06T05:46:40.123Z","client":"10.0.0.7"})"));
  EXPECT_TRUE(j["alarm_lo"].is_null());
  EXPECT_EQ(j["alarm_hi"], 80.5);
  EXPECT_EQ(j["deadband"], 2);
  EXPECT_EQ(j["modes"][1], "Set \"point\"");
  // Neither value nor raw unless the reading is current: a silent device, a stale reading, an
  // unwatched port, a bad answer to the newest query.
  const std::vector<std::function<void(DeviceSnapshot&)>> not_current = {
      [](DeviceSnapshot& d) { d.port = PortState::silent; },
      [](DeviceSnapshot& d) { d.reading->stale = true; },
      [](DeviceSnapshot& d) { d.unwatched = true; },
      [](DeviceSnapshot& d) { d.status_check = AnswerCheck::bad; },
  };
  // Each change is applied to a fresh copy of `in`, so exactly one reason makes the reading not
  // current.
  for (const auto& change : not_current) {
    HealthPageInput not_now = in;
    change(not_now.state);
    j = json::parse(health_json(not_now));
    EXPECT_TRUE(j["raw"].is_null());
    EXPECT_TRUE(j["value"].is_null());
    EXPECT_EQ(j["reading"]["current"], false);
    EXPECT_EQ(j["reading"]["raw"], 2048) << "the last good reading stays, with its age";
    Exposition e = parse_exposition(metrics_text(not_now));
    // In the metrics, a reading that is not current becomes NaN in both reading gauges, while the
    // age gauge still reports 420 ms as 0.42.
    EXPECT_TRUE(std::isnan(e.samples["ravelin_reading_percent"]));
    EXPECT_TRUE(std::isnan(e.samples["ravelin_reading{unit=\"\u00b0C\"}"]));
    EXPECT_DOUBLE_EQ(e.samples["ravelin_reading_age_seconds"], 0.42);
  }
  // Unwatched takes precedence over answering in the state text and in the state gauge, where
  // exactly one state is 1.
  in.state.unwatched = true;
  EXPECT_EQ(json::parse(health_json(in))["state"], "unwatched");
  Exposition e = parse_exposition(metrics_text(in));
  EXPECT_EQ((e.samples["ravelin_port_state{port=\"COM1\",state=\"unwatched\"}"]), 1);
  EXPECT_EQ((e.samples["ravelin_port_state{port=\"COM1\",state=\"answering\"}"]), 0);
}

// With the optionals reset, the fields become JSON null instead of zeros or empty strings.
TEST(HealthJson, NeverAnsweredAndNoExchangeAreNull) {
  HealthPageInput in = answering_input();
  in.state.port = PortState::lost;
  in.state.reading.reset();
  in.health.last_answer_at.reset();
  in.health.last.reset();
  json j = json::parse(health_json(in));
  EXPECT_EQ(j["state"], "lost");
  EXPECT_TRUE(j["last_answer_ms_ago"].is_null());
  EXPECT_TRUE(j["last"].is_null());
  EXPECT_TRUE(j["reading"].is_null());
  EXPECT_TRUE(j["raw"].is_null());
}

// Each case puts the same bytes into the device path and into the last answer. After parsing, both
// must come back as the case's utf8 column: quotes, backslashes and control bytes unchanged, and
// bytes from 0x80 up re-encoded.
TEST(HealthJson, AnyBytesGiveValidJson) {
  // Device answers are raw bytes: quotes, backslashes, control characters and Windows-1252.
  struct Case {
    std::string raw;
    std::string utf8;
  } cases[] = {
      {"S=\"12\"\\", "S=\"12\"\\"},
      {std::string("a\0b\r\n\t\x1b\x7f", 8), std::string("a\0b\r\n\t\x1b\x7f", 8)},
      {"\x80 \xe4\xf6\xfc \xff", "\xe2\x82\xac \xc3\xa4\xc3\xb6\xc3\xbc \xc3\xbf"},
      {"</script>", "</script>"},
  };
  for (const Case& c : cases) {
    HealthPageInput in = answering_input();
    in.health.last->answer = c.raw;
    in.device = c.raw;
    json j;
    // On a parse failure the raw body is printed, so the byte that broke the JSON is visible.
    ASSERT_NO_THROW(j = json::parse(health_json(in))) << health_json(in);
    EXPECT_EQ(j["last"]["answer"].get<std::string>(), c.utf8);
    EXPECT_EQ(j["device"].get<std::string>(), c.utf8);
  }
}

TEST(Metrics, ParsesAsPrometheusTextWithTheValues) {
  Exposition e = parse_exposition(metrics_text(answering_input()));
  EXPECT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors);
  // The histogram is cumulative: bucket 3 holds all 9 exchanges, so le 0.025 counts 0, while le
  // 0.05 and +Inf both count 9, the same as _count.
  const std::map<std::string, double> want = {
      {"ravelin_port_up", 1},
      {"ravelin_exchanges_total", 9},
      {"ravelin_empty_answers_total", 2},
      {"ravelin_reopens_total", 1},
      {"ravelin_io_errors_total", 3},
      {"ravelin_reading_percent", 50.0},
      {"ravelin_http_requests_total", 17},
      {"ravelin_http_refused_total", 4},
      {"ravelin_journal_dropped_total", 5},
      {"ravelin_uptime_seconds", 31},
      {"ravelin_bad_answers_total", 0},
      {"ravelin_last_answer_age_seconds", 0.412},
      {"ravelin_port_state{port=\"COM1\",state=\"answering\"}", 1},
      {"ravelin_port_state{port=\"COM1\",state=\"lost\"}", 0},
      {"ravelin_alarm{kind=\"hi\"}", 0},
      {"ravelin_alarm{kind=\"lo\"}", 0},
      {"ravelin_reading{unit=\"%\"}", 50},
      {"ravelin_reading_raw", 2048},
      {"ravelin_reading_age_seconds", 0.42},
      {"ravelin_reading_stale", 0},
      {"ravelin_build_info{version=\"0.1.0\"}", 1},
      {"process_start_time_seconds", 1'699'999'969},
      {"ravelin_exchange_duration_seconds_bucket{le=\"0.025\"}", 0},
      {"ravelin_exchange_duration_seconds_bucket{le=\"0.05\"}", 9},
      {"ravelin_exchange_duration_seconds_bucket{le=\"+Inf\"}", 9},
      {"ravelin_exchange_duration_seconds_count", 9},
      {"ravelin_exchange_duration_seconds_sum", 0.27},
  };
  // The ASSERT stops the test before `samples[key]` would insert a 0 and compare a missing sample
  // as if it existed.
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(e.samples.count(key)) << key;
    EXPECT_DOUBLE_EQ(e.samples[key], value) << key;
  }
  // Every family ending in "_total" must be typed counter.
  for (const auto& [family, type] : e.types) {
    if (family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0) {
      EXPECT_EQ(type, "counter") << family;
    }
  }
}

TEST(HealthPages, TheMqttClientOnlyWhenItRuns) {
  HealthPageInput in = answering_input();
  EXPECT_EQ(parse_exposition(metrics_text(in)).samples.count("ravelin_mqtt_connected"), 0u);
  // The MQTT figures appear only once this is set. The health JSON carries connected, queued and
  // dropped, and only the metrics carry the published count of 40.
  in.mqtt = {true, false, 12, 3, 40};
  json j = json::parse(health_json(in));
  EXPECT_EQ(j["mqtt"], json::parse(R"({"connected":false,"queued":12,"dropped":3})"));
  Exposition e = parse_exposition(metrics_text(in));
  EXPECT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors);
  EXPECT_EQ(e.samples["ravelin_mqtt_connected"], 0);
  EXPECT_EQ(e.samples["ravelin_mqtt_queued"], 12);
  EXPECT_EQ(e.samples["ravelin_mqtt_dropped_total"], 3);
  EXPECT_EQ(e.samples["ravelin_mqtt_published_total"], 40);
}

TEST(Metrics, ALostPortIsDownWithoutAReading) {
  HealthPageInput in = answering_input();
  in.state.port = PortState::lost;
  Exposition e = parse_exposition(metrics_text(in));
  EXPECT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors);
  EXPECT_EQ(e.samples["ravelin_port_up"], 0);
  // A lost port gives NaN for the reading, although the snapshot still holds raw 2048.
  EXPECT_TRUE(std::isnan(e.samples["ravelin_reading_percent"]));
  EXPECT_EQ((e.samples["ravelin_port_state{port=\"COM1\",state=\"lost\"}"]), 1);
  in.state.alarm = AlarmKind::lo;
  e = parse_exposition(metrics_text(in));
  EXPECT_EQ(e.samples["ravelin_alarm{kind=\"lo\"}"], 1);
  EXPECT_EQ(e.samples["ravelin_alarm{kind=\"hi\"}"], 0);
}

// The reading stays in the JSON with its 1500 ms age but current false, because the newest status
// answer was checked bad; the set value shows the sent command beside the last confirmed one.
TEST(HealthPages, BadAnswersGarbledStateReadingAndSetValue) {
  HealthPageInput in = answering_input();
  in.state.port = PortState::garbled;
  in.health.bad_answers = 4;
  in.state.reading->age = 1500ms;
  in.state.status_check = AnswerCheck::bad;
  in.health.last->command = "S=????";
  in.health.last->answer = "S=9999";
  in.health.last->check = AnswerCheck::bad;
  in.health.last->check_reason = "range";
  in.state.set.sent = "Q=0077";
  in.state.set.confirmed = false;
  in.state.set.last_confirmed = "Q=2480";
  in.state.set.unknown = true;
  json j = json::parse(health_json(in));
  EXPECT_EQ(j["state"], "garbled");
  EXPECT_EQ(j["bad_answers"], 4);
  EXPECT_EQ(j["last"]["check"], "bad");
  EXPECT_EQ(j["last"]["reason"], "range");
  EXPECT_EQ(j["reading"], json::parse(R"({"answer":"S=2048","raw":2048,"value":50.00,
                                          "ms_ago":1500,"stale":false,"current":false})"));
  EXPECT_EQ(j["set_value"], json::parse(R"({"command":"Q=0077","confirmed":false,
                                            "last_confirmed":"Q=2480","unknown":true})"));

  Exposition e = parse_exposition(metrics_text(in));
  EXPECT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors);
  EXPECT_EQ(e.samples["ravelin_port_up"], 1);  // the port is open; what comes back is garbage
  EXPECT_EQ((e.samples["ravelin_port_state{port=\"COM1\",state=\"garbled\"}"]), 1);
  EXPECT_EQ(e.samples["ravelin_bad_answers_total"], 4);
  EXPECT_TRUE(std::isnan(e.samples["ravelin_reading_percent"]));

  // With no answer ever received, the last-answer age is NaN instead of a large number.
  in.health.last_answer_at.reset();
  EXPECT_TRUE(
      std::isnan(parse_exposition(metrics_text(in)).samples["ravelin_last_answer_age_seconds"]));
}

TEST(Metrics, TheParserCatchesBrokenText) {
  // The reader above must see faults, or its silence about the real page proves nothing.
  for (const char* bad :
       {"ravelin_x 1\n", "# TYPE ravelin_x gauge\nravelin_x one\n",
        "# TYPE ravelin_x gauge\nravelin_x{a=\"b} 1\n", "# TYPE ravelin_x gauge\nravelin_x 1",
        "# TYPE ravelin_x meter\n", "# TYPE 1x gauge\n1x 1\n"}) {
    // Each text breaks one rule: a sample without TYPE, a word as value, an unclosed label quote,
    // no final line feed, an unknown type, and a name starting with a digit.
    EXPECT_FALSE(parse_exposition(bad).errors.empty()) << bad;
  }
}

// ---- through the dispatcher -------------------------------------------------------------------

TEST(HealthPages, ServedUnderTheirSelectorsWithoutADeviceExchange) {
  // The dispatcher reads the module-wide state, so the fakes and counters are installed here
  // before any request is made.
  ScopedModule m;
  Journal j;
  FakeToolkit tk(j);
  FakeSerial serial(j);
  m->toolkit = &tk;
  m->serial = &serial;
  m->H_PORT = 1;
  m->oSTATUS.s("mod", "1");
  m->http_requests = 5;
  m->health.opened(1, "/dev/pts/7", {});
  const Exchange poll{Origin::poll, "127.0.0.1", "S=????", "S=1024", {}, 12ms};
  // The poll's answer S=1024 gives 1024 * 100 / 4096 = 25 percent, which the metrics check below
  // expects.
  m->device.exchanged(poll, std::chrono::steady_clock::now());  // as the serial link does
  // Only this notification counts the exchange, which gives "exchanges":1 on the health page.
  m->exchanges.notify(poll);

  ASSOC req;
  req.s("cl", "health");
  // The health and metrics pages are selected by "cl" alone; neither request needs any other
  // parameter.
  json h = json::parse(FERNSTEUERUNG(req, "index.php").text);
  EXPECT_EQ(h["port"], "COM1");
  EXPECT_EQ(h["device"], "/dev/pts/7");
  EXPECT_EQ(h["state"], "answering");
  EXPECT_EQ(h["exchanges"], 1);
  EXPECT_EQ(h["last"]["origin"], "POLL");
  EXPECT_EQ(h["version"], std::string(program_version()));

  ASSOC mreq;
  mreq.s("cl", "metrics");
  Exposition e = parse_exposition(FERNSTEUERUNG(mreq, "index.php").text);
  EXPECT_TRUE(e.errors.empty());
  EXPECT_DOUBLE_EQ(e.samples["ravelin_reading_percent"], 25.0);
  EXPECT_EQ(e.samples["ravelin_http_requests_total"], 5);

  // Both fakes record into journal `j`, so its entries cover everything they saw while the two
  // pages were served.
  for (const std::string& entry : j.entries())
    EXPECT_EQ(entry.rfind("COM_", 0), std::string::npos) << entry;  // the port was not touched
}

}  // namespace
}  // namespace ravelin

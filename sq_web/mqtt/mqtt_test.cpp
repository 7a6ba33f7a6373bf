// The MQTT client's plain parts: broker URLs, set values taken from the broker, what an exchange
// means, the queue's drop rule and the discovery configs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sq_web/mqtt/mqtt_bridge.h"
#include "sq_web/mqtt/mqtt_messages.h"
#include "sq_web/mqtt/mqtt_queue.h"

namespace ravelin {
namespace {

TEST(BrokerUrl, Table) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
    bool tls;
  } cases[] = {
      {"mqtt://127.0.0.1:1883", "127.0.0.1", 1883, false},
      {"mqtt://broker.example.org", "broker.example.org", 1883, false},
      {"mqtts://broker.example.org", "broker.example.org", 8883, true},
      {"mqtts://10.0.0.2:9883/", "10.0.0.2", 9883, true},
      {"mqtt://[::1]:1884", "::1", 1884, false},
      {"mqtt://[::1]", "::1", 1883, false},
      {"tcp://host:1883", nullptr, 0, false},
      {"host:1883", nullptr, 0, false},
      {"mqtt://", nullptr, 0, false},
      {"mqtt://:1883", nullptr, 0, false},
      {"mqtt://host:", nullptr, 0, false},
      {"mqtt://host:0", nullptr, 0, false},
      {"mqtt://host:65536", nullptr, 0, false},
      {"mqtt://host:18x3", nullptr, 0, false},
      {"mqtt://user:pw@host", nullptr, 0, false},
      {"mqtt://host/path", nullptr, 0, false},
      {"mqtt://[::1", nullptr, 0, false},
      {"mqtt://[::1]x", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<BrokerAddress> a = parse_broker_url(c.url, &error);
    if (!c.host) {
      EXPECT_FALSE(a) << c.url;
      EXPECT_FALSE(error.empty()) << c.url;
      continue;
    }
    ASSERT_TRUE(a) << c.url << ": " << error;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->tls, c.tls) << c.url;
  }
}

TEST(MqttSettings, KeysAndDefaults) {
  ASSOC ini;
  EXPECT_FALSE(mqtt_settings(ini, "gw-COM1"));  // off without MQTTURL
  ini.s("MQTTURL", std::string("mqtt://127.0.0.1:1883"));
  std::optional<MqttSettings> s = mqtt_settings(ini, "gw-COM1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "gw-COM1");
  EXPECT_FALSE(s->accept_set);
  EXPECT_EQ(topic(*s, "state"), "ravelin/gw-COM1/state");
  ini.s("MQTTID", std::string("hall/3 #+"));  // a topic level cannot hold / + #
  ini.s("MQTTSET", std::string("1"));
  s = mqtt_settings(ini, "gw-COM1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "hall_3 __");
  EXPECT_TRUE(s->accept_set);
}

TEST(SetValue, WholeNumbersUpToFullScaleWithThePanelsTexts) {
  const std::string not_number = "a set value is a whole number from 0 to 4095 (raw, full scale)";
  const std::string beyond_device = "refused: the device takes 0 to 9999 (full scale 4095)";
  struct Case {
    const char* payload;
    const char* value;  // nullptr: refused with `error`
    std::string error;
  } cases[] = {
      {"2048", "2048", ""},
      {"0", "0", ""},
      {"4095", "4095", ""},
      {" 77 ", "77", ""},
      {"0077", "77", ""},
      {"2048.0", "2048", ""},
      {"12\n", "12", ""},
      {"4096", nullptr,
       "above full scale (4095): device receives Q=4096  (100.00 %); not sent over MQTT"},
      {"9999", nullptr,
       "above full scale (4095): device receives Q=9999  (244.12 %); not sent over MQTT"},
      {"10000", nullptr, beyond_device},
      {"-1", nullptr, not_number},
      {"12.5", nullptr, not_number},
      {"", nullptr, not_number},
      {"abc", nullptr, not_number},
      {"1e3", nullptr, not_number},
      {"+5", nullptr, not_number},
      {"12.", nullptr, not_number},
      {"Q=1", nullptr, not_number},
      {"1 2", nullptr, not_number},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<std::string> v = parse_set_value(c.payload, &error);
    if (c.value) {
      ASSERT_TRUE(v) << c.payload;
      EXPECT_EQ(*v, c.value) << c.payload;
    } else {
      EXPECT_FALSE(v) << c.payload;
      EXPECT_EQ(error, c.error) << c.payload;
    }
  }
  // In the operator's unit, as the panel says it.
  PanelSettings bar;
  bar.unit = "bar";
  bar.scale = {0, 10, 4095};
  std::string error;
  EXPECT_FALSE(parse_set_value("5000", &error, bar));
  EXPECT_EQ(error,
            "above full scale (4095): device receives Q=5000  (12.210 bar); not sent over MQTT");
}

TEST(SetError, QuotesAShortValidPartOfThePayload) {
  struct Case {
    std::string payload;
    std::string quoted;  // as JSON decodes it
    long long bytes;     // "bytes", -1: none (the whole payload is quoted)
  } cases[] = {
      {"abc", "abc", -1},
      {"20 \xC2\xB0"
       "C",
       "20 \xC2\xB0"
       "C",
       -1},  // UTF-8 stays as it is, never encoded twice
      {"\xFF"
       "1",
       "\xEF\xBF\xBD"
       "1",
       -1},  // a byte that is no UTF-8: U+FFFD
      {"\"\\\n", "\"\\\n", -1},
      {std::string(1 << 20, '7'), std::string(kQuotedBytes, '7') + "\xE2\x80\xA6", 1 << 20},
      // A character is never cut: 63 bytes, then a two-byte one that would end at byte 65.
      {std::string(63, 'x') + "\xC2\xB0"
                              "C",
       std::string(63, 'x') + "\xE2\x80\xA6", 66},
  };
  for (const Case& c : cases) {
    const std::string payload = set_error_payload(c.payload, "why");
    EXPECT_LT(payload.size(), 200u);
    nlohmann::json j = nlohmann::json::parse(payload);  // throws on bytes that are no UTF-8
    EXPECT_EQ(j["value"], c.quoted) << payload;
    EXPECT_EQ(j["error"], "why");
    if (c.bytes < 0)
      EXPECT_FALSE(j.contains("bytes")) << payload;
    else
      EXPECT_EQ(j["bytes"], c.bytes) << payload;
  }
}

Exchange ex(Origin o, std::string command, std::string answer) {
  Exchange e;
  e.origin = o;
  e.command = std::move(command);
  e.answer = std::move(answer);
  return e;
}

TEST(ExchangeMeaning, ReadingsSetValuesAndBadAnswers) {
  EXPECT_FALSE(bad_answer(ex(Origin::poll, "S=????", "S=2048\r\n")));
  for (const char* bad : {"S=20", "S=2O48", "Q=0077", "S=20480", "xS=2048", "S=9999"}) {
    EXPECT_TRUE(bad_answer(ex(Origin::poll, "S=????", bad))) << bad;
    EXPECT_TRUE(is_event(ex(Origin::poll, "S=????", bad))) << bad;
  }
  // No answer is silence, told by the port state, not a bad answer.
  EXPECT_FALSE(bad_answer(ex(Origin::poll, "S=????", "")));
  EXPECT_FALSE(is_event(ex(Origin::poll, "S=????", "S=2048")));
  EXPECT_TRUE(is_event(ex(Origin::web, "Q=0077", "")));

  EXPECT_EQ(confirmed_set_value(ex(Origin::web, "Q=0077", "Q=0077")), 77);
  EXPECT_FALSE(confirmed_set_value(ex(Origin::web, "Q=0077", "")));
  EXPECT_FALSE(confirmed_set_value(ex(Origin::web, "Q=0077", "S=0077")));
  EXPECT_FALSE(confirmed_set_value(ex(Origin::loc, "Q=77", "Q=77")));  // not the device's form

  DeviceReading r;
  r.raw = 2048;
  r.value = 50.0;
  EXPECT_NE(reading_payload(r, std::chrono::milliseconds(29), {})
                .find("\"raw\":2048,\"percent\":50.0000,\"value\":50.00,\"unit\":\"%\","
                      "\"exchange_ms\":29}"),
            std::string::npos);
  // The percent's halves go away from zero (32 is 0.78125 %); the unit in UTF-8 whichever way
  // config.ini was written.
  for (std::string unit : {"\xB0"
                           "C",
                           "\xC2\xB0"
                           "C"}) {
    PanelSettings p;
    p.unit = unit;
    p.scale = {-50, 150, 4095};
    r.raw = 32;
    r.value = p.scale.value(32);
    nlohmann::json j = nlohmann::json::parse(reading_payload(r, {}, p));
    EXPECT_EQ(j["percent"].dump(), "0.7813");
    EXPECT_EQ(j["value"].dump(), "-48.44");  // -50 + 32 * 200 / 4095, one raw step 0.049
    EXPECT_EQ(j["unit"],
              "\xC2\xB0"
              "C");
  }
  EXPECT_NE(exchange_event_payload(ex(Origin::mqtt, "Q=0077", "Q=0077"))
                .find("\"origin\":\"MQTT\",\"client\":\"\",\"command\":\"Q=0077\""),
            std::string::npos);
}

OutMessage msg(OutMessage::Kind k, std::string topic, std::string payload) {
  OutMessage m;
  m.kind = k;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  return m;
}

TEST(OutQueue, ReadingsGoFirstStateCoalescesEventsStay) {
  using K = OutMessage::Kind;
  OutQueue q(3, 4);
  q.push(msg(K::event, "e", "e1"));
  q.push(msg(K::latest, "state", "lost"));
  for (int i = 1; i <= 5; ++i) q.push(msg(K::reading, "r", "r" + std::to_string(i)));
  q.push(msg(K::latest, "state", "open"));  // replaces "lost": the latest value is what counts
  q.push(msg(K::event, "e", "e2"));
  EXPECT_EQ(q.dropped(), 2u);  // r1 and r2
  std::vector<std::string> order;
  while (std::optional<OutMessage> m = q.pop()) order.push_back(m->payload);
  EXPECT_EQ(order, (std::vector<std::string>{"e1", "r3", "r4", "r5", "open", "e2"}));

  // Events beyond their own limit: the oldest goes, counted.
  for (int i = 1; i <= 6; ++i) q.push(msg(K::event, "e", std::to_string(i)));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.dropped(), 4u);
  EXPECT_EQ(q.pop()->payload, "3");
}

// Two gateways on one host: each service instance has an id of its own; outside an instance the
// port tells them apart, as it always has.
TEST(MqttSettings, DefaultIdNamesTheServiceInstance) {
  const std::string instance_id = default_mqtt_id(1, "ttyUSB1");
  const std::string plain_id = default_mqtt_id(1, "");
  EXPECT_EQ(instance_id.substr(instance_id.size() - 8), "-ttyUSB1");
  EXPECT_EQ(plain_id.substr(plain_id.size() - 5), "-COM1");
  EXPECT_EQ(instance_id.substr(0, instance_id.size() - 8), plain_id.substr(0, plain_id.size() - 5));
}

TEST(MqttSettings, TopicLevelIsUtf8) {
  EXPECT_EQ(topic_level("Halle-S\xFC"
                        "d"),
            "Halle-S\xC3\xBC"
            "d");  // written in Windows-1252
  EXPECT_EQ(topic_level("Halle-S\xC3\xBC"
                        "d"),
            "Halle-S\xC3\xBC"
            "d");
}

TEST(Discovery, EntitiesAndTheNumberOnlyWithMqttSet) {
  MqttSettings s;
  s.id = "gw.1-COM1";
  std::vector<Discovery> d = discovery_messages(s, "0.1.0");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].topic, "homeassistant/sensor/ravelin_gw_1-COM1/reading/config");
  EXPECT_NE(d[0].payload.find("\"state_topic\":\"ravelin/gw.1-COM1/reading\""), std::string::npos);
  EXPECT_NE(d[1].payload.find("\"availability_topic\":\"ravelin/gw.1-COM1/availability\""),
            std::string::npos);
  EXPECT_EQ(d[2].topic, "homeassistant/number/ravelin_gw_1-COM1/setvalue/config");
  EXPECT_EQ(d[2].payload, "");  // removes a number announced before
  s.accept_set = true;
  d = discovery_messages(s, "0.1.0");
  EXPECT_NE(d[2].payload.find("\"command_topic\":\"ravelin/gw.1-COM1/setvalue/set\""),
            std::string::npos);
}

TEST(Discovery, UnitScaleExpiryAndOrigin) {
  MqttSettings s;
  s.id = "gw1";
  s.accept_set = true;
  s.stale_after = std::chrono::milliseconds(1500);
  s.panel.unit = "m\xB3/h";       // Windows-1252
  s.panel.scale = {10, 0, 4095};  // falling: raw 0 is 10 m³/h
  std::vector<Discovery> d = discovery_messages(s, "0.1.0");
  ASSERT_EQ(d.size(), 3u);
  for (const Discovery& one : d) {
    nlohmann::json j = nlohmann::json::parse(one.payload);
    EXPECT_EQ(j["origin"]["name"], "ravelin") << one.topic;
    EXPECT_EQ(j["origin"]["sw_version"], "0.1.0") << one.topic;
  }
  nlohmann::json sensor = nlohmann::json::parse(d[0].payload);
  EXPECT_EQ(sensor["unit_of_measurement"], "m\xC2\xB3/h");
  EXPECT_EQ(sensor["value_template"], "{{ value_json.value }}");
  EXPECT_EQ(sensor["expire_after"], 2);  // whole seconds, rounded up
  EXPECT_EQ(sensor["suggested_display_precision"], 3);
  nlohmann::json number = nlohmann::json::parse(d[2].payload);
  EXPECT_EQ(number["unit_of_measurement"], "m\xC2\xB3/h");
  EXPECT_EQ(number["min"], 0);
  EXPECT_EQ(number["max"], 10);
  EXPECT_DOUBLE_EQ(number["step"].get<double>(), 0.002442);
  // Home Assistant sends the value in the unit; the template gives back the raw whole number.
  EXPECT_EQ(number["command_template"], "{{ ((value - 10) * 4095 / -10) | round(0) | int }}");
}

}  // namespace
}  // namespace ravelin

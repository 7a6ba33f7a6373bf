// The MQTT client's plain parts: broker URLs, set values taken from the broker, what an exchange
// means, the queue's drop rule and the discovery configs.

#include <gtest/gtest.h>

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

TEST(SetValue, OnlyWholeNumbersFrom0To9999) {
  struct Case {
    const char* payload;
    const char* value;  // nullptr: refused
  } cases[] = {
      {"2048", "2048"},   {"0", "0"},       {"9999", "9999"},   {" 77 ", "77"},  {"0077", "77"},
      {"2048.0", "2048"}, {"12\n", "12"},   {"10000", nullptr}, {"-1", nullptr}, {"12.5", nullptr},
      {"", nullptr},      {"abc", nullptr}, {"1e3", nullptr},   {"+5", nullptr}, {"12.", nullptr},
      {"Q=1", nullptr},   {"1 2", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<std::string> v = parse_set_value(c.payload, &error);
    if (c.value) {
      ASSERT_TRUE(v) << c.payload;
      EXPECT_EQ(*v, c.value) << c.payload;
    } else {
      EXPECT_FALSE(v) << c.payload;
      EXPECT_EQ(error, "a set value is a whole number from 0 to 9999") << c.payload;
    }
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
  EXPECT_EQ(good_reading(ex(Origin::poll, "S=????", "S=2048")), 2048);
  for (const char* bad : {"S=20", "S=2O48", "Q=0077", "S=20480", "xS=2048"}) {
    EXPECT_FALSE(good_reading(ex(Origin::poll, "S=????", bad))) << bad;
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

  Exchange r = ex(Origin::poll, "S=????", "S=2048");
  r.duration = std::chrono::milliseconds(29);
  EXPECT_NE(reading_payload(r, 2048).find("\"raw\":2048,\"percent\":50.0000,\"exchange_ms\":29}"),
            std::string::npos);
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

}  // namespace
}  // namespace ravelin

// The real program against a real mosquitto broker on a free loopback port, with the device
// simulator: what a subscriber sees (retained state, discovery, readings, events, the last
// will), set values from the broker, a refused password, a broker restart and TLS.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tests/http/test_client.h"
#include "tests/mqtt/mqtt_test_support.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::BrokerOptions;
using test::DevSim;
using test::RavelinRun;
using test::Subscriber;
using test::wait_until;

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; }

test::RunOptions headless() {
  test::RunOptions o;
  o.args = {"--headless"};
  return o;
}

std::string broker_ini(const Broker& b, const std::string& more = "") {
  return "WEBPASS|P\r\nMQTTURL|mqtt://127.0.0.1:" + std::to_string(b.port()) +
         "\r\nMQTTID|gw1\r\n" + more;
}

// A status frame through the web: one status poll of the device.
void poll(const RavelinRun& app) { testing::round_trip(app.webport(), get("/P/index.php?cl=dat")); }

nlohmann::json health(const RavelinRun& app) {
  std::string r = testing::round_trip(app.webport(), get("/P/x?cl=health")).bytes;
  size_t body = r.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  nlohmann::json j = nlohmann::json::parse(r.substr(body + 4), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// Replaces `from` with `to` in the running program's config.ini and has it reload (SIGHUP).
bool reload_with(const RavelinRun& app, const std::string& from, const std::string& to) {
  const std::string ini = app.dir() + "/config.ini";
  std::string text;
  {
    std::ifstream in(ini, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
  return ::kill(app.pid(), SIGHUP) == 0;
}

class MqttProgram : public ::testing::Test {
 protected:
  Broker broker;
  DevSim sim{{"--baud", "9600", "--start", "2048", "--set", "2048", "--rate", "0"}};

  // Waits until ravelin has connected and the start commands are through.
  void ready(RavelinRun& app, Subscriber& sub) {
    ASSERT_TRUE(wait_until([&] { return sim.recorded() == "Q=4000H=4000"; }, 20s))
        << sim.recorded() << app.output();
    ASSERT_TRUE(sub.wait_for("ravelin/gw1/availability", "online", 20s)) << app.output();
  }
};

TEST_F(MqttProgram, NewSubscriberSeesRetainedStateAndDiscovery) {
  RavelinRun app(sim, broker_ini(broker), headless());
  {
    Subscriber first(broker.port(), "ravelin/gw1/#");
    ready(app, first);
    ASSERT_TRUE(first.wait_for("ravelin/gw1/setvalue", "\"raw\":4000", 10s)) << app.output();
    ASSERT_TRUE(first.wait_for("ravelin/gw1/state", "answering", 10s)) << app.output();
  }
  // One that comes later gets the retained messages at once.
  Subscriber late(broker.port(), "#");
  ASSERT_TRUE(late.subscribed());
  auto retained = [&](const std::string& topic, const std::string& part) {
    std::optional<test::Received> r = late.wait_for(topic, part, 5s);
    return r && r->retained;
  };
  EXPECT_TRUE(retained("ravelin/gw1/availability", "online"));
  EXPECT_TRUE(retained("ravelin/gw1/state", "answering"));
  EXPECT_TRUE(retained("ravelin/gw1/setvalue",
                       "\"raw\":4000,\"percent\":97.6563,\"value\":97.66,\"unit\":\"%\",\"origin\":"
                       "\"START\",\"confirmed\":true"));
  std::optional<test::Received> sensor =
      late.wait_for("homeassistant/sensor/ravelin_gw1/reading/config", "", 5s);
  ASSERT_TRUE(sensor);
  nlohmann::json config = nlohmann::json::parse(sensor->payload);
  EXPECT_EQ(config["state_topic"], "ravelin/gw1/reading");
  EXPECT_EQ(config["availability_topic"], "ravelin/gw1/availability");
  EXPECT_EQ(config["unit_of_measurement"], "%");
  EXPECT_TRUE(retained("homeassistant/binary_sensor/ravelin_gw1/answering/config",
                       "\"state_topic\":\"ravelin/gw1/state\""));
  // Without MQTTSET no number entity is announced (an empty retained config is none).
  EXPECT_TRUE(late.on("homeassistant/number/ravelin_gw1/setvalue/config").empty());

  // Health names the MQTT client's state.
  nlohmann::json h = health(app);
  EXPECT_EQ(h["mqtt"]["connected"], true) << h.dump();
  EXPECT_EQ(h["mqtt"]["dropped"], 0);
  for (const test::Received& e : late.on("ravelin/gw1/event"))
    EXPECT_FALSE(e.retained) << e.payload;  // events are not kept by the broker
}

TEST_F(MqttProgram, ReadingsAndCommandEvents) {
  Subscriber sub(broker.port(), "ravelin/gw1/#");
  ASSERT_TRUE(sub.subscribed());
  RavelinRun app(sim, broker_ini(broker), headless());
  ready(app, sub);
  EXPECT_TRUE(sub.wait_for("ravelin/gw1/event",
                           "\"origin\":\"START\",\"client\":\"\",\"command\":\"H=4000\""));
  poll(app);
  std::optional<test::Received> reading = sub.wait_for("ravelin/gw1/reading", "\"raw\":2048");
  ASSERT_TRUE(reading) << app.output();
  nlohmann::json j = nlohmann::json::parse(reading->payload);
  EXPECT_DOUBLE_EQ(j["percent"].get<double>(), 50.0);
  // An unchanged reading is not published again at once (only after 5 s); polls are no events.
  poll(app);
  poll(app);
  testing::round_trip(app.webport(), get("/P/index.php?cl=dat&set=sq&va=77"));
  ASSERT_TRUE(sub.wait_for("ravelin/gw1/event",
                           "\"origin\":\"WEB\",\"client\":\"127.0.0.1\",\"command\":\"Q=0077\""));
  ASSERT_TRUE(sub.wait_for("ravelin/gw1/setvalue", "\"raw\":77,"));
  EXPECT_EQ(sub.on("ravelin/gw1/reading").size(), 1u);
  for (const test::Received& e : sub.on("ravelin/gw1/event"))
    EXPECT_EQ(e.payload.find("S=????"), std::string::npos) << e.payload;
  // Health goes out every 10 s, the first at once.
  std::optional<test::Received> h = sub.wait_for("ravelin/gw1/health", "\"port\":\"COM1\"");
  ASSERT_TRUE(h);
  EXPECT_EQ(nlohmann::json::parse(h->payload)["mqtt"]["dropped"], 0);
}

TEST_F(MqttProgram, AlarmChangesAreEvents) {
  Subscriber sub(broker.port(), "ravelin/gw1/event");
  ASSERT_TRUE(sub.subscribed());
  RavelinRun app(sim, broker_ini(broker, "ALARMHI|40\r\n"), headless());
  ASSERT_TRUE(wait_until([&] { return sim.recorded() == "Q=4000H=4000"; }, 20s)) << app.output();
  poll(app);  // 50 % against a high limit of 40 %
  std::optional<test::Received> e = sub.wait_for("ravelin/gw1/event", "\"origin\":\"ALARM\"", 10s);
  ASSERT_TRUE(e) << app.output();
  EXPECT_NE(e->payload.find("\"command\":\"hi entered\""), std::string::npos) << e->payload;
  EXPECT_FALSE(e->retained);
}

TEST_F(MqttProgram, EventsOnDeviceLossAndReturnAndTheLastWill) {
  test::TempDir links;
  const std::vector<std::string> args{"--baud", "9600",   "--start",
                                      "1000",   "--link", links.path() + "/device"};
  auto dev = std::make_unique<DevSim>(args);
  Subscriber sub(broker.port(), "ravelin/gw2/#");
  ASSERT_TRUE(sub.subscribed());
  // A host name for the broker: the library resolves it.
  RavelinRun app(*dev,
                 "WEBPASS|P\r\nMQTTURL|mqtt://localhost:" + std::to_string(broker.port()) +
                     "\r\nMQTTID|gw2\r\n",
                 headless());
  ASSERT_TRUE(sub.wait_for("ravelin/gw2/state", "answering", 20s)) << app.output();

  dev.reset();  // the device goes; without a watch poll the next exchange finds out
  poll(app);
  std::optional<test::Received> lost = sub.wait_for("ravelin/gw2/event", " lost", 10s);
  ASSERT_TRUE(lost) << app.output();
  nlohmann::json j = nlohmann::json::parse(lost->payload);
  EXPECT_EQ(j["origin"], "PORT");
  EXPECT_EQ(j["state"], "lost");
  EXPECT_TRUE(sub.wait_for("ravelin/gw2/state", "lost", 5s));

  dev = std::make_unique<DevSim>(args);  // back behind the same link
  EXPECT_TRUE(sub.wait_for("ravelin/gw2/event", " back", 15s)) << app.output();
  // Whatever device is behind the port now holds a set value nobody knows: the retained set
  // value says so, with the last one sent beside it.
  std::optional<test::Received> unknown =
      sub.wait_for("ravelin/gw2/setvalue", "\"confirmed\":false", 10s);
  ASSERT_TRUE(unknown) << app.output();
  nlohmann::json set = nlohmann::json::parse(unknown->payload);
  EXPECT_TRUE(set["raw"].is_null()) << unknown->payload;
  EXPECT_TRUE(set["value"].is_null()) << unknown->payload;
  EXPECT_EQ(set["last_sent"]["raw"], 4000) << unknown->payload;
  poll(app);
  EXPECT_TRUE(wait_until([&] {
    std::vector<test::Received> states = sub.on("ravelin/gw2/state");
    return !states.empty() && states.back().payload == "answering";
  }));

  // Killed outright, it cannot say goodbye: the broker publishes its last will.
  ::kill(app.pid(), SIGKILL);
  std::optional<test::Received> will = sub.wait_for("ravelin/gw2/availability", "offline", 10s);
  ASSERT_TRUE(will);
  Subscriber late(broker.port(), "ravelin/gw2/availability");
  std::optional<test::Received> kept = late.wait_for("ravelin/gw2/availability", "", 5s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "offline");
  EXPECT_TRUE(kept->retained);
}

TEST_F(MqttProgram, SetValuesOnlyWithMqttSet) {
  Subscriber sub(broker.port(), "ravelin/gw1/#");
  ASSERT_TRUE(sub.subscribed());
  {
    RavelinRun app(sim, broker_ini(broker), headless());
    ready(app, sub);
    sub.publish("ravelin/gw1/setvalue/set", "77");
    std::optional<test::Received> refused = sub.wait_for("ravelin/gw1/setvalue/error", "MQTTSET");
    ASSERT_TRUE(refused) << app.output();
    EXPECT_EQ(nlohmann::json::parse(refused->payload)["value"], "77");
    poll(app);  // a later exchange: the refused value never went out before it
    EXPECT_TRUE(wait_until([&] { return sim.recorded() == "Q=4000H=4000S=????"; }))
        << sim.recorded();
    app.stop();
  }
  Subscriber sub2(broker.port(), "#");
  ASSERT_TRUE(sub2.subscribed());
  RavelinRun app(sim, broker_ini(broker, "MQTTSET|1\r\n"), headless());
  ASSERT_TRUE(sub2.wait_for("ravelin/gw1/availability", "online", 20s)) << app.output();
  ASSERT_TRUE(wait_until([&] { return sim.recorded() == "Q=4000H=4000S=????Q=4000H=4000"; }, 10s))
      << sim.recorded();
  // Now Home Assistant gets a number entity for it.
  ASSERT_TRUE(sub2.wait_for("homeassistant/number/ravelin_gw1/setvalue/config",
                            "\"command_topic\":\"ravelin/gw1/setvalue/set\""));
  sub2.publish("ravelin/gw1/setvalue/set", "77");
  ASSERT_TRUE(sub2.wait_for(
      "ravelin/gw1/setvalue",
      "\"raw\":77,\"percent\":1.8799,\"value\":1.88,\"unit\":\"%\",\"origin\":\"MQTT\""))
      << app.output();
  EXPECT_NE(sim.recorded().find("Q=0077"), std::string::npos);
  EXPECT_TRUE(sub2.wait_for("ravelin/gw1/event", "\"origin\":\"MQTT\""));
  // The journal names the origin too.
  std::string journal = testing::round_trip(app.webport(), get("/P/x?cl=journal")).bytes;
  EXPECT_NE(journal.find(",MQTT,,Q=0077,Q=0077,"), std::string::npos) << journal;
  // Anything but a whole number from 0 to 9999 is refused and goes nowhere.
  for (const char* bad : {"10000", "-1", "12.5", "abc", ""}) {
    sub2.publish("ravelin/gw1/setvalue/set", bad);
    EXPECT_TRUE(sub2.wait_for("ravelin/gw1/setvalue/error",
                              "{\"value\":\"" + std::string(bad) + "\",\"error\""))
        << bad;
  }
  EXPECT_EQ(sim.recorded().find("Q=9999"), std::string::npos);
  EXPECT_EQ(sim.recorded().find("Q=0012"), std::string::npos);
}

TEST_F(MqttProgram, RetainedSetCommandIsNotReplayedAfterARestart) {
  Subscriber sub(broker.port(), "ravelin/gw1/#");
  ASSERT_TRUE(sub.subscribed());
  {
    RavelinRun app(sim, broker_ini(broker, "MQTTSET|1\r\n"), headless());
    ready(app, sub);
    // "retain" ticked on the sender: while ravelin listens, the command is a command like any.
    sub.publish("ravelin/gw1/setvalue/set", "1111", 1, true);
    ASSERT_TRUE(sub.wait_for("ravelin/gw1/setvalue", "\"raw\":1111,")) << app.output();
    sub.publish("ravelin/gw1/setvalue/set", "2222");
    ASSERT_TRUE(sub.wait_for("ravelin/gw1/setvalue", "\"raw\":2222,")) << app.output();
    app.stop();
  }
  const std::string before = sim.recorded();
  RavelinRun app(sim, broker_ini(broker, "MQTTSET|1\r\n"), headless());
  // On subscribing the broker hands over the 1111 it kept: said once, never sent.
  const std::string told = "MQTT ignores the retained message on ravelin/gw1/setvalue/set";
  ASSERT_TRUE(wait_until([&] { return app.output().find(told) != std::string::npos; }, 20s))
      << app.output();
  ASSERT_TRUE(wait_until([&] { return sim.recorded() == before + "Q=4000H=4000"; }, 20s))
      << sim.recorded();
  poll(app);  // a later exchange: the kept 1111 never went out before it
  EXPECT_TRUE(wait_until([&] { return sim.recorded() == before + "Q=4000H=4000S=????"; }, 10s))
      << sim.recorded();
  const std::string out = app.output();
  EXPECT_EQ(out.find(told), out.rfind(told)) << out;
}

// A reload that changes the MQTT settings moves the gateway: it says goodbye under its old id,
// empties the old id's discovery configs and goes on under the new one; a regular end says
// goodbye too.
TEST_F(MqttProgram, ReloadMovesTheGatewayToItsNewIdAndAnEndSaysGoodbye) {
  if (test::program_is_windows()) GTEST_SKIP() << "Windows has no SIGHUP";
  Subscriber sub(broker.port(), "#");
  ASSERT_TRUE(sub.subscribed());
  RavelinRun app(sim, broker_ini(broker), headless());
  ready(app, sub);
  const std::string old_config = "homeassistant/sensor/ravelin_gw1/reading/config";
  ASSERT_TRUE(sub.wait_for(old_config, "{")) << app.output();

  ASSERT_TRUE(reload_with(app, "MQTTID|gw1", "MQTTID|gw9"));

  auto last_on = [&](const std::string& topic) -> std::optional<test::Received> {
    std::vector<test::Received> got = sub.on(topic);
    if (got.empty()) return std::nullopt;
    return got.back();
  };
  EXPECT_TRUE(wait_until([&] {
    auto a = last_on("ravelin/gw1/availability");
    return a && a->payload == "offline";
  })) << app.output();
  EXPECT_TRUE(wait_until([&] {
    auto c = last_on(old_config);
    return c && c->payload.empty();
  })) << app.output();
  ASSERT_TRUE(sub.wait_for("ravelin/gw9/availability", "online", 20s)) << app.output();
  EXPECT_TRUE(sub.wait_for("homeassistant/sensor/ravelin_gw9/reading/config", "\"ravelin gw9\""))
      << app.output();
  EXPECT_NE(app.output().find("config.ini reloaded: MQTTID now in force"), std::string::npos)
      << app.output();
  poll(app);
  EXPECT_TRUE(sub.wait_for("ravelin/gw9/reading", "\"raw\":2048")) << app.output();
  EXPECT_TRUE(sub.on("ravelin/gw1/reading").empty());
  {
    Subscriber late(broker.port(), "ravelin/gw1/availability");
    std::optional<test::Received> kept = late.wait_for("ravelin/gw1/availability", "", 5s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, "offline") << "kept for whoever subscribes later";
  }

  app.stop();
  Subscriber late(broker.port(), "ravelin/gw9/availability");
  std::optional<test::Received> kept = late.wait_for("ravelin/gw9/availability", "", 5s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "offline");
}

TEST_F(MqttProgram, UnitsReachDiscoveryReadingsAndTheRangeCheck) {
  Subscriber sub(broker.port(), "#");
  ASSERT_TRUE(sub.subscribed());
  RavelinRun app(sim, broker_ini(broker, "MQTTSET|1\r\nUNIT|bar\r\nSCALE|0,10\r\n"), headless());
  ready(app, sub);
  auto config = [&](const std::string& topic) {
    std::optional<test::Received> r = sub.wait_for(topic, "{", 10s);
    return r ? nlohmann::json::parse(r->payload) : nlohmann::json();
  };
  nlohmann::json sensor = config("homeassistant/sensor/ravelin_gw1/reading/config");
  EXPECT_EQ(sensor["unit_of_measurement"], "bar") << sensor.dump();
  EXPECT_EQ(sensor["expire_after"], 10);  // nothing watches: a reading counts for 10 s
  EXPECT_EQ(sensor["origin"]["name"], "ravelin");
  nlohmann::json number = config("homeassistant/number/ravelin_gw1/setvalue/config");
  EXPECT_EQ(number["unit_of_measurement"], "bar") << number.dump();
  EXPECT_EQ(number["min"], 0);
  EXPECT_EQ(number["max"], 10);
  EXPECT_NEAR(number["step"].get<double>(), 10.0 / 4095, 1e-6);
  EXPECT_EQ(number["origin"]["name"], "ravelin");

  poll(app);
  std::optional<test::Received> reading = sub.wait_for("ravelin/gw1/reading", "\"raw\":2048");
  ASSERT_TRUE(reading) << app.output();
  nlohmann::json j = nlohmann::json::parse(reading->payload);
  EXPECT_EQ(j["value"].dump(), "5.001");  // 2048 * 10 / 4095, one raw step 0.0024
  EXPECT_EQ(j["unit"], "bar");
  EXPECT_EQ(j["percent"].dump(), "50.0");  // the status frame's percent stays beside it

  // Above full scale the panel warns; over MQTT, with nobody to heed it, the value is refused.
  sub.publish("ravelin/gw1/setvalue/set", "5000");
  std::optional<test::Received> refused = sub.wait_for("ravelin/gw1/setvalue/error", "5000");
  ASSERT_TRUE(refused) << app.output();
  EXPECT_EQ(nlohmann::json::parse(refused->payload)["error"],
            "above full scale (4095): device receives Q=5000  (12.210 bar); not sent over MQTT");
  // A megabyte of nonsense comes back as a short quote of it.
  sub.publish("ravelin/gw1/setvalue/set", std::string(1 << 20, 'x'));
  std::optional<test::Received> big =
      sub.wait_for("ravelin/gw1/setvalue/error", "\"bytes\":1048576");
  ASSERT_TRUE(big) << app.output();
  EXPECT_LT(big->payload.size(), 300u);
  poll(app);  // a later exchange: neither went out before it
  EXPECT_TRUE(wait_until([&] { return sim.recorded() == "Q=4000H=4000S=????S=????"; }))
      << sim.recorded();
}

// A reload that changes the unit, the scale or the watch interval tells Home Assistant's
// entities again under the same id: no goodbye, no reconnect.
TEST_F(MqttProgram, AReloadedUnitReachesDiscoveryWithoutAReconnect) {
  if (test::program_is_windows()) GTEST_SKIP() << "Windows has no SIGHUP";
  Subscriber sub(broker.port(), "#");
  ASSERT_TRUE(sub.subscribed());
  RavelinRun app(sim, broker_ini(broker, "MQTTSET|1\r\nUNIT|bar\r\nSCALE|0,10\r\n"), headless());
  ready(app, sub);
  const std::string sensor_topic = "homeassistant/sensor/ravelin_gw1/reading/config";
  const std::string number_topic = "homeassistant/number/ravelin_gw1/setvalue/config";
  ASSERT_TRUE(sub.wait_for(number_topic, "\"bar\"")) << app.output();

  ASSERT_TRUE(reload_with(app, "UNIT|bar\r\nSCALE|0,10", "UNIT|psi\r\nSCALE|0,145\r\nWATCH|2000"));
  std::optional<test::Received> sensor = sub.wait_for(sensor_topic, "\"psi\"");
  ASSERT_TRUE(sensor) << app.output();
  nlohmann::json s = nlohmann::json::parse(sensor->payload);
  EXPECT_EQ(s["expire_after"], 6) << s.dump();  // three watch intervals
  std::optional<test::Received> number = sub.wait_for(number_topic, "\"psi\"");
  ASSERT_TRUE(number) << app.output();
  EXPECT_EQ(nlohmann::json::parse(number->payload)["max"], 145) << number->payload;
  // Still the same connection: nothing said offline, and online was said once.
  EXPECT_EQ(sub.on("ravelin/gw1/availability").size(), 1u) << app.output();
  EXPECT_EQ(app.output().find("MQTT connected to", app.output().find("MQTT connected to") + 1),
            std::string::npos)
      << app.output();
  // A late subscriber finds the new entities kept at the broker.
  Subscriber late(broker.port(), sensor_topic);
  std::optional<test::Received> kept = late.wait_for(sensor_topic, "{", 5s);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->payload.find("\"psi\""), std::string::npos) << kept->payload;
}

TEST(MqttBroker, WrongPasswordIsRefusedWithAClearLine) {
  Broker broker({"plant", "right-secret"});
  DevSim sim{{"--baud", "9600"}};
  RavelinRun app(sim,
                 "WEBPASS|P\r\nMQTTURL|mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                     "\r\nMQTTID|gw1\r\nMQTTUSER|plant\r\nMQTTPASS|wrong\r\n",
                 headless());
  EXPECT_TRUE(wait_until(
      [&] {
        return app.output().find("MQTT broker mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                                 " refused the connection: Connection Refused: not authorised") !=
               std::string::npos;
      },
      15s))
      << app.output();
  // It keeps serving the device; health says MQTT is not connected.
  ASSERT_TRUE(wait_until([&] { return sim.recorded() == "Q=4000H=4000"; }, 20s));
  nlohmann::json h = health(app);
  EXPECT_EQ(h["mqtt"]["connected"], false) << h.dump();
  // The same settings under --check: a warning naming the refusal, and still a start.
  test::ProgramResult check =
      test::run_to_end(test::without_console({test::program_path(), "--check"}), app.dir());
  EXPECT_NE(check.out.find("warning: MQTT broker mqtt://127.0.0.1:" +
                           std::to_string(broker.port()) + ": refused: "),
            std::string::npos)
      << check.out;
  // The right password: connected.
  Subscriber sub(broker.port(), "ravelin/#", "plant", "right-secret");
  ASSERT_TRUE(sub.subscribed());
  DevSim sim2{{"--baud", "9600"}};
  RavelinRun good(sim2,
                  "WEBPASS|P\r\nMQTTURL|mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                      "\r\nMQTTID|gw3\r\nMQTTUSER|plant\r\nMQTTPASS|right-secret\r\n",
                  headless());
  EXPECT_TRUE(sub.wait_for("ravelin/gw3/availability", "online", 20s)) << good.output();
}

TEST(MqttBroker, RestartMidRunBlocksNothingAndTheBacklogArrives) {
  // A historian's persistent session: what ravelin sends while it is away waits for it.
  Broker broker({"", "", false, true});
  DevSim sim{{"--baud", "9600", "--start", "2048", "--set", "2048", "--rate", "0"}};
  Subscriber sub(broker.port(), "ravelin/gw1/#", "", "", "historian");
  ASSERT_TRUE(sub.subscribed());
  RavelinRun app(sim, broker_ini(broker), headless());
  ASSERT_TRUE(wait_until([&] { return sim.recorded() == "Q=4000H=4000"; }, 20s));
  ASSERT_TRUE(sub.wait_for("ravelin/gw1/availability", "online", 20s)) << app.output();
  broker.stop();
  ASSERT_TRUE(wait_until([&] { return health(app)["mqtt"]["connected"] == false; }, 10s));
  // Meanwhile the web and the device go on as ever: commands and polls answered at once.
  for (int v : {11, 22, 33}) {
    const auto t0 = std::chrono::steady_clock::now();
    testing::Reply r = testing::round_trip(
        app.webport(), get("/P/index.php?cl=dat&set=sq&va=" + std::to_string(v)));
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  EXPECT_GE(health(app)["mqtt"]["queued"].get<int>(), 3);
  broker.start();
  // The subscriber reconnects by itself and gets what waited in ravelin's queue.
  // (ravelin's back-off may by now wait up to 15 s before its next attempt)
  for (const char* cmd : {"Q=0011", "Q=0022", "Q=0033"})
    EXPECT_TRUE(sub.wait_for("ravelin/gw1/event", std::string("\"command\":\"") + cmd, 30s))
        << cmd << app.output();
  EXPECT_TRUE(sub.wait_for("ravelin/gw1/setvalue", "\"raw\":33,", 5s));
  EXPECT_TRUE(wait_until([&] { return health(app)["mqtt"]["connected"] == true; }, 5s));
  EXPECT_EQ(health(app)["mqtt"]["dropped"], 0);
}

TEST(MqttBroker, TlsWithTheTestsOwnCa) {
  Broker broker({"", "", true});
  DevSim sim{{"--baud", "9600"}};
  Subscriber sub(broker.port(), "ravelin/#");
  ASSERT_TRUE(sub.subscribed());
  RavelinRun app(sim,
                 "WEBPASS|P\r\nMQTTURL|mqtts://127.0.0.1:" + std::to_string(broker.tls_port()) +
                     "\r\nMQTTID|gw4\r\nMQTTCA|" + broker.ca_file() + "\r\n",
                 headless());
  EXPECT_TRUE(sub.wait_for("ravelin/gw4/availability", "online", 20s)) << app.output();
  EXPECT_TRUE(sub.wait_for("ravelin/gw4/state", "", 10s)) << app.output();
  // Without the CA the broker's certificate is not trusted: no connection, a line saying why.
  DevSim sim2{{"--baud", "9600"}};
  RavelinRun untrusted(sim2,
                       "WEBPASS|P\r\nMQTTURL|mqtts://127.0.0.1:" +
                           std::to_string(broker.tls_port()) + "\r\nMQTTID|gw5\r\n",
                       headless());
  const std::string untrusted_line =
      "MQTT cannot reach mqtts://127.0.0.1:" + std::to_string(broker.tls_port()) +
      ": untrusted certificate: the broker's certificate is not signed by a CA the system trusts";
  EXPECT_TRUE(
      wait_until([&] { return untrusted.output().find(untrusted_line) != std::string::npos; }, 15s))
      << untrusted.output();
  // Every retry finds the same cause (a new one would be a new line).
  auto attempts = [&] {
    std::string log = broker.log();
    size_t n = 0;
    const std::string on = "on port " + std::to_string(broker.tls_port());
    for (size_t at = log.find(on); at != std::string::npos; at = log.find(on, at + 1)) ++n;
    return n;
  };
  const size_t seen = attempts();
  EXPECT_TRUE(wait_until([&] { return attempts() >= seen + 4; }, 30s)) << broker.log();
  EXPECT_EQ(untrusted.output().find("MQTT", untrusted.output().find(untrusted_line) + 1),
            std::string::npos)
      << untrusted.output();
  EXPECT_TRUE(sub.on("ravelin/gw5/availability").empty());
  test::ProgramResult told =
      test::run_to_end(test::without_console({test::program_path(), "--check"}), untrusted.dir());
  EXPECT_NE(told.out.find("untrusted certificate: the broker's certificate is not signed by"),
            std::string::npos)
      << told.out;
  // --check tries the same connection.
  test::ProgramResult check =
      test::run_to_end(test::without_console({test::program_path(), "--check"}), app.dir());
  EXPECT_NE(check.out.find("MQTT broker: mqtts://127.0.0.1:" + std::to_string(broker.tls_port()) +
                           " accepts the connection"),
            std::string::npos)
      << check.out;
}

TEST(MqttBroker, TlsFailuresAreNamedByTheirCause) {
  struct Case {
    BrokerOptions broker;
    std::string cause;
  } cases[] = {
      {{"", "", true, false, "DNS:elsewhere.example"},
       "name mismatch: the broker's certificate is not made out to 127.0.0.1"},
      {{"", "", true, false, "IP:127.0.0.1", -1},
       "expired certificate: the broker's certificate (or its CA's) has expired"},
  };
  for (const Case& c : cases) {
    Broker broker(c.broker);
    DevSim sim{{"--baud", "9600"}};
    RavelinRun app(sim,
                   "WEBPASS|P\r\nMQTTURL|mqtts://127.0.0.1:" + std::to_string(broker.tls_port()) +
                       "\r\nMQTTID|gw6\r\nMQTTCA|" + broker.ca_file() + "\r\n",
                   headless());
    EXPECT_TRUE(wait_until([&] { return app.output().find(c.cause) != std::string::npos; }, 15s))
        << app.output();
    test::ProgramResult check =
        test::run_to_end(test::without_console({test::program_path(), "--check"}), app.dir());
    EXPECT_NE(check.out.find(c.cause), std::string::npos) << check.out;
  }
}

}  // namespace
}  // namespace ravelin

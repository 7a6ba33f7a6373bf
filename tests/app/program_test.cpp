// The real program, offscreen, against the device simulator.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;

using test::DevSim;
using test::RavelinRun;
using test::wait_until;

TEST(Program, StartCommandsAndLineSettings) {
  struct Case {
    std::string ini;
    std::string baud;
    std::string sent;
  };
  const Case cases[] = {
      {"", "9600", "Q=4000H=4000"},
      {"BAUD|19200 \r\nQ|12\r\nHX|7\r\n", "19200", "Q=12H=7"},
      {"BAUD|31250\r\n", "31250", "Q=4000H=4000"},  // a rate without a standard constant
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Wine sets a rate without a standard constant through the serial driver's custom divisor,
    // which a pseudo-terminal lacks: the simulator would see 38400.
    if (c.baud == "31250" && test::program_is_windows()) continue;
    DevSim sim({"--baud", c.baud});
    RavelinRun app(sim, c.ini);
    EXPECT_TRUE(wait_until([&] { return sim.recorded() == c.sent; })) << sim.recorded();
    EXPECT_TRUE(wait_until([&] {
      return sim.events().find("settings speed=" + c.baud + " stopbits=2 rtscts=0 xonxoff=0 ok") !=
             std::string::npos;
    })) << sim.events();
    EXPECT_TRUE(app.running()) << app.output();
    // The simulator's pseudo-terminal keeps 8 data bits without parity: said once, at the first
    // open (the POSIX backend; Wine's serial driver says nothing of it).
    if (!test::program_is_windows()) {
      const std::string told = "is a pseudo-terminal, which always runs 8 data bits without parity";
      EXPECT_TRUE(wait_until([&] { return app.output().find(told) != std::string::npos; }))
          << app.output();
      EXPECT_EQ(app.output().find(told), app.output().rfind(told)) << app.output();
    }
  }
}

TEST(Program, KeepsRunningWhenTheDeviceHangsUp) {
  DevSim sim({"--hangup-after", "2"});
  RavelinRun app(sim);
  ASSERT_TRUE(sim.wait_exit());
  EXPECT_EQ(sim.recorded(), "Q=4000H=4000");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.running()) << app.output();
}

// The body of a GET of `target` ("" when none came).
std::string get_body(long port, const std::string& target) {
  std::string bytes =
      testing::round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").bytes;
  size_t at = bytes.find("\r\n\r\n");
  return at == std::string::npos ? "" : bytes.substr(at + 4);
}

// `text` ends a line of `output` (LF, or CR LF from a Windows program).
bool has_line(const std::string& output, const std::string& text) {
  return output.find(text + "\n") != std::string::npos ||
         output.find(text + "\r\n") != std::string::npos;
}

TEST(Program, TellsOfALostDeviceAndReopensItBehindTheSameLink) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<DevSim> sim(std::in_place,
                            std::vector<std::string>{"--link", link, "--start", "2048"});
  RavelinRun app(*sim, "WEBPASS|P\r\nTIMEOUT|200\r\n");
  auto state = [&] {
    std::string body = get_body(app.webport(), "/P/x?cl=health");
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() ? j["state"].get<std::string>() : "(" + body + ")";
  };
  ASSERT_TRUE(wait_until([&] { return state() == "answering"; }, 10s)) << app.output();

  sim.reset();
  // The next status query finds the device gone.
  ASSERT_TRUE(wait_until(
      [&] {
        get_body(app.webport(), "/P/x?cl=dat");
        return state() == "lost";
      },
      10s))
      << app.output();
  // The failing read or the vanished device file, whichever the link notices first (Wine's
  // service sees the file gone before a read fails). Windows ends the line with CR LF.
  EXPECT_TRUE(has_line(app.output(), "Z ravelin: COM1 lost: device hung up") ||
              has_line(app.output(), "Z ravelin: COM1 lost: device file gone"))
      << app.output();

  sim.emplace(std::vector<std::string>{"--link", link, "--start", "1024"});
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        return get_body(app.webport(), "/P/x?cl=dat").find("parent.status[\"sw\"] = 25.0000;") !=
               std::string::npos;
      },
      15s))
      << app.output();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)
          .count();
  // Reported, not judged: the benchmark holds the figure against its goal of 2 s.
  RecordProperty("first_good_reading_ms", std::to_string(ms));
  std::printf("first good reading %lld ms after the device was back\n", static_cast<long long>(ms));
  auto h = nlohmann::json::parse(get_body(app.webport(), "/P/x?cl=health"));
  EXPECT_EQ(h["state"], "answering");
  EXPECT_EQ(h["reopens"], 1);
  EXPECT_EQ(h["last"]["origin"], "POLL");
  EXPECT_TRUE(has_line(app.output(), "Z ravelin: COM1 back")) << app.output();
}

// SIGHUP reads config.ini again: a live key takes effect at once, a key that needs a restart is
// named, and a file that a start would refuse changes nothing.
TEST(Program, ReloadsItsSettingsOnSighup) {
  if (test::program_is_windows()) GTEST_SKIP() << "Windows has no SIGHUP";
  DevSim sim({"--start", "2048"});
  RavelinRun app(sim, "WEBPASS|P\r\nUNIT|bar\r\nSCALE|0,10\r\n");
  const std::string ini = app.dir() + "/config.ini";
  std::string base;
  {
    std::ifstream in(ini, std::ios::binary);
    base.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto health = [&] {
    auto j = nlohmann::json::parse(get_body(app.webport(), "/P/x?cl=health"), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  };
  ASSERT_TRUE(wait_until([&] { return health().value("unit", "") == "bar"; })) << app.output();
  auto count = [&](const std::string& text) {
    const std::string out = app.output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  // Rewrites config.ini, sends SIGHUP and waits for one more line with `told`.
  auto reload = [&](const std::string& extra, const std::string& told) {
    const size_t before = count(told);
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << base << extra;
    ::kill(app.pid(), SIGHUP);
    return wait_until([&] { return count(told) > before; });
  };

  // UNIT and ALARMHI are live; BAUD (the same speed, written otherwise) needs a restart.
  ASSERT_TRUE(reload("UNIT|mbar\r\nALARMHI|8\r\nBAUD|9600.0\r\n",
                     "config.ini reloaded: UNIT, ALARMHI now in force"))
      << app.output();
  EXPECT_TRUE(has_line(app.output(), "config.ini: BAUD changed and takes effect only at a restart"))
      << app.output();
  auto h = health();
  EXPECT_EQ(h["unit"], "mbar");
  EXPECT_EQ(h["alarm_hi"], 8);
  EXPECT_EQ(h["scale"][1], 10);

  // A speed that is none: the whole file is refused, the unit stays.
  ASSERT_TRUE(reload("UNIT|psi\r\nBAUD|fast\r\n", "not reloaded, the running settings stay"))
      << app.output();
  EXPECT_NE(app.output().find("BAUD fast (line"), std::string::npos) << app.output();
  EXPECT_EQ(health()["unit"], "mbar");
  // A SCALE that cannot be used would fall back to percent: refused as well.
  ASSERT_TRUE(reload("UNIT|psi\r\nSCALE|5,5\r\n", "not reloaded, the running settings stay: SCALE"))
      << app.output();
  EXPECT_EQ(health()["unit"], "mbar");
  EXPECT_TRUE(app.running()) << app.output();
}

}  // namespace
}  // namespace ravelin

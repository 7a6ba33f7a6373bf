// Port health over the real termios backend against the simulator: silence, hang-up, the device
// coming back behind the same link, and a split answer read whole with GAP. The health page is
// read back as JSON in each state.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "sq_web/control/remote_control.h"
#include "sq_web/journal/journal.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::DevSim;
using test::wait_until;

// What the link is started with besides the device.
struct LinkOptions {
  long gap_ms = 0;
  long timeout_ms = 300;  // wide, so that a loaded machine changes nothing
  long watch_ms = 0;
  bool resend = false;
};

// The real service opened on `device` the way start-up does it, with the link watching it.
struct Watched {
  explicit Watched(const std::string& device, long gap_ms = 0)
      : Watched(device, LinkOptions{gap_ms}) {}
  Watched(const std::string& device, const LinkOptions& o) {
    m->serial = service.get();
    m->H_PORT = 1;
    m->oSTATUS.s("mod", std::string("1"));
    service->name_device(1, device);
    if (o.gap_ms > 0) service->set_read_gap(1, o.gap_ms);
    ok = service->COM_OPEN(1) && service->COM_INIT(1, 9600, 'E', 7, 2) &&
         service->COM_HARD(1, false, false) && service->COM_SOFT(1, false) &&
         service->COM_READMODE(1, 1, o.timeout_ms);
    m->exchanges.add([this](const Exchange& e) {
      std::lock_guard lk(seen_mu);
      seen.push_back(e);
    });
    m->port_events.add([this](const Exchange& e) {
      std::lock_guard lk(seen_mu);
      port_lines.push_back(e.answer);
    });
    LineSettings line;
    line.timeout_ms = o.timeout_ms;
    line.watch_ms = o.watch_ms;
    line.resend = o.resend;
    if (ok) port_opened(line);
  }
  json health() { return json::parse(page({{"cl", "health"}})); }
  std::string page(std::initializer_list<std::pair<const char*, const char*>> params) {
    ASSOC r;
    for (auto [k, v] : params) r.s(k, std::string(v));
    return FERNSTEUERUNG(r, "").text;
  }
  std::vector<Exchange> exchanges() {
    std::lock_guard lk(seen_mu);
    return seen;
  }
  static constexpr long kTimeoutMs = 300;  // wide, so that a loaded machine changes nothing

  // The service first: the module, and the reopen it runs, end before it.
  std::unique_ptr<SerialService> service = make_system_serial_service();
  std::mutex seen_mu;
  std::vector<Exchange> seen;           // every exchange, as the observers got it
  std::vector<std::string> port_lines;  // every port event's line after the port was opened
  ScopedModule m;
  bool ok = false;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PortHealthDevsim, SilentAfterThreeUnansweredCommands) {
  DevSim sim({"--fault", "silent"});
  Watched w(sim.device());
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.health()["state"], "open");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(COM_SENDEN("S=????"), "");
  EXPECT_EQ(w.health()["state"], "open");
  EXPECT_EQ(COM_SENDEN("S=????"), "");
  json h = w.health();
  EXPECT_EQ(h["state"], "silent");
  EXPECT_TRUE(h["last_answer_ms_ago"].is_null());
  EXPECT_EQ(h["empty_answers"], 3);
  EXPECT_EQ(w.m->log.text(), "WEB: S=????\r\nCOM1 silent: no answer to the last 3 commands\r\n");
  EXPECT_TRUE(close_port());
  EXPECT_EQ(w.health()["state"], "closed");
}

TEST(PortHealthDevsim, HangUpIsLostAndLaterExchangesReturnAtOnce) {
  DevSim sim({"--hangup-after", "1", "--start", "2048"});
  Watched w(sim.device());
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(COM_SENDEN("S=????"), "S=2048");
  EXPECT_EQ(w.health()["state"], "answering");
  ASSERT_TRUE(sim.wait_exit());
  EXPECT_EQ(COM_SENDEN("S=????"), "");
  json h = w.health();
  EXPECT_EQ(h["state"], "lost");
  EXPECT_GE(h["io_errors"], 1);
  // Found by the exchange or, a moment before it, by the watch (whose log line the exchange
  // then wiped with the log): either way the port event is one journal row.
  {
    std::lock_guard lk(w.seen_mu);
    ASSERT_EQ(w.port_lines.size(), 2u);  // opened, then lost
    EXPECT_EQ(w.port_lines[1], "COM1 lost: device hung up");
  }
  // While lost the exchange is logged as always and gets "" without touching the port.
  EXPECT_EQ(COM_SENDEN("Q=1"), "");
  EXPECT_EQ(w.m->log.text(), "WEB: Q=1\r\n");
  EXPECT_EQ(w.health()["last"]["command"], "Q=1");
}

TEST(PortHealthDevsim, ReopenedWhenTheDeviceReturnsBehindTheSameLink) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<DevSim> sim(std::in_place,
                            std::vector<std::string>{"--link", link, "--start", "2048"});
  Watched w(link);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(COM_SENDEN("S=????"), "S=2048");

  sim.reset();  // killed: the link goes with it
  EXPECT_EQ(COM_SENDEN("S=????"), "");
  EXPECT_EQ(w.health()["state"], "lost");

  sim.emplace(std::vector<std::string>{"--link", link, "--start", "1024"});
  ASSERT_TRUE(wait_until([&] { return w.m->health.state() == PortState::open; }, 10s));
  EXPECT_EQ(COM_SENDEN("S=????"), "S=1024");
  json h = w.health();
  EXPECT_EQ(h["state"], "answering");
  EXPECT_EQ(h["reopens"], 1);
  EXPECT_EQ(h["device"], link);
  // The new device got the line settings again.
  EXPECT_NE(sim->events().find("settings speed=9600 stopbits=2 rtscts=0 xonxoff=0 ok"),
            std::string::npos)
      << sim->events();
}

TEST(PortHealthDevsim, SplitAnswerReadWholeWithGap) {
  // The device pauses 60 ms inside its answer: the own rule (20 ms at 9600 baud) reads half of
  // it, a GAP of 150 ms all of it.
  struct Case {
    long gap_ms;
    std::string answer;
  } cases[] = {{0, "S=2"}, {150, "S=2048"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    DevSim sim({"--fault", "split", "--split-gap", "60", "--start", "2048"});
    Watched w(sim.device(), c.gap_ms);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(COM_SENDEN("S=????"), c.answer);
  }
}

}  // namespace
}  // namespace ravelin

namespace ravelin {
namespace {

// Garbage (a wrong baud rate looks like this), a cut answer, and an answer split by a pause longer
// than the gap: never a reading; three in a row make the port garbled.
TEST(AnswerCheckDevsim, AnswersThatDoNotFitAreNeverReadings) {
  const std::vector<std::string> faults[] = {
      {"--fault", "garbage"}, {"--fault", "partial"}, {"--fault", "split", "--split-gap", "60"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault[1]);
    auto args = fault;
    args.insert(args.end(), {"--start", "2048"});
    DevSim sim(args);
    Watched w(sim.device());
    ASSERT_TRUE(w.ok);
    for (int i = 0; i < 3; ++i) {
      const std::string frame = w.page({{"cl", "dat"}});
      // The frame's bytes stay what the answer gives; the panel learns from health.
      EXPECT_NE(frame.find("parent.status[\"sw\"] = "), std::string::npos);
    }
    json h = w.health();
    EXPECT_EQ(h["state"], "garbled");
    EXPECT_EQ(h["bad_answers"], 3);
    EXPECT_EQ(h["last"]["check"], "bad");
    EXPECT_TRUE(h["reading"].is_null());
    EXPECT_TRUE(h["last_answer_ms_ago"].is_null());
    const std::string metrics = w.page({{"cl", "metrics"}});
    EXPECT_NE(metrics.find("ravelin_reading_percent NaN\n"), std::string::npos);
    EXPECT_NE(metrics.find("ravelin_bad_answers_total 3\n"), std::string::npos);
    EXPECT_NE(w.m->log.text().find("COM1 garbled: the last 3 answers did not fit their commands"),
              std::string::npos)
        << w.m->log.text();
  }
}

// An answer that comes after the time-out is taken off the line before the next command, never
// handed to it: the status query after a set value never gets the set value's echo.
TEST(AnswerCheckDevsim, LateAnswersAreNeverTheNextCommandsAnswer) {
  // The echo comes some 150 ms after the time-out, well inside the wait for it (up to the
  // time-out again); wide margins, so that a loaded machine changes nothing.
  DevSim sim({"--delay", "450", "--start", "2048"});
  Watched w(sim.device());
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(COM_SENDEN("Q=0077"), "");
  EXPECT_EQ(COM_SENDEN("S=????", Origin::poll), "");
  EXPECT_EQ(COM_SENDEN("H=4000"), "");
  for (const Exchange& e : w.exchanges())
    EXPECT_NE(e.check, AnswerCheck::bad) << e.command << " got " << e.answer;
  json h = w.health();
  EXPECT_TRUE(h["reading"].is_null());
  EXPECT_EQ(h["set_value"]["confirmed"], false);
  EXPECT_EQ(h["bad_answers"], 0);
}

// "0077" as typed goes to the device as it is, and the frame writes 77, which a script reads as
// 77 (not the octal 63).
TEST(AnswerCheckDevsim, ZeroPaddedSetValueIsWrittenAsADecimalNumber) {
  DevSim sim({"--start", "2048"});
  Watched w(sim.device());
  ASSERT_TRUE(w.ok);
  const std::string frame = w.page({{"cl", "dat"}, {"set", "sq"}, {"va", "0077"}});
  EXPECT_NE(frame.find("  parent.status[\"sq\"] = 77;\r\n"), std::string::npos) << frame;
  EXPECT_EQ(sim.recorded(), "Q=0077S=????");
  json h = w.health();
  EXPECT_EQ(h["set_value"]["command"], "Q=0077");
  EXPECT_EQ(h["set_value"]["confirmed"], true);
}

// With nobody asking, a killed device is noticed by the watch alone.
TEST(WatchDevsim, AKilledDeviceIsLostWithoutAnExchange) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<DevSim> sim(std::in_place, std::vector<std::string>{"--link", link});
  Watched w(link);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(COM_SENDEN("S=????"), "S=0000");
  sim.reset();
  ASSERT_TRUE(wait_until([&] { return w.m->health.state() == PortState::lost; }));
  json h = w.health();
  EXPECT_EQ(h["exchanges"], 1);
  EXPECT_NE(w.page({{"cl", "metrics"}}).find("ravelin_port_up 0\n"), std::string::npos);
}

// WATCH: the program polls by itself, and fifty frames at once share one fresh reading.
TEST(WatchDevsim, PollsByItselfAndSharesOneReadingAmongManyFrames) {
  DevSim sim({"--start", "2048"});
  LinkOptions o;
  o.watch_ms = 1000;
  Watched w(sim.device(), o);
  ASSERT_TRUE(w.ok);
  ASSERT_TRUE(wait_until([&] { return !w.exchanges().empty(); }));
  EXPECT_EQ(w.exchanges()[0].origin, Origin::watch);
  EXPECT_EQ(w.health()["reading"]["answer"], "S=2048");

  const size_t before = count_of(sim.events(), "cmd S=????");
  std::vector<std::thread> viewers;
  std::vector<std::string> frames(50);
  for (size_t i = 0; i < frames.size(); ++i)
    viewers.emplace_back([&, i] { frames[i] = w.page({{"cl", "dat"}}); });
  for (auto& t : viewers) t.join();
  for (const std::string& f : frames)
    EXPECT_NE(f.find("  parent.status[\"sw\"] = 50.0000;\r\n"), std::string::npos) << f;
  // At most the one query a reading that just aged needs, and the program's own.
  EXPECT_LE(count_of(sim.events(), "cmd S=????") - before, 2u);
}

TEST(WatchDevsim, WithoutWatchEveryFrameQueriesTheDevice) {
  DevSim sim({"--start", "2048"});
  Watched w(sim.device());
  ASSERT_TRUE(w.ok);
  std::vector<std::thread> viewers;
  for (int i = 0; i < 10; ++i) viewers.emplace_back([&] { w.page({{"cl", "dat"}}); });
  for (auto& t : viewers) t.join();
  EXPECT_EQ(count_of(sim.recorded(), "S=????"), 10u);
}

// A device killed and started again at once behind the same link is taken into use by itself;
// a set command then reaches the new device. With RESEND, the new device gets the last
// confirmed set value without being asked; without, the set value is unconfirmed.
TEST(ReopenDevsim, RestartedBehindTheSameLinkAndTheSetValue) {
  for (bool resend : {false, true}) {
    SCOPED_TRACE(resend ? "RESEND on" : "RESEND off");
    test::TempDir dir;
    const std::string link = dir.path() + "/ttyV0";
    std::optional<DevSim> sim(std::in_place, std::vector<std::string>{"--link", link});
    LinkOptions o;
    o.resend = resend;
    Watched w(link, o);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(COM_SENDEN("Q=2480"), "Q=2480");
    sim.reset();
    sim.emplace(std::vector<std::string>{"--link", link, "--start", "300"});
    ASSERT_TRUE(wait_until([&] { return w.health()["reopens"] == 1; }));
    if (resend) {
      ASSERT_TRUE(wait_until([&] { return sim->recorded() == "Q=2480"; })) << sim->recorded();
      ASSERT_TRUE(wait_until([&] { return w.health()["set_value"]["confirmed"] == true; }));
      EXPECT_EQ(w.exchanges().back().origin, Origin::resend);
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(sim->recorded(), "");
      json set = w.health()["set_value"];
      EXPECT_EQ(set["confirmed"], false);
      EXPECT_EQ(set["last_confirmed"], "Q=2480");
    }
    EXPECT_EQ(COM_SENDEN("Q=1111"), "Q=1111");
    EXPECT_EQ(w.health()["set_value"]["confirmed"], true);
  }
}

// Another device behind the same link (here: another program holds the pseudo-terminal) is
// announced as such and gets no RESEND; the same device back gets its set value again; an
// operator's set value that the other device confirms makes it the device the set values belong
// to.
TEST(ReopenDevsim, AnotherDeviceBehindTheLinkGetsNoResend) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  const std::vector<std::string> same{"--link", link};
  const std::vector<std::string> other{"--link", link, "--name", "otherdev"};
  std::optional<DevSim> sim(std::in_place, same);
  LinkOptions o;
  o.resend = true;
  Watched w(link, o);
  ASSERT_TRUE(w.ok);
  const json first = w.health();
  ASSERT_TRUE(first["device_identity"].is_string()) << first.dump();
  EXPECT_EQ(first["device_identity"].get<std::string>().rfind("pseudo-terminal of devsim", 0), 0u)
      << first.dump();
  EXPECT_EQ(first["other_device"], false);
  EXPECT_EQ(COM_SENDEN("Q=2480"), "Q=2480");

  sim.reset();
  sim.emplace(other);
  ASSERT_TRUE(wait_until([&] { return w.health()["reopens"] == 1; }));
  json h = w.health();
  EXPECT_EQ(h["other_device"], true) << h.dump();
  EXPECT_EQ(h["device_identity"].get<std::string>().rfind("pseudo-terminal of otherdev", 0), 0u)
      << h.dump();
  EXPECT_EQ(h["accepted_identity"], first["device_identity"]);
  std::this_thread::sleep_for(400ms);  // RESEND's first try would have gone out at once
  EXPECT_EQ(sim->recorded(), "");
  EXPECT_EQ(h["set_value"]["unknown"], true);
  {
    std::lock_guard lk(w.seen_mu);
    ASSERT_FALSE(w.port_lines.empty());
    EXPECT_NE(w.port_lines.back().find("COM1 back: another device (pseudo-terminal of otherdev"),
              std::string::npos)
        << w.port_lines.back();
    EXPECT_NE(w.port_lines.back().find("its set value is not sent again"), std::string::npos);
  }

  // The first device back: its set value goes out again.
  sim.reset();
  sim.emplace(same);
  ASSERT_TRUE(wait_until([&] { return w.health()["reopens"] == 2; }));
  ASSERT_TRUE(wait_until([&] { return sim->recorded() == "Q=2480"; })) << sim->recorded();
  EXPECT_EQ(w.health()["other_device"], false);

  // The other device again, now accepted by an operator's set value; the next re-plug of it
  // brings that value back.
  sim.reset();
  sim.emplace(other);
  ASSERT_TRUE(wait_until([&] { return w.health()["reopens"] == 3; }));
  EXPECT_EQ(w.health()["other_device"], true);
  EXPECT_EQ(COM_SENDEN("Q=1111"), "Q=1111");
  h = w.health();
  EXPECT_EQ(h["other_device"], false);
  EXPECT_EQ(h["accepted_identity"], h["device_identity"]);
  EXPECT_NE(w.m->log.text().find("accepted by a set value"), std::string::npos) << w.m->log.text();
  sim.reset();
  sim.emplace(other);
  ASSERT_TRUE(wait_until([&] { return w.health()["reopens"] == 4; }));
  ASSERT_TRUE(wait_until([&] { return sim->recorded() == "Q=1111"; })) << sim->recorded();
}

// A device that ignores commands for 300 ms after power-up gets its set value back on every
// re-plug: RESEND tries again with back-off until the device echoes it, each try an exchange.
TEST(ReopenDevsim, ResendTriesUntilADeviceStartingUpConfirms) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<DevSim> sim(std::in_place, std::vector<std::string>{"--link", link});
  LinkOptions o;
  o.resend = true;
  Watched w(link, o);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(COM_SENDEN("Q=2480"), "Q=2480");
  for (int replug = 1; replug <= 3; ++replug) {
    SCOPED_TRACE("re-plug " + std::to_string(replug));
    sim.reset();
    sim.emplace(std::vector<std::string>{"--link", link, "--boot", "300"});
    ASSERT_TRUE(wait_until([&] { return w.health()["reopens"] == replug; }));
    ASSERT_TRUE(wait_until([&] { return w.health()["set_value"]["confirmed"] == true; }, 30s))
        << sim->recorded();
    EXPECT_EQ(w.health()["set_value"]["command"], "Q=2480");
    EXPECT_EQ(w.health()["set_value"]["unknown"], false);
    EXPECT_EQ(w.exchanges().back().origin, Origin::resend);
  }
}

// A device that never confirms: a bounded number of tries, then one line for the operator, and
// the set value stays unknown.
TEST(ReopenDevsim, ResendGivesUpWithOneLine) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<DevSim> sim(std::in_place, std::vector<std::string>{"--link", link});
  LinkOptions o;
  o.resend = true;
  Watched w(link, o);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(COM_SENDEN("Q=2480"), "Q=2480");
  sim.reset();
  sim.emplace(std::vector<std::string>{"--link", link, "--boot", "600000"});
  ASSERT_TRUE(wait_until(
      [&] { return w.m->log.text().find("not confirmed after") != std::string::npos; }, 60s))
      << w.m->log.text();
  EXPECT_NE(w.m->log.text().find("COM1: set value Q=2480 not confirmed after 6 tries in "),
            std::string::npos)
      << w.m->log.text();
  size_t tries = 0;
  for (const Exchange& e : w.exchanges()) tries += e.origin == Origin::resend;
  EXPECT_EQ(tries, 6u);
  EXPECT_EQ(count_of(sim->recorded(), "Q=2480"), 6u);
  json set = w.health()["set_value"];
  EXPECT_EQ(set["unknown"], true);
  EXPECT_EQ(set["confirmed"], false);
}

// A device that ends its answers with CR LF: the answers fit, the reading is the device's, and the
// answer is kept as it came. The line ends come after the complete answer, in the window watched
// after it: a GAP of 200 ms, so that a loaded machine cannot delay them past it.
TEST(AnswerCheckDevsim, LineEndsAfterACompleteAnswerAreAllowed) {
  for (const char* end : {"\\r\\n", "\\r", "\\0"}) {
    SCOPED_TRACE(end);
    DevSim sim({"--start", "2048", "--line-end", end});
    Watched w(sim.device(), 200);
    ASSERT_TRUE(w.ok);
    const std::string answer = COM_SENDEN("S=????");
    EXPECT_EQ(answer.substr(0, 6), "S=2048");
    EXPECT_EQ(w.exchanges().back().check, AnswerCheck::fits);
    EXPECT_EQ(COM_SENDEN("Q=0077"), "Q=0077" + answer.substr(6));
    json h = w.health();
    EXPECT_EQ(h["state"], "answering");
    EXPECT_EQ(h["bad_answers"], 0);
    EXPECT_EQ(h["reading"]["raw"], 2048);
    EXPECT_EQ(h["set_value"]["confirmed"], true);
  }
}

// A device back behind the path while the port is still lost: the exchange asked for tries the
// reopen itself, so the command is not dropped.
TEST(ReopenDevsim, CommandAfterAQuietReplugReachesTheNewDevice) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<DevSim> sim(std::in_place, std::vector<std::string>{"--link", link});
  Watched w(link);
  ASSERT_TRUE(w.ok);
  // The background retry is stopped, as if it were waiting for its next turn.
  w.m->health.stop_retry();
  sim.reset();
  EXPECT_EQ(COM_SENDEN("S=????"), "");
  ASSERT_EQ(w.m->health.state(), PortState::lost);
  sim.emplace(std::vector<std::string>{"--link", link});
  EXPECT_EQ(COM_SENDEN("Q=1111"), "Q=1111");
  EXPECT_EQ(sim->recorded(), "Q=1111");
  EXPECT_EQ(w.health()["state"], "answering");
}

}  // namespace
}  // namespace ravelin

namespace ravelin {
namespace {

// The end of an answer. GAP is 200 ms and the device's pauses 60 ms, so that a loaded machine
// cannot move a byte from one side of the gap to the other.
struct EndCase {
  const char* name;
  std::vector<std::string> device;
  std::string command, answer;
  bool early;  // ended on the complete answer, the line then watched for a gap
};

TEST(AnswerEndDevsim, CompleteAnswersEndAtOnceOthersKeepTheGap) {
  const EndCase cases[] = {
      {"status", {}, "S=????", "S=2048", true},
      {"echo", {}, "Q=0077", "Q=0077", true},
      {"pieces", {"--fault", "pieces", "--split-gap", "60"}, "S=????", "S=2048", true},
      // A byte after the complete answer is not part of it ...
      {"stray", {"--stray", "X", "--stray-after", "60"}, "S=????", "S=2048", true},
      // ... but it is part of an answer whose end is not known.
      {"free form", {"--stray", "X", "--stray-after", "60"}, "ABC", "?X", false},
      {"not the answer", {"--fault", "garbage"}, "S=????", "", false},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.device;
    args.insert(args.end(), {"--start", "2048"});
    DevSim sim(args);
    Watched w(sim.device(), 200);
    ASSERT_TRUE(w.ok);
    const std::string got = COM_SENDEN(c.command);
    if (!c.answer.empty()) {
      EXPECT_EQ(got, c.answer);
    }
    ASSERT_EQ(w.exchanges().size(), 1u);
    const Exchange e = w.exchanges()[0];
    EXPECT_EQ(e.settles_at.has_value(), c.early);
    ASSERT_TRUE(e.answered_at);
    EXPECT_LE(*e.answered_at, std::chrono::steady_clock::now());
  }
}

// A stray byte within the window makes the answer bad after the fact: the reading is withdrawn,
// the journal row marked, the counter moves, and the byte never reaches the next exchange. Line
// ends in the window are kept as the device's and change nothing.
TEST(AnswerEndDevsim, AByteAfterACompleteAnswerMakesItBadAfterTheFact) {
  struct Case {
    const char* stray;
    bool bad;
  } cases[] = {{"X", true}, {"\r\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stray);
    DevSim sim({"--stray", c.stray, "--stray-after", "60", "--start", "2048"});
    Watched w(sim.device(), 200);
    ASSERT_TRUE(w.ok);
    ExchangeJournal journal;
    std::mutex revised_mu;
    std::vector<Exchange> revised;
    w.m->exchanges.add([&](const Exchange& e) { journal.record(e); });
    w.m->exchanges.add_revision([&](const Exchange& e) {
      journal.revise(e);
      std::lock_guard lk(revised_mu);
      revised.push_back(e);
    });
    EXPECT_EQ(COM_SENDEN("S=????", Origin::web), "S=2048");
    // The watch closes the window by itself.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(revised_mu);
      return !revised.empty();
    }));
    {
      std::lock_guard lk(revised_mu);
      EXPECT_EQ(revised[0].tail, c.stray);
      EXPECT_EQ(revised[0].check, c.bad ? AnswerCheck::bad : AnswerCheck::fits);
    }
    json h = w.health();
    EXPECT_EQ(h["bad_answers"], c.bad ? 1 : 0);
    EXPECT_EQ(h["reading"].is_null(), c.bad) << h.dump();
    const std::string csv = journal.csv();
    EXPECT_NE(csv.find(std::string(c.bad ? ",S=2048X," : ",S=2048,")), std::string::npos) << csv;
    EXPECT_NE(csv.find(c.bad ? ",bad\r\n" : ",ok\r\n"), std::string::npos) << csv;
    EXPECT_EQ(count_of(csv, "\r\n"), 2u) << csv;  // the header and the one row, marked
    // The next exchange starts on a clean line.
    EXPECT_EQ(COM_SENDEN("Q=0077"), "Q=0077");
  }
}

// The next command waits out the window itself: a stray byte never joins its answer, even when
// it is sent at once.
TEST(AnswerEndDevsim, TheNextExchangeWaitsOutTheWindow) {
  DevSim sim({"--stray", "X", "--stray-after", "60", "--start", "2048"});
  Watched w(sim.device(), 200);
  ASSERT_TRUE(w.ok);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(COM_SENDEN("S=????"), "S=2048");
    EXPECT_EQ(COM_SENDEN("Q=2048"), "Q=2048");
  }
  // The last window is closed by the watch.
  EXPECT_TRUE(wait_until([&] { return w.health()["bad_answers"] == 6; })) << w.health().dump();
}

}  // namespace
}  // namespace ravelin

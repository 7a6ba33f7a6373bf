// Port health over the real termios backend against the simulator: silence, hang-up, the device
// coming back behind the same link, and a split answer read whole with GAP. The health page is
// read back as JSON in each state.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "sq_web/control/remote_control.h"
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

// The real service opened on `device` the way start-up does it, with the link watching it.
struct Watched {
  explicit Watched(const std::string& device, long gap_ms = 0) {
    m->serial = service.get();
    m->H_PORT = 1;
    service->name_device(1, device);
    if (gap_ms > 0) service->set_read_gap(1, gap_ms);
    ok = service->COM_OPEN(1) && service->COM_INIT(1, 9600, 'E', 7, 2) &&
         service->COM_HARD(1, false, false) && service->COM_SOFT(1, false) &&
         service->COM_READMODE(1, 1, kTimeoutMs);
    LineSettings line;
    line.timeout_ms = kTimeoutMs;
    if (ok) port_opened(line);
  }
  json health() {
    ASSOC r;
    r.s("cl", "health");
    return json::parse(FERNSTEUERUNG(r, "").text);
  }
  static constexpr long kTimeoutMs = 300;  // wide, so that a loaded machine changes nothing

  // The service first: the module, and the reopen it runs, end before it.
  std::unique_ptr<SerialService> service = make_system_serial_service();
  ScopedModule m;
  bool ok = false;
};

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
  EXPECT_NE(w.m->log.text().find("COM1 lost: device hung up\r\n"), std::string::npos)
      << w.m->log.text();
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

// The port health's state machine, its counters and the background reopen, driven by hand.

#include "sq_web/state/port_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sq_web/state/fake_toolkit.h"
#include "sq_web/state/module.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;

Exchange ex(std::string command, std::string answer, Origin origin = Origin::web) {
  Exchange e;
  e.origin = origin;
  e.command = std::move(command);
  e.answer = std::move(answer);
  e.duration = 29ms;
  return e;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    h.set_announcer([this](const std::string& line) {
      std::lock_guard lk(mu);
      said.push_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    return said;
  }
  std::mutex mu;
  std::vector<std::string> said;
  PortHealth h;
};

TEST_F(Health, AnsweringSilentAndBackWithCounters) {
  EXPECT_EQ(h.state(), PortState::closed);
  h.opened(1, "/dev/pts/9", {});
  EXPECT_EQ(h.state(), PortState::open);
  h.exchanged(ex("S=????", "S=2048", Origin::poll));
  EXPECT_EQ(h.state(), PortState::answering);
  h.exchanged(ex("Q=1", ""));
  h.exchanged(ex("Q=2", ""));
  EXPECT_EQ(h.state(), PortState::answering);  // two in a row are not yet silence
  h.exchanged(ex("Q=3", ""));
  EXPECT_EQ(h.state(), PortState::silent);
  h.exchanged(ex("Q=4", ""));
  h.exchanged(ex("Q=5", "Q=5"));
  EXPECT_EQ(h.state(), PortState::answering);

  PortHealthView v = h.view();
  EXPECT_EQ(v.port, 1);
  EXPECT_EQ(v.device, "/dev/pts/9");
  EXPECT_EQ(v.exchanges, 6u);
  EXPECT_EQ(v.empty_answers, 4u);
  EXPECT_EQ(v.reading, "S=2048");  // status polls only
  ASSERT_TRUE(v.last);
  EXPECT_EQ(v.last->command, "Q=5");
  EXPECT_TRUE(v.last_answer_at);
  EXPECT_EQ(lines(), (std::vector<std::string>{"COM1 open: /dev/pts/9",
                                               "COM1 silent: no answer to the last 3 commands",
                                               "COM1 answering again"}));
}

TEST_F(Health, EventsThatDoNotApplyChangeNothing) {
  h.lost("gone");  // never opened
  h.reopened();
  h.exchanged(ex("Q=1", ""));
  h.exchanged(ex("Q=1", ""));
  h.exchanged(ex("Q=1", ""));
  EXPECT_EQ(h.state(), PortState::closed);
  EXPECT_FALSE(h.view().last_answer_at);
  EXPECT_TRUE(lines().empty());
  h.opened(2, "d", {});
  h.reopened();  // not lost
  EXPECT_EQ(h.view().reopens, 0u);
  h.closed();
  h.closed();
  EXPECT_EQ(lines(), (std::vector<std::string>{"COM2 open: d", "COM2 closed"}));
}

TEST_F(Health, LostRetriesAtOnceWhenTheDeviceReturnsBehindThePath) {
  std::atomic<int> attempts{0};
  std::atomic<bool> device_back{false};
  std::mutex id_mu;
  std::string id = "pts/3";
  auto set_id = [&](std::string s) {
    std::lock_guard lk(id_mu);
    id = std::move(s);
  };
  ReopenHooks hooks;
  hooks.identity = [&] {
    std::lock_guard lk(id_mu);
    return id;
  };
  hooks.attempt = [&] {
    ++attempts;
    if (!device_back) return false;
    h.reopened();
    return true;
  };
  h.opened(1, "/tmp/link", hooks);
  h.exchanged(ex("S=????", "S=0001", Origin::poll));
  h.lost("device hung up");
  EXPECT_EQ(h.state(), PortState::lost);
  h.lost("again");  // already lost: no second retry, no second line

  set_id("");  // the device has gone from the path: nothing to try
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts, 0);
  device_back = true;
  set_id("pts/4");  // back behind the same path
  ASSERT_TRUE(eventually([&] { return h.state() == PortState::open; }));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(h.view().reopens, 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"COM1 open: /tmp/link", "COM1 lost: device hung up",
                                               "COM1 back"}));

  // Lost a second time: the former retry has ended and a new one starts.
  h.lost("device hung up");
  set_id("");
  set_id("pts/5");
  ASSERT_TRUE(eventually([&] { return h.view().reopens == 2u; }));
}

TEST_F(Health, RetriesOnTheBackOffWithoutAnIdentityAndStopsWhenClosed) {
  std::atomic<int> attempts{0};
  ReopenHooks hooks;
  hooks.attempt = [&] {
    ++attempts;
    return false;
  };
  h.opened(1, "COM1", hooks);
  h.lost("device removed");
  ASSERT_TRUE(eventually([&] { return attempts >= 1; }));  // about a second later
  h.closed();
  const int after_close = attempts;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(attempts, after_close);
  EXPECT_EQ(h.state(), PortState::closed);
}

TEST(HealthInModule, ChangesGoToTheMessageLog) {
  ScopedModule m;
  Journal j;
  FakeToolkit tk(j);
  m->toolkit = &tk;
  m->health.opened(1, "/dev/pts/9", {});
  m->log.set("WEB: S=????\r\n");
  m->health.lost("device hung up");
  EXPECT_EQ(m->log.text(), "WEB: S=????\r\nCOM1 lost: device hung up\r\n");
  // Exchanges reach the health through the module's observers.
  m->exchanges.notify(ex("S=????", ""));
  EXPECT_EQ(m->health.view().exchanges, 1u);
}

TEST(UtcTimestamp, Format) {
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(1765546801123ms)),
            "2025-12-12T13:40:01.123Z");
}

}  // namespace
}  // namespace ravelin

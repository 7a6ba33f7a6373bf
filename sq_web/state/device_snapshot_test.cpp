/*
 * Drives DeviceState with hand-built exchanges against a real PortHealth and AlarmTracker. The
 * tests check which answers become readings, how age, staleness and the unwatched state follow
 * from the watch interval, how a withdrawal steps back to the reading before, and how a reopen
 * makes the set value unknown. Each exchange is fed to both the state and the health, so the port
 * state and the reading move together, as they do under the serial link.
 */
#include "sq_web/state/device_snapshot.h"

#include <gtest/gtest.h>

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

Exchange ex(std::string command, std::string answer) {
  Exchange e;
  e.origin = Origin::poll;
  e.command = std::move(command);
  e.answer = std::move(answer);
  e.check = judge_answer(e.command, e.answer);
  return e;
}

// A health that has seen the device answer, and the state fed the same exchanges.
struct Device : ::testing::Test {
  PortHealth health;
  AlarmTracker alarm;
  DeviceState d;
  Steady::time_point t0 = Steady::now();
  void SetUp() override {
    d.attach(&health, &alarm);
    health.opened(1, "/dev/null", {});
  }
  void feed(const Exchange& e, Steady::time_point at) {
    d.exchanged(e, at);
    health.exchanged(e);
  }
};

TEST_F(Device, OnlyAFittingAnswerIsAReadingAndAFailedQueryKeepsTheLastWithItsAge) {
  EXPECT_FALSE(d.snapshot().reading);
  // An empty answer and then "S=9999", which is above 4095, both fail; the reason left behind is
  // the later one, "range".
  feed(ex("S=????", ""), t0);
  feed(ex("S=????", "S=9999"), t0);
  DeviceSnapshot s = d.snapshot(t0);
  EXPECT_FALSE(s.reading) << "neither an empty nor an out-of-range answer is a value";
  EXPECT_EQ(s.status_reason, "range");

  feed(ex("S=????", "S=2048\r\n"), t0);
  s = d.snapshot(t0 + 1s);
  ASSERT_TRUE(s.reading);
  EXPECT_EQ(s.reading->raw, 2048);
  EXPECT_EQ(s.reading->answer, "S=2048\r\n");
  // With the default scale, a raw value of 2048 gives 50.
  EXPECT_DOUBLE_EQ(s.reading->value, 50);
  // The answer came at t0 and the snapshot is taken at t0 + 1s, so the age is 1 s.
  EXPECT_EQ(s.reading->age, 1s);
  EXPECT_TRUE(s.reading_current());

  // The empty answer changes only the status check; the 2048 reading stays.
  feed(ex("S=????", ""), t0 + 2s);
  s = d.snapshot(t0 + 2s);
  ASSERT_TRUE(s.reading) << "kept, with its age";
  EXPECT_EQ(s.reading->raw, 2048);
  EXPECT_FALSE(s.reading_current()) << "but not the answer to the newest query";
}

TEST_F(Device, AReadingGoesStaleAndAnUnqueriedPortIsUnwatched) {
  d.set_watch_interval(1000ms);  // limit: three intervals
  feed(ex("S=????", "S=0100"), Steady::now());
  DeviceSnapshot s = d.snapshot();
  EXPECT_EQ(s.state_name(), "answering");
  EXPECT_TRUE(s.reading_current());
  // 3100 ms is past the 3000 ms limit, so the reading is stale and the port is unwatched.
  s = d.snapshot(Steady::now() + 3100ms);
  EXPECT_TRUE(s.reading->stale);
  EXPECT_TRUE(s.unwatched);
  EXPECT_EQ(s.state_name(), "unwatched");
  EXPECT_FALSE(s.reading_current());

  d.set_watch_interval(0ms);  // nothing watches: 10 s
  // The limit is now 10 s: 9 s stays within it and 11 s goes past it.
  EXPECT_FALSE(d.snapshot(Steady::now() + 9s).unwatched);
  EXPECT_TRUE(d.snapshot(Steady::now() + 11s).unwatched);
}

TEST_F(Device, AWithdrawnReadingGivesWayToTheOneBefore) {
  feed(ex("S=????", "S=1000"), t0);
  feed(ex("S=????", "S=2000"), t0 + 1s);
  // The 2000 reading is withdrawn, 1000 comes back, and the status check becomes bad with the
  // reason "tail".
  d.withdraw_reading("tail");
  DeviceSnapshot s = d.snapshot(t0 + 1s);
  ASSERT_TRUE(s.reading);
  EXPECT_EQ(s.reading->raw, 1000);
  EXPECT_EQ(s.status_reason, "tail");
  EXPECT_FALSE(s.reading_current());
  // previous_ was cleared by the first withdraw, so nothing is left.
  d.withdraw_reading("tail");
  EXPECT_FALSE(d.snapshot().reading);
}

TEST_F(Device, AfterAReopenTheSetValueIsUnknownUntilConfirmed) {
  feed(ex("Q=4000", "Q=4000"), t0);
  DeviceSnapshot s = d.snapshot();
  EXPECT_TRUE(s.set.confirmed);
  EXPECT_FALSE(s.set.unknown);
  d.reopened();
  s = d.snapshot();
  EXPECT_FALSE(s.set.confirmed);
  EXPECT_TRUE(s.set.unknown);
  EXPECT_EQ(s.set.sent, "Q=4000");
  // An empty answer does not confirm, so unknown stays set.
  feed(ex("Q=4000", ""), t0);  // ignored by a device still starting
  EXPECT_TRUE(d.snapshot().set.unknown);
  feed(ex("Q=4000", "Q=4000"), t0);
  s = d.snapshot();
  EXPECT_TRUE(s.set.confirmed);
  EXPECT_FALSE(s.set.unknown);
  EXPECT_EQ(s.set.last_confirmed, "Q=4000");
}

}  // namespace
}  // namespace ravelin

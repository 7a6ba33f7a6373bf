// The set of connections still sending their request, on a clock of the test's own.

#include "sq_web/http/pending.h"

#include <gtest/gtest.h>

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using Clock = PendingSet::Clock;
const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(PendingSet, RequestInGoesToASlotInArrivalOrder) {
  PendingSet set(8, 1000ms);
  set.add(1, t0);
  set.add(2, t0);
  EXPECT_TRUE(set.received(2, "GET /a HTTP/1.1\r\n\r\n", false, t0));
  EXPECT_TRUE(set.received(1, "GET /b HTTP/1.1\r\n", false, t0));  // head not complete yet
  EXPECT_EQ(set.sending(), std::vector<SocketHandle>{1});
  EXPECT_TRUE(set.received(1, "\r\n", false, t0));
  auto first = set.take_ready();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->handle, 1);  // arrived first
  EXPECT_EQ(first->request, "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(set.take_ready()->handle, 2);
  EXPECT_FALSE(set.take_ready());
  EXPECT_EQ(set.size(), 0u);
}

TEST(PendingSet, FullSetDropsTheOldestStillSending) {
  PendingSet set(3, 1000ms);
  set.add(1, t0);
  set.add(2, t0);
  set.add(3, t0);
  set.received(1, "GET / HTTP/1.1\r\n\r\n", false, t0);  // 1 is ready: it stays
  EXPECT_EQ(set.add(4, t0), 2);
  EXPECT_EQ(set.add(5, t0), 3);
  EXPECT_EQ(set.add(6, t0), 4);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.take_ready()->handle, 1);
}

TEST(PendingSet, FullSetDropsTheSilentBeforeThoseSending) {
  PendingSet set(3, 1000ms);
  set.add(1, t0);
  set.add(2, t0 + 1ms);
  set.add(3, t0 + 2ms);
  set.received(1, "GET /x", false, t0 + 3ms);  // the oldest, but on its way
  EXPECT_EQ(set.add(4, t0 + 4ms), 2);          // silent longest
  EXPECT_EQ(set.add(5, t0 + 5ms), 3);
  set.received(4, "G", false, t0 + 6ms);
  set.received(5, "G", false, t0 + 7ms);
  set.received(1, "E", false, t0 + 8ms);
  // All of them sending: the one not heard from longest goes.
  EXPECT_EQ(set.add(6, t0 + 9ms), 4);
  // A newcomer that has sent nothing yet is the first to go after that.
  EXPECT_EQ(set.add(7, t0 + 10ms), 6);
  set.received(1, "T / HTTP/1.1\r\n\r\n", false, t0 + 11ms);
  set.received(5, "ET / HTTP/1.1\r\n\r\n", false, t0 + 11ms);
  set.received(7, "GET / HTTP/1.1\r\n\r\n", false, t0 + 11ms);
  // Every one waiting for a slot: the oldest of them.
  EXPECT_EQ(set.add(8, t0 + 12ms), 1);
}

TEST(PendingSet, RequestsThatNeedNoSlotAreHandedOutApart) {
  PendingSet set(8, 1000ms, 300ms,
                 [](std::string_view request) { return request.starts_with("GET /P"); });
  set.add(1, t0);
  set.add(2, t0);
  set.add(3, t0);
  set.received(1, "GET /P/x HTTP/1.1\r\n\r\n", false, t0 + 900ms);
  set.received(2, "GET /nope HTTP/1.1\r\n\r\n", false, t0);
  set.received(3, "GET /nope", false, t0);  // partial: handled as it is once its time is up
  EXPECT_EQ(set.take_slotless()->handle, 2);
  EXPECT_FALSE(set.take_slotless());
  EXPECT_TRUE(set.expire(t0 + 1000ms).empty());
  EXPECT_EQ(set.take_slotless()->request, "GET /nope");
  EXPECT_EQ(set.take_ready()->handle, 1);
  EXPECT_EQ(set.size(), 0u);
}

TEST(PendingSet, TimeLimits) {
  // A second for the request to arrive, then 0.3 s for a slot.
  PendingSet set(8, 1000ms, 300ms);
  set.add(1, t0);  // silent
  set.add(2, t0);  // a partial request
  set.add(3, t0);  // complete, but no slot comes free
  set.received(2, "GET /mjnj8419.vum", false, t0);
  set.received(3, "GET / HTTP/1.1\r\n\r\n", false, t0 + 500ms);
  EXPECT_EQ(set.next_deadline(), t0 + 800ms);
  EXPECT_TRUE(set.expire(t0 + 799ms).empty());
  EXPECT_EQ(set.expire(t0 + 800ms), std::vector<SocketHandle>{3});
  // The silent one goes; the partial one is handled as it is, as a slow client's always was.
  EXPECT_EQ(set.expire(t0 + 1000ms), std::vector<SocketHandle>{1});
  EXPECT_EQ(set.next_deadline(), t0 + 1300ms);
  auto partial = set.take_ready();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->request, "GET /mjnj8419.vum");
}

TEST(PendingSet, HangUpsAndOversizedRequests) {
  PendingSet set(8, 1000ms);
  set.add(1, t0);
  set.add(2, t0);
  set.add(3, t0);
  EXPECT_FALSE(set.received(1, "", true, t0));       // gone without a word: closed, no thread
  EXPECT_TRUE(set.received(2, "GET /x", true, t0));  // half a request, then the end: handled
  EXPECT_FALSE(set.received(3, std::string(70 * 1024, 'x'), false, t0));  // too large
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.take_ready()->request, "GET /x");
}

}  // namespace
}  // namespace ravelin

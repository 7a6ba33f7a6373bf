// The server under abuse: a flood of idle connections, a client that trickles bytes, a body of a
// megabyte. It stays up, its memory stays bounded, and a normal request is answered afterwards.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "sq_web/http/request.h"
#include "tests/http/test_client.h"

namespace ravelin::testing {
namespace {

const std::string kTestRequest = "GET /mjnj8419.vum HTTP/1.1\r\n\r\n";

// A normal request is answered, retrying while the listen queue may still be full of the abuse.
bool answered_normally(long port) {
  return wait_for([&] { return round_trip(port, kTestRequest).bytes == ok_response(kTestPage); },
                  60s);
}

TEST(Abuse, IdleFloodTrickleAndHugeBody) {
  ServerFixture fx;
  ASSERT_NE(fx.port(), 0);
  ASSERT_TRUE(answered_normally(fx.port()));
  const long rss_before = resident_bytes();

  // 200 connections that send nothing. Connects are not waited for: once the listen queue is
  // full the system holds further ones back.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback_nowait(fx.port());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 100u);

  // While they hang around: a client that trickles a request a byte at a time, and one that
  // announces and pushes a megabyte of body. Both connect once the flood has been drained enough.
  std::thread trickle([&] {
    int fd = -1;
    wait_for([&] { return (fd = connect_loopback(fx.port())) >= 0; }, 30s);
    ASSERT_GE(fd, 0);
    // A request line that never ends: it trickles on until the server hangs up.
    const std::string start = "GET /mjnj8419.vum?";
    send_all(fd, start);
    Reply r;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!r.closed && std::chrono::steady_clock::now() < deadline) {
      if (!send_all(fd, "a")) r.closed = true;
      std::this_thread::sleep_for(50ms);  // the trickle itself
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) r.bytes.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) r.closed = true;
    }
    close(fd);
    // The server gave up on it after its read window: no answer, connection closed.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
  });
  std::thread huge([&] {
    int fd = -1;
    wait_for([&] { return (fd = connect_loopback(fx.port())) >= 0; }, 30s);
    ASSERT_GE(fd, 0);
    const std::string body(1 << 20, 'x');
    send_all(fd, "POST /mjnj8419.vum HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n");
    send_all(fd, body);  // the server stops reading; this ends when it closes
    Reply r = read_until_closed(fd, 30s);
    close(fd);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
  });
  trickle.join();
  huge.join();
  for (int fd : idle) close(fd);

  EXPECT_TRUE(answered_normally(fx.port()));
  EXPECT_TRUE(wait_for([&] { return fx.clients() == 0; }, 30s));
  // Only a gross leak fails this: the abuse must not leave megabytes behind.
  EXPECT_LT(resident_bytes() - rss_before, 64L << 20);
}

// A flood of strangers' requests while all four slots are busy, with an honest request among
// them: the listener closes each stranger itself, without waiting for a slot, so the flood neither
// fills the set of connections in waiting nor pushes the honest one out; it is served as soon as
// a slot frees.
TEST(Abuse, StrangersFloodTakesNoSlotAndPushesNobodyOut) {
  ServerFixture fx;
  ASSERT_NE(fx.port(), 0);
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connect_loopback(fx.port()));
    send_all(busy.back(), "GET /P/block HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(wait_for([&] { return fx.blocked() == 4; }));

  const auto send_request = [&](const std::string& request) {
    const int fd = connect_loopback(fx.port());
    EXPECT_GE(fd, 0);
    send_all(fd, request);
    shutdown(fd, SHUT_WR);
    return fd;
  };
  // More than the set holds before the honest request and after it.
  std::vector<int> strangers;
  for (int i = 0; i < 80; ++i) strangers.push_back(send_request("GET /nope HTTP/1.1\r\n\r\n"));
  const int honest = send_request(kTestRequest);
  for (int i = 0; i < 80; ++i) strangers.push_back(send_request("GET /nope HTTP/1.1\r\n\r\n"));

  for (int fd : strangers) {
    const Reply r = read_until_closed(fd);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    close(fd);
  }
  EXPECT_EQ(fx.blocked(), 4);  // all closed while every slot stayed busy

  fx.release(1);
  EXPECT_EQ(read_until_closed(honest).bytes, ok_response(kTestPage));
  close(honest);
  fx.release(3);
  for (int fd : busy) {
    EXPECT_EQ(read_until_closed(fd).bytes, ok_response("<block>"));
    close(fd);
  }
  EXPECT_TRUE(wait_for([&] { return fx.clients() == 0; }));
  EXPECT_EQ(fx.refused(), strangers.size());  // the strangers, and nobody else
  EXPECT_EQ(fx.requests(), strangers.size() + 5);
}

// 50 connections that stay silent or trickle, each opened again as soon as the server drops it:
// they wait without a slot, so a normal client is still served, and fast.
TEST(Abuse, ReopenedIdleConnectionsTakeNoSlot) {
  ServerFixture fx;
  ASSERT_NE(fx.port(), 0);
  ASSERT_TRUE(answered_normally(fx.port()));
  IdleAttack attack(fx.port(), 50);
  std::this_thread::sleep_for(1500ms);  // the attack under way: the first ones dropped
  const ServedRatio r = measure_served(fx.port(), 40, 1000ms);
  EXPECT_GT(attack.reopened(), 50);  // over the two seconds of measuring
  EXPECT_GE(r.in_time, 38) << r.served << " served, worst " << r.worst_ms << " ms";
  EXPECT_GT(fx.refused(), 0u);  // the dropped ones are counted
}

}  // namespace
}  // namespace ravelin::testing

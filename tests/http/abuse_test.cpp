// The server under abuse: a flood of idle connections, a client that trickles bytes, a body of a
// megabyte. It stays up, its memory stays bounded, and a normal request is answered afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// A connection with a small receive buffer, so that the server cannot park a large answer in the
// system's buffers and has to wait for the reader; -1 on failure.
int connect_small_window(long port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int size = 8 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sixteen readers of a large page, each taking about 40 KB a second: they wait for their socket
// without holding a slot, so an honest client polling every 50 ms is answered every time, and
// every reader gets its share.
TEST(Abuse, SlowReadersShareTheLine) {
  ServerFixture fx;
  ASSERT_NE(fx.port(), 0);
  constexpr int kReaders = 16;
  std::atomic<bool> done{false};
  std::vector<std::atomic<std::size_t>> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      const int fd = connect_small_window(fx.port());
      ASSERT_GE(fd, 0);
      send_all(fd, "GET /P/big HTTP/1.1\r\n\r\n");
      char buf[4096];
      while (!done.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got[i] += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(100ms);  // the reader's pace: 4 KB each 0.1 s
      }
      close(fd);
    });
  }
  // All sixteen asked before the honest client starts.
  ASSERT_TRUE(wait_for(
      [&] {
        std::size_t n = 0;
        for (const auto& c : fx.calls()) n += c.path == "big";
        return n == kReaders;
      },
      60s));

  const ServedRatio honest = measure_served(fx.port(), 40, 10s);
  EXPECT_EQ(honest.served, 40) << "worst " << honest.worst_ms << " ms";
  // Every reader has had data by now, the page's head and more.
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& c : got)
          if (c.load() <= 1024) return false;
        return true;
      },
      60s));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(fx.slow_readers(), 0u);
}

// A reader that takes nothing for a whole window is closed and counted; its slot was free all
// along.
TEST(Abuse, StalledReaderClosedAndCounted) {
  ServerFixture fx("P", SlowReaderRule{1024, 300ms});
  ASSERT_NE(fx.port(), 0);
  const int fd = connect_small_window(fx.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /P/big HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(wait_for([&] { return fx.slow_readers() == 1; }, 60s));
  EXPECT_TRUE(answered_normally(fx.port()));
  const Reply r = read_until_closed(fd, 60s);
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.bytes.size(), kBigPageBytes);
  close(fd);
}

// This process's processor time (all threads) so far.
std::chrono::microseconds cpu_time() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Out of descriptors with connections waiting to be accepted: the listener neither spins on the
// failing accept nor loses those connections; once descriptors are free again it serves them.
TEST(Abuse, OutOfDescriptorsRestsThenServes) {
  ServerFixture fx;
  ASSERT_NE(fx.port(), 0);
  ASSERT_TRUE(answered_normally(fx.port()));
  // Its summary shown before the descriptors run out: the sanitizers' own checks of a first call
  // need a descriptor (they probe memory through a pipe), and without one they take a sound
  // object for a broken one.
  ASSERT_EQ(fx.summaries().size(), 1u);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  // Four client sockets first, then every descriptor left taken, then the connections made: the
  // system completes them, but the server has no descriptor to accept one with.
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(clients.back(), 0);
  }
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (int fd : clients) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(fx.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(send_all(fd, kTestRequest));
  }

  // Two seconds of this: a resource bound, with room for a loaded machine (a spinning listener
  // takes a whole core).
  const auto cpu_before = cpu_time();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto cpu = cpu_time() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  EXPECT_LT(cpu.count(), std::chrono::duration_cast<std::chrono::microseconds>(wall).count() / 20)
      << "listener busy while out of descriptors";

  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : clients) {
    EXPECT_EQ(read_until_closed(fd, 30s).bytes, ok_response(kTestPage));
    close(fd);
  }
  EXPECT_TRUE(answered_normally(fx.port()));
}

}  // namespace
}  // namespace ravelin::testing

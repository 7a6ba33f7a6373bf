// The real program under the faults found by outside testing: a console that does not drain,
// large files read by slow clients, weak web passwords.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using test::DevSim;
using test::RavelinRun;

const std::string kPass = "Kq7vLm2xRt9wZp4n";

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Standard output is a pipe nobody reads (a stalled log reader, a terminal stopped with Ctrl-S).
// Every request is still answered at once; once the pipe drains, a line says how many summaries
// were dropped.
TEST(WebFrontProgram, StalledConsoleNeverHoldsARequest) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  fcntl(out[1], F_SETPIPE_SZ, 4096);  // full after a few dozen summaries
  DevSim sim;
  test::RunOptions options;
  options.stdout_fd = out[1];
  RavelinRun app(sim, "WEBPASS|" + kPass + "\r\n", options);
  close(out[1]);
  const std::string page = get("/" + kPass + "/index.php?cl=mkf");
  ASSERT_TRUE(testing::wait_for(
      [&] { return testing::round_trip(app.webport(), page).bytes.starts_with("HTTP/1.1 200"); },
      10s));

  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    testing::Reply r = [&] {
      int fd = testing::connect_loopback(app.webport());
      testing::send_all(fd, page);
      shutdown(fd, SHUT_WR);
      testing::Reply reply = testing::read_until_closed(fd, 3s);
      close(fd);
      return reply;
    }();
    if (r.bytes.starts_with("HTTP/1.1 200") && std::chrono::steady_clock::now() - t0 < 2s)
      ++answered;
  }
  EXPECT_EQ(answered, 200);

  // Drain: the queued summaries come, then the count of the dropped ones.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find("request summaries dropped") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(seen.find("request summaries dropped: the console did not drain\n"), std::string::npos);
  EXPECT_EQ(seen.find(kPass), std::string::npos);  // the secret never reaches the console
  EXPECT_TRUE(app.running()) << app.output();
  close(out[0]);
}

}  // namespace
}  // namespace ravelin

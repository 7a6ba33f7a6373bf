// The real program under the faults found by outside testing: a console that does not drain,
// large files read by slow clients, weak web passwords.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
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
// Every request is still answered; once the pipe drains, a line says how many summaries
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
    int fd = testing::connect_loopback(app.webport());
    testing::send_all(fd, page);
    shutdown(fd, SHUT_WR);
    if (testing::read_until_closed(fd, 5s).bytes.starts_with("HTTP/1.1 200")) ++answered;
    close(fd);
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

// On a terminal the summary goes to row 4, column 0, over the previous one, and the cursor goes
// back where it was: the terminal holds one live request line instead of scrolling.
TEST(WebFrontProgram, SummaryOnATerminalStaysOnRowFour) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  DevSim sim;
  test::RunOptions options;
  options.stdout_fd = terminal;
  RavelinRun app(sim, "WEBPASS|" + kPass + "\r\n", options);
  close(terminal);
  const std::string page = get("/" + kPass + "/index.php?cl=mkf");
  ASSERT_TRUE(testing::wait_for(
      [&] { return testing::round_trip(app.webport(), page).bytes.starts_with("HTTP/1.1 200"); },
      10s));
  const std::string expected =
      "\0337\033[5;1H***/index.php GET:cl=mkf" + std::string(60, ' ') + "\033[K\0338";
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(seen.find(expected), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;  // nothing scrolls
  app.stop();
  close(master);
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Four clients ask for a 27 MB file and do not read for a while, then read it all: the file is
// streamed, so the program's memory stays near its idle size and returns to it, and each client
// gets exactly the file without its leading and trailing blanks.
TEST(WebFrontProgram, LargeFileStreamedToSlowReaders) {
  DevSim sim;
  RavelinRun app(sim, "WEBPASS|" + kPass + "\r\n");
  std::string content(27 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  content.front() = content.back() = 'x';
  {
    std::ofstream f(app.dir() + "/web/big.bin", std::ios::binary);
    f << "   " << content << "    ";
  }
  const std::string request = get("/" + kPass + "/big.bin");
  ASSERT_TRUE(testing::wait_for(
      [&] { return testing::round_trip(app.webport(), get("/mjnj8419.vum")).bytes != ""; }, 10s));
  const long idle = rss_kb(app.pid());
  ASSERT_GT(idle, 0);

  std::vector<int> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(testing::connect_loopback(app.webport()));
    testing::send_all(readers.back(), request);
  }
  long peak = 0;
  for (int i = 0; i < 30; ++i) {  // the readers stall for 1.5 s
    peak = std::max(peak, rss_kb(app.pid()));
    std::this_thread::sleep_for(50ms);
  }
  // Then each reads at its own pace, all at once: one after the other, the last would wait out
  // the others' transfers, and the server drops a reader that takes nothing for 5 s.
  const std::string expected = testing::ok_response(content);
  std::vector<std::future<testing::Reply>> replies;
  for (int fd : readers)
    replies.push_back(std::async(std::launch::async, [fd] {
      testing::Reply r = testing::read_until_closed(fd, 60s);
      close(fd);
      return r;
    }));
  for (auto& reply : replies) {
    const testing::Reply r = reply.get();
    EXPECT_EQ(r.bytes.size(), expected.size());
    EXPECT_TRUE(r.bytes == expected);
  }
  // The file's size would show four times over if it were held; an instrumented build idles
  // higher, so there only the growth counts.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - idle, 30 * 1024) << "idle " << idle << " kB";
#else
  EXPECT_LT(peak, 60 * 1024) << "idle " << idle << " kB";
#endif
  EXPECT_TRUE(testing::wait_for([&] { return rss_kb(app.pid()) < idle + 8 * 1024; }, 5s))
      << "idle " << idle << " kB, now " << rss_kb(app.pid()) << " kB";
  EXPECT_TRUE(app.running()) << app.output();
}

}  // namespace
}  // namespace ravelin

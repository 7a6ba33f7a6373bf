#include "sq_web/app/headless_toolkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace ravelin {
namespace {

std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(HeadlessToolkit, MessageBoxesBecomeLinesWithTheirTitle) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  {
    auto tk = make_headless_toolkit(err);
    tk->build_window(WindowSetup{1, 1, "PORTS WEB:80 COM:1"}, {});
    tk->message_box("Fehler bei Com_ReadMode ", "");
    tk->message_box("COM 1 konnte nicht geschlossen werden", "Fehler:");
    tk->message_box("Gr\xFC\xDF", "\xC4");  // Windows-1252 umlauts reach the stream as UTF-8
    tk->set_log("ignored");
    EXPECT_EQ(tk->send_line(), "");
  }
  EXPECT_EQ(read_all(err),
            "[ravelin] Fehler bei Com_ReadMode \n"
            "[Fehler:] COM 1 konnte nicht geschlossen werden\n"
            "[\xC3\x84] Gr\xC3\xBC\xC3\x9F\n");
  std::fclose(err);
}

TEST(HeadlessToolkit, LoopEndsLikeEscapeOnTermAndInt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto tk = make_headless_toolkit(stderr);
    std::thread t([sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::raise(sig);
    });
    EXPECT_EQ(tk->run_loop(), LoopExit::escape);
    t.join();
  }
  // A signal that came before the loop began ends it at once.
  auto tk = make_headless_toolkit(stderr);
  std::raise(SIGTERM);
  EXPECT_EQ(tk->run_loop(), LoopExit::escape);
}

// The service manager's stop comes from a thread of its own, once the loop has said it runs.
TEST(HeadlessToolkit, LoopTellsItBeganAndEndsOnRequestFromAnotherThread) {
  std::atomic<bool> began{false};
  auto tk = make_headless_toolkit(stderr, [&] { began = true; });
  EXPECT_FALSE(began);  // not at start-up: only when the program serves
  std::thread stopper([&] {
    while (!began) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    end_headless_loop();
  });
  EXPECT_EQ(tk->run_loop(), LoopExit::escape);
  stopper.join();
  EXPECT_TRUE(began);
}

}  // namespace
}  // namespace ravelin

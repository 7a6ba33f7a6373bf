// The program's command line and its run without a window, as an operator or a service manager
// meets them: the real program, the device simulator, loopback HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DevSim;
using test::RavelinRun;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// No display and no platform chosen: what a service or an ssh session sees.
const std::vector<std::string> kNoDisplay{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string http_get(long port, const std::string& path) {
  return testing::round_trip(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").bytes;
}

TEST(CommandLine, HelpAndVersionAnswerAndOpenNothing) {
  DevSim sim;
  TempDir dir;
  // Settings that would open the simulator and listen, were the program to start.
  const long port = test::free_tcp_port();
  write_file(dir.path() + "/config.ini",
             "DEVICE|" + sim.device() + "\r\nWEBPORT|" + std::to_string(port) + "\r\n");
  struct Case {
    std::string arg;
    std::string says;
  };
  for (const Case& c : {Case{"--help", "Usage: ravelin"}, Case{"-h", "--headless"},
                        Case{"--version", "ravelin 0.1.0\nferrolib 0.1.0"}}) {
    SCOPED_TRACE(c.arg);
    auto r = test::run_to_end(test::without_console({test::program_path(), c.arg}), dir.path(),
                              kNoDisplay);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.says));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(sim.events().find("open"), std::string::npos) << sim.events();
  EXPECT_EQ(testing::connect_loopback(port), -1);

  auto wrong = test::run_to_end(test::without_console({test::program_path(), "--no-such"}),
                                dir.path(), kNoDisplay);
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_THAT(wrong.err, HasSubstr("unknown argument --no-such"));
  EXPECT_EQ(sim.events().find("open"), std::string::npos) << sim.events();
}

TEST(CommandLine, CheckReportsValuesOriginsAndWhatWouldStopTheProgram) {
  DevSim sim;
  const std::string dev = sim.device();
  const std::string good = "DEVICE|" + dev + "\r\nWEBPORT|8089\r\nWEBPASS|a-secret\r\n";
  struct Case {
    std::string name;
    std::string ini;  // "" writes no file
    bool web;
    int status;
    std::vector<std::string> says;
    std::vector<std::string> not_says;
  };
  const Case cases[] = {
      {"good",
       good,
       true,
       0,
       {"WEBPORT  = \"8089\"  (file, line 2)", "BAUD     = \"9600\"  (default)",
        "WEBPASS  = (set, 8 characters)", "serial port: " + dev, "ravelin would start"},
       {"warning:", "error:", "a-secret"}},
      // One line that holds a line feed: DEVICE names a file that is not there.
      {"LF only",
       "DEVICE|" + dev + "\n",
       true,
       1,
       {"lines ended by LF alone", "DEVICE   = \"" + dev + "\\n\"",
        "error: serial port: " + dev + "\n does not exist", "ravelin would stop"},
       {}},
      {"LF only, several keys",
       "DEVICE|" + dev + "\nWEBPORT|8089\n",
       true,
       1,
       {"lines ended by LF alone", "line 1 is skipped", "WEBPORT  = \"80\"  (default)"},
       {}},
      {"unknown key",
       good + "WEBPORTS|1\r\nCOLOUR|red\r\n",
       true,
       0,
       {"unknown key \"COLOUR\" (line 5)", "unknown key \"WEBPORTS\" (line 4)"},
       {"error:"}},
      {"shadowed key",
       "COMX|3\r\nCOM|5\r\n" + good,
       true,
       0,
       {"COM      = \"5\"  (file, line 2 \"COMX\")",
        "line 2: \"COM\" is shadowed: names are found by their beginning, so it sets \"COMX\"",
        "\"COMX\" (line 1) answers for COM"},
       {"error:"}},
      {"missing device",
       "DEVICE|/dev/no-such-tty\r\nWEBPASS|a-secret\r\n",
       true,
       1,
       {"error: serial port: /dev/no-such-tty does not exist", "ravelin would stop at start"},
       {}},
      {"missing web folder", good, false, 0, {"warning: no web/ folder"}, {"error:"}},
      // Without settings COM1 means /dev/ttyS0, which no-console makes /dev/null; either way
      // the built-in secret is worth a word.
      {"no settings file", "", true, -1, {"no such file", "WEBPASS is the built-in one"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.ini.empty()) write_file(dir.path() + "/config.ini", c.ini);
    if (c.web) fs::create_directory(dir.path() + "/web");
    // --dir names the folder; the run itself starts elsewhere.
    auto r = test::run_to_end(
        test::without_console({test::program_path(), "--check", "--dir", dir.path()}), "/",
        kNoDisplay);
    if (c.status >= 0) {
      EXPECT_EQ(r.exit_code, c.status) << r.out;
    }
    for (const std::string& s : c.says) EXPECT_THAT(r.out, HasSubstr(s));
    for (const std::string& s : c.not_says) EXPECT_THAT(r.out, Not(HasSubstr(s)));
  }
  EXPECT_EQ(sim.events().find("open"), std::string::npos) << sim.events();
}

TEST(Headless, ServesTheTestPageAndTheStatusFrameWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    bool says_no_display;
  };
  for (const Case& c : {Case{{"--headless"}, false}, Case{{}, true}}) {
    SCOPED_TRACE(c.args.empty() ? "no display" : c.args[0]);
    DevSim sim({"--start", "2048", "--rate", "0"});
    // A wide answer time-out: a loaded machine may keep the simulator waiting.
    RavelinRun app(sim, "WEBPASS|pw\r\nWEBBIND|127.0.0.1\r\nTIMEOUT|1000\r\n",
                   test::RunOptions{"", c.args, kNoDisplay});
    // Generous bounds: a sanitizer build on a busy machine starts and stops slowly.
    ASSERT_TRUE(test::wait_until([&] { return sim.recorded() == "Q=4000H=4000"; }, 20s))
        << app.output();
    EXPECT_THAT(http_get(app.webport(), "/mjnj8419.vum"), HasSubstr("Test"));
    EXPECT_THAT(http_get(app.webport(), "/pw/index.php?cl=dat"),
                HasSubstr("  parent.status[\"sw\"] = 50.0000;\r\n"));
    EXPECT_EQ(app.output().find("no display") != std::string::npos, c.says_no_display)
        << app.output();
    // SIGTERM ends it like Escape: cleanly, status 0.
    const int status = app.stop(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << app.output();
  }
}

TEST(Headless, AWrongDeviceEndsWithStatusOneAndSaysWhy) {
  TempDir dir;
  write_file(dir.path() + "/config.ini", "DEVICE|/dev/no-such-tty\r\nWEBPORT|" +
                                             std::to_string(test::free_tcp_port()) + "\r\n");
  auto r = test::run_to_end(test::without_console({test::program_path(), "--headless"}), dir.path(),
                            kNoDisplay, 5000ms);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "[ravelin] Fehler bei Copmort\n"
            "[ravelin] Fehler bei Copmort\n"
            "[ravelin] Fehler bei Com_ReadMode \n"
            "[Fehler:] COM 1 konnte nicht geschlossen werden\n");
}

TEST(Headless, StartWarnsOnceAboutLfOnlySettings) {
  DevSim sim;
  TempDir dir;
  const long port = test::free_tcp_port();
  // The file runs together into one line, so it names no device: the start fails at once.
  write_file(dir.path() + "/config.ini", "WEBPORT|" + std::to_string(port) + "\nBAUD|9600\n");
  auto r = test::run_to_end(test::without_console({test::program_path(), "--headless"}), dir.path(),
                            kNoDisplay, 5000ms);
  const std::string warning = "has lines ended by LF alone";
  const size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ravelin

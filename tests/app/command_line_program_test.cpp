// The program's command line and its run without a window, as an operator or a service manager
// meets them: the real program, the device simulator, loopback HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sq_web/http/socket.h"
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string http_get(long port, const std::string& path) {
  return testing::round_trip(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").bytes;
}

// The program's own words: standard output and error without the CR that Windows puts before
// every line feed.
// This process's name as the system keeps it (/proc/self/comm).
std::string own_name() {
  std::string name = read_file("/proc/self/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string plain(std::string s) {
  std::erase(s, '\r');
  return s;
}

// The program with `args`, as the tests run it: through the launcher (Wine) when one is set,
// else inside no-console.
std::vector<std::string> program(std::vector<std::string> args) {
  std::vector<std::string> argv = test::program_launcher();
  argv.push_back(test::program_path());
  argv.insert(argv.end(), args.begin(), args.end());
  return test::program_launcher().empty() ? test::without_console(argv) : argv;
}

TEST(CommandLineProgram, HelpAndVersionAnswerAndOpenNothing) {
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
                        Case{"/?", "--check [--dir DIR] [--user NAME]"},
                        Case{"--version", "ravelin 0.1.0\nferrolib 0.1.0"}}) {
    SCOPED_TRACE(c.arg);
    auto r = test::run_to_end(program({c.arg}), dir.path(), kNoDisplay, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(plain(r.out), HasSubstr(c.says));
    EXPECT_EQ(r.err, "");
    // Windows has no signals to end on and no display to look for.
    if (c.arg == "--help" && test::program_is_windows()) {
      EXPECT_THAT(r.out, Not(HasSubstr("SIGTERM")));
      EXPECT_THAT(r.out, Not(HasSubstr("display")));
    }
  }
  EXPECT_EQ(sim.events().find("open"), std::string::npos) << sim.events();
  EXPECT_EQ(testing::connect_loopback(port), -1);

  auto wrong = test::run_to_end(program({"--no-such"}), dir.path(), kNoDisplay, 30s);
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_THAT(wrong.err, HasSubstr("unknown argument --no-such"));
  EXPECT_EQ(sim.events().find("open"), std::string::npos) << sim.events();
}

TEST(CommandLineProgram, CheckReportsValuesOriginsAndWhatWouldStopTheProgram) {
  DevSim sim;
  const std::string dev = test::device_for_program(sim.device());
  const std::string good = "DEVICE|" + dev + "\r\nWEBPORT|" +
                           std::to_string(test::free_tcp_port()) + "\r\nWEBPASS|a-long-secret\r\n";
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
       {"BAUD     = \"9600\"  (default)", "WEBPASS  = (set, 13 characters)", "serial port: " + dev,
        "low latency: not offered", "ravelin would start"},
       {"warning:", "error:", "a-long-secret"}},
      {"unknown key",
       good + "WEBPORTS|1\r\nCOLOUR|red\r\n",
       true,
       0,
       {"unknown key \"COLOUR\" (line 5)", "unknown key \"WEBPORTS\" (line 4)"},
       {"error:"}},
      // A later line sets the value of the first entry whose name begins with its own.
      {"prefix rule",
       "BAUDRATE|19200\r\n" + good + "BAUD|9600\r\n",
       true,
       0,
       {"BAUD     = \"9600\"  (file, line 5 \"BAUDRATE\")",
        "line 5 \"BAUD\" adds no setting of its own: it sets the value of \"BAUDRATE\" (line 1)"},
       {"error:", "shadowed"}},
      {"missing web folder", good, false, 0, {"warning: no web/ folder"}, {"error:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.ini.empty()) write_file(dir.path() + "/config.ini", c.ini);
    if (c.web) fs::create_directory(dir.path() + "/web");
    // --dir names the folder; the run itself starts elsewhere.
    auto r = test::run_to_end(program({"--check", "--dir", dir.path()}), "/", kNoDisplay, 30s);
    EXPECT_EQ(r.exit_code, c.status) << r.out;
    for (const std::string& s : c.says) EXPECT_THAT(plain(r.out), HasSubstr(s));
    for (const std::string& s : c.not_says) EXPECT_THAT(plain(r.out), Not(HasSubstr(s)));
  }
  EXPECT_EQ(sim.events().find("open"), std::string::npos) << sim.events();
}

// Every settings mistake an operator makes: what --check says (and its status), and what a
// headless start says before it ends with status 1. Mistakes a start lives with are warnings.
TEST(SettingsMistakes, CheckAndStartSayTheSameAndAStartThatCannotWorkEnds) {
  DevSim sim;
  const std::string dev = test::device_for_program(sim.device());
  const bool windows = test::program_is_windows();
  // A port another program listens on.
  std::string why;
  const SocketHandle taken = SOCKETCREATE(1, 0, &why, "127.0.0.1");
  ASSERT_NE(taken, 0) << why;
  ASSERT_TRUE(SOCKETLISTEN(taken, 1));
  const std::string taken_port = std::to_string(socket_local_port(taken));
  // On Linux the holder is named: this test's own process.
  const std::string taken_by =
      windows ? "another program" : own_name() + " (pid " + std::to_string(getpid()) + ")";
  const std::string port = std::to_string(test::free_tcp_port());
  const std::string device = "DEVICE|" + dev + "\r\n";
  const std::string secret = "WEBPASS|a-long-secret\r\n";
  const std::string web = "WEBBIND|127.0.0.1\r\nWEBPORT|" + port + "\r\n";
  struct Case {
    std::string name;
    std::optional<std::string> ini;  // nothing: no config.ini at all
    int check_status;
    std::string check_says;
    std::string start_says;  // "": the start is not tried (it would run)
    bool on_windows = true;
  };
  const Case cases[] = {
      {"BOM", "\xEF\xBB\xBF" + device + web + secret, 0, "byte-order mark", ""},
      // One line with two "|": no DEVICE, so COM1, which no-console makes /dev/null.
      {"LF only", "DEVICE|" + dev + "\nWEBPORT|" + port + "\n", 1, "lines ended by LF alone",
       "has lines ended by LF alone", false},
      {"no file", std::nullopt, 1, "config.ini: every key would take its default",
       "every key takes its default; the serial port is COM1", false},
      {"missing device", "DEVICE|/dev/no-such-tty\r\n" + web + secret, 1,
       "serial port /dev/no-such-tty (DEVICE, line 1) does not exist",
       "serial port /dev/no-such-tty (DEVICE, line 1) does not exist", false},
      {"BAUD fast", device + "BAUD|fast\r\n" + web + secret, 1, "BAUD fast (line 2) is not a speed",
       "ravelin: BAUD fast (line 2) is not a speed"},
      {"WEBPORT 70000", device + "WEBPORT|70000\r\n" + secret, 1,
       "WEBPORT 70000 (line 2) is not a port number (1 to 65535)",
       "WEBPORT 70000 (line 2) is not a port number (1 to 65535)"},
      {"WEBPORT abc", device + "WEBPORT|abc\r\n" + secret, 1,
       "WEBPORT abc (line 2) is not a port number", "WEBPORT abc (line 2) is not a port number"},
      {"WEBBIND name", device + "WEBBIND|localhost\r\nWEBPORT|" + port + "\r\n" + secret, 1,
       "not a numeric IPv4 or IPv6 address", "not a numeric IPv4 or IPv6 address"},
      {"WEBBIND blank", device + "WEBBIND|127.0.0.1 \r\nWEBPORT|" + port + "\r\n" + secret, 1,
       "of \"127.0.0.1 \":", "not a numeric IPv4 or IPv6 address"},
      {"WEBPORT taken", device + "WEBBIND|127.0.0.1\r\nWEBPORT|" + taken_port + "\r\n" + secret, 1,
       "cannot listen on port " + taken_port + " of 127.0.0.1: port in use by " + taken_by,
       "cannot listen on port " + taken_port + " of 127.0.0.1: port in use by " + taken_by},
      {"REPEAT", device + web + secret + "REPEAT|1s\r\n", 0,
       "REPEAT 1s (line 5) is not a number of milliseconds", ""},
      {"GAP", device + web + secret + "GAP|20000\r\n", 0, "GAP 20000 (line 5) is above 10000", ""},
      {"Q", device + web + secret + "Q|12345\r\n", 0, "Q 12345 (line 5) is sent as it stands", ""},
      {"sample secret", device + web + "WEBPASS|choose-a-secret\r\n", 0,
       "WEBPASS is the README's example", ""},
      {"short secret", device + web + "WEBPASS|short\r\n", 0, "WEBPASS is shorter than 12", ""},
      {"no secret", device + web, 0, "WEBPASS is the built-in one", ""},
      {"empty secret", device + web + "WEBPASS|\r\n", 0, "WEBPASS is empty", ""},
  };
  for (const Case& c : cases) {
    if (windows && !c.on_windows) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ini = dir.path() + "/config.ini";
    if (c.ini) write_file(ini, *c.ini);
    fs::create_directory(dir.path() + "/web");
    auto check = test::run_to_end(program({"--check"}), dir.path(), kNoDisplay, 30s);
    EXPECT_EQ(check.exit_code, c.check_status) << check.out << check.err;
    EXPECT_THAT(plain(check.out), HasSubstr(c.check_says));
    EXPECT_THAT(plain(check.out), HasSubstr(c.check_status ? "error:" : "warning:"));
    // --check writes nothing, not even the secret a start would add.
    if (c.ini) {
      EXPECT_EQ(read_file(ini), *c.ini);
    } else {
      EXPECT_FALSE(fs::exists(ini));
    }
    if (c.start_says.empty()) continue;
    auto start = test::run_to_end(program({"--headless"}), dir.path(), kNoDisplay, 30s);
    EXPECT_EQ(start.exit_code, 1) << start.err;
    EXPECT_THAT(plain(start.err), HasSubstr(c.start_says));
  }
  SOCKETCLOSE(taken);
}

// --check and a start judge a file by the same reading, whatever mix of line ends it holds: the
// start is tried for real and --check then runs on the very file it used.
TEST(SettingsMistakes, CheckAndStartAgreeOnEveryMixOfLineEnds) {
  DevSim sim;
  const std::string dev = "DEVICE|" + test::device_for_program(sim.device());
  const std::string port = std::to_string(test::free_tcp_port());
  // The web settings first: a file that loses them must not fall back to port 80.
  const std::string head =
      "WEBPASS|a-long-secret\r\nWEBBIND|127.0.0.1\r\nWEBPORT|" + port + "\r\nTIMEOUT|1000\r\n";
  struct Case {
    std::string name;
    std::string ini;
    bool runs;
    bool on_windows = true;
  };
  const Case cases[] = {
      {"CR LF throughout", head + dev + "\r\nMODES|a,b\r\nUNIT|bar\r\n", true},
      {"one line holding a lone LF", head + dev + "\r\nMODES|a,b\nUNIT|bar\r\n", true},
      {"lone LF after the last line", head + dev + "\r\nUNIT|bar\n", true},
      {"lone CR inside a line", head + dev + "\r\nMODES|a,b\rUNIT|bar\r\n", true},
      {"no line end after the device", head + dev, true},
      // The device line runs into the next one, so no device is named: COM1, which is
      // /dev/null here, and the start ends.
      {"the device line ended by LF alone", head + dev + "\nUNIT|bar\r\n", false, false},
      {"LF alone throughout", "WEBPORT|" + port + "\n" + dev + "\n", false, false},
  };
  for (const Case& c : cases) {
    if (test::program_is_windows() && !c.on_windows) continue;
    SCOPED_TRACE(c.name);
    test::RunOptions options{"", {"--headless"}, kNoDisplay};
    options.exact_ini = c.ini;
    bool ran = false;
    std::string dir, output;
    {
      RavelinRun app(sim, "", options);
      dir = app.dir();
      // Running means serving: the test page answers. A start that stops does so at once.
      ASSERT_TRUE(test::wait_until(
          [&] { return !app.running() || !http_get(app.webport(), "/mjnj8419.vum").empty(); }, 30s))
          << app.output();
      ran = app.running();
      output = app.output();
      if (!ran) {
        EXPECT_EQ(app.wait_exit(10s), std::optional<int>(1)) << output;
      } else {
        app.stop(10s);
      }
      auto check = test::run_to_end(program({"--check"}), dir, kNoDisplay, 30s);
      EXPECT_EQ(ran, c.runs) << output;
      EXPECT_EQ(check.exit_code, ran ? 0 : 1) << check.out << output;
    }
  }
}

TEST(Headless, ServesTheTestPageAndTheStatusFrameWithoutADisplay) {
  if (test::program_is_windows()) GTEST_SKIP() << "display detection, signals and COM1 are Linux's";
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

// --check judges access as the user the service runs as, not as the one who runs --check.
TEST(CommandLineProgram, CheckJudgesAsAnotherUser) {
  if (test::program_is_windows()) GTEST_SKIP() << "Windows judges for its own user only";
  if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody here";
  DevSim sim;   // its pseudo-terminal is its owner's alone (mode 0620)
  TempDir dir;  // a private folder: nobody cannot read config.ini in it
  write_file(dir.path() + "/config.ini",
             "DEVICE|" + sim.device() + "\r\nWEBPORT|80\r\nWEBPASS|a-long-secret\r\n");
  auto r = test::run_to_end(program({"--check", "--user", "nobody", "--dir", dir.path()}), "/",
                            kNoDisplay, 30s);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  for (const std::string& s : std::vector<std::string>{
           "judged as user nobody", "error: user nobody cannot read " + dir.path() + "/config.ini",
           "(DEVICE, line 1) cannot be read and written by user nobody",
           "web server cannot listen on port 80: needs privileges"})
    EXPECT_THAT(r.out, HasSubstr(s));
  auto unknown = test::run_to_end(program({"--check", "--user", "no-such-user-here"}), dir.path(),
                                  kNoDisplay, 30s);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.out, HasSubstr("no user no-such-user-here"));
}

// A pseudo-terminal keeps 8 data bits without parity whatever it is asked: no start against the
// simulator, the first or a later one, takes that for a failed line set-up.
TEST(Headless, StartingTwiceAgainstOneSimulatorRaisesNoError) {
  DevSim sim;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RavelinRun app(sim, "WEBPASS|a-long-secret\r\nWEBBIND|127.0.0.1\r\nTIMEOUT|1000\r\n",
                   test::RunOptions{"", {"--headless"}, kNoDisplay});
    const std::string sent = run == 1 ? "Q=4000H=4000" : "Q=4000H=4000Q=4000H=4000";
    ASSERT_TRUE(test::wait_until([&] { return sim.recorded() == sent; }, 20s)) << app.output();
    EXPECT_NE(http_get(app.webport(), "/mjnj8419.vum"), "");
    const int status = app.stop(10s);
    // A Windows program has no SIGTERM to end on: Wine ends it by the signal.
    if (!test::program_is_windows()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << app.output();
    }
    EXPECT_THAT(app.output(), Not(HasSubstr("Fehler")));
    EXPECT_THAT(app.output(), Not(HasSubstr("error")));
  }
}

TEST(Headless, AWrongDeviceEndsWithStatusOneAndSaysWhy) {
  if (test::program_is_windows()) GTEST_SKIP() << "display detection, signals and COM1 are Linux's";
  TempDir dir;
  write_file(dir.path() + "/config.ini", "DEVICE|/dev/no-such-tty\r\nWEBPORT|" +
                                             std::to_string(test::free_tcp_port()) + "\r\n");
  auto r = test::run_to_end(test::without_console({test::program_path(), "--headless"}), dir.path(),
                            kNoDisplay, 5000ms);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  // The boxes a start always shows, then one line that says why.
  EXPECT_EQ(r.err,
            "[ravelin] Fehler bei Copmort\n"
            "[ravelin] Fehler bei Copmort\n"
            "[ravelin] Fehler bei Com_ReadMode \n"
            "[Fehler:] COM 1 konnte nicht geschlossen werden\n"
            "ravelin: serial port /dev/no-such-tty (DEVICE, line 1) does not exist\n");
}

TEST(Headless, StartWarnsOnceAboutLfOnlySettings) {
  if (test::program_is_windows()) GTEST_SKIP() << "display detection, signals and COM1 are Linux's";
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

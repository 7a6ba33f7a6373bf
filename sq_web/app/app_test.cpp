// Start-up, settings and the two ways out, driven through fake toolkit, serial service and
// listener in a temporary working directory.

#include "sq_web/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <random>

#include "sq_web/core/files.h"
#include "sq_web/core/text.h"
#include "sq_web/journal/journal.h"
#include "sq_web/serial/testing/fake_serial.h"
#include "sq_web/state/module.h"
#include "sq_web/state/testing/fake_toolkit.h"

namespace ravelin {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeListener : public Listener {
 public:
  explicit FakeListener(Journal& j) : j_(j) {}
  void start() override { j_.add("listener start"); }
  void stop() override { j_.add("listener stop"); }

 private:
  Journal& j_;
};

// A fresh module and working directory per test; config.ini holds `ini` when given.
class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int runs = 0;
    dir_ =
        (std::filesystem::temp_directory_path() /
         ("ravelin-app-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++runs)))
            .string();
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    // Windows refuses to delete a file still open (the journal's, until the module ends): a
    // folder left in the temporary directory is no failure of the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write_ini(const std::string& ini) { MYWRITEFILE("config.ini", ini); }

  int run() {
    MainServices s;
    s.toolkit = &toolkit;
    s.serial = &serial;
    s.listener = [this](long port) {
      journal.add("listener " + std::to_string(port));
      return std::make_unique<FakeListener>(journal);
    };
    s.end_process = [this](int code) { journal.add("end " + std::to_string(code)); };
    return MAIN(s);
  }
  // The journal without the reads, which only clutter the order of steps.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (auto& e : journal.entries())
      if (e.rfind("COM_READ ", 0) != 0 && e.rfind("button", 0) != 0) out.push_back(e);
    return out;
  }

  ScopedModule m;
  Journal journal;
  FakeToolkit toolkit{journal};
  FakeSerial serial{journal};
  std::string dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(MainTest, NoSettingsFileRunsTheDefaultsInOrderAndEscapeStopsTheListener) {
  EXPECT_EQ(run(), 0);
  EXPECT_THAT(steps(), ElementsAreArray({
                           "window 1,1 PORTS WEB:80 COM:1",
                           "COM_HARD 1 0 0",
                           "COM_OPEN 1",
                           "COM_HARD 1 0 0",
                           "COM_INIT 1 9600 E 7 2",
                           "COM_HARD 1 0 0",
                           "COM_SOFT 1 0",
                           "COM_READMODE 1 1 50",
                           "listener 80",
                           "listener start",
                           "COM_SEND 1 [Q=4000] 1000",
                           "COM_SEND 1 [H=4000] 1000",
                           "loop",
                           "listener stop",
                       }));
  EXPECT_EQ(serial.sent(), "Q=4000H=4000");
  auto status = m->oSTATUS.arr();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].first, "mod");
  EXPECT_EQ(value_text(status[0].second), "1");
  EXPECT_EQ(status[1].first, "sq");
  EXPECT_EQ(value_text(status[1].second), "4000");
  EXPECT_EQ(m->WEBPASS, "Hr8wQz2nVt5yMc4p");
  EXPECT_EQ(m->FILEPATH, std::filesystem::current_path().string() +
                             char(std::filesystem::path::preferred_separator));
  EXPECT_FALSE(m->quitting);  // the Escape way does not close the port
}

TEST_F(MainTest, SettingsAreTakenAsTheFileHoldsThem) {
  struct Case {
    std::string ini;
    std::string sent;
    std::string window;
    std::string init;
  };
  const Case cases[] = {
      {"Q|12\r\n", "Q=12H=4000", "window 1,1 PORTS WEB:80 COM:1", "COM_INIT 1 9600 E 7 2"},
      {"HX|7\r\n", "Q=4000H=7", "window 1,1 PORTS WEB:80 COM:1", "COM_INIT 1 9600 E 7 2"},
      {"BAUD|19200 \r\nWEBPORT|8080\r\nCOM|3\r\n", "Q=4000H=4000",
       "window 1,1 PORTS WEB:8080 COM:3", "COM_INIT 3 19200 E 7 2"},
      {"POS|100,200,300\r\n", "Q=4000H=4000", "window 100,200 PORTS WEB:80 COM:1",
       "COM_INIT 1 9600 E 7 2"},
      {"POS|12\r\n", "Q=4000H=4000", "window 1,1 PORTS WEB:80 COM:1", "COM_INIT 1 9600 E 7 2"},
      // The first name that begins with the key answers for it; blanks stay in sent values.
      // (the settings file's own COM line lands in the COMX entry, which answers for "COM").
      {"COMX|5\r\nCOM|2\r\nQ| 07\r\n", "Q= 07H=4000", "window 1,1 PORTS WEB:80 COM:2",
       "COM_INIT 2 9600 E 7 2"},
      // LF-only lines make one long invalid line; garbage has no valid line: both are defaults.
      {"COM|5\nBAUD|300\nQ|77\n", "Q=4000H=4000", "window 1,1 PORTS WEB:80 COM:1",
       "COM_INIT 1 9600 E 7 2"},
      {std::string("\xff\x00|||\r\n\x01\x02", 10), "Q=4000H=4000", "window 1,1 PORTS WEB:80 COM:1",
       "COM_INIT 1 9600 E 7 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    ScopedModule fresh;
    Journal j;
    FakeToolkit tk(j);
    FakeSerial own_serial(j);
    write_ini(c.ini);
    MainServices s{.toolkit = &tk, .serial = &own_serial, .end_process = [](int) {}};
    MAIN(s);
    EXPECT_EQ(own_serial.sent(), c.sent);
    auto e = j.entries();
    EXPECT_EQ(e.front(), c.window);
    EXPECT_NE(std::find(e.begin(), e.end(), c.init), e.end());
  }
}

TEST_F(MainTest, SqTakesTheQValueAndDeviceNamesThePort) {
  write_ini("DEVICE|/dev/pts/77\r\nQ|12\r\nTIMEOUT|250\r\n");
  run();
  EXPECT_EQ(m->oSTATUS.r("sq", ""), "12");
  auto e = journal.entries();
  EXPECT_NE(std::find(e.begin(), e.end(), "name_device 1 /dev/pts/77"), e.end());
  EXPECT_NE(std::find(e.begin(), e.end(), "COM_READMODE 1 1 250"), e.end());
}

TEST_F(MainTest, GapGoesToTheServiceBeforeTheOpen) {
  struct Case {
    std::string ini;
    std::string entry;  // "" when the service keeps its own rule
  } cases[] = {
      {"", ""},
      {"GAP|80\r\n", "set_read_gap 1 80"},
      {"COM|2\r\nGAP|x\r\n", "set_read_gap 2 0"},  // not a number: the own rule
      // Found by prefix like every key; GAP begins with no other key and no other key with it,
      // so the lines around it keep their own meaning.
      {"GAPX|40\r\nTIMEOUT|90\r\n", "set_read_gap 1 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    ScopedModule fresh;
    Journal j;
    FakeToolkit tk(j);
    FakeSerial own_serial(j);
    write_ini(c.ini);
    MainServices s{.toolkit = &tk, .serial = &own_serial, .end_process = [](int) {}};
    MAIN(s);
    auto e = j.entries();
    auto gap = std::find_if(e.begin(), e.end(),
                            [](const std::string& x) { return x.rfind("set_read_gap", 0) == 0; });
    auto open = std::find_if(e.begin(), e.end(),
                             [](const std::string& x) { return x.rfind("COM_OPEN", 0) == 0; });
    if (c.entry.empty()) {
      EXPECT_EQ(gap, e.end());
    } else {
      ASSERT_NE(gap, e.end());
      EXPECT_EQ(*gap, c.entry);
      EXPECT_LT(gap, open);
    }
    if (c.ini.find("TIMEOUT|90") != std::string::npos) {
      EXPECT_NE(std::find(e.begin(), e.end(), "COM_READMODE 1 1 90"), e.end());
    }
  }
}

TEST_F(MainTest, FailuresShowTheirBoxesInOrder) {
  struct Case {
    std::set<std::string> failing;
    std::string ini;
    std::vector<std::string> boxes;
    bool quits;
  };
  const std::string close12 = "box COM * konnte nicht geschlossen werden|Fehler:";
  const Case cases[] = {
      // A port that does not open fails every later step and ends the program.
      // The reason comes last, after the boxes the start always showed.
      {{"COM_OPEN"},
       "",
       {"box Fehler bei Copmort|", "box Fehler bei Copmort|", "box Fehler bei Com_ReadMode |",
        "box COM 1 konnte nicht geschlossen werden|Fehler:",
        "box serial port COM1 (COM 1, by default) cannot be opened|"},
       true},
      // A line the port cannot be set to ends the start too.
      {{"COM_INIT"},
       "",
       {"box Fehler bei Copmort|",
        "box serial port COM1 (COM 1, by default) cannot be set to BAUD 9600, even parity, 7 "
        "data bits, 2 stop bits|"},
       true},
      {{},
       "BAUD|fast\r\n",
       {"box Fehler bei Copmort|", "box BAUD fast (line 1) is not a speed|"},
       true},
      {{"COM_READMODE"},
       "",
       {"box Fehler bei Com_ReadMode |",
        "box serial port COM1 cannot be set to read with a time-out|"},
       true},
      {{"COM_READMODE", "COM_CLOSE"},
       "COM|12\r\n",
       {"box Fehler bei Com_ReadMode |", close12,
        "box serial port COM12 cannot be set to read with a time-out|"},
       true},
      // "COM|x" is port 0, which no system has.
      {{},
       "COM|x\r\nDEVICE|/dev/x\r\n",
       {"box Fehler bei Copmort|", "box Fehler bei Copmort|", "box Fehler bei Com_ReadMode |",
        "box COM 0 konnte nicht geschlossen werden|Fehler:",
        "box serial port COM0 (DEVICE, line 2) cannot be opened|"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini + " " + (c.failing.empty() ? "" : *c.failing.begin()));
    ScopedModule fresh;
    Journal j;
    FakeToolkit tk(j);
    FakeSerial own_serial(j);
    own_serial.failing = c.failing;
    write_ini(c.ini);
    bool listener_made = false;
    MainServices s{.toolkit = &tk,
                   .serial = &own_serial,
                   .listener =
                       [&](long) {
                         listener_made = true;
                         return std::unique_ptr<Listener>();
                       },
                   .end_process = [&](int code) { j.add("end " + std::to_string(code)); }};
    MAIN(s);
    std::vector<std::string> boxes;
    bool ended = false;
    for (auto& e : j.entries()) {
      if (e.rfind("box ", 0) == 0) boxes.push_back(e);
      if (e == "end 1") ended = true;  // a failed start is not a success
    }
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(ended, c.quits);
    EXPECT_EQ(listener_made, !c.quits);  // a program that quits never starts the listener
    EXPECT_EQ(own_serial.sent().empty(), c.quits);
  }
}

TEST_F(MainTest, CloseButtonClosesThePortAndSkipsTheStatementsAfterTheLoop) {
  toolkit.loop_script = [](FakeToolkit&) { return LoopExit::closed; };
  run();
  auto e = steps();
  auto at = std::find(e.begin(), e.end(), "loop");
  ASSERT_NE(at, e.end());
  EXPECT_THAT(std::vector<std::string>(at, e.end()), ElementsAre("loop", "COM_CLOSE 1", "end 0"));
}

TEST_F(MainTest, StartTextsShowWhenTheDeviceSpokeFirst) {
  serial.queue_read(std::string("hello"));  // pending before the first command
  write_ini("WEBPORT|8080\r\nWEBPASS|geheim-und-lang\r\n");
  run();
  // The first exchange's clearing read logs the device's text after the start texts; the
  // exchange then wipes the log, so the control ends with the H= exchange.
  auto shown = toolkit.log_history();
  EXPECT_NE(
      std::find(
          shown.begin(), shown.end(),
          "Webserver running on Port:8080\r\nAccess via geheim-und-lang.php \r\nCOM: hello\r\n"),
      shown.end());
  EXPECT_EQ(m->log.text(), "WEB: H=4000\r\n");
  EXPECT_EQ(toolkit.log(), "WEB: H=4000\r\n\r\n");
}

// Weak web passwords: one line on standard error and one in the log, after the start
// exchanges and on a line of its own after the device's answer (which has no line end); the start
// is otherwise the same.
TEST_F(MainTest, WeakWebPasswordsAreWarnedAbout) {
  struct Case {
    std::string ini, warning;
  } cases[] = {
      {"WEBPASS|\r\n", "warning: WEBPASS is empty, so every path reaches the remote control"},
      {"no file", "warning: WEBPASS is the built-in default, which is published; set your own"},
      {"WEBPASS|choose-a-secret\r\n",
       "warning: WEBPASS is the README's example, which is published; set your own"},
      {"WEBPASS|elevenchars\r\n",
       "warning: WEBPASS is shorter than 12 characters and easy to guess"},
      {"WEBPASS|twelve-chars\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    ScopedModule fresh;
    Journal j;
    FakeToolkit tk{j};
    FakeSerial port{j};
    std::filesystem::remove("config.ini");
    for (const char* read : {"", "Q=1", "", "H=7"}) port.queue_read(std::string(read));
    if (c.ini != "no file") write_ini(c.ini);
    MainServices s;
    s.toolkit = &tk;
    s.serial = &port;
    s.end_process = [](int) {};
    ::testing::internal::CaptureStderr();
    MAIN(s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.warning.empty()) {
      EXPECT_EQ(err.find("WEBPASS"), std::string::npos) << err;
    } else {
      const auto at = err.find("ravelin: " + c.warning + "\n");
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find("WEBPASS", at + 20), std::string::npos) << err;  // once
    }
    EXPECT_EQ(fresh->log.text(),
              "WEB: H=4000\r\nCOM: H=7" + (c.warning.empty() ? "" : "\r\n" + c.warning + "\r\n"));
    EXPECT_EQ(port.sent(), "Q=4000H=4000");
  }
}

// A config.ini without WEBPASS gets a random one, on a line of its own with CR LF, and the start
// tells the panel's address; the built-in secret, which is published, never guards the panel.
TEST_F(MainTest, ASettingsFileWithoutWebPasswordGetsARandomOne) {
  for (const std::string ini :
       {"WEBPORT|8080", "WEBPORT|8080\r\n", "\xEF\xBB\xBFWEBPORT|8080\r\n"}) {
    SCOPED_TRACE(ini);
    ScopedModule fresh;
    Journal j;
    FakeToolkit tk{j};
    FakeSerial port{j};
    write_ini(ini);
    MainServices s{.toolkit = &tk, .serial = &port, .end_process = [](int) {}};
    ::testing::internal::CaptureStderr();
    MAIN(s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string secret = fresh->WEBPASS;
    ASSERT_EQ(secret.size(), 20u);
    for (char c : secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << secret;
    const std::string line_end = ini.ends_with("\r\n") ? "" : "\r\n";
    EXPECT_EQ(MYREADFILE("config.ini"), ini + line_end + "WEBPASS|" + secret + "\r\n");
    EXPECT_THAT(err, HasSubstr("the panel is http://localhost:8080/" + secret + ".php\n"));
    EXPECT_THAT(fresh->log.text(), HasSubstr("the panel is http://localhost:8080/" + secret));
    EXPECT_THAT(err, Not(HasSubstr("built-in default")));
  }
  // A second start reads it back and writes nothing more.
  const std::string before = MYREADFILE("config.ini");
  ScopedModule again;
  Journal j;
  FakeToolkit tk{j};
  FakeSerial port{j};
  MainServices s{.toolkit = &tk, .serial = &port, .end_process = [](int) {}};
  MAIN(s);
  EXPECT_EQ(MYREADFILE("config.ini"), before);
}

// A start that cannot listen: headless it ends with status 1 after the reason; with a window
// it shows the reason in a box and carries on without the web.
TEST_F(MainTest, AStartThatCannotListenSaysWhyAndHeadlessEnds) {
  struct NoListen : Listener {
    void start() override {}
    void stop() override {}
    std::string listen_problem() override { return "web server cannot listen on port 8080: x"; }
  };
  struct Case {
    std::string ini;
    bool headless;
    std::string reason;
  } cases[] = {
      {"WEBPORT|8080\r\n", true, ""},
      {"WEBPORT|8080\r\n", false, "box web server cannot listen on port 8080: x|"},
      {"WEBPORT|abc\r\n", true, ""},
      {"WEBPORT|70000\r\n", false,
       "box web server cannot listen: WEBPORT 70000 (line 1) is not a port number (1 to 65535)|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini + (c.headless ? " headless" : " window"));
    ScopedModule fresh;
    Journal j;
    FakeToolkit tk{j};
    FakeSerial port{j};
    write_ini(c.ini + "WEBPASS|long-enough-secret\r\n");
    MainServices s{.toolkit = &tk,
                   .serial = &port,
                   .listener = [](long) { return std::make_unique<NoListen>(); },
                   .end_process = [&](int code) { j.add("end " + std::to_string(code)); }};
    s.headless = c.headless;
    ::testing::internal::CaptureStderr();
    MAIN(s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto& e = j.entries();
    const bool ended = std::find(e.begin(), e.end(), "end 1") != e.end();
    EXPECT_EQ(ended, c.headless);
    EXPECT_EQ(port.sent().empty(), c.headless);  // no start commands for a start that ends
    if (!c.reason.empty()) {
      EXPECT_NE(std::find(e.begin(), e.end(), c.reason), e.end());
    }
    if (c.ini.find("abc") != std::string::npos) {
      EXPECT_THAT(err, HasSubstr("ravelin: web server cannot listen: WEBPORT abc (line 1) is not "
                                 "a port number (1 to 65535)\n"));
    }
  }
}

// The journal records from the first start command on and writes the file JOURNAL names; the
// close button's quit leaves every line in it.
TEST_F(MainTest, JournalHoldsEveryExchangeFromTheStartOn) {
  write_ini("JOURNAL|exchanges.csv\r\n");
  toolkit.loop_script = [](FakeToolkit& t) {
    t.type("Q=5");
    t.press_set();
    return LoopExit::closed;
  };
  run();
  ASSERT_TRUE(m->journal);
  std::string csv = m->journal->csv();
  std::vector<std::string> origins;  // origin and command of each entry (nothing quoted here)
  for (const std::string& line : SPLIT(csv, "\r\n")) {
    std::vector<std::string> f = SPLIT(line, ",");
    if (f.size() == 7 && f[0] != "time") origins.push_back(f[1] + " " + f[3]);
  }
  // The fake port never answers: the third exchange without an answer makes it silent, a port
  // event that follows the exchange that caused it; the close button's quit closes the port.
  EXPECT_THAT(origins,
              ElementsAre("START Q=4000", "START H=4000", "LOC Q=5", "PORT silent", "PORT closed"));
  EXPECT_EQ(MYREADFILE("exchanges.csv"), csv);
}

// Without a window the loop ends only when the process is told to (a signal, the service
// manager's stop): the port closes and the journal file holds the row that says so, while with a
// window Escape leaves the port as it is.
TEST_F(MainTest, HeadlessEndClosesThePortAndTheJournal) {
  for (bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "window");
    ScopedModule fresh;
    Journal j;
    FakeToolkit tk{j};
    FakeSerial port{j};
    // A file per case: the module keeps its journal file open until it ends.
    const std::string file = headless ? "headless.csv" : "window.csv";
    write_ini("JOURNAL|" + file + "\r\n");
    MainServices s{.toolkit = &tk, .serial = &port, .end_process = [](int) {}};
    s.headless = headless;
    MAIN(s);  // the fake loop leaves like Escape
    const std::string csv = MYREADFILE(file);
    EXPECT_EQ(csv.find(",PORT,") != std::string::npos && csv.find("closed") != std::string::npos,
              headless)
        << csv;
    const auto e = j.entries();
    EXPECT_EQ(std::find(e.begin(), e.end(), "COM_CLOSE 1") != e.end(), headless);
  }
}

TEST(AppTexts, TitleAndCloseFailure) {
  EXPECT_EQ(window_title(80, 1), "PORTS WEB:80 COM:1");
  EXPECT_EQ(window_title(8080, 3), "PORTS WEB:8080 COM:3");
  EXPECT_EQ(close_failure_text(0), "COM 0 konnte nicht geschlossen werden");
  EXPECT_EQ(close_failure_text(9), "COM 9 konnte nicht geschlossen werden");
  EXPECT_EQ(close_failure_text(12), "COM * konnte nicht geschlossen werden");
  EXPECT_EQ(close_failure_text(-1), "COM * konnte nicht geschlossen werden");
}

TEST(AppTexts, SettingsNumbersStayInRange) {
  EXPECT_EQ(settings_number("19200 "), 19200);
  EXPECT_EQ(settings_number("x"), 0);
  EXPECT_EQ(settings_number("2.9"), 2);
  EXPECT_EQ(settings_number("99999999999999999999999"), LONG_MAX);
  EXPECT_EQ(settings_number("-99999999999999999999999"), LONG_MIN);
}

TEST(WindowLayout, ControlsSitOnTheBottomRowWithTheLogAbove) {
  constexpr int h = WindowLayout::kHeight;
  auto sle = WindowLayout::top_left(WindowLayout::kSendLine, h);
  auto btn = WindowLayout::top_left(WindowLayout::kButton, h);
  auto mle = WindowLayout::top_left(WindowLayout::kLog, h);
  EXPECT_EQ(sle.y, 143);
  EXPECT_EQ(btn.y, 143);
  EXPECT_EQ(mle.y, 47);
  EXPECT_EQ(sle.y + sle.h, h - 12);
  EXPECT_LT(mle.y + mle.h, sle.y);
}

}  // namespace
}  // namespace ravelin

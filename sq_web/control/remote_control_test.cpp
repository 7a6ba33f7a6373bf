// The remote control against the module-wide state, with the fake serial service and toolkit.

#include "sq_web/control/remote_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sq_web/app/app.h"
#include "sq_web/control/pages.h"
#include "sq_web/core/files.h"
#include "sq_web/serial/testing/fake_serial.h"
#include "sq_web/state/module.h"
#include "sq_web/state/testing/fake_toolkit.h"

namespace ravelin {
namespace {

namespace fs = std::filesystem;

// A working directory with a web folder and a secret file beside it, the status list as start-up
// leaves it, and an open fake port.
class RemoteControl : public ::testing::Test {
 protected:
  // Each test gets a folder named after it and makes it the working directory, so the relative
  // web/ paths resolve there; TearDown returns to the old directory before removing it.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ =
        fs::path(::testing::TempDir()) /
        ("remote_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web" / "sub");
    fs::current_path(dir_);
    // The blanks around the markup let the cases check that a served file loses its outer blanks
    // but keeps its CR LF.
    MYWRITEFILE("web/index.php", "  <p>index</p>\r\n  ");
    MYWRITEFILE("web/sub/a.txt", "A");
    // Template for the regulator cases: $reglername comes back as the rn text as given, even a
    // prefix like "s".
    MYWRITEFILE("web/regler.htm", "<h1>$reglername</h1><b>$prozent</b>");
    MYWRITEFILE("secret.txt", "SECRET");

    m->toolkit = &tk;
    m->serial = &serial;
    m->H_PORT = 4;
    serial.COM_OPEN(4);
    // The status list start-up leaves: mod 1 and sq 4000 are the values the page and command cases
    // expect to find or overwrite.
    m->oSTATUS.s("mod", "1").s("sq", "4000");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Entries go in the order given, which matters because the list's lookups take the first name
  // that begins with the sought one.
  static ASSOC request(std::initializer_list<std::pair<const char*, const char*>> params) {
    ASSOC r;
    for (const auto& [name, value] : params) r.s(name, value);
    return r;
  }
  // Queues the device's side of one exchange: nothing pending, then `answer`.
  void device_answers(std::string answer) {
    serial.queue_read(std::string());
    serial.queue_read(std::move(answer));
  }

  ScopedModule m;
  // Declared before tk and serial, which are built with it: members are initialised in declaration
  // order.
  Journal j;
  FakeToolkit tk{j};
  FakeSerial serial{j};
  fs::path old_cwd_, dir_;
};

TEST_F(RemoteControl, PageChoiceByExactSelector) {
  // The log text every refused request leaves; a case with an empty body expects it, any other
  // case an empty log.
  const std::string hidden = std::string(kHideServerLine);
  struct Case {
    const char* what;
    ASSOC req;
    std::string url;
    std::string body;
  } cases[] = {
      {"mode keys", request({{"cl", "mkf"}}), "index.php", mode_keys_page("1")},
      {"upper case selects a file", request({{"cl", "MKF"}}), "index.php", "<p>index</p>\r\n"},
      {"longer selector selects a file", request({{"cl", "mkfx"}}), "index.php",
       "<p>index</p>\r\n"},
      {"selector with a blank", request({{"cl", "mkf "}}), "sub/a.txt", "A"},
      {"no parameters", request({}), "index.php", "<p>index</p>\r\n"},
      {"missing file", request({}), "nothing.htm", ""},
      {"the empty path", request({}), "", ""},
      {"the folder itself", request({}), "sub", ""},
      {"regulator", request({{"cl", "reg"}, {"rn", "sq"}}), "", "<h1>sq</h1><b>4000</b>"},
      {"regulator, unknown entry", request({{"cl", "reg"}, {"rn", "xyz"}}), "",
       "<h1>xyz</h1><b>77</b>"},
      {"regulator without rn takes the first entry", request({{"cl", "reg"}}), "",
       "<h1></h1><b>1</b>"},
      {"rn by prefix", request({{"cl", "reg"}, {"rn", "s"}}), "", "<h1>s</h1><b>4000</b>"},
      {"leaving the folder", request({}), "../secret.txt", ""},
      {"absolute path", request({}), (dir_ / "secret.txt").string(), ""},
  };
  // Only the exact selector "mkf" picks the mode-keys page; "MKF", "mkfx" and "mkf " fall through
  // to the file. Without rn the empty name finds the first status entry, mod, hence <b>1</b>.
  for (auto& c : cases) {
    m->log.set("");
    EXPECT_EQ(FERNSTEUERUNG(c.req, c.url).read_all(), c.body) << c.what;
    EXPECT_EQ(m->log.text(), c.body.empty() ? hidden : "") << c.what;
    EXPECT_EQ(serial.sent(), "") << c.what;  // none of these talks to the device
  }
  // Every request shows the log, answered or not.
  EXPECT_EQ(tk.log(), "wrong request -> hide server \r\n\r\n");
}

// An acknowledgement names the alarm the operator saw; the first one becomes one ALARM row with
// the client, the page answers like the health page, and the device is not asked.
TEST_F(RemoteControl, AcknowledgesTheAlarmSeenOnce) {
  std::vector<Exchange> rows;
  // Collects every row the alarm hook publishes, so the test can count acknowledgements.
  m->alarms.add([&rows](const Exchange& e) { rows.push_back(e); });
  m->alarm.configure(std::nullopt, 90.0, 1.0);
  ClientScope client("10.0.0.7");
  auto ack = [this](const char* seen) {
    ASSOC req = request({{"cl", "ack"}, {"alarm", seen}});
    return FERNSTEUERUNG(req, "index.php").read_all();
  };
  // No reading has come in yet, so no alarm stands and even an acknowledgement of "hi" is not
  // recorded.
  EXPECT_THAT(ack("hi"), ::testing::HasSubstr("\"alarm\":\"none\",\"alarm_ack\":null"));
  m->alarm.reading(95);
  // The reading of 95 makes "hi" the standing alarm, so acknowledgements naming "lo" or nothing
  // leave it unacknowledged.
  EXPECT_THAT(ack("lo"), ::testing::HasSubstr("\"alarm_ack\":null"));  // not the one standing
  EXPECT_THAT(ack(""), ::testing::HasSubstr("\"alarm_ack\":null"));
  EXPECT_TRUE(rows.empty());
  EXPECT_THAT(ack("hi"), ::testing::HasSubstr("\"client\":\"10.0.0.7\"}"));
  ack("hi");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, Origin::alarm);
  EXPECT_EQ(rows[0].command, "hi acknowledged");
  EXPECT_EQ(rows[0].client, "10.0.0.7");
  EXPECT_EQ(serial.sent(), "");
}

TEST_F(RemoteControl, StatusFrameQueriesTheDeviceOnce) {
  device_answers("S=2048");
  // The parameter name "class" begins with "cl", so it selects the status frame just as "cl=dat"
  // would.
  ASSOC req = request({{"class", "dat"}});  // "cl" found by prefix
  EXPECT_EQ(FERNSTEUERUNG(req, "index.php").read_all(),
            "<html><head>\r\n"
            "<script language=\"JavaScript\">\r\n"
            "  parent.status[\"sw\"] = 50.0000;\r\n"
            "  parent.status[\"mod\"] = 1;\r\n"
            "  parent.status[\"sq\"] = 4000;\r\n"
            "  setTimeout('location.reload();',1000);\r\n"
            "</script>\r\n"
            "</head><body>\r\n"
            "</body></html>\r\n");
  // Only the query goes out; the expected texts fit value / 4096 × 100 to four places, so 2048
  // gives 50.0000 and the set value 4000 gives 97.6563.
  EXPECT_EQ(serial.sent(), "S=????");
  EXPECT_EQ(m->log.text(), "WEB: S=????\r\nCOM: S=2048SW[50.0000]\r\nSQ[97.6563]\r\n");
}

// A set=sq request that lands while the status query is on the line (it records the value before
// it waits for the port): the frame's set value is the one read before the query, the entries are
// read after it.
TEST_F(RemoteControl, StatusFrameReadsTheSetValueBeforeTheQuery) {
  class SetDuringQuery : public FakeSerial {
   public:
    using FakeSerial::FakeSerial;
    Module* m = nullptr;
    bool COM_SEND(long port, std::string_view txt, long wait_ms) override {
      if (txt == "S=????") m->oSTATUS.s("sq", "2048");
      return FakeSerial::COM_SEND(port, txt, wait_ms);
    }
  } racing{j};
  racing.m = &*m;
  // The fixture opened only the other fake, so this one needs its own COM_OPEN before it replaces
  // it.
  racing.COM_OPEN(4);
  m->serial = &racing;
  m->oSTATUS.s("mod", "2");
  racing.queue_read(std::string());
  racing.queue_read(std::string("S=0001"));
  const std::string page = DAT_FRAME();
  // 97.6563 is the percent of 4000, the set value before the query, while the sq entry already
  // shows the 2048 written during it.
  EXPECT_THAT(page, ::testing::HasSubstr("  parent.status[\"sw\"] = 97.6563;\r\n"));
  EXPECT_THAT(page, ::testing::HasSubstr("  parent.status[\"sq\"] = 2048;\r\n"));
  EXPECT_EQ(m->log.text(), "WEB: S=????\r\nCOM: S=0001SW[0.0244]\r\nSQ[97.6563]\r\n");
}

TEST_F(RemoteControl, StatusFrameReadsRepeatOnEveryCall) {
  for (const char* repeat : {"500", "abc"}) {
    // zap empties the settings so each round holds only its REPEAT, which the frame copies
    // verbatim even when it is no number.
    m->oINI.zap().s("REPEAT", repeat);
    device_answers("S=12\r\n");
    std::string page = DAT_FRAME();
    EXPECT_THAT(page, ::testing::HasSubstr("  parent.status[\"sw\"] = 0.2930;\r\n"));
    EXPECT_THAT(page, ::testing::HasSubstr(std::string("  setTimeout('location.reload();',") +
                                           repeat + ");\r\n"));
  }
}

TEST_F(RemoteControl, ControlCommands) {
  struct Case {
    const char* what;
    ASSOC req;
    std::string sent;
    std::string mod, sq;
  } cases[] = {
      {"set value", request({{"set", "sq"}, {"va", "2048"}}), "Q=2048", "1", "2048"},
      {"four digits", request({{"set", "sq"}, {"va", "77"}}), "Q=0077", "1", "77"},
      {"half away from zero", request({{"set", "sq"}, {"va", "12.5"}}), "Q=0013", "1", "12.5"},
      {"leading number", request({{"set", "sq"}, {"va", "5abc"}}), "Q=0005", "1", "5abc"},
      {"no value", request({{"set", "sq"}}), "Q=0000", "1", ""},
      {"name by prefix", request({{"settings", "sq"}, {"va", "100"}}), "Q=0100", "1", "100"},
      {"exact command only", request({{"set", "SQ"}, {"va", "9"}}), "", "1", "4000"},
      {"command with a blank", request({{"set", "sq "}, {"va", "9"}}), "", "1", "4000"},
      {"value without command", request({{"va", "9"}}), "", "1", "4000"},
      {"mode is only recorded", request({{"set", "mod"}, {"va", "4"}}), "", "4", "4000"},
  };
  for (auto& c : cases) {
    // A fresh module, journal and port per case, so sent() and the status list show only this
    // command.
    ScopedModule fresh;
    Journal journal;
    FakeSerial port{journal};
    fresh->serial = &port;
    fresh->H_PORT = 4;
    port.COM_OPEN(4);
    fresh->oSTATUS.s("mod", "1").s("sq", "4000");
    // A set value goes out as Q= with four digits, rounded half away from zero and cut at the
    // first non-digit (12.5 gives 0013, 5abc gives 0005), while the status keeps the text; only
    // the exact command "sq" is sent, and mod is recorded without an exchange.
    STEUERBEFEHL(c.req);
    EXPECT_EQ(port.sent(), c.sent) << c.what;
    EXPECT_EQ(fresh->oSTATUS.r("mod", "?"), c.mod) << c.what;
    EXPECT_EQ(fresh->oSTATUS.r("sq", "?"), c.sq) << c.what;
  }
}

TEST_F(RemoteControl, CommandComesBeforeThePage) {
  // Two exchanges in the order they happen: the command's, then the status query's.
  device_answers("Q=2048");
  device_answers("S=2048");
  ASSOC req = request({{"cl", "dat"}, {"set", "sq"}, {"va", "2048"}});
  std::string page = FERNSTEUERUNG(req, "index.php").read_all();
  EXPECT_EQ(serial.sent(), "Q=2048S=????");
  // The frame shows 2048, so the command was recorded before the page was built.
  EXPECT_THAT(page, ::testing::HasSubstr("parent.status[\"sq\"] = 2048;"));

  ASSOC keys = request({{"cl", "mkf"}, {"set", "mod"}, {"va", "3"}});
  EXPECT_EQ(FERNSTEUERUNG(keys, "index.php").read_all(), mode_keys_page("3"));
  EXPECT_EQ(serial.sent(), "Q=2048S=????");  // the mode never reaches the device
}

}  // namespace
}  // namespace ravelin

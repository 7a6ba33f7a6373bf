// The exchange journal end to end: start-up, the SET button, a web command and status polls
// against the device simulator, read back through cl=journal over loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "sq_web/app/app.h"
#include "sq_web/control/remote_control.h"
#include "sq_web/core/files.h"
#include "sq_web/core/text.h"
#include "sq_web/http/server.h"
#include "sq_web/journal/journal.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "sq_web/state/testing/fake_toolkit.h"
#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string time, origin, client, command, answer, ms, check;
};

// The journal's CSV; these entries carry no field that needs quotes.
std::vector<Row> rows_of(const std::string& body) {
  std::vector<Row> rows;
  for (const std::string& line : SPLIT(body, "\r\n")) {
    std::vector<std::string> f = SPLIT(line, ",");
    if (f.size() == 7 && f[0] != "time") rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return rows;
}

// The body as Content-Length gives it (the response writer adds a CR LF beyond it).
std::string body_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  size_t len = response.find("Content-Length: ");
  if (at == std::string::npos || len == std::string::npos) return "";
  return response.substr(at + 4, std::stoul(response.substr(len + 16)));
}

class WebListener : public Listener {
 public:
  explicit WebListener(long port)
      : thread_(port, ServerContext{module().WEBPASS, &module().CLIENTS, &answer}) {}
  void start() override {
    thread_.start();
    thread_.wait_started(5000);
  }
  void stop() override { thread_.stop(); }

 private:
  // As the program answers: exchanges made for a request name its client.
  static Body answer(ASSOC& request, const std::string& url, const std::string& client) {
    ClientScope scope(client);
    return FERNSTEUERUNG(request, url);
  }
  ServerThread thread_;
};

// The program started as MAIN starts it, its window a fake, against the device simulator, with
// the web server on a free loopback port, in a folder of its own.
class JournalPage : public ::testing::Test {
 protected:
  // Starts the simulator with `sim_args` and writes config.ini: DEVICE, WEBPORT and WEBPASS "P",
  // then `settings` (lines ending in CR LF).
  void start_device(std::vector<std::string> sim_args, const std::string& settings) {
    sim_.emplace(std::move(sim_args));
    std::ofstream(dir_.path() + "/config.ini", std::ios::binary)
        << "DEVICE|" << sim_->device() << "\r\nWEBPORT|" << port_ << "\r\nWEBPASS|P\r\n"
        << settings;
  }

  // Runs the program in its folder with `script` as the window's event loop, which then ends by
  // Escape; true once the last connection thread has ended too (the module must outlive it).
  bool run(std::function<void(FakeToolkit&)> script) {
    const fs::path old = fs::current_path();
    fs::current_path(dir_.path());
    MainServices s;
    s.toolkit = &toolkit_;
    s.serial = serial_.get();
    s.listener = [](long p) { return std::make_unique<WebListener>(p); };
    s.end_process = [](int) {};
    toolkit_.loop_script = [&](FakeToolkit& t) {
      script(t);
      return LoopExit::escape;
    };
    MAIN(s);
    fs::current_path(old);
    return test::wait_until([&] { return m_->CLIENTS.load() == 0; });
  }

  // The body of the program's answer to GET /P/index.php?`query`.
  std::string get(const std::string& query) const {
    return body_of(
        testing::round_trip(port_, "GET /P/index.php?" + query + " HTTP/1.1\r\n\r\n").bytes);
  }

  std::optional<test::DevSim> sim_;
  test::TempDir dir_;
  const long port_ = test::free_tcp_port();
  // The serial service outlives the module: the port health's watch thread uses it until the
  // module ends.
  std::unique_ptr<SerialService> serial_ = make_system_serial_service();
  ScopedModule m_;
  Journal calls_;
  FakeToolkit toolkit_{calls_};
};

TEST_F(JournalPage, StartLocWebAndPollExchangesReadBack) {
  start_device({"--start", "2048", "--rate", "0"}, "JOURNAL|journal.csv\r\nTIMEOUT|200\r\n");
  std::string all, later;
  long long after_loc = 0;
  ASSERT_TRUE(run([&](FakeToolkit& t) {
    t.type("Q=0100");
    t.press_set();
    auto now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    after_loc = now_ms();
    // `since` takes the rows that began after its millisecond: on a quick machine the web
    // exchange could begin within the same one.
    while (now_ms() <= after_loc) std::this_thread::yield();
    get("cl=mkf&set=sq&va=2048");
    get("cl=dat");
    get("cl=dat");  // the same answer: not recorded again
    all = get("cl=journal");
    later = get("cl=journal&since=" + std::to_string(after_loc));
  }));

  std::vector<Row> rows = rows_of(all);
  std::vector<std::string> got;
  for (const Row& r : rows) got.push_back(r.origin + " " + r.command + " -> " + r.answer);
  // The second poll's answer is the first's, so it is left out; on a loaded machine an answer
  // may come in pieces, and a poll that got a different answer is recorded, rightly.
  while (got.size() > 5 && rows[got.size() - 1].origin == "POLL" &&
         rows[got.size() - 1].answer != rows[got.size() - 2].answer) {
    got.pop_back();
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "START Q=4000 -> Q=4000",
                     "START H=4000 -> H=4000",
                     "LOC Q=0100 -> Q=0100",
                     "WEB Q=2048 -> Q=2048",
                     "POLL S=???? -> S=2048",
                 }))
      << all;
  EXPECT_EQ(all.substr(0, 53), "time,origin,client,command,answer,duration_ms,check\r\n");
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(rows[i].check, "ok") << got[i];
  // since: only what began after the SET button's exchange had ended.
  std::vector<std::string> newer;
  for (const Row& r : rows_of(later)) newer.push_back(r.origin);
  std::vector<std::string> after;
  for (size_t i = 3; i < rows.size(); ++i) after.push_back(rows[i].origin);
  EXPECT_EQ(newer, after) << later;
  EXPECT_EQ(newer.size(), rows.size() - 3);
  // The file holds the same lines once the writer has caught up.
  m_->journal->flush();
  EXPECT_EQ(MYREADFILE(dir_.path() + "/journal.csv"), all);
  for (const Row& r : rows) {
    // Web commands and polls name their client; start-up and the SET button have none.
    bool from_web = r.origin == "WEB" || r.origin == "POLL";
    EXPECT_EQ(r.client, from_web ? "127.0.0.1" : "") << r.origin;
    EXPECT_EQ(r.time.size(), 24u) << r.time;  // 2026-12-12T13:27:46.123Z
    EXPECT_GT(text_to_number(r.ms), 0) << r.ms;
  }
}

// Alarm limits against the simulator: a reading above ALARMHI enters the high alarm; one back
// inside by less than DEADBAND keeps it; one further in clears it; one below ALARMLO enters the
// low alarm. Each change is a journal row of origin ALARM, the metric and the health page follow.
TEST_F(JournalPage, AlarmEntersAndClearsWithDeadband) {
  start_device({"--start", "3700", "--rate", "4000"},
               "TIMEOUT|200\r\nQ|3700\r\nUNIT|bar\r\nSCALE|0,10\r\nALARMLO|1\r\nALARMHI|8\r\n"
               "DEADBAND|0.5\r\n");
  std::string journal, metrics_hi, metrics_after;
  std::vector<std::string> alarm_at;  // the health page's alarm once each reading had settled
  nlohmann::json settled;
  ASSERT_TRUE(run([&](FakeToolkit&) {
    // Polls until the device's reading is `raw`; the health page then.
    auto settle = [&](int raw) {
      nlohmann::json h;
      for (int i = 0; i < 200; ++i) {
        get("cl=dat");
        h = nlohmann::json::parse(get("cl=health"));
        if (h["raw"] == raw) break;
      }
      alarm_at.push_back(std::to_string(raw) + " " + h["alarm"].get<std::string>());
      return h;
    };
    settle(3700);  // 9.035 bar: above 8
    metrics_hi = get("cl=metrics");
    get("cl=mkf&set=sq&va=3100");
    settle(3100);  // 7.570 bar: inside, but by less than 0.5
    get("cl=mkf&set=sq&va=3000");
    settled = settle(3000);  // 7.326 bar: cleared
    get("cl=mkf&set=sq&va=200");
    settle(200);  // 0.488 bar: below 1
    metrics_after = get("cl=metrics");
    journal = get("cl=journal");
  }));

  EXPECT_EQ(alarm_at, (std::vector<std::string>{"3700 hi", "3100 hi", "3000 none", "200 lo"}));
  EXPECT_EQ(settled["unit"], "bar");
  EXPECT_EQ(settled["scale"], nlohmann::json::parse("[0,10,4095]"));
  EXPECT_EQ(settled["value"], 7.326);
  EXPECT_EQ(settled["alarm_hi"], 8);
  EXPECT_NE(metrics_hi.find("ravelin_alarm{kind=\"hi\"} 1\n"), std::string::npos) << metrics_hi;
  EXPECT_NE(metrics_after.find("ravelin_alarm{kind=\"hi\"} 0\n"), std::string::npos);
  EXPECT_NE(metrics_after.find("ravelin_alarm{kind=\"lo\"} 1\n"), std::string::npos);

  std::vector<std::string> alarms;
  for (const Row& r : rows_of(journal))
    if (r.origin == "ALARM") {
      alarms.push_back(r.command);
      EXPECT_EQ(r.answer.substr(r.answer.size() - 4), " bar") << r.answer;
      EXPECT_EQ(r.client, "");
    }
  EXPECT_EQ(alarms, (std::vector<std::string>{"hi entered", "hi cleared", "lo entered"}))
      << journal;
}

// Whether `s` is valid UTF-8 as a strict reader takes it (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n == 3 && c == 0xE0 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    if (n == 3 && c == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return false;
    i += n;
  }
  return true;
}

// A device answering random bytes: the page and the file are UTF-8 all the same, and "limit"
// gives the newest entries only.
TEST_F(JournalPage, GarbageAnswersGiveUtf8AndLimitTakesTheNewest) {
  start_device({"--start", "2048", "--rate", "0", "--fault", "garbage"},
               "JOURNAL|journal.csv\r\nTIMEOUT|200\r\n");
  std::string all, newest, none;
  ASSERT_TRUE(run([&](FakeToolkit&) {
    get("cl=mkf&set=sq&va=1000");
    get("cl=mkf&set=sq&va=2000");
    all = get("cl=journal");
    newest = get("cl=journal&limit=2");
    none = get("cl=journal&limit=0");
  }));

  const std::string header(ExchangeJournal::csv_header());
  ASSERT_EQ(all.substr(0, header.size()), header);
  EXPECT_NE(all.find("Q=1000"), std::string::npos) << all;
  bool raw_high = false;  // the device's bytes are 0x80..0xFF: UTF-8 shows none of them alone
  for (unsigned char c : all) raw_high |= c >= 0x80;
  EXPECT_TRUE(raw_high) << "no garbage answer recorded";
  EXPECT_TRUE(valid_utf8(all)) << all;
  m_->journal->flush();
  EXPECT_TRUE(valid_utf8(MYREADFILE(dir_.path() + "/journal.csv")));
  // The newest two: the page's last two entries, after the header.
  const size_t cut = all.rfind("\r\n20", all.rfind("\r\n20", all.size() - 3) - 1);
  EXPECT_EQ(newest, header + all.substr(cut + 2)) << newest;
  EXPECT_EQ(none, header);
}

// The trend page over a journal file left by an earlier run and this run's memory: an hour in
// 60 columns, the file's readings with their one-sample spike, no bad answer as a reading, this
// run's reading and set value in the last column; the page says what it is.
TEST_F(JournalPage, TrendJoinsTheFileOfAnEarlierRunAndThisRun) {
  start_device({"--start", "2048", "--rate", "0"}, "JOURNAL|journal.csv\r\nTIMEOUT|200\r\n");
  const auto now = std::chrono::system_clock::now();
  {
    std::ofstream file(dir_.path() + "/journal.csv", std::ios::binary);
    file << ExchangeJournal::csv_header();
    for (int s = 0; s < 600; ++s) {  // from 49:30 to 39:30 ago, a reading a second
      Exchange e;
      e.origin = Origin::watch;
      e.command = "S=????";
      e.at = now - std::chrono::minutes(50) + std::chrono::seconds(30 + s);
      e.answer = s == 300 ? "S=3000" : "S=1000";
      e.check = AnswerCheck::fits;
      if (s == 420) {
        e.answer = "S=3900";  // a fault code, or a reading spoilt by bytes after it
        e.check = AnswerCheck::bad;
      }
      file << ExchangeJournal::csv_line(e);
    }
  }
  std::string response, too_wide, not_a_number;
  ASSERT_TRUE(run([&](FakeToolkit&) {
    get("cl=mkf&set=sq&va=2048");
    get("cl=dat");
    response =
        testing::round_trip(port_, "GET /P/index.php?cl=trend&span=3600&px=60 HTTP/1.1\r\n\r\n")
            .bytes;
    too_wide = get("cl=trend&span=999999999999&px=99999");
    not_a_number = get("cl=trend&span=-5&px=x");
  }));
  EXPECT_NE(response.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos)
      << response;
  EXPECT_NE(response.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << response;
  const auto page = nlohmann::json::parse(body_of(response));
  EXPECT_EQ(page["px"], 60);
  EXPECT_EQ(page["to"].get<int64_t>() - page["from"].get<int64_t>(), 3600000);
  EXPECT_EQ(page["unit"], "%");
  std::map<int, std::string> columns;  // column: "lo-hi set..."
  for (const auto& b : page["buckets"]) {
    std::string v = b["lo"].is_null() ? "-" : b["lo"].dump() + "-" + b["hi"].dump();
    for (const auto& s : b["set"]) v += " set " + s.dump();
    columns[b["c"].get<int>()] = v;
  }
  // The file's ten minutes fill columns 10 to 21 (the last with the hold after them), the spike's
  // column reaches 3000, the bad answer's (column 17) holds only the good ones around it. This
  // run's start-up set value and the web's are confirmed in the last column.
  std::string spike;
  for (int c = 10; c <= 21; ++c) {
    ASSERT_TRUE(columns.count(c)) << "column " << c << " of " << page.dump();
    if (columns[c].find("3000") != std::string::npos) spike += std::to_string(c);
    EXPECT_EQ(columns[c].find("3900"), std::string::npos) << columns[c];
  }
  EXPECT_EQ(spike, "15") << page.dump();
  EXPECT_EQ(columns.count(9) + columns.count(23) + columns.count(40), 0u) << page.dump();
  EXPECT_EQ(columns[59], "2048-2048 set 4000 set 2048") << page.dump();
  EXPECT_NE(response.find(R"("lo":2048,"hi":2048,"lo_value":50.00,"hi_value":50.00)"),
            std::string::npos)
      << response;

  EXPECT_EQ(nlohmann::json::parse(too_wide)["px"], 4000);
  const auto wide = nlohmann::json::parse(too_wide);
  EXPECT_EQ(wide["to"].get<int64_t>() - wide["from"].get<int64_t>(), 86400000);
  const auto fallback = nlohmann::json::parse(not_a_number);
  EXPECT_EQ(fallback["px"], 600);
  EXPECT_EQ(fallback["to"].get<int64_t>() - fallback["from"].get<int64_t>(), 600000);
}

}  // namespace
}  // namespace ravelin

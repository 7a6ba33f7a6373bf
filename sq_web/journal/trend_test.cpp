#include "sq_web/journal/trend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sq_web/journal/journal.h"
#include "sq_web/state/exchange.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// "column:lo-hi" (or "column:lo" when lo and hi agree), "set=..." after it, blank between.
std::string render(const std::vector<TrendBucket>& buckets) {
  std::string out;
  for (const TrendBucket& b : buckets) {
    if (!out.empty()) out += ' ';
    out += std::to_string(b.column) + ":";
    if (b.lo) {
      out += std::to_string(*b.lo);
      if (*b.hi != *b.lo) out += "-" + std::to_string(*b.hi);
    } else {
      out += "-";
    }
    for (int s : b.set) out += " set=" + std::to_string(s);
  }
  return out;
}

TrendRow poll(int64_t at, std::string answer, std::string check = "ok",
              std::string origin = "WATCH") {
  return {at, std::move(origin), "S=????", std::move(answer), std::move(check)};
}

// Ten columns of one second each over [0, 10000]; a reading holds for 3 s at most.
TEST(TrendBuilder, BucketsReadingsHoldsThemAndLeavesGaps) {
  struct Case {
    const char* what;
    std::vector<TrendRow> rows;
    const char* buckets;
  };
  const std::vector<Case> cases = {
      {"a one-sample spike widens its column only",
       {poll(0, "S=1000"), poll(1500, "S=2000"), poll(1600, "S=1000"), poll(2000, "S=1001"),
        poll(2500, "S=1001"), poll(3000, "S=1002"), poll(3100, "S=1003"), poll(3200, "S=1004"),
        poll(3300, "S=1005"), poll(3400, "S=1006"), poll(3500, "S=1007"), poll(3600, "S=1008"),
        poll(3700, "S=1009"), poll(3800, "S=1010"), poll(3900, "S=1011")},
       "0:1000 1:1000-2000 2:1001 3:1002-1011 4:1011 5:1011 6:1011"},
      {"an unchanged reading holds until the next row, for the hold at most: then a gap",
       {poll(0, "S=0500"), poll(2500, "S=0600"), poll(8000, "S=0700")},
       "0:500 1:500 2:500-600 3:600 4:600 5:600 8:700 9:700"},
      {"a bad answer, no answer and a lost port are no readings and end the one before",
       {poll(0, "S=0500"),
        poll(1500, "S=9999", "bad"),
        poll(3000, "S=0510"),
        poll(4200, "", ""),
        poll(5000, "S=0520"),
        {6500, "PORT", "lost", "COM1 lost", ""},
        poll(8000, "S=0530")},
       "0:500 1:500 3:510 4:510 5:520 6:520 8:530 9:530"},
      {"a port that comes back does not end it; other origins' status answers are not readings",
       {poll(0, "S=0500"),
        {1000, "PORT", "back", "COM1 back", ""},
        poll(1500, "S=4000", "ok", "WEB")},
       "0:500 1:500 2:500"},
      {"the span's ends: a reading before it holds into it, one at its end counts, later ones "
       "and set values before it do not",
       {{-1000, "WEB", "Q=0100", "Q=0100", "ok"},
        poll(-1500, "S=0300"),
        poll(9000, "S=0310"),
        poll(10000, "S=0320"),
        poll(10001, "S=4095")},
       "0:300 1:300 9:310-320"},
      {"confirmed set values in their column, each once; unconfirmed ones not",
       {{500, "WEB", "Q=2048", "Q=2048", "ok"},
        {600, "MQTT", "Q=1000", "Q=1000", "ok"},
        {700, "WEB", "Q=2048", "Q=2048", "ok"},
        {2500, "WEB", "Q=3000", "Q=3000", "bad"},
        {3500, "WEB", "Q=3000", "Q=3000", ""}},
       "0:- set=2048 set=1000"},
      {"a row told again as bad replaces the good one it follows",
       {poll(0, "S=0500"),
        poll(1000, "S=0900"),
        {1100, "ALARM", "", "hi", ""},
        poll(1000, "S=0900x", "bad"),
        poll(2000, "S=0510")},
       "0:500 2:510 3:510 4:510"},
  };
  for (const Case& c : cases) {
    TrendBuilder b(TrendSpan{0, 10000, 10}, 3000ms);
    for (const TrendRow& r : c.rows) b.add(r);
    EXPECT_EQ(render(b.finish()), c.buckets) << c.what;
  }
}

TEST(TrendBuilder, ColumnsFinerThanTheRowsAreFilledByTheHold) {
  // An hour in 3600 columns, a row a minute: every column has a reading, none is a gap.
  TrendBuilder b(TrendSpan{0, 3600000, 3600}, 65000ms);
  for (int64_t t = 0; t < 3600000; t += 60000) b.add(poll(t, "S=1234"));
  const std::vector<TrendBucket> buckets = b.finish();
  ASSERT_EQ(buckets.size(), 3600u);
  for (const TrendBucket& k : buckets) EXPECT_EQ(*k.lo, 1234);
}

TEST(TrendRecords, TimesAndQuotedFields) {
  EXPECT_EQ(parse_utc_ms("1970-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(parse_utc_ms("2026-06-12T13:27:46.123Z"), 1781270866123);
  for (const char* bad : {"2026-06-12T13:27:46.123", "2026-06-12 13:27:46.123Z",
                          "2026-13-12T13:27:46.123Z", "time", "2026-06-12T13:27:4x.123Z"}) {
    EXPECT_FALSE(parse_utc_ms(bad)) << bad;
  }
  std::vector<std::string> f;
  const std::string two = "a,\"S=1\r\n\",\"x\"\"y\",\r\nnext";
  ASSERT_EQ(next_csv_record(two, f), two.size() - 4);
  EXPECT_EQ(f, (std::vector<std::string>{"a", "S=1\r\n", "x\"y", ""}));
  for (const char* part : {"a,b", "a,\"b\r\n", "a,\"b\"", "a,b\r"}) {
    EXPECT_EQ(next_csv_record(part, f), 0u) << part;
  }
}

Exchange status(system_clock::time_point at, int raw) {
  Exchange e;
  e.origin = Origin::watch;
  e.command = "S=????";
  char answer[8];
  std::snprintf(answer, sizeof answer, "S=%04d", raw);
  e.answer = answer;
  e.at = at;
  e.check = AnswerCheck::fits;
  return e;
}

// The file of a run before, rotated once, and the journal of this run, whose memory holds only
// its newest rows: the file gives what memory no longer holds, memory the rest, and the file's
// copy of the rows memory holds is not read again.
TEST(JournalTrend, JoinsTheFilesAndMemoryWithoutCountingARowTwice) {
  test::TempDir dir;
  const std::string file = dir.path() + "/journal.csv";
  const auto t0 = system_clock::time_point(1781270866000ms);
  const auto second = [&](int s) { return t0 + std::chrono::seconds(s); };
  {
    std::ofstream older(file + ".1", std::ios::binary), newer(file, std::ios::binary);
    older << ExchangeJournal::csv_header();
    newer << ExchangeJournal::csv_header();
    for (int s = 0; s < 200; ++s) {
      // 1000 + s before second 100; the rows memory also holds are written here as 3000 + s, so
      // that a row taken from the file there shows as a second value in its column.
      const int raw = s < 100 ? 1000 + s : 3000 + s;
      (s < 40 ? older : newer) << ExchangeJournal::csv_line(status(second(s), raw));
    }
  }
  JournalOptions options;
  options.file = file;
  options.memory_entries = 100;
  ExchangeJournal journal(options);
  for (int s = 60; s < 200; ++s) journal.record(status(second(s), 2000 + s));
  journal.flush();
  ASSERT_EQ(journal.size(), 100u);  // seconds 100 to 199

  const int64_t from =
      std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
  const std::vector<TrendBucket> buckets =
      journal_trend(journal, TrendSpan{from, from + 200000, 200});
  ASSERT_EQ(buckets.size(), 200u) << render(buckets);
  for (int s = 0; s < 200; ++s) {
    const int want = s < 100 ? 1000 + s : 2000 + s;
    EXPECT_EQ(buckets[s].column, s);
    EXPECT_EQ(*buckets[s].lo, want) << "second " << s;
    EXPECT_EQ(*buckets[s].hi, want) << "second " << s;
  }
}

// A file far larger than one block: the span's start is found by halving it, and the reading
// before the span holds into its first column. Every fifth answer ends in CR LF, as some devices
// send it (a quoted field in the file, whose line end is no record's).
TEST(JournalTrend, FindsTheSpanInALargeFile) {
  test::TempDir dir;
  const std::string file = dir.path() + "/journal.csv";
  const auto t0 = system_clock::time_point(1781270866000ms);
  {
    std::ofstream out(file, std::ios::binary);
    out << ExchangeJournal::csv_header();
    for (int s = 0; s < 30000; s += 2) {  // a row every other second
      Exchange e = status(t0 + std::chrono::seconds(s), s % 4000);
      if (s % 10 == 0) e.answer += "\r\n";
      out << ExchangeJournal::csv_line(e);
    }
  }
  ASSERT_GT(std::filesystem::file_size(file), 500000u);
  JournalOptions options;
  options.file = file;
  ExchangeJournal journal(options);  // nothing in memory: all from the file
  const int64_t ms0 =
      std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
  // 10 minutes from second 20001 in columns of two seconds: the row of second 20000 holds into
  // the first column, then each column has its row and the one before it.
  const std::vector<TrendBucket> buckets =
      journal_trend(journal, TrendSpan{ms0 + 20001000, ms0 + 20601000, 300});
  ASSERT_EQ(buckets.size(), 300u) << render(buckets);
  for (int c = 0; c < 300; ++c) {
    const int before = (20000 + 2 * c) % 4000;
    EXPECT_EQ(*buckets[c].lo, before) << "column " << c;
    EXPECT_EQ(*buckets[c].hi, before + 2) << "column " << c;
  }
}

}  // namespace
}  // namespace ravelin

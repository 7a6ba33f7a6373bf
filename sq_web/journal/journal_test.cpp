/*
 * Tests ExchangeJournal: how one exchange becomes a CSV line, how a journal file cut short is
 * resumed, which polls are kept, how pages are filtered by time, origin and count and read back in
 * pieces, the memory cap, concurrent writers, rotation, and a file that cannot be written. Each
 * test builds exchanges with ex, which fixes the time and duration so expected lines can be
 * written out in full. Results are checked through parse_csv, a strict reader that treats only CR
 * LF outside quotes as a record end.
 */
#include "sq_web/journal/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "sq_web/state/codepage.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The default time, 1781270866123 ms since 1970, prints as 2026-06-12T13:27:46.123Z, and the 29412
// us duration prints as 29.412 in the duration_ms field; the expected lines below rely on both
// values.
Exchange ex(Origin origin, std::string command, std::string answer,
            system_clock::time_point at = system_clock::time_point(1781270866123ms)) {
  Exchange e;
  e.origin = origin;
  e.command = std::move(command);
  e.answer = std::move(answer);
  e.at = at;
  e.duration = 29412us;
  return e;
}

std::string read_file(const std::string& path) {
  // Binary mode keeps every CR LF as written, so a comparison of whole files catches any changed
  // line end.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits RFC 4180 text into records of fields (quoted fields may hold commas, quotes, CR LF).
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character; the index skips the second
      // one.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        // A closing quote only ends quoting; any characters after it still join the same field.
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  // Text left over after the last CR LF is reported as a failure and dropped from the result.
  EXPECT_TRUE(field.empty() && row.empty()) << "text does not end with CR LF";
  return rows;
}

TEST(Journal, CsvLineQuotesWhatNeedsItAndKeepsEveryCharacter) {
  EXPECT_EQ(ExchangeJournal::csv_line(ex(Origin::web, "Q=2048", "Q=2048")),
            "2026-06-12T13:27:46.123Z,WEB,,Q=2048,Q=2048,29.412,\r\n");
  Exchange judged = ex(Origin::watch, "S=????", "Q=0077");
  judged.check = AnswerCheck::bad;
  EXPECT_EQ(ExchangeJournal::csv_line(judged),
            "2026-06-12T13:27:46.123Z,WATCH,,S=????,Q=0077,29.412,bad\r\n");
  // The answers cover a comma, quotes, embedded CR LF, a lone CR, a lone LF, an empty string and
  // high bytes; each one must come back as exactly one record whose answer is ansi_to_utf8 of the
  // input.
  const std::string answers[] = {
      "S=2048",
      "a,b",
      "say \"hi\"",
      "S=12\r\n",
      "\r",
      "\n",
      "\"",
      ",",
      "",
      "\x80\xff\x01 tail",
      "\"a\",\"b\"\r\n\r\n",
  };
  for (const std::string& a : answers) {
    SCOPED_TRACE(a);
    Exchange e = ex(Origin::poll, "S=????", a);
    e.client = "127.0.0.1";
    auto rows = parse_csv(ExchangeJournal::csv_line(e));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2026-06-12T13:27:46.123Z", "POLL", "127.0.0.1",
                                                 "S=????", ansi_to_utf8(a), "29.412", ""}));
  }
  // A garbled answer's bytes are Windows-1252 characters, written in UTF-8: a strict reader
  // takes the line.
  EXPECT_EQ(ExchangeJournal::csv_line(ex(Origin::poll, "S=\xe4", "\xf6\xf1\xa8\x80\x81\xff")),
            "2026-06-12T13:27:46.123Z,POLL,,S=\xc3\xa4,"
            "\xc3\xb6\xc3\xb1\xc2\xa8\xe2\x82\xac\xc2\x81\xc3\xbf,29.412,\r\n");
}

TEST(Journal, AFileCutShortByACrashGoesOnAfterItsLastWholeLine) {
  test::TempDir dir;
  JournalOptions o;
  o.file = dir.path() + "/j.csv";
  const std::string head(ExchangeJournal::csv_header());
  const std::string line = ExchangeJournal::csv_line(ex(Origin::web, "Q=1", "Q=1"));
  // The three cases are a header plus half a line, a whole line plus half a line, and a file with
  // no line end at all.
  for (const std::string& before :
       std::vector<std::string>{head + "2026-06-12T13:2", head + line + "2026-", "time,or"}) {
    SCOPED_TRACE(before);
    std::ofstream(o.file, std::ios::binary | std::ios::trunc) << before;
    {
      ExchangeJournal j(o);
      j.record(ex(Origin::web, "Q=1", "Q=1"));
    }
    // rfind gives npos for "time,or", and npos + 1 wraps to 0, so whole is empty and the journal
    // is expected to start the file again with its header.
    const std::string whole = before.substr(0, before.rfind('\n') + 1);
    EXPECT_EQ(read_file(o.file), (whole.empty() ? head : whole) + line);
  }
}

TEST(Journal, PollsOnlyWhenTheAnswerChangesOrOnceAMinute) {
  ExchangeJournal j;
  auto t0 = system_clock::time_point(1781270866000ms);
  j.record(ex(Origin::start, "Q=4000", "Q=4000", t0));
  j.record(ex(Origin::poll, "S=????", "S=2048", t0 + 1s));  // first poll
  j.record(ex(Origin::poll, "S=????", "S=2048", t0 + 2s));  // same: left out
  j.record(ex(Origin::web, "Q=0100", "Q=0100", t0 + 3s));
  j.record(ex(Origin::poll, "S=????", "S=2048", t0 + 4s));  // same as the previous poll
  j.record(ex(Origin::poll, "S=????", "S=1000", t0 + 5s));  // changed
  j.record(ex(Origin::poll, "S=????", "", t0 + 6s));        // changed to silence
  j.record(ex(Origin::poll, "S=????", "", t0 + 30s));       // same
  // The answer is unchanged, but 60 s have passed since the poll logged at t0 + 6s, so this row is
  // written.
  j.record(ex(Origin::poll, "S=????", "", t0 + 66s));       // a minute after the last line
  j.record(ex(Origin::poll, "S=????", "", t0 + 67s));       // same
  j.record(ex(Origin::loc, "Q=5", "Q=5", t0 + 68s));
  auto rows = parse_csv(j.csv());
  std::vector<std::string> got;
  for (size_t i = 1; i < rows.size(); ++i) got.push_back(rows[i][1] + " " + rows[i][4]);
  EXPECT_EQ(got, (std::vector<std::string>{"START Q=4000", "POLL S=2048", "WEB Q=0100",
                                           "POLL S=1000", "POLL ", "POLL ", "LOC Q=5"}));
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "origin", "client", "command", "answer",
                                               "duration_ms", "check"}));

  // since: only entries that began later.
  auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>((t0 + 6s).time_since_epoch()).count();
  // since equals t0 + 6s exactly, and that entry is excluded. Only the polls at 66 s and 68 s
  // remain, which with the header makes 3 rows.
  rows = parse_csv(j.csv(since));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1] + rows[2][1], "POLLLOC");
  // since + 62000 lands on the LOC row at t0 + 68s, which does not begin later, so only the header
  // is left.
  EXPECT_EQ(parse_csv(j.csv(since + 62000)).size(), 1u);  // the header alone
}

// The alarms' list asks for one origin: only its rows, the newest `limit` of them, however many
// rows of other origins lie between.
TEST(Journal, PageOfOneOrigin) {
  ExchangeJournal j;
  const auto t0 = system_clock::time_point(1781270866000ms);
  j.record(ex(Origin::alarm, "hi entered", "96.00 %", t0));
  for (int i = 1; i <= 20; ++i)
    j.record(ex(Origin::web, "Q=" + std::to_string(i), "", t0 + i * 1s));
  j.record(ex(Origin::alarm, "hi acknowledged", "96.00 %", t0 + 21s));
  j.record(ex(Origin::alarm, "hi cleared", "80.00 %", t0 + 22s));
  // The origin is WEB; the word ALARM appears only in its command, so an origin filter must not
  // match this row.
  j.record(ex(Origin::web, "ALARM", "", t0 + 23s));  // the word elsewhere in the line
  struct Case {
    size_t limit;
    std::string origin;
    std::vector<std::string> commands;
  } cases[] = {
      {size_t(-1), "ALARM", {"hi entered", "hi acknowledged", "hi cleared"}},
      {2, "ALARM", {"hi acknowledged", "hi cleared"}},
      {size_t(-1), "ALAR", {}},  // the whole field
      {4, "", {"Q=20", "hi acknowledged", "hi cleared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + std::to_string(c.limit));
    // A since of -1 admits every entry. With the empty origin the newest four are Q=20, both alarm
    // rows and the WEB "ALARM" row.
    auto rows = parse_csv(j.csv(-1, c.limit, c.origin));
    if (c.origin.empty()) rows.pop_back();  // the WEB row last
    std::vector<std::string> got;
    for (size_t i = 1; i < rows.size(); ++i) got.push_back(rows[i][3]);
    EXPECT_EQ(got, c.commands);
  }
}

// The page is read in pieces of any size as the response goes out: the same bytes as the whole
// text, the newest `limit` of those after `since`, and the lines shared with the journal.
TEST(Journal, PagesReadInPiecesWithSinceAndLimit) {
  ExchangeJournal j;
  const auto t0 = system_clock::time_point(1781270866123ms);
  for (int i = 0; i < 50; ++i)
    j.record(ex(Origin::web, "Q=" + std::to_string(i), std::string(i * 7, 'x'), t0 + i * 1ms));
  const int64_t since =
      std::chrono::duration_cast<std::chrono::milliseconds>((t0 + 9ms).time_since_epoch()).count();
  struct Case {
    int64_t since;
    size_t limit;
    size_t entries;
    std::string first;
  };
  for (const Case& c :
       {Case{-1, size_t(-1), 50, "Q=0"}, Case{since, size_t(-1), 40, "Q=10"},
        Case{-1, 5, 5, "Q=45"}, Case{since, 45, 40, "Q=10"}, Case{since, 0, 0, ""}}) {
    SCOPED_TRACE(std::to_string(c.since) + " " + std::to_string(c.limit));
    auto page = j.page(c.since, c.limit);
    const std::string whole = j.csv(c.since, c.limit);
    ASSERT_EQ(page->size(), whole.size());
    auto rows = parse_csv(whole);
    ASSERT_EQ(rows.size(), 1 + c.entries);
    if (c.entries > 0) {
      EXPECT_EQ(rows[1][3], c.first);
    }
    for (size_t piece : {1, 7, 100, 4096}) {
      std::string got;
      std::vector<char> buf(piece);
      // Each read starts at the count of bytes already taken; a return of 0 marks the end of the
      // page.
      for (size_t n; (n = page->read_at(got.size(), buf.data(), piece)) > 0;)
        got.append(buf.data(), n);
      EXPECT_EQ(got, whole) << piece;
    }
    // A read from the middle, as a response resumed at an offset would.
    std::vector<char> buf(10);
    const size_t n = page->read_at(whole.size() / 2, buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data(), n), whole.substr(whole.size() / 2, 10));
  }
}

TEST(Journal, KeepsTheNewestInMemory) {
  JournalOptions o;
  o.memory_entries = 3;
  ExchangeJournal j(o);
  // With memory_entries 3, the first two of the five entries are pushed out.
  for (int i = 0; i < 5; ++i) j.record(ex(Origin::web, "Q=" + std::to_string(i), ""));
  auto rows = parse_csv(j.csv());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][3] + rows[2][3] + rows[3][3], "Q=2Q=3Q=4");
}

// Eight threads record at once: memory and file hold every entry once, each thread's entries in
// its own order, and the file in exactly the memory's order.
TEST(Journal, ConcurrentWritersKeepOneOrder) {
  test::TempDir dir;
  JournalOptions o;
  o.file = dir.path() + "/journal.csv";
  constexpr int kThreads = 8, kEach = 500;
  std::string memory;
  {
    ExchangeJournal j(o);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&j, t] {
        for (int i = 0; i < kEach; ++i)
          j.record(ex(Origin::web, "t" + std::to_string(t), std::to_string(i)));
      });
    }
    for (auto& t : threads) t.join();
    // flush runs before the memory is read and the drop count is checked; the file is compared
    // only after the journal is destroyed at the end of the scope.
    j.flush();
    memory = j.csv();
    EXPECT_EQ(j.dropped(), 0u);
  }
  EXPECT_EQ(read_file(o.file), memory);
  auto rows = parse_csv(memory);
  ASSERT_EQ(rows.size(), 1u + kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (size_t r = 1; r < rows.size(); ++r) {
    int t = std::stoi(rows[r][3].substr(1));
    EXPECT_EQ(std::stoi(rows[r][4]), next[t]++);
  }
}

TEST(Journal, RotatesKeepingOneOldFile) {
  test::TempDir dir;
  JournalOptions o;
  o.file = dir.path() + "/j.csv";
  o.rotate_bytes = 1000;
  const std::string line = ExchangeJournal::csv_line(ex(Origin::web, "Q=1234", "Q=1234"));
  const size_t header = ExchangeJournal::csv_header().size();
  {
    // This stale rotated file must be overwritten by the first rotation.
    std::ofstream(o.file + ".1") << "the oldest file, replaced";
    ExchangeJournal j(o);
    // Fill the file, then 3 lines into a second one, then more than a whole one more.
    const size_t per_file = (o.rotate_bytes - header) / line.size();
    // With per_file lines per file, the first full file rotates to .1, the second replaces it, and
    // the last 3 lines start a third.
    for (size_t i = 0; i < 2 * per_file + 3; ++i) j.record(ex(Origin::web, "Q=1234", "Q=1234"));
    j.flush();
    std::string cur = read_file(o.file), old = read_file(o.file + ".1");
    EXPECT_LE(cur.size(), o.rotate_bytes);
    EXPECT_LE(old.size(), o.rotate_bytes);
    EXPECT_EQ(old.substr(0, header), ExchangeJournal::csv_header());
    EXPECT_EQ(cur, std::string(ExchangeJournal::csv_header()) + line + line + line);
    // The old file holds exactly per_file lines, so a file takes lines only while the header plus
    // those lines fit in rotate_bytes.
    EXPECT_EQ(old.size(), header + per_file * line.size());
    EXPECT_FALSE(std::filesystem::exists(o.file + ".2"));
  }
  // A journal started again appends to the current file without a second header.
  {
    ExchangeJournal j(o);
    j.record(ex(Origin::web, "Q=1234", "Q=1234"));
  }
  EXPECT_EQ(read_file(o.file),
            std::string(ExchangeJournal::csv_header()) + line + line + line + line);
}

TEST(Journal, AFileThatCannotBeWrittenLosesOnlyTheFile) {
  test::TempDir dir;
  JournalOptions o;
  o.file = dir.path() + "/no/such/folder/j.csv";
  ExchangeJournal j(o);
  j.record(ex(Origin::web, "Q=1", "Q=1"));
  j.flush();
  // The one failed write is counted as dropped, while the entry stays in memory.
  EXPECT_EQ(j.dropped(), 1u);
  EXPECT_EQ(j.size(), 1u);
}

}  // namespace
}  // namespace ravelin

#pragma once
// The exchange journal: every exchange with the device, newest last, kept in memory (the last
// 10,000) and, when a file is named, appended to it as CSV.
//
// Recording never waits for the disk: lines go through a bounded queue to one writer thread. A
// status poll is recorded only when its answer differs from the previous poll's, or when the
// last recorded poll is a minute old, so that a day of polling does not bury the commands.
//
// The file holds whole lines only: a line that the disk takes only in part is cut off again, so
// that a full or read-only disk loses lines but never corrupts the file, and writing resumes on a
// clean line once the disk has room. Lines are UTF-8 (the device's bytes read as Windows-1252).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sq_web/core/body.h"
#include "sq_web/state/exchange.h"

namespace ravelin {

struct JournalOptions {
  std::string file;                              // "" keeps the journal in memory only
  size_t memory_entries = 10000;                 // entries kept for cl=journal
  uint64_t rotate_bytes = 10 * 1024 * 1024;      // the file is renamed to file + ".1" beyond this
  size_t queue_lines = 8192;                     // lines waiting for the writer; more are dropped
  std::chrono::milliseconds poll_repeat{60000};  // an unchanged poll is recorded this often
  // Told, as one line without line end, when the file first fails to take a line (with the
  // reason) and again when writing resumes ("journal: N lines not written"). Called on the
  // writer thread. Null: the line goes to standard error.
  std::function<void(const std::string&)> report;
};

// A page of the journal as it stood when asked for: the header and the chosen entries' lines,
// shared with the journal (no copy of the text), read in pieces as the response goes out.
class JournalPage : public BodySource {
 public:
  using Line = std::shared_ptr<const std::string>;
  explicit JournalPage(std::vector<Line> lines);
  std::uint64_t size() const { return ends_.empty() ? 0 : ends_.back(); }
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) const override;

 private:
  std::vector<Line> lines_;
  std::vector<std::uint64_t> ends_;  // where each line ends in the page
};

class ExchangeJournal {
 public:
  explicit ExchangeJournal(JournalOptions options = {});
  // Writes what is still queued, then ends the writer.
  ~ExchangeJournal();
  ExchangeJournal(const ExchangeJournal&) = delete;
  ExchangeJournal& operator=(const ExchangeJournal&) = delete;

  // Records one finished exchange (any thread; never waits for the file). The order of the
  // journal is the order of these calls.
  void record(const Exchange& exchange);
  // An exchange told again with a bad answer after the fact (bytes right after it, `tail`): its
  // row in memory is marked "bad" and its answer shows those bytes too; the file, which only
  // grows, gets the marked row as a line of its own. Line ends alone change nothing.
  void revise(const Exchange& exchange);

  // The header line and every entry in memory that began later than `since_ms` (milliseconds
  // since 1970, UTC; negative: all), oldest first; of those only the newest `limit`. `origin`
  // ("ALARM", ...) keeps only the rows of that origin; "" keeps all.
  std::shared_ptr<const JournalPage> page(int64_t since_ms = -1,
                                          size_t limit = static_cast<size_t>(-1),
                                          std::string_view origin = {}) const;
  // The same page as one text (tests).
  std::string csv(int64_t since_ms = -1, size_t limit = static_cast<size_t>(-1),
                  std::string_view origin = {}) const;

  // The lines in memory of the entries that began later than `since_ms`, oldest first, and in
  // `oldest_ms` when the oldest entry still in memory began (none: the memory is empty). What
  // began before that moment is only in the file, if anywhere.
  std::vector<JournalPage::Line> lines_since(int64_t since_ms,
                                             std::optional<int64_t>* oldest_ms) const;
  const std::string& file() const { return options_.file; }
  std::chrono::milliseconds poll_repeat() const { return options_.poll_repeat; }

  size_t size() const;       // entries in memory
  uint64_t dropped() const;  // lines the file lost to a full queue or a write error
  // Waits until every line queued so far is in the file (tests, and before rotation checks).
  void flush();

  // "time,origin,client,command,answer,duration_ms,check" CR LF. `check` is "ok" when the
  // answer fits its command, "bad" when it does not (never a reading), "" when it was not judged
  // (no answer, an unknown command, a port event).
  static std::string_view csv_header();
  // One CSV record (RFC 4180: fields with a comma, a double quote, CR or LF are quoted, quotes
  // doubled), ended by CR LF. Time in ISO-8601 UTC with milliseconds; the texts, Windows-1252
  // bytes as the device sent them, in UTF-8.
  static std::string csv_line(const Exchange& exchange);

 private:
  struct Entry {
    int64_t at_ms;
    JournalPage::Line line;
  };
  // Under mu_: to the file's queue, and to memory unless `in_memory` is false.
  void append_locked(std::string line, int64_t at_ms, bool in_memory);
  void writer();
  bool write_line(const std::string& line);
  bool open_file();
  bool put(std::string_view text);  // whole or not at all
  void fail(const std::string& what);
  void tell(const std::string& text) const;

  const JournalOptions options_;
  mutable std::mutex mu_;
  std::deque<Entry> memory_;
  bool have_poll_ = false;
  std::string last_poll_answer_;
  std::chrono::system_clock::time_point last_poll_recorded_;

  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  uint64_t queued_ = 0, written_ = 0;  // lines handed to the writer / done with by it
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  uint64_t unreported_ = 0;  // lines lost since writing last went well

  // Writer thread only.
  std::FILE* out_ = nullptr;
  uint64_t out_bytes_ = 0;  // the file's size: all of it whole lines
  bool failing_ = false;    // the last attempt failed, and that has been reported
  std::thread thread_;
};

}  // namespace ravelin

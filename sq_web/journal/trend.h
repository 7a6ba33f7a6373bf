#pragma once
// The trend over a longer time than the panel keeps: the journal's readings and confirmed set
// values thinned to one bucket per pixel column, each with the lowest and highest reading in it,
// so that a spike of one sample still shows.
//
// Only good status answers (POLL, WATCH, check "ok") are readings. The journal writes an unchanged
// reading once a minute only, so a reading holds until the next status row, or for that minute and
// a little more; a status query without a good answer, and a port that was lost, closed, silent or
// garbled, ends it. Columns that no reading reaches are left out: the trend has a gap there.
//
// The rows come from memory and, for what memory no longer holds, from the file (and the one
// rotated before it), which is searched for the span's start and read in blocks, never whole.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravelin {

class ExchangeJournal;

// [from_ms, to_ms] (milliseconds since 1970, UTC) cut into `columns` equal buckets.
struct TrendSpan {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int columns = 1;
};

struct TrendBucket {
  int column = 0;
  std::optional<int> lo, hi;  // the lowest and highest raw reading; none: no reading here
  std::vector<int> set;       // raw set values confirmed here, in order, each once
};

// One journal row, the fields the trend looks at.
struct TrendRow {
  int64_t at_ms = 0;
  std::string origin, command, answer, check;
};

// Buckets rows given in journal order. A row told again as bad after the fact (the journal
// file appends it a second time, with the same time) replaces the good one it follows closely.
class TrendBuilder {
 public:
  TrendBuilder(TrendSpan span, std::chrono::milliseconds hold);
  void add(TrendRow row);
  // The buckets with a reading or a set value, by column.
  std::vector<TrendBucket> finish();

 private:
  int column(int64_t at_ms) const;
  void apply(const TrendRow& row);
  void end_hold(int64_t at_ms);

  TrendSpan span_;
  int64_t hold_ms_;
  std::deque<TrendRow> window_;  // the newest rows, not yet bucketed
  std::vector<TrendBucket> buckets_;
  std::optional<int64_t> held_from_;  // the reading in force since then
  int held_raw_ = 0;
};

// "2026-12-13T16:04:23.965Z" in milliseconds since 1970; none for anything else.
std::optional<int64_t> parse_utc_ms(std::string_view text);

// One CSV record (RFC 4180) from the start of `text` into `fields`: the bytes it took, with its
// CR LF; 0 when `text` holds no whole record yet.
size_t next_csv_record(std::string_view text, std::vector<std::string>& fields);

// The trend of the journal's memory and file over `span`.
std::vector<TrendBucket> journal_trend(const ExchangeJournal& journal, TrendSpan span);

}  // namespace ravelin

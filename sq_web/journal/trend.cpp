#include "sq_web/journal/trend.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "sq_web/journal/journal.h"
#include "sq_web/state/exchange.h"

namespace ravelin {

namespace {

// Rows a revision may follow its row by in the file.
constexpr size_t kReviseWindow = 64;
constexpr size_t kBlock = 64 * 1024;

bool is_status_row(const TrendRow& r) {
  return r.command == kStatusQuery && (r.origin == "POLL" || r.origin == "WATCH");
}

bool ends_readings(const TrendRow& r) {
  if (r.origin != "PORT") return false;
  return r.command == "lost" || r.command == "closed" || r.command == "silent" ||
         r.command == "garbled";
}

std::optional<int> set_value_raw(const TrendRow& r) {
  if (r.check != "ok" || r.command.size() < 3 || r.command.compare(0, 2, "Q=") != 0) return {};
  int v = 0;
  for (size_t i = 2; i < r.command.size(); ++i) {
    const char c = r.command[i];
    if (c < '0' || c > '9' || i > 6) return {};
    v = v * 10 + (c - '0');
  }
  return v;
}

int digits(std::string_view s, size_t at, size_t n, bool* ok) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') *ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> parse_utc_ms(std::string_view t) {
  // 2026-12-13T16:04:23.965Z
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t[23] != 'Z')
    return {};
  bool ok = true;
  const int y = digits(t, 0, 4, &ok), mo = digits(t, 5, 2, &ok), d = digits(t, 8, 2, &ok);
  const int h = digits(t, 11, 2, &ok), mi = digits(t, 14, 2, &ok), s = digits(t, 17, 2, &ok);
  const int ms = digits(t, 20, 3, &ok);
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return {};
  const int64_t day = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((day * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms;
}

size_t next_csv_record(std::string_view text, std::vector<std::string>& fields) {
  size_t n = 0;  // fields in use
  auto field = [&]() -> std::string& {
    if (fields.size() <= n) fields.emplace_back();
    fields[n].clear();
    return fields[n];
  };
  std::string* f = &field();
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        *f += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        *f += '"';
        ++i;
      } else if (i + 1 < text.size()) {
        quoted = false;
      } else {
        return 0;  // a quote at the end: "" may follow
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      ++n;
      f = &field();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      fields.resize(n + 1);
      return i + 2;
    } else if (c == '\r' && i + 1 == text.size()) {
      return 0;
    } else {
      *f += c;
    }
  }
  return 0;
}

TrendBuilder::TrendBuilder(TrendSpan span, std::chrono::milliseconds hold)
    : span_(span), hold_ms_(hold.count()) {
  span_.columns = std::max(1, span_.columns);
  if (span_.to_ms <= span_.from_ms) span_.to_ms = span_.from_ms + 1;
}

int TrendBuilder::column(int64_t at_ms) const {
  const int64_t c = (at_ms - span_.from_ms) * span_.columns / (span_.to_ms - span_.from_ms);
  return static_cast<int>(std::clamp<int64_t>(c, 0, span_.columns - 1));
}

void TrendBuilder::add(TrendRow row) {
  if (is_status_row(row) && row.check == "bad") {
    for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
      if (it->at_ms == row.at_ms && it->origin == row.origin && is_status_row(*it) &&
          it->check == "ok") {
        it->check = "bad";  // the same exchange, told again: not a reading after all
        return;
      }
    }
  }
  window_.push_back(std::move(row));
  if (window_.size() > kReviseWindow) {
    apply(window_.front());
    window_.pop_front();
  }
}

void TrendBuilder::end_hold(int64_t at_ms) {
  if (!held_from_) return;
  const int64_t from = *held_from_;
  held_from_.reset();
  // The reading holds until `at_ms`, for the hold at most, and always reaches its own column.
  const int64_t until = std::min(std::max(at_ms, from + 1), from + hold_ms_);
  if (until <= span_.from_ms || from > span_.to_ms) return;
  const int first = column(std::max(from, span_.from_ms));
  const int last = column(std::min(until - 1, span_.to_ms));
  for (int c = first; c <= last; ++c) {
    TrendBucket& b = buckets_[c];
    b.lo = b.lo ? std::min(*b.lo, held_raw_) : held_raw_;
    b.hi = b.hi ? std::max(*b.hi, held_raw_) : held_raw_;
  }
}

void TrendBuilder::apply(const TrendRow& row) {
  if (buckets_.empty()) {
    buckets_.resize(static_cast<size_t>(span_.columns));
    for (int c = 0; c < span_.columns; ++c) buckets_[c].column = c;
  }
  if (row.at_ms > span_.to_ms) return;
  if (is_status_row(row)) {
    end_hold(row.at_ms);
    const std::optional<int> raw = row.check == "ok" ? status_answer_raw(row.answer) : std::nullopt;
    if (raw) {
      held_from_ = row.at_ms;
      held_raw_ = *raw;
    }
  } else if (ends_readings(row)) {
    end_hold(row.at_ms);
  } else if (const std::optional<int> set = set_value_raw(row)) {
    if (row.at_ms < span_.from_ms) return;
    std::vector<int>& s = buckets_[column(row.at_ms)].set;
    if (std::find(s.begin(), s.end(), *set) == s.end()) s.push_back(*set);
  }
}

std::vector<TrendBucket> TrendBuilder::finish() {
  for (const TrendRow& row : window_) apply(row);
  window_.clear();
  if (buckets_.empty()) return {};
  end_hold(span_.to_ms + 1);
  std::vector<TrendBucket> out;
  for (TrendBucket& b : buckets_) {
    if (b.lo || !b.set.empty()) out.push_back(std::move(b));
  }
  buckets_.clear();
  return out;
}

namespace {

bool to_row(const std::vector<std::string>& f, TrendRow& row) {
  if (f.size() < 7) return false;
  const std::optional<int64_t> at = parse_utc_ms(f[0]);
  if (!at) return false;
  row.at_ms = *at;
  row.origin = f[1];
  row.command = f[3];
  row.answer = f[4];
  row.check = f[6];
  return true;
}

// The time of the first record that starts at or after `offset` (a record starts after CR LF
// with a time and a comma); none before `end`.
std::optional<std::pair<uint64_t, int64_t>> record_after(std::FILE* in, uint64_t offset,
                                                         uint64_t end) {
  char buf[4096];
  while (offset < end) {
    if (std::fseek(in, static_cast<long>(offset), SEEK_SET) != 0) return {};
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n < 2) return {};
    const std::string_view s(buf, n);
    for (size_t i = 0; i + 1 < n; ++i) {
      if (s[i] != '\r' || s[i + 1] != '\n') continue;
      if (i + 2 + 25 > n) break;  // read on from here
      if (s[i + 2 + 24] != ',') continue;
      if (std::optional<int64_t> t = parse_utc_ms(s.substr(i + 2, 24))) {
        return std::make_pair(offset + i + 2, *t);
      }
    }
    if (n < sizeof buf) return {};
    offset += n - 30;
  }
  return {};
}

// Feeds `builder` the records of `file` that began in [from_ms, before_ms), reading from a
// little before the first of them (found by halving the file) and stopping a few records past
// the last (a revision follows its row closely).
void read_file_rows(const std::string& file, int64_t from_ms, int64_t before_ms,
                    TrendBuilder& builder) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return;
  if (std::fseek(in.get(), 0, SEEK_END) != 0) return;
  const long size_l = std::ftell(in.get());
  if (size_l <= 0) return;
  const auto size = static_cast<uint64_t>(size_l);
  // lo: a record start (or the file's) before every record of the span.
  uint64_t lo = 0, hi = size;
  while (hi - lo > kBlock) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const auto found = record_after(in.get(), mid, hi);
    if (found && found->first < hi && found->second < from_ms) {
      lo = found->first;
    } else {
      hi = mid;
    }
  }
  if (std::fseek(in.get(), static_cast<long>(lo), SEEK_SET) != 0) return;
  std::string buf;
  std::vector<char> block(kBlock);
  std::vector<std::string> fields;
  TrendRow row;
  size_t after_end = 0;  // records read that began at or after before_ms
  bool eof = false;
  while (!eof && after_end < kReviseWindow) {
    const size_t n = std::fread(block.data(), 1, block.size(), in.get());
    if (n == 0) {
      eof = true;
      buf += "\r\n";  // a last line without its end (a file cut short)
    }
    buf.append(block.data(), n);
    size_t at = 0;
    while (after_end < kReviseWindow) {
      const size_t took = next_csv_record(std::string_view(buf).substr(at), fields);
      if (took == 0) break;
      at += took;
      if (!to_row(fields, row)) continue;  // the header, a broken line
      // Memory holds these. A revision carries its row's time, so the few records past the
      // first of them are still read for revisions of the rows before.
      if (row.at_ms >= before_ms) {
        ++after_end;
        continue;
      }
      if (row.at_ms < from_ms) continue;
      builder.add(row);
    }
    buf.erase(0, at);
  }
}

}  // namespace

std::vector<TrendBucket> journal_trend(const ExchangeJournal& journal, TrendSpan span) {
  const auto hold = journal.poll_repeat() + std::chrono::seconds(5);
  TrendBuilder builder(span, hold);
  const int64_t look_from = span.from_ms - hold.count();
  std::optional<int64_t> oldest;
  const std::vector<JournalPage::Line> lines = journal.lines_since(look_from - 1, &oldest);
  // What memory no longer holds, from the file: the rows before its oldest entry.
  if (!journal.file().empty() && (!oldest || *oldest > look_from)) {
    const int64_t before = oldest ? *oldest : span.to_ms + 1;
    read_file_rows(journal.file() + ".1", look_from, before, builder);
    read_file_rows(journal.file(), look_from, before, builder);
  }
  std::vector<std::string> fields;
  TrendRow row;
  for (const JournalPage::Line& line : lines) {
    if (next_csv_record(*line, fields) == 0 || !to_row(fields, row)) continue;
    builder.add(row);
  }
  return builder.finish();
}

}  // namespace ravelin

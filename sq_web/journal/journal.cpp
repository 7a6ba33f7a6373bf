#include "sq_web/journal/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "sq_web/core/text.h"
#include "sq_web/state/codepage.h"

namespace ravelin {

namespace {

using namespace std::chrono;

int64_t epoch_ms(system_clock::time_point at) {
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_number(std::string& out, long long v, int width) {
  std::string digits = std::to_string(v);
  if (digits.size() < static_cast<size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::string_view ExchangeJournal::csv_header() {
  return "time,origin,client,command,answer,duration_ms,check\r\n";
}

std::string ExchangeJournal::csv_line(const Exchange& ex) {
  std::string out = utc_timestamp(ex.at);
  out += ',';
  out += origin_name(ex.origin);
  out += ',';
  append_field(out, ansi_to_utf8(ex.client));
  out += ',';
  append_field(out, ansi_to_utf8(ex.command));
  out += ',';
  append_field(out, ansi_to_utf8(ex.answer));
  out += ',';
  long long us = ex.duration.count() < 0 ? 0 : ex.duration.count();
  out += std::to_string(us / 1000);
  out += '.';
  append_number(out, us % 1000, 3);
  out += ',';
  out += check_name(ex.check);
  out += "\r\n";
  return out;
}

ExchangeJournal::ExchangeJournal(JournalOptions options) : options_(std::move(options)) {
  if (!options_.file.empty()) thread_ = std::thread([this] { writer(); });
}

ExchangeJournal::~ExchangeJournal() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  thread_.join();
}

void ExchangeJournal::record(const Exchange& ex) {
  std::string line = csv_line(ex);  // formatted outside the lock
  std::lock_guard lk(mu_);
  // The program's own polls count as status polls too.
  if (ex.origin == Origin::poll || ex.origin == Origin::watch) {
    bool same = have_poll_ && ex.answer == last_poll_answer_;
    if (same && ex.at - last_poll_recorded_ < options_.poll_repeat) {
      return;
    }
    have_poll_ = true;
    last_poll_answer_ = ex.answer;
    last_poll_recorded_ = ex.at;
  }
  append_locked(std::move(line), epoch_ms(ex.at), true);
}

void ExchangeJournal::revise(const Exchange& ex) {
  if (ex.check != AnswerCheck::bad) return;
  Exchange as_recorded = ex;  // the row as record() wrote it: an answer that fitted
  as_recorded.check = AnswerCheck::fits;
  const std::string was = csv_line(as_recorded);
  Exchange marked = ex;
  marked.answer += ex.tail;
  std::string line = csv_line(marked);
  std::lock_guard lk(mu_);
  for (auto it = memory_.rbegin(); it != memory_.rend(); ++it) {
    if (*it->line != was) continue;
    it->line = std::make_shared<const std::string>(line);
    if (!options_.file.empty()) append_locked(std::move(line), 0, false);
    return;
  }
  // Not in memory (an unchanged poll that was not recorded): a row of its own.
  append_locked(std::move(line), epoch_ms(ex.at), true);
}

void ExchangeJournal::append_locked(std::string line, int64_t at_ms, bool in_memory) {
  if (!options_.file.empty()) {
    // Queued under the journal's lock, so that the file keeps the journal's order.
    std::lock_guard qk(queue_mu_);
    if (queue_.size() < options_.queue_lines) {
      queue_.push_back(line);
      ++queued_;
      queue_cv_.notify_one();
    } else {
      ++dropped_;
      ++unreported_;
    }
  }
  if (!in_memory) return;  // the file's copy of a row that memory already holds
  memory_.push_back(Entry{at_ms, std::make_shared<const std::string>(std::move(line))});
  while (memory_.size() > options_.memory_entries) memory_.pop_front();
}

std::shared_ptr<const JournalPage> ExchangeJournal::page(int64_t since_ms, size_t limit,
                                                         std::string_view origin) const {
  static const JournalPage::Line header = std::make_shared<const std::string>(csv_header());
  std::vector<JournalPage::Line> lines{header};
  // A line's origin is its second field; the time before it holds no comma.
  auto wanted = [origin](const std::string& line) {
    if (origin.empty()) return true;
    const size_t comma = line.find(',');
    return comma != std::string::npos && line.compare(comma + 1, origin.size(), origin) == 0 &&
           line.size() > comma + 1 + origin.size() && line[comma + 1 + origin.size()] == ',';
  };
  std::lock_guard lk(mu_);
  // Entries are in exchange order, which is time order: walk back from the end to the first
  // entry not newer than `since_ms`.
  std::vector<JournalPage::Line> newest_first;
  for (auto it = memory_.rbegin(); it != memory_.rend() && newest_first.size() < limit; ++it) {
    if (it->at_ms <= since_ms) break;
    if (wanted(*it->line)) newest_first.push_back(it->line);
  }
  lines.insert(lines.end(), newest_first.rbegin(), newest_first.rend());
  return std::make_shared<const JournalPage>(std::move(lines));
}

std::vector<JournalPage::Line> ExchangeJournal::lines_since(
    int64_t since_ms, std::optional<int64_t>* oldest_ms) const {
  std::vector<JournalPage::Line> newest_first;
  std::lock_guard lk(mu_);
  *oldest_ms = memory_.empty() ? std::nullopt : std::optional<int64_t>(memory_.front().at_ms);
  for (auto it = memory_.rbegin(); it != memory_.rend(); ++it) {
    if (it->at_ms <= since_ms) break;
    newest_first.push_back(it->line);
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

std::string ExchangeJournal::csv(int64_t since_ms, size_t limit, std::string_view origin) const {
  const auto p = page(since_ms, limit, origin);
  return Body::of_file(p, 0, p->size()).read_all();
}

JournalPage::JournalPage(std::vector<Line> lines) : lines_(std::move(lines)) {
  ends_.reserve(lines_.size());
  std::uint64_t end = 0;
  for (const Line& l : lines_) ends_.push_back(end += l->size());
}

std::size_t JournalPage::read_at(std::uint64_t offset, char* buffer, std::size_t n) const {
  // The first line that ends beyond the offset, then line after line.
  auto k =
      static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
  std::size_t got = 0;
  for (; k < lines_.size() && got < n; ++k) {
    const std::uint64_t start = ends_[k] - lines_[k]->size();
    const std::size_t from = static_cast<std::size_t>(offset + got - start);
    const std::size_t take = std::min(n - got, lines_[k]->size() - from);
    std::copy_n(lines_[k]->data() + from, take, buffer + got);
    got += take;
  }
  return got;
}

size_t ExchangeJournal::size() const {
  std::lock_guard lk(mu_);
  return memory_.size();
}

uint64_t ExchangeJournal::dropped() const {
  std::lock_guard lk(queue_mu_);
  return dropped_;
}

void ExchangeJournal::flush() {
  std::unique_lock lk(queue_mu_);
  idle_cv_.wait(lk, [&] { return written_ == queued_; });
}

void ExchangeJournal::writer() {
  std::unique_lock lk(queue_mu_);
  uint64_t not_written = 0;  // lines lost since the last line that went in
  for (;;) {
    queue_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    std::deque<std::string> batch;
    batch.swap(queue_);
    not_written += unreported_;  // lines the full queue turned away
    unreported_ = 0;
    lk.unlock();
    uint64_t lost = 0;
    for (const std::string& line : batch) {
      if (!write_line(line)) {
        ++lost;
        ++not_written;
      } else if (not_written > 0 || failing_) {
        tell("journal: " + std::to_string(not_written) + " lines not written");
        not_written = 0;
        failing_ = false;
      }
    }
    lk.lock();
    dropped_ += lost;
    written_ += batch.size();
    idle_cv_.notify_all();
  }
  if (out_) std::fclose(out_);
  out_ = nullptr;
}

void ExchangeJournal::tell(const std::string& text) const {
  if (options_.report) {
    options_.report(text);
  } else {
    std::fprintf(stderr, "ravelin: %s\n", text.c_str());
  }
}

void ExchangeJournal::fail(const std::string& what) {
  if (failing_) return;  // said once until writing works again
  failing_ = true;
  tell("journal: " + what + "; lines are lost until it can be written again");
}

namespace {

std::string reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// The size of `file` up to and with its last line end: what is left when a line that was cut
// short (by a full disk, a crash) is taken off again. 0 when the file holds no line end.
uint64_t whole_lines_size(const std::string& file, uint64_t size) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return size;  // cannot look: leave it as it is
  char block[4096];
  uint64_t end = size;
  while (end > 0) {
    const uint64_t from = end > sizeof block ? end - sizeof block : 0;
    const size_t n = static_cast<size_t>(end - from);
    if (std::fseek(in, static_cast<long>(from), SEEK_SET) != 0 ||
        std::fread(block, 1, n, in) != n) {
      end = size;  // unreadable: leave it as it is
      break;
    }
    size_t i = n;
    while (i > 0 && block[i - 1] != '\n') --i;
    if (i > 0) {
      end = from + i;
      break;
    }
    end = from;
  }
  std::fclose(in);
  return end;
}

}  // namespace

bool ExchangeJournal::open_file() {
  const std::string& file = options_.file;
  std::error_code ec;
  const uint64_t size =
      std::filesystem::exists(file, ec) ? std::filesystem::file_size(file, ec) : 0;
  if (!ec && size > 0) {
    const uint64_t whole = whole_lines_size(file, size);
    if (whole < size) std::filesystem::resize_file(file, whole, ec);
  }
  out_ = std::fopen(file.c_str(), "ab");
  if (!out_) {
    fail("cannot open " + file + " (" + reason(errno) + ")");
    return false;
  }
  // Unbuffered: each line is one write, so that a failure is known line by line.
  std::setvbuf(out_, nullptr, _IONBF, 0);
  std::fseek(out_, 0, SEEK_END);
  const long at = std::ftell(out_);
  out_bytes_ = at > 0 ? static_cast<uint64_t>(at) : 0;
  if (out_bytes_ == 0) return put(csv_header());
  return true;
}

bool ExchangeJournal::put(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out_) == text.size() && std::fflush(out_) == 0) {
    out_bytes_ += text.size();
    return true;
  }
  const int err = errno;
  // Cut the part that went in off again: the file ends with its last whole line.
  std::fclose(out_);
  out_ = nullptr;
  std::error_code ec;
  std::filesystem::resize_file(options_.file, out_bytes_, ec);
  fail("cannot write " + options_.file + " (" + reason(err == 0 ? EIO : err) + ")");
  return false;
}

bool ExchangeJournal::write_line(const std::string& line) {
  const std::string& file = options_.file;
  if (!out_ && !open_file()) return false;
  // A line alone larger than the limit still goes into a fresh file of its own.
  if (out_bytes_ + line.size() > options_.rotate_bytes && out_bytes_ > csv_header().size()) {
    std::fclose(out_);
    out_ = nullptr;
    std::string old = file + ".1";
    std::remove(old.c_str());  // rename does not replace on every system
    std::rename(file.c_str(), old.c_str());
    if (!open_file()) return false;
  }
  return put(line);
}

}  // namespace ravelin

#pragma once
// Where the request summaries go: one writer thread behind a bounded queue, so that a console
// that does not drain (a terminal stopped with Ctrl-S, a pipe nobody reads) never holds up a
// request. Lines that find the queue full are dropped and counted; once the output drains, one
// line says how many. Summaries of requests outside the web password are limited to
// kLimitedPerSecond; the rest are counted and reported the same way.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravelin {

// The console itself; one backend file per platform (console_posix.cpp).
class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Shows one summary (no line end in `line`). On a terminal it goes to row 4, column 0,
  // overwriting the previous one, so the terminal holds one live request line; on a pipe, a file
  // or a journal it is written as one line. May block for as long as the output does not drain;
  // called from the writer thread only.
  virtual void show(std::string_view line) = 0;
  // Several summaries that were waiting, oldest first: by default one show() each. An output
  // where every line stays may write them together, in fewer calls.
  virtual void show_all(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) show(line);
  }
};

// Standard output: positioned on a terminal (ANSI cursor movement), line by line elsewhere.
std::unique_ptr<ConsoleOutput> make_stdout_console();

class SummaryWriter {
 public:
  static constexpr std::size_t kQueueLines = 64;
  static constexpr int kLimitedPerSecond = 10;

  explicit SummaryWriter(std::unique_ptr<ConsoleOutput> out);
  // Ends the writer thread once it has shown what is queued. Do not destroy a writer whose output
  // may be stalled (the process-wide one never is).
  ~SummaryWriter();
  SummaryWriter(const SummaryWriter&) = delete;
  SummaryWriter& operator=(const SummaryWriter&) = delete;

  // Queues a summary; never waits. `limited` summaries (requests outside the web password) are
  // shown at most kLimitedPerSecond a second. Any thread.
  void post(std::string line, bool limited);
  // The same, with the line made by `make_line` only when it is to be shown: a summary over the
  // limit costs nothing to make (a flood of strangers' requests). `make_line` runs on the
  // caller's thread, outside the writer's lock.
  void post_made(const std::function<std::string()>& make_line, bool limited);

  // Waits up to `timeout_ms` until everything queued has been shown (tests).
  bool wait_idle(int timeout_ms);

  // The process-wide writer over standard output; started on first use, never destroyed (its
  // thread may sit in a write that never returns).
  static SummaryWriter& process();

 private:
  void run();
  // Under mu_: whether a summary is within the limit, counting it against the limit or as dropped.
  bool admit(bool limited);
  void queue(std::string line);

  std::unique_ptr<ConsoleOutput> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;  // the writer is showing a line
  bool stopping_ = false;
  unsigned long long dropped_full_ = 0;     // queue full
  unsigned long long dropped_limited_ = 0;  // over the rate outside the password
  long long window_start_ms_ = 0;           // one-second window of the rate limit
  int window_count_ = 0;
  std::thread thread_;
};

}  // namespace ravelin

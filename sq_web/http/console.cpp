/*
 * Implements the summary writer. Posting threads pass admit() and queue() under one mutex and
 * never wait, while one thread started in the constructor drains the queue in batches through the
 * console output. The mutex guards the queue, the drop counters, the rate window and the busy and
 * stopping flags. The condition variable wakes the writer on new lines or stop, and wakes
 * wait_idle() when a batch is done.
 */
#include "sq_web/http/console.h"

#include <chrono>
#include <iterator>

namespace ravelin {
namespace {

// Steady clock: a change of the wall clock neither resets nor stalls the rate window.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// thread_ is the last member, so out_, the mutex, the condition variable and the queue all exist
// before run() starts using them.
SummaryWriter::SummaryWriter(std::unique_ptr<ConsoleOutput> out)
    : out_(std::move(out)), thread_([this] { run(); }) {}

SummaryWriter::~SummaryWriter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool SummaryWriter::admit(bool limited) {
  if (limited) {
    const long long now = now_ms();
    // The window is fixed, not sliding. Ten lines at 0 ms fill it, an eleventh at 999 ms is
    // dropped, and one at 1000 ms starts a new window.
    if (now - window_start_ms_ >= 1000) {
      window_start_ms_ = now;
      window_count_ = 0;
    }
    if (window_count_ >= kLimitedPerSecond) {
      ++dropped_limited_;
      return false;
    }
    ++window_count_;
  }
  return true;
}

void SummaryWriter::queue(std::string line) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= kQueueLines) {
      ++dropped_full_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void SummaryWriter::post(std::string line, bool limited) {
  {
    std::lock_guard lk(mu_);
    if (!admit(limited)) return;
  }
  queue(std::move(line));
}

void SummaryWriter::post_made(const std::function<std::string()>& make_line, bool limited) {
  {
    std::lock_guard lk(mu_);
    if (!admit(limited)) return;
  }
  // make_line runs after the lock is released, so a slow builder never blocks other posters or the
  // writer. An admitted line can still be dropped by queue() when the queue is full.
  queue(make_line());
}

bool SummaryWriter::wait_idle(int timeout_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [this] { return queue_.empty() && !busy_; });
}

void SummaryWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    // When stopping with lines still waiting, the loop goes on, so the destructor's join returns
    // only after everything queued has been shown.
    if (queue_.empty()) return;  // stopping, and all shown
    // Everything waiting at once: under load one write carries many summaries.
    std::vector<std::string> lines(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.end()));
    queue_.clear();
    busy_ = true;
    lk.unlock();
    out_->show_all(lines);
    lk.lock();
    // Once the output has drained, say what could not be shown meanwhile.
    if (queue_.empty() && (dropped_full_ || dropped_limited_)) {
      std::string note;
      if (dropped_full_) {
        note =
            std::to_string(dropped_full_) + " request summaries dropped: the console did not drain";
        dropped_full_ = 0;
        queue_.push_back(std::move(note));
      }
      if (dropped_limited_) {
        note = std::to_string(dropped_limited_) +
               " request summaries left out: more than 10 a second outside the web password";
        dropped_limited_ = 0;
        queue_.push_back(std::move(note));
      }
    }
    busy_ = false;
    cv_.notify_all();
  }
}

SummaryWriter& SummaryWriter::process() {
  // The pointer is never deleted, so no destructor at exit joins a thread that may be stuck in a
  // write.
  static SummaryWriter* writer = new SummaryWriter(make_stdout_console());
  return *writer;
}

}  // namespace ravelin

/*
 * Sends finished responses on a background thread without blocking. An Outbox queues text and byte
 * ranges of a body source in order, reads a range in pieces of at most kPieceBytes, and writes
 * until a byte budget is spent or the socket would block. A Sender takes over a connection with
 * its outbox, starting its thread on the first hand-over. Each turn polls all held connections for
 * writability with a 10 ms timeout and lets each ready one flush up to one piece. A connection is
 * closed when its outbox is done or fails, or when it falls below the slow-reader rate over a
 * window; stop() closes whatever remains. holding_ counts connections handed over and not yet
 * closed.
 */
#include "sq_web/http/sender.h"

#include <algorithm>
#include <system_error>

#include "sq_web/http/tls.h"

namespace ravelin {

// ---------------------------------------------------------------------------------------------
// Outbox

void Outbox::add_text(std::string text) {
  // Empty text and empty or missing sources are never queued, so a queued item always has bytes to
  // send.
  if (text.empty()) return;
  Item item;
  item.text = std::move(text);
  items_.push_back(std::move(item));
}

void Outbox::add_source(std::shared_ptr<const BodySource> source, std::uint64_t offset,
                        std::uint64_t length) {
  if (!source || length == 0) return;
  Item item;
  item.source = std::move(source);
  item.offset = offset;
  item.left = length;
  items_.push_back(std::move(item));
}

Outbox::Result Outbox::flush(SocketHandle h, std::size_t budget, std::uint64_t& sent) {
  std::size_t spent = 0;
  while (!items_.empty()) {
    Item& item = items_.front();
    // A source item holds only one piece at a time. The next piece is read only after the last one
    // is fully sent.
    if (item.done == item.text.size() && item.left > 0) {
      // The next piece of the source; the memory of the last one is used again.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, item.left));
      item.text.resize(want);
      const std::size_t got = item.source->read_at(item.offset, item.text.data(), want);
      // The read starts at the running offset, so pieces follow each other without gaps.
      if (got == 0) return Result::failed;  // the source shrank: the answer ends short
      item.text.resize(got);
      item.done = 0;
      item.offset += got;
      item.left -= got;
    }
    while (item.done < item.text.size()) {
      // The budget caps bytes per call across items. Running out reports blocked, which keeps the
      // connection open for another turn.
      if (spent >= budget) return Result::blocked;
      int error = kSocketOk;
      const std::string_view rest = std::string_view(item.text).substr(item.done);
      const long n =
          connection_send_some(h, rest.substr(0, std::min(rest.size(), budget - spent)), error);
      // A zero-byte send, or any error other than would-block, ends the transfer.
      if (n <= 0) return n < 0 && error == kSocketWouldBlock ? Result::blocked : Result::failed;
      item.done += static_cast<std::size_t>(n);
      spent += static_cast<std::size_t>(n);
      sent += static_cast<std::uint64_t>(n);
    }
    // Text items have left == 0, so they leave the queue once written. Source items stay until
    // every byte of the range has been read and sent.
    if (item.left == 0) items_.pop_front();
  }
  return Result::done;
}

// ---------------------------------------------------------------------------------------------
// Sender

namespace {
// How often the sender looks for connections handed to it while it watches others.
constexpr int kTickMs = 10;
}  // namespace

Sender::Sender(SlowReaderRule rule, std::atomic<unsigned long long>* slow)
    : rule_(rule), slow_(slow) {}

Sender::~Sender() { stop(); }

bool Sender::hand(SocketHandle h, Outbox box) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  // The thread starts on the first hand-over. If it cannot be started, the connection stays with
  // the caller.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  incoming_.push_back(Transfer{h, std::move(box), Clock::now(), 0});
  holding_.fetch_add(1);
  cv_.notify_one();
  return true;
}

void Sender::stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The thread is moved out under the lock so that join runs without holding mu_, which run()
    // needs in order to end.
    t = std::move(thread_);
  }
  cv_.notify_one();
  if (t.joinable()) t.join();
}

void Sender::finish(SocketHandle h) { connection_close(h, true); }

void Sender::run() {
  std::vector<Transfer> active;
  std::vector<SocketPollEntry> entries;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // The thread sleeps only when it holds no connections. Otherwise it goes straight on to
      // poll.
      if (active.empty()) cv_.wait(lk, [this] { return stopping_ || !incoming_.empty(); });
      if (stopping_) break;
      for (Transfer& t : incoming_) active.push_back(std::move(t));
      incoming_.clear();
    }
    entries.clear();
    for (const Transfer& t : active) entries.push_back(SocketPollEntry{t.h, false, true});
    // If the poll fails, the entries are replaced by fresh ones instead of keeping whatever the
    // failed poll left in them.
    if (socket_poll(entries.data(), entries.size(), kTickMs) < 0) entries.assign(active.size(), {});
    const auto now = Clock::now();
    // One turn: every connection with room gets its share, in order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < active.size(); ++i) {
      Transfer& t = active[i];
      bool close = false;
      if (entries[i].ready) {
        const Outbox::Result r = t.box.flush(t.h, Outbox::kPieceBytes, t.sent);
        // Both done and failed close the connection. Only blocked keeps it.
        close = r != Outbox::Result::blocked;
      }
      if (!close && now - t.since >= rule_.window) {
        const auto window_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t.since).count();
        // This compares rates without division. With 1000 bytes/s required over 5000 ms, 4000
        // bytes sent gives 4,000,000 < 5,000,000, so the connection is closed. A connection that
        // keeps up starts a new window at zero.
        if (t.sent * 1000 < rule_.min_bytes_per_second * static_cast<std::uint64_t>(window_ms)) {
          close = true;  // too slow to be worth the descriptor
          if (slow_) slow_->fetch_add(1, std::memory_order_relaxed);
        } else {
          t.since = now;
          t.sent = 0;
        }
      }
      if (close) {
        finish(t.h);
        holding_.fetch_sub(1);
      } else {
        // Kept transfers are moved forward in place, so the turn order stays the same.
        if (kept != i) active[kept] = std::move(t);
        ++kept;
      }
    }
    active.resize(kept);
  }
  // Stopped: whatever is still on its way ends here.
  std::lock_guard lk(mu_);
  for (Transfer& t : incoming_) active.push_back(std::move(t));
  incoming_.clear();
  for (Transfer& t : active) finish(t.h);
  // Transfers still queued when stopping are closed too, and the count drops by all of them.
  holding_.fetch_sub(active.size());
}

}  // namespace ravelin

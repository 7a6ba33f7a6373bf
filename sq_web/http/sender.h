#pragma once
// Answers that outlast the request: what a connection still has to send once its request has
// been handled, and the one thread that sends it for every such connection as its socket drains.
// A connection slot is for reading and answering a request; a reader taking a large page over a
// slow line waits here instead, without a slot and without a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sq_web/core/body.h"
#include "sq_web/http/socket.h"

namespace ravelin {

// The bytes a connection still has to send, in order: texts, and stretches of body sources read
// a piece at a time as the socket takes them (at most one piece held per connection).
class Outbox {
 public:
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  void add_text(std::string text);
  void add_source(std::shared_ptr<const BodySource> source, std::uint64_t offset,
                  std::uint64_t length);
  bool empty() const { return items_.empty(); }

  enum class Result {
    done,     // everything is out
    blocked,  // the socket takes no more now (or `budget` was used up): more to send
    failed,   // the peer is gone, or a source gave fewer bytes than announced
  };
  // Sends what the socket takes without waiting, at most about `budget` bytes; `sent` is
  // increased by the bytes sent.
  Result flush(SocketHandle h, std::size_t budget, std::uint64_t& sent);

 private:
  struct Item {
    std::string text;  // a text, or the piece of the source read but not yet sent
    std::size_t done = 0;
    std::shared_ptr<const BodySource> source;
    std::uint64_t offset = 0;  // the source's next byte to read
    std::uint64_t left = 0;    // the source's bytes not yet read
  };
  std::deque<Item> items_;
};

// The rate below which a reader is not worth keeping: fewer than `min_bytes_per_second` over a
// whole `window`.
struct SlowReaderRule {
  std::size_t min_bytes_per_second = 1024;
  std::chrono::milliseconds window{10000};
};

// The sender thread: writes every connection's outbox as its socket drains, a share of at most
// Outbox::kPieceBytes per connection and turn, so that one fast reader does not starve the
// others; shuts the connection down and closes it when all is out. Connections below the rate of
// its rule are closed and counted.
class Sender {
 public:
  // `slow` counts the readers closed for being too slow (may be null); it must outlive the
  // sender.
  Sender(SlowReaderRule rule, std::atomic<unsigned long long>* slow);
  ~Sender();  // stop()
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Takes over `h` with what it still has to send. Starts the thread on first use; false when
  // it cannot (then `h` is still the caller's).
  bool hand(SocketHandle h, Outbox box);

  // Closes every connection not yet done and ends the thread.
  void stop();

  // Connections the sender holds (handed and not yet closed).
  std::size_t holding() const { return holding_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Transfer {
    SocketHandle h = 0;
    Outbox box;
    Clock::time_point since;  // start of the current rate window
    std::uint64_t sent = 0;   // bytes sent in it
  };
  void run();
  static void finish(SocketHandle h);

  const SlowReaderRule rule_;
  std::atomic<unsigned long long>* slow_;
  std::atomic<std::size_t> holding_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Transfer> incoming_;  // under mu_
  bool stopping_ = false;           // under mu_
  std::thread thread_;              // under mu_ to start, joined by stop()
};

}  // namespace ravelin

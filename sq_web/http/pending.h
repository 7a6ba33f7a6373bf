#pragma once
// Connections whose request has not yet arrived in full. They wait here without a thread, watched
// by the listener's one poll(), so that a client that opens connections and sends nothing (or
// trickles) holds no connection slot. Plain bookkeeping without sockets: the listener does the
// receiving and closing, this class decides.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sq_web/http/socket.h"

namespace ravelin {

class PendingSet {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a request that is in needs a connection slot; one that does not (it gets no answer)
  // is handed out by take_slotless() and never waits for a slot.
  using NeedsSlot = std::function<bool(std::string_view request)>;

  // `capacity` connections at most; each has `window` for its request to arrive, and then
  // `slot_wait` (without it: `window` again) for a connection slot to come free. Without
  // `needs_slot` every request needs a slot.
  PendingSet(std::size_t capacity, std::chrono::milliseconds window,
             std::optional<std::chrono::milliseconds> slot_wait = std::nullopt,
             NeedsSlot needs_slot = {});

  // A new connection. When the set is full one still sending is dropped to make room: one that
  // has sent nothing yet, the one silent longest; failing that, the one whose last bytes came
  // longest ago; failing that, the oldest waiting for a slot. So a flood of silent connections
  // pushes out only its own kind, never a request that is on its way. The dropped handle is
  // returned to be closed unanswered; 0 when none had to go.
  SocketHandle add(SocketHandle h, Clock::time_point now);

  // Bytes received on `h` (may be empty); `peer_done` when the peer ended its sending side or
  // the connection failed. Returns false when `h` is to be closed unanswered at once (request too
  // large, or the peer ended without sending a byte); it has then left the set.
  bool received(SocketHandle h, std::string_view bytes, bool peer_done, Clock::time_point now);

  // Connections whose time is up and that are to be closed unanswered: those that sent nothing
  // in their window, and those that waited too long for a slot. A connection that sent part of a
  // request in its window is not dropped: it becomes ready with what it sent, as before.
  // `silent`, when given, is increased by the number of those that sent nothing at all.
  std::vector<SocketHandle> expire(Clock::time_point now, std::size_t* silent = nullptr);

  struct Ready {
    SocketHandle handle = 0;
    std::string request;
    Clock::time_point deadline{};  // the end of its wait for a slot
  };
  // The oldest connection whose request is in; it leaves the set.
  std::optional<Ready> take_ready();
  // The oldest connection whose request is in and needs no slot; it leaves the set.
  std::optional<Ready> take_slotless();

  // The connections still sending, to be watched for bytes.
  std::vector<SocketHandle> sending() const;
  bool has_ready() const;
  // Whether `h` is in the set and its request not yet in.
  bool is_sending(SocketHandle h) const;
  // The earliest time at which expire() has something to do; Clock::time_point::max() if never.
  Clock::time_point next_deadline() const;
  std::size_t size() const { return items_.size(); }
  // Every handle in the set (closing them all at the end).
  std::vector<SocketHandle> all() const;

 private:
  struct Item {
    SocketHandle handle;
    std::string received;
    Clock::time_point deadline;
    Clock::time_point heard;  // its last bytes; its arrival while it has sent none
    bool ready = false;
    bool slotless = false;  // ready, and its request needs no slot
  };
  std::deque<Item>::iterator find(SocketHandle h);
  void make_ready(Item& item, Clock::time_point now);

  std::size_t capacity_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds slot_wait_;
  NeedsSlot needs_slot_;
  std::deque<Item> items_;  // in the order of arrival
};

}  // namespace ravelin

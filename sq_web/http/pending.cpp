/*
 * Holds connections whose request is still arriving in one deque kept in arrival order. received()
 * appends bytes and asks request_progress() whether the request is complete, too large or
 * malformed; make_ready() marks a finished request as ready, asks needs_slot_ whether it needs a
 * slot, and restarts its deadline with slot_wait_. The listener takes ready items with
 * take_ready() or take_slotless(), calls expire() by next_deadline(), and closes every handle that
 * add(), a false received() or expire() gives back. An item's deadline ends its window while
 * sending and its slot wait once ready.
 */
#include "sq_web/http/pending.h"

#include <algorithm>

#include "sq_web/http/request.h"

namespace ravelin {

// A capacity of 0 becomes 1, so add() can always make room by removing one item; without a slot
// wait, the window is used again.
PendingSet::PendingSet(std::size_t capacity, std::chrono::milliseconds window,
                       std::optional<std::chrono::milliseconds> slot_wait, NeedsSlot needs_slot)
    : capacity_(capacity == 0 ? 1 : capacity),
      window_(window),
      slot_wait_(slot_wait.value_or(window)),
      needs_slot_(std::move(needs_slot)) {}

SocketHandle PendingSet::add(SocketHandle h, Clock::time_point now) {
  SocketHandle dropped = 0;
  // add() is the only insertion, so the size reaches capacity_ at most, and one removal makes
  // room.
  if (items_.size() >= capacity_) {
    // The one still sending that has the least claim: silent rather than sending, then the one
    // not heard from longest; on a tie the oldest.
    const auto weaker = [](const Item& a, const Item& b) {
      // An item with no bytes loses to one with bytes; otherwise the earlier `heard` loses, and
      // strict < keeps the first found on a tie, which is the oldest.
      if (a.received.empty() != b.received.empty()) return a.received.empty();
      return a.heard < b.heard;
    };
    auto victim = items_.end();
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (!it->ready && (victim == items_.end() || weaker(*it, *victim))) victim = it;
    // Every item is ready, so the front one, the oldest, goes.
    if (victim == items_.end()) victim = items_.begin();
    dropped = victim->handle;
    items_.erase(victim);
  }
  // `heard` starts at arrival, so silent newcomers are compared by their arrival time.
  items_.push_back(Item{h, {}, now + window_, now});
  return dropped;
}

std::deque<PendingSet::Item>::iterator PendingSet::find(SocketHandle h) {
  return std::find_if(items_.begin(), items_.end(), [h](const Item& i) { return i.handle == h; });
}

void PendingSet::make_ready(Item& item, Clock::time_point now) {
  item.ready = true;
  item.slotless = needs_slot_ && !needs_slot_(item.received);
  item.deadline = now + slot_wait_;
}

bool PendingSet::received(SocketHandle h, std::string_view bytes, bool peer_done,
                          Clock::time_point now) {
  auto item = find(h);
  // An unknown handle, or one already ready, is left alone and kept open.
  if (item == items_.end() || item->ready) return true;
  if (peer_done && item->received.empty() && bytes.empty()) {
    items_.erase(item);  // gone without a word
    return false;
  }
  // An empty read does not refresh `heard`, so only real bytes count as progress.
  if (!bytes.empty()) item->heard = now;
  item->received.append(bytes);
  switch (request_progress(item->received)) {
    case RequestProgress::too_large:
    case RequestProgress::malformed:
      items_.erase(item);
      return false;
    case RequestProgress::complete:
      make_ready(*item, now);
      break;
    case RequestProgress::need_more:
      if (peer_done) make_ready(*item, now);  // nothing more will come: what is there counts
      break;
  }
  return true;
}

std::vector<SocketHandle> PendingSet::expire(Clock::time_point now, std::size_t* silent) {
  std::vector<SocketHandle> gone;
  for (auto it = items_.begin(); it != items_.end();) {
    // A deadline equal to now expires: in the test, a deadline of t0+800 ms goes at t0+800 ms.
    if (it->deadline > now) {
      ++it;
      continue;
    }
    // The partial request stays in the set with a new deadline for its slot wait.
    if (!it->ready && !it->received.empty()) {
      make_ready(*it, now);  // a partial request is handled as it is, as a slow client's always was
      ++it;
      continue;
    }
    // Ready items expiring here waited too long for a slot and are not counted as silent.
    if (silent && !it->ready) ++*silent;  // not ready and nothing received
    gone.push_back(it->handle);
    it = items_.erase(it);
  }
  return gone;
}

std::optional<PendingSet::Ready> PendingSet::take_ready() {
  auto it = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.ready; });
  if (it == items_.end()) return std::nullopt;
  // The request is moved out before erase(); the deadline goes along as the end of the slot wait.
  Ready r{it->handle, std::move(it->received), it->deadline};
  items_.erase(it);
  return r;
}

std::optional<PendingSet::Ready> PendingSet::take_slotless() {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [](const Item& i) { return i.ready && i.slotless; });
  if (it == items_.end()) return std::nullopt;
  Ready r{it->handle, std::move(it->received), it->deadline};
  items_.erase(it);
  return r;
}

std::vector<SocketHandle> PendingSet::sending() const {
  std::vector<SocketHandle> out;
  for (const auto& item : items_)
    if (!item.ready) out.push_back(item.handle);
  return out;
}

bool PendingSet::is_sending(SocketHandle h) const {
  return std::any_of(items_.begin(), items_.end(),
                     [h](const Item& i) { return i.handle == h && !i.ready; });
}

bool PendingSet::has_ready() const {
  return std::any_of(items_.begin(), items_.end(), [](const Item& i) { return i.ready; });
}

// Ready items count too, since their slot wait also expires.
PendingSet::Clock::time_point PendingSet::next_deadline() const {
  auto t = Clock::time_point::max();
  for (const auto& item : items_) t = std::min(t, item.deadline);
  return t;
}

std::vector<SocketHandle> PendingSet::all() const {
  std::vector<SocketHandle> out;
  for (const auto& item : items_) out.push_back(item.handle);
  return out;
}

}  // namespace ravelin

/*
 * Keeps outgoing MQTT messages in one deque, together with separate counts of queued readings and
 * events. push applies each kind's rule: a latest message replaces the queued one of the same
 * topic, while readings and events each drop their own oldest once they reach their limit. pop and
 * push_front adjust the counts as messages leave and come back, so they stay in step with the
 * deque. Every message dropped, but not one replaced by a newer latest message, adds to dropped_.
 */
#include "sq_web/mqtt/mqtt_queue.h"

#include <utility>

namespace ravelin {

namespace {

// Latest messages are not counted. Adding -1 to an unsigned count wraps around to a decrement by
// one.
void count(OutMessage::Kind kind, size_t& readings, size_t& events, int by) {
  if (kind == OutMessage::Kind::reading) readings += by;
  if (kind == OutMessage::Kind::event) events += by;
}

}  // namespace

// The search runs from the front, so the oldest message of that kind is removed; push calls this
// only when that kind's count has reached a non-zero limit, so there is one to remove.
void OutQueue::drop_oldest(OutMessage::Kind kind) {
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (it->kind != kind) continue;
    count(kind, readings_, events_, -1);
    q_.erase(it);
    ++dropped_;
    return;
  }
}

void OutQueue::push(OutMessage m) {
  switch (m.kind) {
    case OutMessage::Kind::latest:
      for (auto it = q_.begin(); it != q_.end(); ++it)
        if (it->kind == OutMessage::Kind::latest && it->topic == m.topic) {
          // Only the first match is removed; since each push keeps at most one latest message per
          // topic, there is no other.
          q_.erase(it);  // superseded, not lost: the newer value carries it
          break;
        }
      break;
    case OutMessage::Kind::reading:
      // A limit of 0 drops every message of that kind, and each one still adds to dropped_.
      if (max_readings_ == 0) {
        ++dropped_;
        return;
      }
      if (readings_ >= max_readings_) drop_oldest(OutMessage::Kind::reading);
      break;
    case OutMessage::Kind::event:
      if (max_events_ == 0) {
        ++dropped_;
        return;
      }
      if (events_ >= max_events_) drop_oldest(OutMessage::Kind::event);
      break;
  }
  count(m.kind, readings_, events_, 1);
  q_.push_back(std::move(m));
}

std::optional<OutMessage> OutQueue::pop() {
  if (q_.empty()) return std::nullopt;
  OutMessage m = std::move(q_.front());
  q_.pop_front();
  count(m.kind, readings_, events_, -1);
  return m;
}

// No limit is applied and no latest message is replaced here, so a message put back can leave a
// count above its limit, or two latest messages of one topic.
void OutQueue::push_front(OutMessage m) {
  count(m.kind, readings_, events_, 1);
  q_.push_front(std::move(m));
}

// A linear scan over the whole queue, matching any kind.
bool OutQueue::has_topic(const std::string& topic) const {
  for (const OutMessage& m : q_)
    if (m.topic == topic) return true;
  return false;
}

}  // namespace ravelin

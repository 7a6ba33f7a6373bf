#pragma once
// The bounded queue between the threads that make messages (exchanges, port events) and the MQTT
// client's own thread. A broker that is down or slow fills it; it never blocks the producer.
//
// When full, readings go first (the oldest), never a state or an event: messages that stand for
// the latest value of their topic (state, set value, health) replace the queued one of the same
// topic instead of piling up, and events are kept up to a limit of their own that only a very
// long outage reaches (then the oldest event goes). Every message let go is counted.
//
// Not thread-safe by itself: its owner locks it.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace ravelin {

struct OutMessage {
  enum class Kind {
    reading,  // may be dropped when the queue is full
    latest,   // replaces a queued message of the same topic
    event,    // kept, up to the event limit
  };
  Kind kind = Kind::event;
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

class OutQueue {
 public:
  OutQueue(size_t max_readings = 1000, size_t max_events = 10000)
      : max_readings_(max_readings), max_events_(max_events) {}

  void push(OutMessage m);
  // The oldest message; nothing when empty.
  std::optional<OutMessage> pop();
  // Puts a message that could not be handed over back in front.
  void push_front(OutMessage m);
  bool has_topic(const std::string& topic) const;
  size_t size() const { return q_.size(); }
  unsigned long long dropped() const { return dropped_; }

 private:
  void drop_oldest(OutMessage::Kind kind);

  size_t max_readings_;
  size_t max_events_;
  size_t readings_ = 0;
  size_t events_ = 0;
  unsigned long long dropped_ = 0;
  std::deque<OutMessage> q_;
};

}  // namespace ravelin

#include "sq_web/mqtt/mqtt_bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sq_web/state/module.h"
#include "sq_web/state/settings_keys.h"

namespace ravelin {

namespace {

// How long the broker may take to answer the greeting before the attempt counts as failed.
constexpr std::chrono::seconds kGreetingWait{10};
constexpr std::chrono::milliseconds kLongestPoll{200};

OutMessage message(OutMessage::Kind kind, std::string topic, std::string payload, int qos,
                   bool retain) {
  OutMessage m;
  m.kind = kind;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.qos = qos;
  m.retain = retain;
  return m;
}

}  // namespace

MqttBridge::MqttBridge(MqttSettings settings, std::unique_ptr<MqttTransport> transport,
                       Module& module, MqttHooks hooks)
    : s_(std::move(settings)), t_(std::move(transport)), m_(module), hooks_(std::move(hooks)) {}

MqttBridge::~MqttBridge() { stop(); }

void MqttBridge::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void MqttBridge::stop(bool forget_discovery) {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    forget_discovery_ = forget_discovery;
  }
  cv_.notify_all();
  t_->wake();
  if (thread_.joinable()) thread_.join();
}

void MqttBridge::entities_changed() {
  {
    std::lock_guard lk(mu_);
    entities_changed_ = true;
  }
  t_->wake();
}

void MqttBridge::update_status() {
  m_.mqtt.queued = queue_.size();
  m_.mqtt.dropped = queue_.dropped();
}

void MqttBridge::push(OutMessage m) {
  std::lock_guard lk(mu_);
  queue_.push(std::move(m));
  update_status();
}

void MqttBridge::exchanged(const Exchange& e) {
  // The device's snapshot already holds this exchange: what it counts as is read from there.
  const DeviceSnapshot d = m_.device.snapshot();
  {
    std::lock_guard lk(mu_);
    if (e.command == kStatusQuery && d.status_check == AnswerCheck::fits && d.reading) {
      const int r = d.reading->raw;
      const Clock::time_point now = Clock::now();
      if (!last_reading_ || r != *last_reading_ || now - last_reading_at_ >= reading_repeat()) {
        last_reading_ = r;
        last_reading_at_ = now;
        last_reading_payload_ = reading_payload(*d.reading, e.duration, m_.panel.get());
        queue_.push(message(OutMessage::Kind::reading, topic(s_, "reading"), last_reading_payload_,
                            0, true));
      }
    }
    if (d.set.confirmed && d.set.sent == e.command) {
      if (std::optional<int> v = confirmed_set_value(e)) {
        last_setvalue_payload_ = setvalue_payload(e, *v, m_.panel.get());
        queue_.push(message(OutMessage::Kind::latest, topic(s_, "setvalue"), last_setvalue_payload_,
                            1, true));
      }
    }
    if (is_event(e))
      queue_.push(message(OutMessage::Kind::event, topic(s_, "event"), exchange_event_payload(e), 1,
                          false));
    update_status();
  }
  t_->wake();  // also for a state the exchange may have changed
}

void MqttBridge::port_event(const Exchange& e) {
  push(message(OutMessage::Kind::event, topic(s_, "event"),
               port_event_payload(e.at, e.answer, m_.device.snapshot().state_name()), 1, false));
  t_->wake();
}

void MqttBridge::say(const std::string& line) { report_stderr(line); }

void MqttBridge::on_accepted() {
  // Subscribed first: the broker handles one connection's packets in order, so whoever sees
  // "online" or the discovery can send a set value that reaches us.
  t_->subscribe(topic(s_, "setvalue/set"), 1);
  t_->publish(topic(s_, "availability"), "online", 1, true);
  publish_discovery(false);
  // The broker may have lost its retained messages (a restart without persistence): the last
  // known values go again unless newer ones wait in the queue.
  std::lock_guard lk(mu_);
  queue_.push(message(OutMessage::Kind::latest, topic(s_, "state"),
                      std::string(m_.device.snapshot().state_name()), 1, true));
  if (!last_setvalue_payload_.empty() && !queue_.has_topic(topic(s_, "setvalue")))
    queue_.push(
        message(OutMessage::Kind::latest, topic(s_, "setvalue"), last_setvalue_payload_, 1, true));
  if (!last_reading_payload_.empty() && !queue_.has_topic(topic(s_, "reading")))
    queue_.push(
        message(OutMessage::Kind::reading, topic(s_, "reading"), last_reading_payload_, 0, true));
  update_status();
}

void MqttBridge::publish_discovery(bool empty) {
  for (const Discovery& d : discovery_messages(s_, program_version()))
    t_->publish(d.topic, empty ? std::string() : d.payload, 1, true);
}

std::chrono::milliseconds MqttBridge::reading_repeat() const {
  // Often enough that Home Assistant does not expire a reading that still holds.
  return std::min(std::chrono::duration_cast<std::chrono::milliseconds>(kReadingRepeat),
                  s_.stale_after / 2);
}

void MqttBridge::handle_incoming(const MqttPoll::Incoming& in) {
  if (in.topic != topic(s_, "setvalue/set")) return;
  if (in.retained) {
    // A command the broker kept from whenever it was sent would be replayed on every start and
    // every reconnect, and beat the values sent since.
    if (retained_told_.insert(in.topic).second)
      say("MQTT ignores the retained message on " + in.topic +
          ": a command counts only when it is sent (send it without retain; an empty retained "
          "message on the topic removes the kept one)");
    return;
  }
  const std::string error_topic = topic(s_, "setvalue/error");
  if (!s_.accept_set) {
    push(message(
        OutMessage::Kind::event, error_topic,
        set_error_payload(in.payload, "set values over MQTT are off (MQTTSET|1 turns them on)"), 1,
        false));
    return;
  }
  std::string error;
  std::optional<std::string> value = parse_set_value(in.payload, &error, m_.panel.get());
  if (!value) {
    push(message(OutMessage::Kind::event, error_topic, set_error_payload(in.payload, error), 1,
                 false));
    return;
  }
  // The web's own path: recorded as the set value, sent as Q= and four digits (origin MQTT).
  if (hooks_.send_set_value) hooks_.send_set_value(*value, Origin::mqtt);
}

void MqttBridge::publish_due(Clock::time_point now) {
  {
    // Under the lock, so that a confirmation the observer pushes after this snapshot comes after
    // the unknown set value in the queue, never before it.
    std::lock_guard lk(mu_);
    const DeviceSnapshot d = m_.device.snapshot();
    std::string state(d.state_name());
    if (state != last_state_) {
      last_state_ = state;
      queue_.push(message(OutMessage::Kind::latest, topic(s_, "state"), state, 1, true));
    }
    if (d.set.unknown && !told_unknown_) {
      // The port came back: whatever device is behind it holds a set value nobody knows until it
      // echoes one, so the retained set value is no longer the device's.
      std::optional<int> last_sent;
      if (d.set.sent) {
        Exchange sent;  // read as its own echo: the digits of "Q=0077"
        sent.command = sent.answer = *d.set.sent;
        last_sent = confirmed_set_value(sent);
      }
      last_setvalue_payload_ =
          setvalue_unknown_payload(std::chrono::system_clock::now(), last_sent, m_.panel.get());
      queue_.push(message(OutMessage::Kind::latest, topic(s_, "setvalue"), last_setvalue_payload_,
                          1, true));
    }
    told_unknown_ = d.set.unknown;
    update_status();
  }
  if (now >= next_health_ && hooks_.health) {
    next_health_ = now + kHealthEvery;
    push(message(OutMessage::Kind::latest, topic(s_, "health"), hooks_.health(), 0, false));
  }
}

void MqttBridge::run() {
  MqttConnectOptions o;
  o.host = s_.broker.host;
  o.port = s_.broker.port;
  o.tls = s_.broker.tls;
  o.ca_file = s_.ca_file;
  o.client_id = s_.id;
  o.user = s_.user;
  o.password = s_.password;
  o.will_topic = topic(s_, "availability");
  o.will_payload = "offline";

  std::chrono::milliseconds retry = kFirstRetry;
  bool linked = false;    // a connection is open (the broker may not have answered yet)
  bool accepted = false;  // the broker accepted it
  Clock::time_point greeted{};

  // After a failed attempt: one line when the reason is new, then the back-off wait.
  auto failed = [&](const std::string& problem) {
    if (problem != last_problem_) say(problem);
    last_problem_ = problem;
    if (linked) t_->close();
    linked = accepted = false;
    m_.mqtt.connected = false;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, retry, [&] { return stop_; });
    retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetry));
  };

  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stop_) break;
    }
    const Clock::time_point now = Clock::now();
    bool rediscover = false;
    {
      // Producers read the stale limit under the lock; only this thread reads the rest of s_.
      std::lock_guard lk(mu_);
      if (entities_changed_) {
        entities_changed_ = false;
        s_.panel = m_.panel.get();
        s_.stale_after = m_.device.snapshot().stale_after;
        rediscover = accepted;  // otherwise the next connection tells them
      }
    }
    if (rediscover) publish_discovery(false);
    publish_due(now);
    if (!linked) {
      std::string error;
      if (!t_->connect(o, error)) {
        failed("MQTT cannot reach " + s_.url + ": " + error + "; trying again");
        continue;
      }
      linked = true;
      greeted = Clock::now();
    }
    if (!accepted && Clock::now() - greeted > kGreetingWait) {
      failed("MQTT broker " + s_.url + " does not answer; trying again");
      continue;
    }
    std::chrono::milliseconds wait = kLongestPoll;
    if (accepted) {
      std::lock_guard lk(mu_);
      if (queue_.size() > 0 && t_->ready()) wait = std::chrono::milliseconds(0);
    }
    MqttPoll p = t_->poll(wait);
    if (p.link == MqttPoll::Link::accepted) {
      accepted = true;
      retry = kFirstRetry;
      m_.mqtt.connected = true;
      say("MQTT connected to " + s_.url + " as " + s_.id);
      last_problem_.clear();
      on_accepted();
    } else if (p.link == MqttPoll::Link::refused) {
      failed("MQTT broker " + s_.url + " refused the connection: " + p.why);
      continue;
    } else if (p.link == MqttPoll::Link::lost) {
      if (!accepted) {
        // Never accepted, so nothing was lost: a failed attempt like one that fails in connect()
        // (a TLS handshake ends here or there, as the timing falls), told once per reason.
        failed("MQTT cannot reach " + s_.url + ": " + p.why + "; trying again");
        continue;
      }
      last_problem_.clear();  // always told
      failed("MQTT connection to " + s_.url + " lost: " + p.why + "; reconnecting");
      continue;
    }
    for (const MqttPoll::Incoming& in : p.messages) handle_incoming(in);
    if (!accepted) continue;
    while (t_->ready()) {
      std::optional<OutMessage> m;
      {
        std::lock_guard lk(mu_);
        m = queue_.pop();
        update_status();
      }
      if (!m) break;
      if (!t_->publish(m->topic, m->payload, m->qos, m->retain)) {
        std::lock_guard lk(mu_);
        queue_.push_front(std::move(*m));
        update_status();
        break;
      }
      ++m_.mqtt.published;
    }
  }
  if (accepted) {
    // A goodbye the broker passes on: a clean disconnect sends no last will.
    bool forget;
    {
      std::lock_guard lk(mu_);
      forget = forget_discovery_;
    }
    if (forget) publish_discovery(true);
    t_->publish(topic(s_, "availability"), "offline", 1, true);
  }
  if (linked) t_->close();
  m_.mqtt.connected = false;
}

std::string service_instance() {
  const char* instance = std::getenv("RAVELIN_INSTANCE");
  return instance ? instance : "";
}

std::string default_mqtt_id(long port) { return default_mqtt_id(port, service_instance()); }

std::string default_mqtt_id(long port, const std::string& instance) {
  const std::string host = mqtt_host_name();
  return (host.empty() ? "ravelin" : host) + "-" +
         (instance.empty() ? "COM" + std::to_string(port) : instance);
}

namespace {
// What start-up handed in, for a restart after a reload.
MqttHooks& kept_hooks() {
  static MqttHooks hooks;
  return hooks;
}
}  // namespace

void start_mqtt(Module& m, MqttHooks hooks) {
  kept_hooks() = hooks;
  const std::string url = read_setting(m.oINI, settings_key("MQTTURL"));
  if (url.empty()) return;
  std::string error;
  std::optional<MqttSettings> s = mqtt_settings(m.oINI, default_mqtt_id(m.H_PORT), &error);
  if (!s) {
    report_stderr("MQTT is off: MQTTURL \"" + url + "\" is no broker URL: " + error);
    return;
  }
  s->panel = m.panel.get();
  s->stale_after = m.device.snapshot().stale_after;  // when a reading no longer counts
  std::unique_ptr<MqttTransport> t = make_mqtt_transport();
  if (!t) {
    report_stderr("MQTT is off: this build of ravelin has no MQTT client (MQTTURL is not used)");
    return;
  }
  auto bridge = std::make_shared<MqttBridge>(std::move(*s), std::move(t), m, std::move(hooks));
  std::weak_ptr<MqttBridge> weak = bridge;
  m.exchanges.add([weak](const Exchange& e) {
    if (std::shared_ptr<MqttBridge> b = weak.lock()) b->exchanged(e);
  });
  m.port_events.add([weak](const Exchange& e) {
    if (std::shared_ptr<MqttBridge> b = weak.lock()) b->port_event(e);
  });
  // Alarm changes are events like the journal's other rows.
  m.alarms.add([weak](const Exchange& e) {
    if (std::shared_ptr<MqttBridge> b = weak.lock()) b->exchanged(e);
  });
  m.mqtt.enabled = true;
  m.mqtt_bridge = bridge;
  bridge->start();
}

void restart_mqtt(Module& m) {
  if (std::shared_ptr<MqttBridge> old = std::move(m.mqtt_bridge)) {
    // A gateway that goes on under another name leaves no entity of its old one behind; one
    // whose MQTT is turned off only says it is offline.
    std::optional<MqttSettings> next = mqtt_settings(m.oINI, default_mqtt_id(m.H_PORT));
    old->stop(next && next->id != old->settings().id);
  }
  m.mqtt.enabled = false;
  m.mqtt.connected = false;
  start_mqtt(m, kept_hooks());
}

}  // namespace ravelin

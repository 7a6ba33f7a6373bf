#pragma once
// The MQTT client: publishes the device's state, readings, set values, health and events to a
// broker and takes set values from it, on a thread of its own. Producers (exchanges, port
// events) only put messages into a bounded queue, so a broker that is down, slow or refusing
// never delays an exchange, a web request or the window.
//
// Topics under ravelin/<MQTTID>/: state, reading, setvalue, health, event, availability (the
// last will "offline"), setvalue/set (in) and setvalue/error (out); Home Assistant discovery
// under homeassistant/.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "sq_web/mqtt/mqtt_messages.h"
#include "sq_web/mqtt/mqtt_queue.h"
#include "sq_web/mqtt/mqtt_transport.h"
#include "sq_web/state/exchange.h"

namespace ravelin {

struct Module;

// What the client asks of the rest of the program, handed in by start-up so that MQTT depends on
// no page code.
struct MqttHooks {
  std::function<std::string()> health;  // the health JSON, taken now
  // Records and sends a set value (a checked whole number) the way the panel's set value goes.
  std::function<void(const std::string& value, Origin origin)> send_set_value;
};

class MqttBridge {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHealthEvery{10};
  static constexpr std::chrono::seconds kReadingRepeat{60};  // an unchanged reading, again
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kMaxRetry{15000};

  MqttBridge(MqttSettings settings, std::unique_ptr<MqttTransport> transport, Module& module,
             MqttHooks hooks);
  ~MqttBridge();  // stops and joins the thread
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  void start();
  // Ends the connection with a goodbye: availability "offline" (retained), and with
  // `forget_discovery` the Home Assistant discovery configs emptied, so that an id given up
  // leaves no entity behind. Then joins the thread.
  void stop(bool forget_discovery = false);

  // A finished exchange (any thread, under the exchange lock): quick, never blocks on the broker.
  void exchanged(const Exchange& e);
  // A port event from the port health (origin PORT: `command` the event, `answer` its line).
  void port_event(const Exchange& e);

  // After a reload changed the unit, the scale or how long a reading counts: Home Assistant's
  // entities are told again (retained), without a reconnect and so without an "offline".
  void entities_changed();

  const MqttSettings& settings() const { return s_; }

 private:
  void push(OutMessage m);
  void run();
  void on_accepted();
  // Home Assistant's discovery configs (retained), or with `empty` the empty ones that remove
  // them.
  void publish_discovery(bool empty);
  void handle_incoming(const MqttPoll::Incoming& in);
  void publish_due(Clock::time_point now);
  void say(const std::string& line);
  void update_status();
  std::chrono::milliseconds reading_repeat() const;

  MqttSettings s_;
  std::unique_ptr<MqttTransport> t_;
  Module& m_;
  MqttHooks hooks_;

  std::mutex mu_;  // the queue and what producers remember
  OutQueue queue_;
  std::optional<int> last_reading_;
  std::string last_reading_payload_;
  Clock::time_point last_reading_at_{};
  std::string last_setvalue_payload_;
  bool told_unknown_ = false;  // the set value published as unknown since the last reopen
  bool stop_ = false;
  bool forget_discovery_ = false;
  bool entities_changed_ = false;
  std::condition_variable cv_;  // the back-off wait between connection attempts

  // The client's thread only.
  std::string last_state_;
  Clock::time_point next_health_{};
  std::string last_problem_;
  std::set<std::string> retained_told_;  // command topics whose retained message was ignored
  std::thread thread_;
};

// The service instance the program runs as: RAVELIN_INSTANCE, which ravelin@.service sets to
// its instance name ("ttyUSB1"); "" outside an instance.
std::string service_instance();
// The client id and topic name without MQTTID: the host name and the service instance
// ("gw1-ttyUSB1"), or outside an instance the host name and the port ("gw1-COM1"), so that two
// gateways on one host never share them.
std::string default_mqtt_id(long port);
// The same for the service instance `instance` ("" for none).
std::string default_mqtt_id(long port, const std::string& instance);

// Starts the MQTT client when config.ini names a broker (MQTTURL): registers it with the
// module's exchanges and port events and sets module.mqtt_bridge. Says on standard error why when
// it cannot start (a bad URL, no MQTT in this build).
void start_mqtt(Module& module, MqttHooks hooks);

// After a reload that changed an MQTT key: the running client says goodbye (and, when its id
// changed, empties its discovery configs) and a new one starts from the module's settings with
// the hooks start-up handed in. Call from one thread at a time (the reload thread).
void restart_mqtt(Module& module);

}  // namespace ravelin

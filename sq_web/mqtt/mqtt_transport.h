#pragma once
// The MQTT connection as the client's thread drives it. One backend file implements it:
// mqtt_transport_mosquitto.cpp over libmosquitto, or mqtt_transport_none.cpp where the build has
// no MQTT library (make_mqtt_transport() then gives nothing). CMake picks the file.
//
// Every method but wake() is called on the client's own thread only.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ravelin {

struct MqttConnectOptions {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string ca_file;  // "" with tls: the system's CAs
  std::string client_id;
  std::string user;  // "" = none
  std::string password;
  std::string will_topic;  // published by the broker, retained, QoS 1, when the link dies
  std::string will_payload;
  int keepalive_s = 30;
};

// What one poll() saw.
struct MqttPoll {
  enum class Link {
    unchanged,
    accepted,  // the broker accepted the connection
    refused,   // the broker refused it (why: its reason, for example a wrong password)
    lost,      // the connection is gone (why: the cause)
  };
  Link link = Link::unchanged;
  std::string why;
  struct Incoming {
    std::string topic;
    std::string payload;
    bool retained = false;  // the broker kept it from before; not sent just now
  };
  std::vector<Incoming> messages;
};

class MqttTransport {
 public:
  virtual ~MqttTransport();
  // Opens the connection (name look-up, TCP, TLS) and sends the broker its greeting; blocks for
  // that. False with `error` when there is no connection. The broker's answer comes in poll().
  // A second call reconnects with the same options, keeping unacknowledged QoS 1 messages.
  virtual bool connect(const MqttConnectOptions& options, std::string& error) = 0;
  // Waits up to `wait` for traffic or wake(), then reads and writes what is due.
  virtual MqttPoll poll(std::chrono::milliseconds wait) = 0;
  // Hands one message over; false when the connection cannot take it.
  virtual bool publish(const std::string& topic, const std::string& payload, int qos,
                       bool retain) = 0;
  virtual bool subscribe(const std::string& topic, int qos) = 0;
  // True when nothing waits to be written and few QoS 1 messages wait for their
  // acknowledgement: the next message may go without piling up inside the library.
  virtual bool ready() = 0;
  // Closes the connection (no last will is suppressed: the broker sees a clean end).
  virtual void close() = 0;
  // Ends a poll() that waits; any thread.
  virtual void wake() = 0;
};

// The backend's transport; nothing where the build has no MQTT library.
std::unique_ptr<MqttTransport> make_mqtt_transport();

// Why a TLS connection to the broker of `o` fails, in the operator's words ("untrusted
// certificate: ...", "name mismatch: ...", "expired certificate: ...", "refused: ..."), found by a
// handshake of its own that waits up to `wait`; "" when it does not fail or the cause is unknown.
std::string tls_failure_cause(const MqttConnectOptions& o, std::chrono::milliseconds wait);

// This machine's host name ("" when unknown), for the default client id.
std::string mqtt_host_name();

}  // namespace ravelin

#pragma once
// A real mosquitto broker for tests and benchmarks, started on a free loopback port with a
// configuration of the test's own, and a subscriber that records what it receives.
//
//   ravelin::test::Broker broker;                    // anonymous, plain
//   ravelin::test::Subscriber sub(broker.port(), "ravelin/#");
//   sub.wait_for("ravelin/gw1/state", "answering");

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ravelin_test_support.h"

struct mosquitto;
struct mosquitto_message;

namespace ravelin::test {

struct BrokerOptions {
  std::string user;  // with a user, anonymous clients are refused
  std::string password;
  bool tls = false;          // adds a TLS listener (tls_port()) with a test CA made by openssl
  bool persistence = false;  // sessions and their waiting messages survive a restart
  std::string tls_names = "IP:127.0.0.1,DNS:localhost";  // the server certificate's names
  int tls_days = 2;  // how long it is valid; -1: it expired a day after it began (now)
};

class Broker {
 public:
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  long port() const { return port_; }  // plain, 127.0.0.1
  long tls_port() const { return tls_port_; }
  std::string ca_file() const { return dir_.path() + "/ca.pem"; }
  // Stops the broker (SIGTERM) and starts it again on the same ports.
  void stop();
  void start();
  std::string log() const;

 private:
  TempDir dir_;
  long port_ = 0;
  long tls_port_ = 0;
  pid_t pid_ = -1;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::chrono::system_clock::time_point at;
};

class Subscriber {
 public:
  // Connects to 127.0.0.1:port and subscribes to `filter` (QoS 1); reconnects by itself. With a
  // `session` name its session outlives the connection (messages wait for it at the broker).
  Subscriber(long port, const std::string& filter, const std::string& user = "",
             const std::string& password = "", const std::string& session = "");
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool subscribed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<Received> messages() const;
  std::vector<Received> on(const std::string& topic) const;
  // Waits for a message on `topic` whose payload holds `part`; it, or nothing at the time-out.
  std::optional<Received> wait_for(const std::string& topic, const std::string& part,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void publish(const std::string& topic, const std::string& payload, int qos = 1,
               bool retain = false);
  // Called for each message on the subscriber's network thread (benchmarks).
  void set_callback(std::function<void(const Received&)> callback);

 private:
  static void on_message(mosquitto*, void*, const mosquitto_message*);
  static void on_connect(mosquitto*, void*, int);
  static void on_subscribe(mosquitto*, void*, int, int, const int*);
  void network_loop();

  mosquitto* mosq_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::string filter_;
  mutable std::mutex mu_;
  std::vector<Received> got_;
  bool subscribed_ = false;
  std::function<void(const Received&)> callback_;
};

}  // namespace ravelin::test

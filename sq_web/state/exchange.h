#pragma once
// One exchange with the device as the serial link saw it, and who asked for it. The serial link
// hands each finished exchange to the observers registered on the module (port health, journal).

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ravelin {

// Who sent the command: start-up, the SET button, a web command, a status poll. `alarm` is no
// exchange: the journal's row for a reading that entered or left its alarm limits.
enum class Origin { start, loc, web, poll, alarm };

// "START", "LOC", "WEB", "POLL", "ALARM".
std::string_view origin_name(Origin origin);

struct Exchange {
  Origin origin = Origin::web;
  std::string client;   // the web client's address for WEB and POLL; "" otherwise
  std::string command;  // as it went out
  std::string answer;   // the raw answer, "" when none came
  std::chrono::system_clock::time_point at;  // when the exchange began
  std::chrono::microseconds duration{0};     // from the start of the exchange to its answer
};

// Observers of finished exchanges. Each is called on the exchanging thread while the exchange
// lock is still held, in the order the exchanges happened: it must be quick and must not start
// an exchange itself.
class ExchangeObservers {
 public:
  using Observer = std::function<void(const Exchange&)>;
  void add(Observer observer);
  void notify(const Exchange& exchange) const;

 private:
  mutable std::mutex mu_;
  std::vector<Observer> observers_;
};

// The address of the web client this thread is serving ("" on other threads). The connection
// thread sets it for the length of a request so that exchanges can name their client.
class ClientScope {
 public:
  explicit ClientScope(std::string address);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;
  static const std::string& current();

 private:
  std::string previous_;
};

}  // namespace ravelin

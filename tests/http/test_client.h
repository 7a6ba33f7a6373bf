#pragma once
// A plain blocking loopback client for the server tests, and a fixture that runs a listener on a
// free port with a dispatcher of the test's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sq_web/http/server.h"

namespace ravelin::testing {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:port; -1 on failure.
int connect_loopback(long port);
// Starts a connect without waiting for it (for floods of idle connections); -1 on failure.
int connect_loopback_nowait(long port);
// Sends everything (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view bytes);

struct Reply {
  std::string bytes;
  bool closed = false;  // the server ended the connection (orderly or by reset) before the deadline
};
// Reads until the server ends the connection or `limit` has passed.
Reply read_until_closed(int fd, std::chrono::milliseconds limit = 10s);

// One request on a new connection: sends it, half-closes (so the server need not wait for more)
// and reads the whole reply. Closes the connection.
Reply round_trip(long port, std::string_view request, bool half_close = true);

// Waits until `cond` holds or `limit` has passed; returns the last value of `cond`.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// `count` connections that send nothing (or, every other one, a request line a byte at a time)
// and are opened again as soon as the server closes them, on a thread of their own until the
// object goes.
class IdleAttack {
 public:
  IdleAttack(long port, int count);
  ~IdleAttack();
  IdleAttack(const IdleAttack&) = delete;
  IdleAttack& operator=(const IdleAttack&) = delete;
  long reopened() const { return reopened_.load(); }

 private:
  void run(long port, int count);
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// A normal client's share under an attack: `requests` test-page requests one after the other,
// `gap` apart; how many came back whole, and how many of those within `limit`.
struct ServedRatio {
  int requests = 0;
  int served = 0;
  int in_time = 0;
  double worst_ms = 0;
};
ServedRatio measure_served(long port, int requests, std::chrono::milliseconds limit,
                           std::chrono::milliseconds gap = 50ms);

// Resident memory of this process in bytes.
long resident_bytes();

// The response the server gives for `body`.
std::string ok_response(std::string_view body);

// The page the fixture's dispatcher answers for the path "big": kBigPageBytes bytes read from a
// source in pieces, byte i being big_page_byte(i).
inline constexpr std::uint64_t kBigPageBytes = 8 << 20;
inline char big_page_byte(std::uint64_t i) { return static_cast<char>('a' + i % 26); }

// A listener on a free port with password "P" (or as given) and a dispatcher that records each
// call and answers "<page path>" unless the path is "empty" (no answer), "block" (waits for
// release()) or "big" (the big page).
class ServerFixture {
 public:
  explicit ServerFixture(std::string webpass = "P", SlowReaderRule rule = {});
  ~ServerFixture();  // stops the listener and waits for every connection thread

  long port() const { return server_->port(); }
  ServerThread& server() { return *server_; }
  int clients() const { return clients_.load(); }
  unsigned long long requests() const { return requests_.load(); }
  unsigned long long refused() const { return refused_.load(); }
  unsigned long long slow_readers() const { return slow_readers_.load(); }
  // The request summaries shown so far, once the console writer has caught up.
  std::vector<std::string> summaries();

  struct Call {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string client;  // the peer address the server handed on
  };
  std::vector<Call> calls() const;
  int blocked() const;
  void release(int n);

 private:
  std::string dispatch(ASSOC& req, const std::string& url, const std::string& client);

  std::atomic<int> clients_{0};
  std::atomic<unsigned long long> requests_{0};
  std::atomic<unsigned long long> refused_{0};
  std::atomic<unsigned long long> slow_readers_{0};
  std::shared_ptr<std::vector<std::string>> shown_;
  std::shared_ptr<std::mutex> shown_mu_;
  std::unique_ptr<SummaryWriter> console_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int blocked_ = 0;
  int releases_ = 0;
  std::unique_ptr<ServerThread> server_;
};

}  // namespace ravelin::testing

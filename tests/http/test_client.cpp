/*
 * Loopback socket helpers, a background flood of idle connections, and a server fixture for the
 * HTTP tests. send_all and read_until_closed are the building blocks of round_trip and
 * measure_served. IdleAttack keeps its own thread polling its connections until its destructor
 * sets stop_. ServerFixture hands the server pointers to its atomic counters and to a dispatcher
 * that records each call under mu_. Fixture members must be built in declaration order (shown_,
 * shown_mu_, console_, then server_), because the server starts in the constructor and uses all of
 * them.
 */
#include "tests/http/test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "sq_web/http/request.h"

namespace ravelin::testing {
namespace {

// The port is narrowed to uint16_t, so a value outside 0..65535 wraps instead of failing.
sockaddr_in loopback(long port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

int connect_loopback(long port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// EINPROGRESS counts as success, so the returned socket may still fail later; IdleAttack sees that
// as POLLERR or POLLHUP and reopens it.
int connect_loopback_nowait(long port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Partial sends advance the view and loop. EINTR is retried, and a zero-byte send is treated as a
// failure so the loop cannot spin.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Reply read_until_closed(int fd, std::chrono::milliseconds limit) {
  Reply r;
  // A single deadline is set once and the poll timeout is recomputed each pass, so many short
  // reads together still stay within `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    // A timeout or poll error returns what was read so far with closed still false.
    if (pr <= 0) return r;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    r.closed = true;  // end of stream, or reset
    return r;
  }
}

// The send result is ignored; a failed connect yields an empty Reply with closed false.
Reply round_trip(long port, std::string_view request, bool half_close) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  if (half_close) shutdown(fd, SHUT_WR);
  Reply r = read_until_closed(fd);
  close(fd);
  return r;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The condition is checked once more after the deadline, so a change during the last 2 ms
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// thread_ is declared after stop_ and reopened_, so both exist before run starts on the new
// thread.
IdleAttack::IdleAttack(long port, int count) : thread_([=, this] { run(port, count); }) {}

IdleAttack::~IdleAttack() {
  stop_ = true;
  thread_.join();
}

void IdleAttack::run(long port, int count) {
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
  };
  // The line is 18 + 4000 bytes and never ends; at one byte per 200 ms tick it takes about 800 s
  // to send in full.
  const std::string trickle = "GET /mjnj8419.vum?" + std::string(4000, 'a');
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  auto open = [&](Conn& c) {
    c.fd = connect_loopback_nowait(port);
    c.sent = 0;
  };
  for (auto& c : conns) open(c);
  auto last_trickle = std::chrono::steady_clock::now();
  while (!stop_) {
    std::vector<pollfd> fds;
    for (auto& c : conns) fds.push_back(pollfd{c.fd, POLLIN, 0});
    // A closed slot has fd -1, which poll skips with revents 0. The 20 ms timeout bounds how long
    // the destructor waits for the loop to see stop_.
    poll(fds.data(), fds.size(), 20);
    const bool tick = std::chrono::steady_clock::now() - last_trickle > 200ms;
    if (tick) last_trickle = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      bool gone = c.fd < 0 || (fds[i].revents & (POLLHUP | POLLERR)) != 0;
      if (!gone && (fds[i].revents & POLLIN)) {
        char buf[256];
        // Bytes received are discarded; a zero or negative result means the server closed the
        // connection.
        gone = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
      }
      // Only odd-numbered connections trickle, one byte per tick; even ones send nothing.
      if (!gone && tick && i % 2 == 1 && c.sent < trickle.size()) {
        if (send(c.fd, trickle.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
      }
      if (gone) {
        if (c.fd >= 0) close(c.fd);
        // The connection is reopened even if connect fails; the next pass sees fd -1 and tries
        // again.
        open(c);
        ++reopened_;
      }
    }
  }
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
}

ServedRatio measure_served(long port, int requests, std::chrono::milliseconds limit,
                           std::chrono::milliseconds gap) {
  const std::string request = "GET /mjnj8419.vum HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A reply counts as served only if it matches this response byte for byte. The request is not
  // half-closed, so it depends on the server closing the connection.
  const std::string expected = build_response(kTestPage, true);
  ServedRatio r;
  r.requests = requests;
  for (int i = 0; i < requests; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    const auto t0 = std::chrono::steady_clock::now();
    int fd = connect_loopback(port);
    Reply reply;
    if (fd >= 0) {
      send_all(fd, request);
      reply = read_until_closed(fd, 5s);
      close(fd);
    }
    // The measured time covers connect, send and the whole read.
    const auto took = std::chrono::steady_clock::now() - t0;
    if (reply.bytes != expected) continue;
    ++r.served;
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    // worst_ms covers only served replies.
    r.worst_ms = std::max(r.worst_ms, ms);
    if (took < limit) ++r.in_time;
  }
  return r;
}

long resident_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  // The second field of statm is resident pages; if the read fails, the result is 0.
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string ok_response(std::string_view body) { return build_response(body, true); }

namespace {

// Keeps the summaries instead of showing them.
class RecordingConsole : public ConsoleOutput {
 public:
  RecordingConsole(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  void show(std::string_view line) override {
    std::lock_guard lk(*mu_);
    lines_->emplace_back(line);
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

// The big page, made as it is read.
class BigPage : public BodySource {
 public:
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) const override {
    if (offset >= kBigPageBytes) return 0;
    // For example, at offset kBigPageBytes - 10 with n = 4096, only 10 bytes are produced.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBigPageBytes - offset));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = big_page_byte(offset + i);
    return n;
  }
};

}  // namespace

std::vector<std::string> ServerFixture::summaries() {
  // The writer is allowed up to 5000 ms to flush queued summaries before the recorded lines are
  // copied.
  console_->wait_idle(5000);
  std::lock_guard lk(*shown_mu_);
  return *shown_;
}

ServerFixture::ServerFixture(std::string webpass, SlowReaderRule rule)
    : shown_(std::make_shared<std::vector<std::string>>()),
      shown_mu_(std::make_shared<std::mutex>()),
      console_(
          std::make_unique<SummaryWriter>(std::make_unique<RecordingConsole>(shown_, shown_mu_))) {
  ServerContext ctx;
  ctx.console = console_.get();
  ctx.webpass = std::move(webpass);
  ctx.clients = &clients_;
  ctx.requests = &requests_;
  ctx.refused = &refused_;
  ctx.slow_readers = &slow_readers_;
  ctx.slow_reader_rule = rule;
  ctx.dispatch = [this](ASSOC& req, const std::string& url, const std::string& client) {
    Body body(dispatch(req, url, client));
    // The call for "big" has already been recorded by dispatch; only the body is replaced by the
    // streamed source.
    if (url == "big") body = Body::of_file(std::make_shared<BigPage>(), 0, kBigPageBytes);
    return body;
  };
  // Port 0 lets the system choose a free port; port() reports the one actually bound.
  server_ = std::make_unique<ServerThread>(0, std::move(ctx));
  server_->start();
  server_->wait_started(10000);
}

ServerFixture::~ServerFixture() {
  // Releasing first unblocks every worker waiting on "block", so the wait for clients_ to reach
  // zero can finish.
  release(1000);
  server_->stop();
  // The workers are not waited for by stop(); they use this fixture until they end.
  wait_for([this] { return clients_.load() == 0; }, 20s);
}

std::string ServerFixture::dispatch(ASSOC& req, const std::string& url, const std::string& client) {
  Call c{url, {}, client};
  for (const auto& [name, value] : req.arr()) c.params.emplace_back(name, value_text(value));
  std::unique_lock lk(mu_);
  calls_.push_back(std::move(c));
  if (url == "empty") return "";
  if (url == "block") {
    ++blocked_;
    cv_.notify_all();
    // releases_ is a counter, so a release made before the call arrives is still used by it.
    cv_.wait(lk, [this] { return releases_ > 0; });
    --releases_;
    --blocked_;
  }
  return "<" + url + ">";
}

std::vector<ServerFixture::Call> ServerFixture::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int ServerFixture::blocked() const {
  std::lock_guard lk(mu_);
  return blocked_;
}

void ServerFixture::release(int n) {
  {
    std::lock_guard lk(mu_);
    releases_ += n;
  }
  cv_.notify_all();
}

}  // namespace ravelin::testing

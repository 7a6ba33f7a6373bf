// Web server figures on loopback: latency (median, p99) and requests per second of the test page
// with 1 and 4 concurrent clients, beside what one accept per 0.15 s would allow (the listener now
// takes connections as they come); the listener's CPU use while idle; and the share of a normal
// client's requests served while 50 silent or trickling connections are re-opened as fast as the
// server drops them.
//
//   build/default/bench/http_bench [requests per client, default 30] [idle seconds, default 3]
//
// With "watch" first: the real program with WATCH|1000 against the simulator at 9600 baud, and
// many viewers each loading the status frame once a second, as open panels do: the share of
// frames that carry the device's reading, the status queries the device saw per second, and the
// frames' latency.
//
//   build/default/bench/http_bench watch [viewers, default 200] [seconds, default 30]
//
// With "floods" first: the real program against the simulator. (a) its CPU time per request
// (from /proc/<pid>/stat) for a 64.8 KB query of 10,800 distinct three-letter names beside a
// plain 64 KB query outside the secret, and the health fetches an honest client (one every
// 100 ms) gets served while 16 connections send the crafted query; (b) the program's peak RSS
// (VmHWM) while 16 readers fetch the whole journal page, the journal filled through the
// simulator's long answers; (c) the honest client's p99 under a 256-connection flood of
// unauthenticated requests beside the figure without a flood. Each flood runs twice: its threads
// at normal priority, then at nice 19 (see Flood).
//
//   build/default/bench/http_bench floods [seconds per phase, default 5] [parts, default abc]
//       [seconds filling the journal, default 15]
//
// With "versus" first: the real program beside nginx (when installed; scripts/setup installs it)
// on another loopback port, one worker process, serving a file of the health page's size, with
// the same clients, phase by phase (ravelin, then nginx): health page requests per second with
// connection close at 8 and 64 connections and the CPU per request of each server process; an
// honest client's health fetches every 50 ms with no load, under 256 idle connections re-opened
// as they are closed, and under 16 connections sending a 64.8 KB crafted query; and the share
// of 16 readers of a large page at 40 KB/s. Ratios are ravelin's figure over nginx's.
//
//   build/default/bench/http_bench versus [seconds per phase, default 5]
//
// With "versus-tls": the same over HTTPS, each request a new connection with a full TLS
// handshake, ravelin (WEBCERT, WEBKEY) beside nginx with TLS and the same certificate, at 8 and
// 64 connections, rounds alternating between the two.
//
//   build/default/bench/http_bench versus-tls [seconds per round, default 5] [rounds, default 3]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sq_web/http/request.h"
#include "sq_web/http/server.h"
#include "sq_web/http/tls.h"
#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ravelin;

// One request on a fresh connection; true when the full test page came back.
bool fetch_test_page(long port, const std::string& expected) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /mjnj8419.vum HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[1024];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got == expected;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void run_clients(std::FILE* out, long port, int clients, int per_client) {
  const std::string expected = build_response(kTestPage, true);
  std::vector<double> lat;
  std::mutex mu;
  std::atomic<int> failures{0};
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_client; ++i) {
        const auto t0 = Clock::now();
        const bool ok = fetch_test_page(port, expected);
        const double l = ms(Clock::now() - t0);
        if (!ok) ++failures;
        std::lock_guard lk(mu);
        lat.push_back(l);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall_s = ms(Clock::now() - began) / 1000.0;
  std::sort(lat.begin(), lat.end());
  const double median = lat[lat.size() / 2];
  const double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  const double poll_rate = 100.0 / ServerThread::kPollHundredths;
  std::fprintf(out,
               "%d client%s: %zu requests, median %.1f ms, p99 %.1f ms, %.2f requests/s "
               "(one accept per 0.15 s: at most %.2f/s; ratio %.2f)%s\n",
               clients, clients == 1 ? " " : "s", lat.size(), median, p99,
               static_cast<double>(lat.size()) / wall_s, poll_rate,
               (static_cast<double>(lat.size()) / wall_s) / poll_rate,
               failures ? "  FAILURES" : "");
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int watch_viewers(int viewers, int seconds) {
  test::DevSim sim({"--baud", "9600", "--start", "2048", "--set", "2048"});
  test::RavelinRun app(sim, "BAUD|9600\r\nWEBPASS|P\r\nQ|2048\r\nWATCH|1000\r\n");
  const long port = app.webport();
  const std::string request = "GET /P/index.php?cl=dat HTTP/1.1\r\nHost: bench\r\n\r\n";
  const std::string reading = "parent.status[\"sw\"] = 50.0000;";
  if (!test::wait_until(
          [&] {
            return testing::round_trip(port, request).bytes.find(reading) != std::string::npos;
          },
          std::chrono::seconds(10))) {
    std::fprintf(stderr, "http_bench: ravelin did not serve a reading\n%s", app.output().c_str());
    return 1;
  }
  std::mutex mu;
  std::vector<double> latency;
  int fresh = 0, other = 0, unanswered = 0;
  const size_t polls_before = count_of(sim.events(), "cmd S=????");
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  std::vector<std::thread> threads;
  for (int v = 0; v < viewers; ++v) {
    threads.emplace_back([&, v] {
      // Spread over the second, as panels opened at different moments are.
      const auto phase = std::chrono::microseconds(1000000LL * v / viewers);
      for (int k = 0; k < seconds; ++k) {
        std::this_thread::sleep_until(start + phase + std::chrono::seconds(k));
        const auto t0 = Clock::now();
        const std::string got = testing::round_trip(port, request).bytes;
        const double took = ms(Clock::now() - t0);
        std::lock_guard lk(mu);
        latency.push_back(took);
        if (got.empty())
          ++unanswered;
        else if (got.find(reading) != std::string::npos)
          ++fresh;
        else
          ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = ms(Clock::now() - start) / 1000.0;
  const size_t polls = count_of(sim.events(), "cmd S=????") - polls_before;
  std::sort(latency.begin(), latency.end());
  const size_t n = latency.size();
  std::printf(
      "WATCH|1000, %d viewers loading the status frame once a second for %d s (%zu frames in "
      "%.1f s):\n"
      "  fresh frames (the device's reading) %.2f %% (goal >= 99 %%), other %d, unanswered %d\n"
      "  status queries the device saw: %zu, %.2f per second (goal <= 1.1)\n"
      "  frame latency median %.1f ms, p99 %.1f ms, max %.1f ms\n",
      viewers, seconds, n, wall, 100.0 * static_cast<double>(fresh) / static_cast<double>(n), other,
      unanswered, polls, static_cast<double>(polls) / wall, latency[n / 2],
      latency[std::min(n - 1, n * 99 / 100)], latency.back());
  return 0;
}

// utime + stime of `pid` in seconds.
double process_cpu_seconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[2048];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the name may hold spaces
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  // After ")": state, then fields 4..13, then utime (14) and stime (15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/<pid>/status in MB.
double process_status_mb(pid_t pid, const std::string& key) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  double mb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key.c_str(), key.size()) == 0)
      mb = std::atof(line + key.size()) / 1024.0;
  std::fclose(f);
  return mb;
}

struct Latencies {
  int asked = 0;
  int no_byte = 0;  // closed without a byte of answer
  std::vector<double> served_ms;
  std::string line() const {
    std::vector<double> l = served_ms;
    std::sort(l.begin(), l.end());
    char buf[200];
    if (l.empty()) {
      std::snprintf(buf, sizeof buf, "0 of %d served (%d closed with no byte)", asked, no_byte);
    } else {
      std::snprintf(
          buf, sizeof buf,
          "%zu of %d served (%d closed with no byte), p50 %.1f ms, p99 %.1f ms, max %.1f ms",
          l.size(), asked, no_byte, l[l.size() / 2], l[std::min(l.size() - 1, l.size() * 99 / 100)],
          l.back());
    }
    return buf;
  }
};

// An honest client: a health fetch every `gap` for `seconds`.
Latencies honest_health(long port, int seconds, std::chrono::milliseconds gap) {
  Latencies r;
  const std::string req = "GET /P/x?cl=health HTTP/1.1\r\nHost: bench\r\n\r\n";
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += gap;
    ++r.asked;
    const auto t0 = Clock::now();
    const std::string got = testing::round_trip(port, req).bytes;
    if (got.find("\"port\"") != std::string::npos)
      r.served_ms.push_back(ms(Clock::now() - t0));
    else if (got.empty())
      ++r.no_byte;
  }
  return r;
}

// `count` connections sending `request` again and again until the object goes, one thread each.
// With `lowest`, those threads run at nice 19: on this machine's few cores the flood's own
// threads otherwise take the CPU that the server and the honest client wait for (256 runnable
// threads put any one thread up to a few hundred milliseconds behind), which an attacker on
// another machine does not; the server's load is the same (see the requests sent).
class Flood {
 public:
  Flood(long port, int count, std::string request, bool lowest = false)
      : request_(std::move(request)) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, port, lowest] {
        if (lowest) setpriority(PRIO_PROCESS, 0, 19);  // Linux: this thread only
        while (!stop_) {
          testing::round_trip(port, request_);
          ++sent_;
        }
      });
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long sent() const { return sent_.load(); }

 private:
  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> threads_;
};

int floods(int seconds, const std::string& parts, int fill_seconds) {
  test::DevSim sim({"--baud", "0", "--fault", "long"});
  test::RavelinRun app(sim, "WEBPASS|P\r\n");
  const long port = app.webport();
  const pid_t pid = app.pid();
  if (!test::wait_until(
          [&] {
            return testing::round_trip(port, "GET /P/x?cl=health HTTP/1.1\r\n\r\n")
                       .bytes.find("200") != std::string::npos;
          },
          std::chrono::seconds(10))) {
    std::fprintf(stderr, "http_bench: ravelin did not answer\n%s", app.output().c_str());
    return 1;
  }

  if (parts.find('a') != std::string::npos) {
    // (a) The crafted query beside a plain one of about the same size.
    std::string crafted = "GET /nope?";
    int names = 0;
    for (char a = 'a'; a <= 'z' && names < 10800; ++a)
      for (char b = 'a'; b <= 'z' && names < 10800; ++b)
        for (char c = 'a'; c <= 'z' && names < 10800; ++c, ++names) {
          if (names) crafted += '&';
          crafted += std::string{a, b, c} + "=b";
        }
    const size_t crafted_query = crafted.size() - 10;
    crafted += " HTTP/1.1\r\nHost: bench\r\n\r\n";
    const std::string plain =
        "GET /nope?q=" + std::string(65536 - 2, 'a') + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    const int per_round = 100;
    double crafted_cpu = 0, plain_cpu = 0;
    int crafted_n = 0, plain_n = 0;
    const auto cpu_of = [&](const std::string& req) {
      const double c0 = process_cpu_seconds(pid);
      for (int i = 0; i < per_round; ++i) testing::round_trip(port, req);
      return process_cpu_seconds(pid) - c0;
    };
    const auto a_end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < a_end) {  // alternated, so that the machine's load falls on both
      crafted_cpu += cpu_of(crafted);
      crafted_n += per_round;
      plain_cpu += cpu_of(plain);
      plain_n += per_round;
    }
    std::printf(
        "(a) CPU per request: crafted query (%d distinct names, %zu bytes) %.3f ms over %d "
        "requests; plain query (65536 bytes) %.3f ms over %d; ratio %.2f\n",
        names, crafted_query, 1000 * crafted_cpu / crafted_n, crafted_n, 1000 * plain_cpu / plain_n,
        plain_n, plain_cpu > 0 ? crafted_cpu / plain_cpu * plain_n / crafted_n : 0.0);
    std::fflush(stdout);
    {
      const Latencies quiet = honest_health(port, seconds, std::chrono::milliseconds(100));
      std::printf("    honest health fetches every 100 ms, no flood: %s\n", quiet.line().c_str());
      for (bool lowest : {false, true}) {
        Flood flood(port, 16, crafted, lowest);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double c0 = process_cpu_seconds(pid);
        const Latencies under = honest_health(port, seconds, std::chrono::milliseconds(100));
        const double used = process_cpu_seconds(pid) - c0;
        std::printf(
            "    the same under 16 connections sending the crafted query, flood threads at %s "
            "(%ld sent, program CPU %.0f %% of one core): %s\n",
            lowest ? "nice 19" : "normal priority", flood.sent(), 100 * used / seconds,
            under.line().c_str());
        std::fflush(stdout);
      }
    }
  }

  // (c) 256 connections of unauthenticated requests.
  if (parts.find('c') != std::string::npos) {
    const Latencies quiet = honest_health(port, seconds, std::chrono::milliseconds(50));
    std::printf("(c) honest health fetches every 50 ms: no flood %s\n", quiet.line().c_str());
    for (bool lowest : {false, true}) {
      Flood flood(port, 256, "GET /nope HTTP/1.1\r\nHost: bench\r\n\r\n", lowest);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const Latencies under = honest_health(port, seconds, std::chrono::milliseconds(50));
      std::printf(
          "    under 256 connections of unauthenticated requests, flood threads at %s (%ld "
          "sent): %s\n",
          lowest ? "nice 19" : "normal priority", flood.sent(), under.line().c_str());
      std::fflush(stdout);
    }
  }

  // (b) The journal filled through the simulator's long answers (2000 characters kept each) to
  // set values,
  // then 16 readers of the whole page at once.
  if (parts.find('b') != std::string::npos) {
    const auto fill_end = Clock::now() + std::chrono::seconds(fill_seconds);
    std::atomic<long> exchanges{0};
    std::vector<std::thread> fill;
    for (int t = 0; t < 4; ++t)
      fill.emplace_back([&] {
        while (Clock::now() < fill_end) {
          // Set values that change each time: an unchanged poll is journalled once a minute.
          const long k = exchanges++;
          testing::round_trip(
              port, "GET /P/x?cl=dat&set=sq&va=" + std::to_string(k % 100) + " HTTP/1.1\r\n\r\n");
        }
      });
    for (auto& t : fill) t.join();
    const std::string page =
        testing::round_trip(port, "GET /P/x?cl=journal HTTP/1.1\r\n\r\n").bytes;
    const size_t rows = count_of(page, "\n") - 1;
    const double rss0 = process_status_mb(pid, "VmRSS:");
    const double hwm0 = process_status_mb(pid, "VmHWM:");
    std::vector<std::thread> readers;
    std::atomic<long> bytes{0};
    const auto t0 = Clock::now();
    for (int r = 0; r < 16; ++r)
      readers.emplace_back([&] {
        bytes += static_cast<long>(
            testing::round_trip(port, "GET /P/x?cl=journal HTTP/1.1\r\n\r\n").bytes.size());
      });
    for (auto& t : readers) t.join();
    std::printf(
        "(b) journal after %ld set requests in %d s: %zu rows, page %.1f MB; program RSS "
        "%.1f MB (peak so far %.1f MB) before 16 concurrent readers, peak (VmHWM) %.1f MB after "
        "(%.1f MB read in %.0f ms)\n",
        exchanges.load(), fill_seconds, rows, static_cast<double>(page.size()) / 1e6, rss0, hwm0,
        process_status_mb(pid, "VmHWM:"), static_cast<double>(bytes.load()) / 1e6,
        ms(Clock::now() - t0));
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// versus: the program beside nginx

// nginx as one foreground process (no master) serving `dir`/www on 127.0.0.1:`port`.
class Nginx {
 public:
  // `tls`: the ssl directives of the server (the port then speaks TLS only); "" for plain HTTP.
  explicit Nginx(const std::string& body, const std::string& tls = "") {
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/logs");
    std::ofstream(d + "/www/health.json", std::ios::binary) << body;
    std::ofstream(d + "/www/big.bin", std::ios::binary) << std::string(8 << 20, 'x');
    port_ = free_port();
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
        << "/nginx.pid;\nerror_log " << d << "/logs/error.log;\n"
        << "events { worker_connections 4096; }\n"
        << "http { access_log off; client_body_temp_path " << d << "/logs; proxy_temp_path " << d
        << "/logs; fastcgi_temp_path " << d << "/logs; uwsgi_temp_path " << d
        << "/logs; scgi_temp_path " << d << "/logs;\n"
        << "  server { listen 127.0.0.1:" << port_ << (tls.empty() ? "" : " ssl")
        << " backlog=1024; " << tls << " root " << d << "/www; location / { } } }\n";
    pid_ = fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
             (d + "/logs/error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!tls.empty()) {  // the caller looks with a TLS client
      ok_ = pid_ > 0;
      return;
    }
    ok_ = pid_ > 0 && test::wait_until(
                          [&] {
                            return testing::round_trip(port_,
                                                       "GET /health.json HTTP/1.1\r\n"
                                                       "Host: b\r\n\r\n")
                                       .bytes.find(" 200 ") != std::string::npos;
                          },
                          std::chrono::seconds(10));
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  long port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  static long free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  test::TempDir dir_;
  long port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// One server as the phases see it.
struct Target {
  const char* name;
  long port;
  pid_t pid;
  std::string health;  // the request for the health page (or its stand-in)
  std::string big;     // the request for a large page
};

struct Rate {
  double per_second = 0;
  double cpu_ms = 0;  // the server process's CPU per request
};

// `connections` clients fetching the health page one connection per request for `seconds`.
Rate throughput(const Target& t, int connections, int seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const double c0 = process_cpu_seconds(t.pid);
  const auto t0 = Clock::now();
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        if (testing::round_trip(t.port, t.health).bytes.find(" 200 ") != std::string::npos) ++done;
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double wall = ms(Clock::now() - t0) / 1000;
  const double cpu = process_cpu_seconds(t.pid) - c0;
  Rate r;
  r.per_second = static_cast<double>(done.load()) / wall;
  r.cpu_ms = done ? 1000 * cpu / static_cast<double>(done.load()) : 0;
  return r;
}

Latencies honest(const Target& t, int seconds) {
  Latencies r;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(50);
    ++r.asked;
    const auto t0 = Clock::now();
    const std::string got = testing::round_trip(t.port, t.health).bytes;
    if (got.find(" 200 ") != std::string::npos)
      r.served_ms.push_back(ms(Clock::now() - t0));
    else if (got.empty())
      ++r.no_byte;
  }
  return r;
}

double p99_of(const Latencies& l) {
  std::vector<double> v = l.served_ms;
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// 16 readers of the large page at about 40 KB/s each for `seconds`: readers that got data.
int slow_readers(const Target& t, int seconds) {
  std::vector<std::thread> readers;
  std::atomic<int> fed{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < 16; ++i)
    readers.emplace_back([&] {
      const int fd = testing::connect_loopback(t.port);
      if (fd < 0) return;
      testing::send_all(fd, t.big);
      std::size_t got = 0;
      char buf[4096];
      while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (got > 0) ++fed;
      close(fd);
    });
  for (auto& r : readers) r.join();
  return fed.load();
}

std::string crafted_query() {
  std::string q = "GET /P/x?cl=health&";
  int names = 0;
  for (char a = 'a'; a <= 'z' && names < 10800; ++a)
    for (char b = 'a'; b <= 'z' && names < 10800; ++b)
      for (char c = 'a'; c <= 'z' && names < 10800; ++c, ++names) {
        if (names) q += '&';
        q += std::string{a, b, c} + "=b";
      }
  return q + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

int versus(int seconds) {
  test::DevSim sim({"--baud", "0"});
  test::RavelinRun app(sim, "WEBPASS|P\r\n");
  const std::string health = "GET /P/x?cl=health HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (!test::wait_until(
          [&] {
            return testing::round_trip(app.webport(), health).bytes.find(" 200 ") !=
                   std::string::npos;
          },
          std::chrono::seconds(10))) {
    std::fprintf(stderr, "http_bench: ravelin did not answer\n%s", app.output().c_str());
    return 1;
  }
  const std::string page = testing::round_trip(app.webport(), health).bytes;
  const std::string body = page.substr(std::min(page.size(), page.find("\r\n\r\n") + 4));
  // A large page of the web folder for the readers (the journal page's stand-in).
  std::ofstream(app.dir() + "/web/big.bin", std::ios::binary) << std::string(8 << 20, 'x');
  std::vector<Target> targets = {{"ravelin", app.webport(), app.pid(), health,
                                  "GET /P/big.bin HTTP/1.1\r\nHost: bench\r\n\r\n"}};
  std::unique_ptr<Nginx> nginx;
  if (std::system("command -v nginx >/dev/null 2>&1") == 0) {
    nginx = std::make_unique<Nginx>(body);
    if (nginx->ok())
      targets.push_back({"nginx", nginx->port(), nginx->pid(),
                         "GET /health.json HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n",
                         "GET /big.bin HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"});
    else
      std::printf("nginx did not start: ravelin's figures alone\n");
  } else {
    std::printf("nginx is not installed: ravelin's figures alone\n");
  }
  std::printf("health page %zu bytes; %d s per phase\n", body.size(), seconds);
  const auto ratio = [&](double a, double b) { return b > 0 ? a / b : 0.0; };

  for (int connections : {8, 64}) {
    std::vector<Rate> r;
    for (const Target& t : targets) r.push_back(throughput(t, connections, seconds));
    std::printf("%d connections, connection close: ravelin %.0f req/s (%.3f ms CPU each)",
                connections, r[0].per_second, r[0].cpu_ms);
    if (r.size() > 1)
      std::printf(", nginx %.0f req/s (%.3f ms CPU each); ratio %.2fx", r[1].per_second,
                  r[1].cpu_ms, ratio(r[0].per_second, r[1].per_second));
    std::printf("\n");
    std::fflush(stdout);
  }

  const auto honest_phase = [&](const char* what, auto&& load) {
    std::vector<Latencies> l;
    for (const Target& t : targets) {
      [[maybe_unused]] auto guard = load(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      l.push_back(honest(t, seconds));
    }
    std::printf("honest health every 50 ms, %s: ravelin %s", what, l[0].line().c_str());
    if (l.size() > 1)
      std::printf("; nginx %s; p99 ratio %.2fx", l[1].line().c_str(),
                  ratio(p99_of(l[0]), p99_of(l[1])));
    std::printf("\n");
    std::fflush(stdout);
  };
  honest_phase("no load", [](const Target&) { return 0; });
  honest_phase("256 idle connections",
               [](const Target& t) { return std::make_unique<testing::IdleAttack>(t.port, 256); });
  const std::string crafted = crafted_query();
  honest_phase("16 connections sending a 64.8 KB crafted query",
               [&](const Target& t) { return std::make_unique<Flood>(t.port, 16, crafted); });

  std::printf("16 readers of an 8 MB page at 40 KB/s for %d s: readers that got data:", seconds);
  for (const Target& t : targets) std::printf(" %s %d of 16", t.name, slow_readers(t, seconds));
  std::printf("\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// versus-tls: HTTPS beside nginx with TLS

// One HTTPS request on a fresh connection (TCP connect, full handshake, request, the answer to
// its end): true when it was a 200. No session is resumed, so each one costs a whole handshake.
bool https_fetch(SSL_CTX* ctx, long port, const std::string& request) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string got;
  if (SSL_connect(ssl) == 1 &&
      SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  close(fd);
  return got.find(" 200 ") != std::string::npos;
}

Rate https_throughput(SSL_CTX* ctx, const Target& t, int connections, int seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const double c0 = process_cpu_seconds(t.pid);
  const auto t0 = Clock::now();
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      while (!stop)
        if (https_fetch(ctx, t.port, t.health)) ++done;
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double wall = ms(Clock::now() - t0) / 1000;
  const double cpu = process_cpu_seconds(t.pid) - c0;
  Rate r;
  r.per_second = static_cast<double>(done.load()) / wall;
  r.cpu_ms = done ? 1000 * cpu / static_cast<double>(done.load()) : 0;
  return r;
}

// ravelin with WEBCERT and WEBKEY beside nginx serving a file of the health page's size over
// TLS with the same certificate (ECDSA P-256, from --make-certificate's code), one worker, the
// same clients; rounds alternate between the two so that a change in the machine's load hits
// both. Each request is a new connection with a full handshake.
int versus_tls(int seconds, int rounds) {
  test::TempDir certs;
  const std::string cert = certs.path() + "/cert.pem", key = certs.path() + "/key.pem";
  std::string fingerprint;
  if (std::string why = make_self_signed(cert, key, {"localhost", "127.0.0.1"}, 2, &fingerprint);
      !why.empty()) {
    std::fprintf(stderr, "http_bench: %s\n", why.c_str());
    return 1;
  }
  test::DevSim sim({"--baud", "0"});
  test::RavelinRun app(sim, "WEBPASS|P\r\nWEBCERT|" + cert + "\r\nWEBKEY|" + key + "\r\n");
  const std::string health = "GET /P/x?cl=health HTTP/1.1\r\nHost: bench\r\n\r\n";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!test::wait_until([&] { return https_fetch(ctx, app.webport(), health); },
                        std::chrono::seconds(10))) {
    std::fprintf(stderr, "http_bench: ravelin did not answer over HTTPS\n%s", app.output().c_str());
    return 1;
  }
  std::vector<Target> targets = {{"ravelin", app.webport(), app.pid(), health, ""}};
  std::unique_ptr<Nginx> nginx;
  if (std::system("command -v nginx >/dev/null 2>&1") == 0) {
    nginx = std::make_unique<Nginx>(std::string(600, 'x'), "ssl_certificate " + cert +
                                                               "; ssl_certificate_key " + key +
                                                               "; ssl_protocols TLSv1.2 TLSv1.3;");
    const std::string req = "GET /health.json HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (test::wait_until([&] { return https_fetch(ctx, nginx->port(), req); },
                         std::chrono::seconds(10)))
      targets.push_back({"nginx", nginx->port(), nginx->pid(), req, ""});
    else
      std::printf("nginx with TLS did not start: ravelin's figures alone\n");
  } else {
    std::printf("nginx is not installed: ravelin's figures alone\n");
  }
  std::printf("HTTPS, TLS handshake + health page, a new connection each; %d rounds of %d s\n",
              rounds, seconds);
  for (int connections : {8, 64}) {
    std::vector<double> rate(targets.size()), cpu(targets.size());
    for (int round = 0; round < rounds; ++round)
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const Rate r = https_throughput(ctx, targets[i], connections, seconds);
        rate[i] += r.per_second / rounds;
        cpu[i] += r.cpu_ms / rounds;
      }
    std::printf("%d connections: ravelin %.0f req/s (%.3f ms CPU each)", connections, rate[0],
                cpu[0]);
    if (targets.size() > 1)
      std::printf(", nginx %.0f req/s (%.3f ms CPU each); ratio %.2fx", rate[1], cpu[1],
                  rate[1] > 0 ? rate[0] / rate[1] : 0.0);
    std::printf("\n");
    std::fflush(stdout);
  }
  SSL_CTX_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "versus")
    return versus(argc > 2 ? std::atoi(argv[2]) : 5);
  if (argc > 1 && std::string(argv[1]) == "versus-tls")
    return versus_tls(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 3);
  if (argc > 1 && std::string(argv[1]) == "floods")

    return floods(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? argv[3] : "abc",
                  argc > 4 ? std::atoi(argv[4]) : 15);
  if (argc > 1 && std::string(argv[1]) == "watch")
    return watch_viewers(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? std::atoi(argv[3]) : 30);
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 30;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 3;

  // The server writes a summary line per request to standard output; the figures go to the
  // original standard output, the summaries to /dev/null.
  std::fflush(stdout);
  std::FILE* out = fdopen(dup(1), "w");
  std::FILE* devnull = std::fopen("/dev/null", "w");
  if (!out || !devnull) return 1;
  dup2(fileno(devnull), 1);

  std::atomic<int> clients{0};
  ServerThread server(0, ServerContext{"bench", &clients, {}});
  server.start();
  if (!server.wait_started(10000) || server.port() == 0) {
    std::fprintf(stderr, "http_bench: the listener did not start\n");
    return 1;
  }

  // Idle: only the listener's poll runs in this process.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double idle_wall = ms(Clock::now() - t0) / 1000.0;
  const double idle_cpu = cpu_seconds() - cpu0;
  std::fprintf(out, "idle listener: %.4f s CPU in %.1f s (%.3f %% of one core)\n", idle_cpu,
               idle_wall, 100.0 * idle_cpu / idle_wall);
  std::fflush(out);

  for (int n : {1, 4}) {
    run_clients(out, server.port(), n, per_client);
    std::fflush(out);
  }

  {
    testing::IdleAttack attack(server.port(), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first ones dropped
    const auto r =
        testing::measure_served(server.port(), 2 * per_client, std::chrono::milliseconds(1000));
    std::fprintf(out,
                 "under 50 re-opened idle connections: %d of %d requests served (%.1f %%), %d "
                 "within 1 s, worst %.1f ms; %ld attack connections re-opened\n",
                 r.served, r.requests, 100.0 * r.served / r.requests, r.in_time, r.worst_ms,
                 attack.reopened());
    std::fflush(out);
  }
  server.stop();
  std::fclose(out);
  std::fclose(devnull);
  return 0;
}

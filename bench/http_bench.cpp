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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sq_web/http/request.h"
#include "sq_web/http/server.h"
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
               clients, clients == 1 ? " " : "s", lat.size(), median, p99, lat.size() / wall_s,
               poll_rate, (lat.size() / wall_s) / poll_rate, failures ? "  FAILURES" : "");
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
      viewers, seconds, n, wall, 100.0 * fresh / n, other, unanswered, polls, polls / wall,
      latency[n / 2], latency[std::min(n - 1, n * 99 / 100)], latency.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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

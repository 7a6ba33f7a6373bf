// MQTT against a real mosquitto broker on loopback, with the real program and the device
// simulator (9600 baud).
//
//   mqtt_bench latency [polls=200]      reading-to-subscriber latency beside the exchange time
//   mqtt_bench fleet N [seconds=30]     N gateways (each with its simulator) polled once a second,
//                                       one broker: messages per second at the broker, RSS and
//                                       CPU per gateway, share of readings at the subscriber
//                                       within 1 s
//   mqtt_bench fleet-max [step=25] [cap=2000]
//                                       gateways added `step` at a time until one fails: how many
//                                       ran on this machine and what ran out (simulators,
//                                       gateways or the broker)
//
// Whatever ends a run (a failure, Ctrl-C, SIGTERM) stops every process it started and removes
// their folders.
//
// Every status poll is a web request for the status frame (one S=???? exchange); the simulator's
// reading moves all the time, so every poll is a new reading and is published.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_client.h"
#include "tests/mqtt/mqtt_test_support.h"
#include "tests/support/ravelin_test_support.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using ravelin::test::Broker;
using ravelin::test::DevSim;
using ravelin::test::RavelinRun;
using ravelin::test::Received;
using ravelin::test::Subscriber;

namespace {

// Set by SIGINT, SIGTERM and SIGHUP: the run ends at its next step, and everything it started
// goes with the objects that hold it.
std::atomic<bool> g_stop{false};
extern "C" void on_stop_signal(int) { g_stop = true; }

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

const std::string kPoll = "GET /P/index.php?cl=dat HTTP/1.1\r\nHost: bench\r\n\r\n";

// A number field of a flat JSON object; -1 when absent.
double field(const std::string& json, const std::string& name) {
  size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return -1;
  return std::atof(json.c_str() + at + name.size() + 3);
}

// "2026-12-12T22:41:13.004Z" as a time point.
system_clock::time_point iso_time(const std::string& json) {
  size_t at = json.find("\"time\":\"");
  if (at == std::string::npos) return {};
  std::tm tm{};
  int ms = 0;
  std::sscanf(json.c_str() + at + 8, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
              &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

// Milliseconds from the end of the exchange (a reading's "time": when its answer arrived) to the
// subscriber.
double latency_ms(const Received& r) {
  return duration<double, std::milli>(r.at - iso_time(r.payload)).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

std::string ini(const Broker& b, const std::string& id) {
  return "BAUD|9600\r\nWEBPASS|P\r\nMQTTURL|mqtt://127.0.0.1:" + std::to_string(b.port()) +
         "\r\nMQTTID|" + id + "\r\n";
}

// CPU seconds (user + system) and RSS in MiB of a process.
std::pair<double, double> usage(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  std::istringstream rest(close == std::string::npos ? "" : s.substr(close + 2));
  std::string w;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> w; ++i)
    if (i == 14 || i == 15) ticks += std::atof(w.c_str());
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double rss = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
  return {ticks / static_cast<double>(sysconf(_SC_CLK_TCK)), rss};
}

bool up(const RavelinRun& app) {
  return ravelin::test::wait_until(
             [&] {
               return g_stop || !ravelin::testing::round_trip(app.webport(), kPoll).bytes.empty();
             },
             30s) &&
         !g_stop;
}

// The last line a gateway wrote, for the report of a failure.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

// Gateway `i` (its simulator first) added to the fleet; "" when it is up, else what failed.
std::string add_gateway(int i, const Broker& broker, std::vector<std::unique_ptr<DevSim>>& sims,
                        std::vector<std::unique_ptr<RavelinRun>>& apps) {
  try {
    sims.push_back(std::make_unique<DevSim>(std::vector<std::string>{
        "--baud", "9600", "--start", std::to_string(i % 4096), "--set", "4095", "--rate", "20"}));
  } catch (const std::exception& e) {
    return "simulators: simulator " + std::to_string(i + 1) + ": " + e.what();
  }
  try {
    apps.push_back(
        std::make_unique<RavelinRun>(*sims.back(), ini(broker, "gw" + std::to_string(i)),
                                     ravelin::test::RunOptions{{}, {"--headless"}, {}, -1}));
  } catch (const std::exception& e) {
    return "gateways: gateway " + std::to_string(i + 1) + ": " + e.what();
  }
  if (g_stop) return "interrupted";
  if (!up(*apps.back()))
    return g_stop ? "interrupted"
                  : "gateways: gateway " + std::to_string(i + 1) + " did not answer within 30 s (" +
                        last_line(apps.back()->output()) + ")";
  return "";
}

int latency(int polls) {
  Broker broker;
  DevSim sim({"--baud", "9600", "--start", "0", "--set", "4095", "--rate", "20"});
  Subscriber sub(broker.port(), "ravelin/bench/reading");
  sub.subscribed();
  RavelinRun app(sim, ini(broker, "bench"), {{}, {"--headless"}, {}, -1});
  if (!up(app) || !sub.wait_for("ravelin/bench/reading", "raw", 10s)) {
    std::fprintf(stderr, "no reading at the subscriber\n%s", app.output().c_str());
    return 1;
  }
  const size_t before = sub.on("ravelin/bench/reading").size();
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pause(60, 160);
  for (int i = 0; i < polls; ++i) {
    std::this_thread::sleep_for(milliseconds(pause(rng)));
    ravelin::testing::round_trip(app.webport(), kPoll);
  }
  std::this_thread::sleep_for(1s);
  std::vector<double> lat, ex;
  std::vector<Received> got = sub.on("ravelin/bench/reading");
  for (size_t i = before; i < got.size(); ++i) {
    lat.push_back(latency_ms(got[i]));
    ex.push_back(field(got[i].payload, "exchange_ms"));
  }
  std::printf("polls %d, readings at the subscriber %zu\n", polls, lat.size());
  std::printf("exchange (S=????, 9600 baud)     p50 %6.1f ms  p99 %6.1f ms\n", pct(ex, 0.5),
              pct(ex, 0.99));
  std::printf("exchange end -> subscriber       p50 %6.1f ms  p99 %6.1f ms  (ms resolution)\n",
              pct(lat, 0.5), pct(lat, 0.99));
  return 0;
}

int fleet(int n, int seconds) {
  Broker broker;
  Subscriber sub(broker.port(), "ravelin/+/reading");
  Subscriber sys(broker.port(), "$SYS/broker/messages/received");
  sub.subscribed();
  std::vector<std::unique_ptr<DevSim>> sims;
  std::vector<std::unique_ptr<RavelinRun>> apps;
  const auto t_start = steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (const std::string why = add_gateway(i, broker, sims, apps); !why.empty()) {
      std::fprintf(stderr, "N=%d: stopped after %d gateways: %s\n", n, i, why.c_str());
      return 1;
    }
  std::printf("N=%d: %d gateways up in %.1f s\n", n, n,
              duration<double>(steady_clock::now() - t_start).count());
  std::this_thread::sleep_for(2s);

  auto last_sys = [&] {
    std::vector<Received> v = sys.messages();
    return v.empty() ? -1.0 : std::atof(v.back().payload.c_str());
  };
  std::vector<std::pair<double, double>> before;
  for (auto& a : apps) before.push_back(usage(a->pid()));
  const size_t seen_before = sub.messages().size();
  const double sys_before = last_sys();
  std::atomic<long> ok_polls{0}, failed_polls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  const auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i)
    pollers.emplace_back([&, i] {
      // Once a second, each gateway at its own phase, as a watch poll would.
      auto next = steady_clock::now() + milliseconds(1000 * i / n);
      for (int k = 0; k < seconds && !g_stop; ++k) {
        std::this_thread::sleep_until(next);
        next += 1s;
        auto r = ravelin::testing::round_trip(apps[i]->webport(), kPoll);
        (r.bytes.find("parent.status[\"sw\"]") != std::string::npos ? ok_polls : failed_polls)++;
      }
    });
  for (auto& t : pollers) t.join();
  if (g_stop) {
    std::fprintf(stderr, "interrupted\n");
    return 1;
  }
  const double took = duration<double>(steady_clock::now() - t0).count();
  std::this_thread::sleep_for(2s);  // the last readings on their way
  const double sys_after = last_sys();

  std::vector<Received> got = sub.messages();
  std::vector<double> lat;
  for (size_t i = seen_before; i < got.size(); ++i) lat.push_back(latency_ms(got[i]));
  const long within = std::count_if(lat.begin(), lat.end(), [](double ms) { return ms <= 1000; });
  double cpu = 0, rss = 0, rss_max = 0;
  for (int i = 0; i < n; ++i) {
    auto [c, r] = usage(apps[i]->pid());
    cpu += c - before[i].first;
    rss += r;
    rss_max = std::max(rss_max, r);
  }
  std::printf("N=%d, %d s: polls answered %ld, failed %ld\n", n, seconds, ok_polls.load(),
              failed_polls.load());
  std::printf("  readings at the subscriber %zu (%.1f/s); broker received %.1f msg/s\n", lat.size(),
              static_cast<double>(lat.size()) / took,
              sys_after >= 0 && sys_before >= 0 ? static_cast<double>(sys_after - sys_before) / took
                                                : -1.0);
  std::printf(
      "  within 1 s: %.2f %% of answered polls (%ld of %ld); latency p50 %.1f ms, p99 %.1f "
      "ms, max %.1f ms\n",
      ok_polls ? 100.0 * static_cast<double>(within) / static_cast<double>(ok_polls.load()) : 0.0,
      within, ok_polls.load(), pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1.0));
  std::printf("  per gateway: CPU %.2f %% of one core, RSS %.1f MiB (max %.1f MiB)\n",
              100.0 * cpu / n / took, rss / n, rss_max);
  double load[3] = {};
  if (getloadavg(load, 3) > 0)
    std::printf("  machine load average %.1f (%ld cores)\n", load[0],
                sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}

// Gateways added `step` at a time, each with its simulator and one broker for all, until one
// fails or `cap` run: each must answer its panel and connect to the broker (its availability
// "online" at a subscriber).
int fleet_max(int step, int cap) {
  Broker broker;
  Subscriber online(broker.port(), "ravelin/+/availability");
  online.subscribed();
  std::vector<std::unique_ptr<DevSim>> sims;
  std::vector<std::unique_ptr<RavelinRun>> apps;
  const auto t_start = steady_clock::now();
  std::string why;
  int running = 0;
  while (why.empty() && running < cap) {
    const int target = std::min(cap, running + step);
    for (int i = running; i < target && why.empty(); ++i) why = add_gateway(i, broker, sims, apps);
    for (int i = running; i < target && why.empty(); ++i)
      if (!online.wait_for("ravelin/gw" + std::to_string(i) + "/availability", "online", 30s))
        why = g_stop ? "interrupted"
                     : "broker: gateway " + std::to_string(i + 1) +
                           " did not connect within 30 s (" + last_line(apps[i]->output()) + ")";
    if (why.empty()) running = target;
    if (g_stop) why = "interrupted";
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%5d gateways up after %6.1f s, load average %.1f\n", running,
                duration<double>(steady_clock::now() - t_start).count(), load[0]);
    std::fflush(stdout);
  }
  if (why.empty())
    std::printf("all %d gateways ran (the cap); nothing ran out\n", running);
  else
    std::printf("%d gateways ran on this machine; the next step failed: %s\n", running,
                why.c_str());
  std::printf("stopping %zu gateways and %zu simulators\n", apps.size(), sims.size());
  return why.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  catch_stop_signals();
  std::string what = argc > 1 ? argv[1] : "latency";
  try {
    if (what == "latency") return latency(argc > 2 ? std::atoi(argv[2]) : 200);
    if (what == "fleet" && argc > 2)
      return fleet(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 30);
    if (what == "fleet-max")
      return fleet_max(std::max(1, argc > 2 ? std::atoi(argv[2]) : 25),
                       std::max(1, argc > 3 ? std::atoi(argv[3]) : 2000));
  } catch (const std::exception& e) {
    // Everything made so far has ended on the way here.
    std::fprintf(stderr, "mqtt_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: mqtt_bench latency [polls] | mqtt_bench fleet N [seconds] | mqtt_bench "
               "fleet-max [step] [cap]\n");
  return 2;
}

// Exchange time of COM_SENDEN against the simulator at 9600 baud 7E2: "S=????" answered by
// "S=2048", compared with the wire time of the twelve characters (13.75 ms). Then the same with
// the answer split by a 15 ms gap, which must come back whole. Then the port health: the time
// from a device's return behind the same link to the first good reading (goal <= 2 s), with and
// without the service telling the device's identity, and the cost of an exchange while the port
// is lost (goal < 5 ms) beside one with a silent device. Then the answer check and the wait for
// late answers on good exchanges (watched port against a plain one, alternating in one run), and
// the watch: a killed device found lost with no exchange, and one killed and started again at
// once behind the same link in use again by itself (goal <= 300 ms). Then the end of an answer:
// on the complete answer against the quiet gap, at 9600 and 115200 baud ("serial_bench end"
// runs that part alone).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sq_web/journal/journal.h"
#include "sq_web/serial/serial_link.h"
#include "sq_web/serial/serial_service.h"
#include "sq_web/state/module.h"
#include "tests/support/ravelin_test_support.h"

using namespace ravelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kWireMs = 12 * 11 * 1000.0 / 9600;  // 13.75 ms

struct Result {
  double median_ms = 0, p90_ms = 0;
  int whole = 0, total = 0;
};

// The simulator's port as COM1 of the module: 9600 7E2, read mode 1 with a 50 ms time-out.
void open_simulator_port(Module& m, SerialService& service, const test::DevSim& sim) {
  m.serial = &service;
  m.H_PORT = 1;
  service.name_device(1, sim.device());
  if (!service.COM_OPEN(1) || !service.COM_INIT(1, 9600, 'E', 7, 2) ||
      !service.COM_READMODE(1, 1, 50)) {
    std::fprintf(stderr, "cannot open the simulator's port\n");
    std::exit(1);
  }
}

Result measure(std::vector<std::string> devsim_args, int rounds) {
  devsim_args.insert(devsim_args.end(), {"--baud", "9600", "--start", "2048"});
  test::DevSim sim(devsim_args);
  ScopedModule m;
  auto service = make_system_serial_service();
  open_simulator_port(*m, *service, sim);
  std::vector<double> ms;
  Result r;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    std::string a = COM_SENDEN("S=????");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    r.whole += a == "S=2048";
    r.total++;
  }
  std::sort(ms.begin(), ms.end());
  r.median_ms = ms[ms.size() / 2];
  r.p90_ms = ms[ms.size() * 9 / 10];
  return r;
}

// Exchange time with the journal writing every exchange to a file, against none, in alternate
// exchanges of one run (so that both see the same machine load).
void journal_cost(int rounds) {
  test::DevSim sim({"--baud", "9600", "--start", "2048"});
  test::TempDir dir;
  ScopedModule m;
  auto service = make_system_serial_service();
  open_simulator_port(*m, *service, sim);
  JournalOptions o;
  o.file = dir.path() + "/journal.csv";
  ExchangeJournal journal(o);
  bool on = false;
  m->exchanges.add([&](const Exchange& ex) {
    if (on) journal.record(ex);
  });
  std::vector<double> ms[2];
  for (int i = 0; i < 2 * rounds; ++i) {
    on = i % 2;
    auto t0 = Clock::now();
    COM_SENDEN("S=????", Origin::web);  // a web command: every one is written
    ms[on].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  journal.flush();
  auto p99 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  double off_p99 = p99(ms[0]), on_p99 = p99(ms[1]);  // sorted from here on
  std::printf("journal to a file: median off %.2f ms, on %.2f ms\n", ms[0][ms[0].size() / 2],
              ms[1][ms[1].size() / 2]);
  std::printf(
      "journal to a file, %d exchanges each: p99 off %.2f ms, on %.2f ms, growth %.3f ms "
      "(goal < 1 ms: %s), journal size %zu\n",
      rounds, off_p99, on_p99, on_p99 - off_p99, on_p99 - off_p99 < 1 ? "met" : "MISSED",
      journal.size());

  // What the journal adds to an exchange is the record() call on the exchanging thread; timed
  // alone, so that the port's own jitter does not hide it.
  JournalOptions o2 = o;
  o2.file = dir.path() + "/alone.csv";
  ExchangeJournal alone(o2);
  Exchange ex;
  ex.origin = Origin::web;
  ex.command = "Q=2048";
  ex.answer = "Q=2048";
  std::vector<double> us;
  for (int i = 0; i < 20000; ++i) {
    ex.at = std::chrono::system_clock::now();
    auto t0 = Clock::now();
    alone.record(ex);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  alone.flush();
  std::sort(us.begin(), us.end());
  std::printf(
      "journal record() to a file, 20000 calls: median %.2f us, p99 %.2f us, max %.0f us, "
      "lines lost %llu\n",
      us[us.size() / 2], us[us.size() * 99 / 100], us.back(),
      static_cast<unsigned long long>(alone.dropped()));
}

// The system service without device_identity (the interface's default): the reopen then keeps
// to its back-off alone, as a backend that cannot tell would.
class WithoutIdentity : public SerialService {
 public:
  explicit WithoutIdentity(SerialService& s) : s_(s) {}
  void name_device(long p, std::string d) override { s_.name_device(p, std::move(d)); }
  bool COM_OPEN(long p) override { return s_.COM_OPEN(p); }
  bool COM_INIT(long p, long sp, char pa, int d, int st) override {
    return s_.COM_INIT(p, sp, pa, d, st);
  }
  bool COM_HARD(long p, bool r, bool d) override { return s_.COM_HARD(p, r, d); }
  bool COM_SOFT(long p, bool x) override { return s_.COM_SOFT(p, x); }
  bool COM_READMODE(long p, int m, long t) override { return s_.COM_READMODE(p, m, t); }
  bool COM_SEND(long p, std::string_view t, long w) override { return s_.COM_SEND(p, t, w); }
  std::optional<std::string> COM_READ(long p, size_t n) override { return s_.COM_READ(p, n); }
  bool COM_CLOSE(long p) override { return s_.COM_CLOSE(p); }
  std::string device_name(long p) override { return s_.device_name(p); }
  std::string last_error(long p) override { return s_.last_error(p); }

 private:
  SerialService& s_;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The device killed, away for `away`, then back behind the same link; milliseconds from its
// return (its link in place) to the first "S=1024", polling every 10 ms as a quick panel would.
double return_to_reading(std::chrono::milliseconds away, bool identity) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<test::DevSim> sim(std::in_place,
                                  std::vector<std::string>{"--link", link, "--start", "2048"});
  auto system = make_system_serial_service();
  WithoutIdentity plain(*system);
  SerialService* service = identity ? system.get() : &plain;
  ScopedModule m;  // after the services: it ends (and stops its reopen) first
  open_simulator_port(*m, *service, *sim);  // through its link
  port_opened(LineSettings{});
  COM_SENDEN("S=????", Origin::poll);
  sim.reset();
  COM_SENDEN("S=????", Origin::poll);  // finds it gone
  std::this_thread::sleep_for(away);
  sim.emplace(std::vector<std::string>{"--link", link, "--start", "1024"});
  const auto back = Clock::now();
  while (COM_SENDEN("S=????", Origin::poll) != "S=1024") {
    if (ms_since(back) > 30000) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ms_since(back);
}

void reopen_figures(int rounds) {
  std::vector<double> quick;
  for (int i = 0; i < rounds; ++i)
    quick.push_back(return_to_reading(std::chrono::milliseconds(300), true));
  std::sort(quick.begin(), quick.end());
  const double away_long = return_to_reading(std::chrono::milliseconds(6000), true);
  // Tries fall at 1, 3, 7 and 12 s after the loss: back at 3.5 s waits for the one at 7 s.
  const double no_id = return_to_reading(std::chrono::milliseconds(3500), false);
  std::printf(
      "device back behind the same link -> first good reading, %d returns after 0.3 s away: "
      "median %.0f ms, max %.0f ms (goal <= 2000 ms: %s)\n",
      rounds, quick[quick.size() / 2], quick.back(), quick.back() <= 2000 ? "met" : "MISSED");
  std::printf("  after 6 s away (back-off at its 5 s step): %.0f ms (goal: %s)\n", away_long,
              away_long >= 0 && away_long <= 2000 ? "met" : "MISSED");
  std::printf(
      "  without the device identity (back-off alone), after 3.5 s away: %.0f ms, %.1fx the "
      "median with it\n",
      no_id, no_id / quick[quick.size() / 2]);
}

// Exchanges while the port is lost, beside exchanges with a silent device on an open port.
void lost_cost(int rounds) {
  auto run = [&](bool lost) {
    test::DevSim sim(lost ? std::vector<std::string>{"--hangup-after", "1"}
                          : std::vector<std::string>{"--fault", "silent"});
    auto service = make_system_serial_service();
    ScopedModule m;
    open_simulator_port(*m, *service, sim);
    port_opened(LineSettings{});
    if (lost) {
      COM_SENDEN("Q=1");
      sim.wait_exit();
      COM_SENDEN("S=????");  // finds it gone
    }
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      COM_SENDEN("S=????", Origin::poll);
      ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    return std::pair(ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  };
  auto [lost_median, lost_p99] = run(true);
  auto [silent_median, silent_p99] = run(false);
  std::printf(
      "exchange while the port is lost, %d exchanges: median %.1f us, p99 %.1f us (goal < 5 ms: "
      "%s); silent device (TIMEOUT 50): median %.1f ms, %.0fx the lost one\n",
      rounds, lost_median * 1000, lost_p99 * 1000, lost_p99 < 5 ? "met" : "MISSED", silent_median,
      silent_median / lost_median);
}

// Good exchanges with the late-answer bookkeeping on and off, alternating on one port so that
// both see the same load (the watch thread runs beside both); and the answer check alone.
void check_cost(int rounds) {
  test::DevSim sim({"--baud", "9600", "--start", "2048"});
  auto service = make_system_serial_service();
  ScopedModule m;
  open_simulator_port(*m, *service, sim);
  port_opened(LineSettings{});
  std::vector<double> ms[2];
  for (int i = 0; i < 2 * rounds; ++i) {
    const bool watched = i % 2;
    {
      // Off: the link runs the exchange as it comes, without the late-answer bookkeeping.
      std::lock_guard lk(m->exchange_mu);
      m->link_watched = watched;
    }
    auto t0 = Clock::now();
    COM_SENDEN("S=????", Origin::poll);
    ms[watched].push_back(ms_since(t0));
  }
  for (auto& v : ms) std::sort(v.begin(), v.end());
  const double plain = ms[0][ms[0].size() / 2], checked = ms[1][ms[1].size() / 2];
  // The check itself, alone.
  const int calls = 1000000;
  auto t0 = Clock::now();
  int fits = 0;
  for (int i = 0; i < calls; ++i)
    fits += judge_answer(kStatusQuery, i % 2 ? "S=2048" : "S=2049") == AnswerCheck::fits;
  const double ns = ms_since(t0) * 1e6 / calls;
  std::printf(
      "good exchanges, %d each, alternating: median without the late-answer wait %.2f ms, with "
      "%.2f ms, ratio %.3f; the answer check alone %.1f ns a call (%d fit)\n",
      rounds, plain, checked, checked / plain, ns, fits);
}

// The watch with nobody asking: a killed device (its link gone with it) found lost without an
// exchange; and one killed and started again at once behind the same link (a device that resets)
// in use again by itself: from the new device's start to the port open and its first reading.
void watch_figures(int flaps) {
  test::TempDir dir;
  const std::string link = dir.path() + "/ttyV0";
  std::optional<test::DevSim> sim(std::in_place, std::vector<std::string>{"--link", link});
  auto service = make_system_serial_service();
  ScopedModule m;
  open_simulator_port(*m, *service, *sim);
  port_opened(LineSettings{});
  std::vector<double> to_lost, to_open, to_reading;
  std::string missed;  // the first answers that were not the new device's reading
  int within = 0;
  for (int i = 0; i < flaps; ++i) {
    COM_SENDEN("S=????", Origin::poll);
    auto t0 = Clock::now();
    sim.reset();  // killed; the link goes with it
    while (m->health.state() != PortState::lost && ms_since(t0) < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    to_lost.push_back(ms_since(t0));
    // At once a new one, as a device that resets does.
    sim.emplace(std::vector<std::string>{"--link", link, "--start", std::to_string(100 + i)});
    auto t1 = Clock::now();
    while (m->health.state() != PortState::open && ms_since(t1) < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    to_open.push_back(ms_since(t1));
    const std::string got = COM_SENDEN("S=????", Origin::poll);
    const bool read = got == "S=0" + std::to_string(100 + i);
    to_reading.push_back(read ? ms_since(t1) : 1e9);
    within += read && to_reading.back() <= 300;
    if (!read) missed += " [" + got + ", " + std::string(port_state_name(m->health.state())) + "]";
  }
  for (auto* v : {&to_lost, &to_open, &to_reading}) std::sort(v->begin(), v->end());
  std::printf(
      "watch, no viewer, %d flaps: killed device lost without an exchange after median %.0f ms, "
      "max %.0f ms (goal <= 500 ms: %s)\n",
      flaps, to_lost[to_lost.size() / 2], to_lost.back(), to_lost.back() <= 500 ? "met" : "MISSED");
  std::printf(
      "  restarted behind the same link without a gap: port open again after median %.0f ms, "
      "max %.0f ms; first good reading after median %.0f ms; %d/%d within 300 ms%s%s\n",
      to_open[to_open.size() / 2], to_open.back(), to_reading[to_reading.size() / 2], within, flaps,
      missed.empty() ? "" : "; first answer not the reading:", missed.c_str());
}

// The end of an answer: exchanges that end on the complete answer against the quiet gap after
// it, alternating on one port so that both see the same load, at `baud`. Exchanges are spaced
// `spacing` apart, as frames and polls are (the next exchange first waits out what is left of
// the previous answer's window, so back to back they would pay the gap either way).
void answer_end_figures(long baud, int rounds, std::chrono::milliseconds spacing) {
  const std::string speed = std::to_string(baud);
  test::DevSim sim({"--baud", speed, "--start", "2048"});
  ScopedModule m;
  auto service = make_system_serial_service();
  m->serial = service.get();
  m->H_PORT = 1;
  service->name_device(1, sim.device());
  if (!service->COM_OPEN(1) || !service->COM_INIT(1, baud, 'E', 7, 2) ||
      !service->COM_READMODE(1, 1, 50)) {
    std::fprintf(stderr, "cannot open the simulator's port\n");
    std::exit(1);
  }
  LineSettings line;
  line.speed = baud;
  port_opened(line);
  std::vector<double> ms[2];
  int whole[2] = {0, 0};
  for (int i = 0; i < 2 * rounds; ++i) {
    const bool early = i % 2;
    {
      std::lock_guard lk(m->exchange_mu);
      m->link.end_on_complete_answer = early;
    }
    std::this_thread::sleep_for(spacing);
    auto t0 = Clock::now();
    whole[early] += COM_SENDEN("S=????", Origin::poll) == "S=2048";
    ms[early].push_back(ms_since(t0));
  }
  const double wire = 12 * 11 * 1000.0 / static_cast<double>(baud);
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto p99 = [](const std::vector<double>& v) {
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  const double gap_median = median(ms[0]), early_median = median(ms[1]);
  const double median_goal = baud <= 9600 ? 3 : 1.5;
  std::printf(
      "end of answer at %ld baud, wire %.2f ms, %d exchanges each, alternating, %lld ms apart:\n",
      baud, wire, rounds, static_cast<long long>(spacing.count()));
  std::printf(
      "  quiet gap:        median %6.2f ms (wire + %5.2f)  p99 %6.2f ms (wire + %5.2f)  "
      "whole %d/%d\n",
      gap_median, gap_median - wire, p99(ms[0]), p99(ms[0]) - wire, whole[0], rounds);
  std::printf(
      "  complete answer:  median %6.2f ms (wire + %5.2f)  p99 %6.2f ms (wire + %5.2f)  "
      "whole %d/%d\n",
      early_median, early_median - wire, p99(ms[1]), p99(ms[1]) - wire, whole[1], rounds);
  std::printf("  goals: median <= wire + %.1f ms: %s", median_goal,
              early_median <= wire + median_goal ? "met" : "MISSED");
  if (baud <= 9600)
    std::printf("; p99 <= wire + 8 ms: %s", p99(ms[1]) <= wire + 8 ? "met" : "MISSED");
  std::printf("; complete/gap median %.2f\n", early_median / gap_median);
}

// WATCH|1000 with 200 viewers, each asking for the status query's answer every 100 to 1000 ms for
// `seconds`, as frames do (status_poll: the shared reading while it is fresh, else a query):
// the share of answers handed out whose last byte had arrived less than 1 s before.
void watch_freshness(int viewers, int seconds) {
  test::DevSim sim({"--baud", "9600", "--start", "2048"});
  ScopedModule m;
  auto service = make_system_serial_service();
  open_simulator_port(*m, *service, sim);
  LineSettings line;
  line.watch_ms = 1000;
  port_opened(line);
  std::mutex mu;
  long fresh = 0, total = 0, queried_n = 0;
  std::vector<double> ages;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int v = 0; v < viewers; ++v) {
    threads.emplace_back([&, v] {
      unsigned seed = 12345u + static_cast<unsigned>(v);
      while (Clock::now() < end) {
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + (seed >> 16) % 900));
        bool queried = false;
        const std::string got = status_poll(1000, &queried);
        const auto sent = Clock::now();
        const PortHealthView h = m->health.view();
        // The reading handed out is the health's one (or a newer query's own answer).
        double age = 0;
        if (!queried && h.reading_at)
          age = std::chrono::duration<double, std::milli>(sent - *h.reading_at).count();
        std::lock_guard lk(mu);
        ++total;
        queried_n += queried;
        fresh += got == "S=2048" && age < 1000;
        ages.push_back(age);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(ages.begin(), ages.end());
  const double share = total ? 100.0 * static_cast<double>(fresh) / static_cast<double>(total) : 0;
  std::printf(
      "WATCH|1000, %d viewers, %d s: %ld answers handed out (%ld queried the device), %.2f %% "
      "with a reading younger than 1 s (goal >= 99 %%: %s); age p50 %.0f ms, p99 %.0f ms, max "
      "%.0f ms\n",
      viewers, seconds, total, queried_n, share, share >= 99 ? "met" : "MISSED",
      ages[ages.size() / 2], ages[std::min(ages.size() - 1, ages.size() * 99 / 100)], ages.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "end") {  // the end-of-answer figures alone
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    answer_end_figures(9600, rounds, std::chrono::milliseconds(30));
    answer_end_figures(115200, rounds, std::chrono::milliseconds(30));
    watch_freshness(200, 10);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "watch") {  // the watch's figures alone
    watch_figures(argc > 2 ? std::atoi(argv[2]) : 21);
    return 0;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  Result plain = measure({}, rounds);
  std::printf("COM_SENDEN(\"S=????\") at 9600 baud 7E2, %d exchanges\n", plain.total);
  std::printf("  median %.2f ms  p90 %.2f ms  wire time %.2f ms  median/wire %.2f\n",
              plain.median_ms, plain.p90_ms, kWireMs, plain.median_ms / kWireMs);
  std::printf("  target median <= wire + 25 ms (%.2f ms): %s; whole answers %d/%d\n", kWireMs + 25,
              plain.median_ms <= kWireMs + 25 ? "met" : "MISSED", plain.whole, plain.total);
  Result split = measure({"--fault", "split", "--split-gap", "15"}, rounds / 2);
  std::printf("answer split by a 15 ms gap: whole answers %d/%d, median %.2f ms\n", split.whole,
              split.total, split.median_ms);
  journal_cost(rounds);
  reopen_figures(5);
  lost_cost(std::max(rounds, 100));
  check_cost(rounds);
  answer_end_figures(9600, rounds, std::chrono::milliseconds(30));
  answer_end_figures(115200, rounds, std::chrono::milliseconds(30));
  watch_freshness(200, 10);
  watch_figures(21);
  return 0;
}

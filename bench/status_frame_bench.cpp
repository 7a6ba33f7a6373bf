// End-to-end time of the status frame: request sent to page received, against the real program
// and the device simulator paced at 9600 baud. Requests start at random moments, as browsers'
// reloads do, so the listener's 0.15 s poll costs half a period on average.
//
// status_frame_bench [requests=60] [--versus PROGRAM] [--rounds N]
//
// With --versus, this build's program and PROGRAM (another build of ravelin) take turns, N rounds
// each (default 3), every round against a fresh simulator; the medians over all rounds and their
// ratio are printed, so both are measured side by side on the same machine at the same time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_client.h"
#include "tests/support/ravelin_test_support.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

struct Sample {
  std::vector<double> frame_ms;     // request out to page in
  std::vector<double> exchange_ms;  // the program's own timing of its exchanges (its journal)
  int wrong_pages = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) out.push_back(field);
  return out;
}

// The duration_ms column of the journal's CSV, found by its header (builds differ in columns).
std::vector<double> journal_durations(const std::string& reply) {
  std::vector<double> out;
  size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  int column = -1;
  for (at += 4; at < reply.size();) {
    size_t end = reply.find("\r\n", at);
    if (end == std::string::npos) end = reply.size();
    const std::vector<std::string> fields = split_csv(reply.substr(at, end - at));
    at = end + 2;
    if (column < 0) {
      auto it = std::find(fields.begin(), fields.end(), "duration_ms");
      if (it == fields.end()) return out;
      column = static_cast<int>(it - fields.begin());
      continue;
    }
    if (static_cast<int>(fields.size()) > column && !fields[column].empty())
      out.push_back(std::atof(fields[column].c_str()));
  }
  return out;
}

// One run of `program` (empty: this build's) with `n` frames; false when it never answered.
bool run(const std::string& program, int n, unsigned seed, Sample& into) {
  ravelin::test::DevSim sim({"--baud", "9600", "--start", "2048", "--set", "2048"});
  ravelin::test::RunOptions options;
  options.program = program;
  ravelin::test::RavelinRun app(sim, "BAUD|9600\r\nWEBPASS|P\r\nQ|2048\r\n", options);
  const long port = app.webport();
  const std::string request = "GET /P/index.php?cl=dat HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (!ravelin::test::wait_until(
          [&] { return !ravelin::testing::round_trip(port, request).bytes.empty(); }, 10s)) {
    std::fprintf(stderr, "%s did not answer on port %ld\n%s",
                 program.empty() ? "ravelin" : program.c_str(), port, app.output().c_str());
    return false;
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_ms(0, 150);
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(milliseconds(pause_ms(rng)));
    auto t0 = steady_clock::now();
    auto reply = ravelin::testing::round_trip(port, request);
    auto t1 = steady_clock::now();
    if (reply.bytes.find("parent.status[\"sw\"] = 50.0000;") == std::string::npos)
      ++into.wrong_pages;
    into.frame_ms.push_back(duration<double, std::milli>(t1 - t0).count());
  }
  const std::vector<double> d = journal_durations(
      ravelin::testing::round_trip(port, "GET /P/x?cl=journal HTTP/1.1\r\n\r\n").bytes);
  into.exchange_ms.insert(into.exchange_ms.end(), d.begin(), d.end());
  return true;
}

void report(const char* name, const Sample& s) {
  std::printf(
      "  %-8s frame median %6.1f ms, p99 %6.1f ms (%zu pages, %d without the reading); "
      "exchange median %5.2f ms (%zu journal rows)\n",
      name, median(s.frame_ms), percentile(s.frame_ms, 0.99), s.frame_ms.size(), s.wrong_pages,
      median(s.exchange_ms), s.exchange_ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int n = 60;
  int rounds = 3;
  std::string versus;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--versus") && i + 1 < argc) {
      versus = argv[++i];
    } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::atoi(argv[i]) > 0) {
      n = std::atoi(argv[i]);
    } else {
      std::fprintf(stderr,
                   "usage: status_frame_bench [requests] [--versus PROGRAM] [--rounds N]\n");
      return 2;
    }
  }
  const double half_poll = 75.0;
  const double wire = 12 * 11 * 1000.0 / 9600;  // "S=????" out, "S=2048" back

  if (versus.empty()) {
    Sample s;
    if (!run("", n, 42, s)) return 1;
    std::printf("status frame end to end, %d requests at 9600 baud 7E2:\n", n);
    report("ravelin", s);
    std::printf("  half poll interval + wire time = %.1f + %.2f = %.2f ms (median/that = %.2f)\n",
                half_poll, wire, half_poll + wire, median(s.frame_ms) / (half_poll + wire));
    return 0;
  }

  Sample mine, theirs;
  for (int r = 0; r < rounds; ++r) {
    // Turns alternate who goes first, so a drift of the machine's load hits both alike.
    const unsigned seed = 42 + static_cast<unsigned>(r);
    bool ok = r % 2 == 0 ? run("", n, seed, mine) && run(versus, n, seed, theirs)
                         : run(versus, n, seed, theirs) && run("", n, seed, mine);
    if (!ok) return 1;
  }
  std::printf("status frame end to end, %d rounds of %d requests at 9600 baud 7E2, taking turns:\n",
              rounds, n);
  report("this", mine);
  report("versus", theirs);
  std::printf("  ratio this/versus: frame median %.2f",
              median(mine.frame_ms) / median(theirs.frame_ms));
  if (!mine.exchange_ms.empty() && !theirs.exchange_ms.empty())
    std::printf(", exchange median %.2f", median(mine.exchange_ms) / median(theirs.exchange_ms));
  std::printf("\n  versus: %s\n", versus.c_str());
  return 0;
}

// The trend page's work without the web server: a day of readings, one a second (86,400 rows,
// about 5 MB of journal file), of which memory holds the newest 10,000, cut into pixel columns.
//
// trend_bench [benchmark options]
//
// Each case makes one trend as cl=trend does: the rows memory holds, and from the file what it no
// longer holds, found by halving the file and read in 64 KiB blocks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sq_web/journal/journal.h"
#include "sq_web/journal/trend.h"
#include "sq_web/state/exchange.h"

namespace {

using namespace std::chrono;

struct Day {
  std::string folder;
  std::unique_ptr<ravelin::ExchangeJournal> journal;
  int64_t end_ms = 0;
};

ravelin::Exchange reading(system_clock::time_point at, int raw) {
  ravelin::Exchange e;
  e.origin = ravelin::Origin::watch;
  e.command = "S=????";
  char answer[8];
  std::snprintf(answer, sizeof answer, "S=%04d", raw);
  e.answer = answer;
  e.at = at;
  e.check = ravelin::AnswerCheck::fits;
  return e;
}

Day& the_day() {
  static Day d = [] {
    Day out;
    out.folder = (std::filesystem::temp_directory_path() / "ravelin-trend-bench").string();
    std::filesystem::remove_all(out.folder);
    std::filesystem::create_directories(out.folder);
    const std::string file = out.folder + "/journal.csv";
    const auto end = system_clock::now();
    const auto start = end - hours(24);
    {
      std::ofstream f(file, std::ios::binary);
      f << ravelin::ExchangeJournal::csv_header();
      for (int s = 0; s < 86400 - 10000; ++s)
        f << ravelin::ExchangeJournal::csv_line(reading(start + seconds(s), 1000 + s % 200));
    }
    ravelin::JournalOptions options;
    options.file = file;
    out.journal = std::make_unique<ravelin::ExchangeJournal>(options);
    for (int s = 86400 - 10000; s < 86400; ++s)
      out.journal->record(reading(start + seconds(s), 1000 + s % 200));
    out.journal->flush();
    out.end_ms = duration_cast<milliseconds>(end.time_since_epoch()).count();
    std::printf("journal file: %llu bytes\n",
                static_cast<unsigned long long>(std::filesystem::file_size(file)));
    return out;
  }();
  return d;
}

void BM_Trend(benchmark::State& state) {
  Day& d = the_day();
  const int64_t span_ms = state.range(0) * 1000;
  const int px = static_cast<int>(state.range(1));
  size_t columns = 0;
  for (auto _ : state) {
    auto buckets = ravelin::journal_trend(*d.journal, {d.end_ms - span_ms, d.end_ms, px});
    columns = buckets.size();
    benchmark::DoNotOptimize(buckets);
  }
  state.counters["columns"] = static_cast<double>(columns);
}
BENCHMARK(BM_Trend)
    ->ArgNames({"span_s", "px"})
    ->Args({3600, 1000})
    ->Args({86400, 400})
    ->Args({86400, 1000})
    ->Args({86400, 4000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_day().journal.reset();
  std::filesystem::remove_all(the_day().folder);
  return 0;
}

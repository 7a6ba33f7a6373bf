// _FloatToString against the C library's snprintf("%.17e") per call, side by side in one run,
// with plain timing so that it runs wherever ferrolib does (the Windows builds under Wine, the
// 32-bit builds too). The same everyday numbers as ferrolib_bench.
//   float_text_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/everyday_values.h"
#include "ferrolib/ferrolib.h"

namespace {

using ravelin_bench::everyday_values;
using ravelin_bench::kValues;

volatile int sink;

// Nanoseconds per call of one pass over the values.
template <class F>
double pass(const std::vector<double>& v, F f) {
  char buf[64];
  const auto start = std::chrono::steady_clock::now();
  int sum = 0;
  for (double x : v) sum += f(buf, x);
  sink = sum;
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::vector<double>& v = everyday_values();
  auto ferro = [](char* buf, double x) { return static_cast<int>(_FloatToString(buf, &x)); };
  auto libc = [](char* buf, double x) { return std::snprintf(buf, 64, "%.17e", x); };
  // Alternating passes; the fastest of each is the figure (least disturbed by the machine).
  double best_ferro = 1e300, best_libc = 1e300;
  for (int r = 0; r < rounds; ++r) {
    best_ferro = std::min(best_ferro, pass(v, ferro));
    best_libc = std::min(best_libc, pass(v, libc));
  }
  std::printf("pointer size %d bytes, %d rounds of %zu values\n", static_cast<int>(sizeof(void*)),
              rounds, v.size());
  std::printf("  _FloatToString        %8.1f ns per call\n", best_ferro);
  std::printf("  snprintf(\"%%.17e\")     %8.1f ns per call\n", best_libc);
  std::printf("  speed-up              %8.2fx (target 3x)\n", best_libc / best_ferro);
  return 0;
}

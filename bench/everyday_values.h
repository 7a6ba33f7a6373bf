#pragma once
// Numbers of every day for the number-text benchmarks: seven to ten significant digits between
// 0.001 and a million, so that the general form writes them without an exponent and the texts
// parse back as the same numbers. The same 4096 values in every run and every build.

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace ravelin_bench {

constexpr std::size_t kValues = 4096;

inline const std::vector<double>& everyday_values() {
  static const std::vector<double> v = [] {
    std::vector<double> out(kValues);
    std::mt19937_64 rng(2);
    for (auto& x : out) {
      const auto digits = 1000000 + rng() % (10000000000ull - 1000000);
      x = static_cast<double>(digits) / std::pow(10.0, 4 + static_cast<int>(rng() % 6));
    }
    return out;
  }();
  return v;
}

}  // namespace ravelin_bench

// How the decoding of a request's parameters grows with their number. Processor times of the
// same process compared with each other, never with a clock limit.
//
// The test runs with the C library's allocator told to keep the memory it gets (see
// CMakeLists.txt): otherwise the large lists' memory goes back to the kernel after every run and
// the page faults of getting it again, not the decoding, make the figure.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>

#include "sq_web/http/request.h"

namespace ravelin {
namespace {

// `n` distinct three- and four-letter names, as a flood of crafted queries sends them.
std::string many_names(int n) {
  std::string q;
  for (int i = 0; i < n; ++i) {
    std::string name;
    for (int k = i; name.size() < 3 || k > 0; k /= 26) name += static_cast<char>('a' + k % 26);
    q += name + "=b&";
  }
  return q;
}

// The processor time of the cheapest of several runs of `work`.
double cpu_seconds(const std::function<void()>& work) {
  double best = 1e9;
  for (int run = 0; run < 7; ++run) {
    const std::clock_t t0 = std::clock();
    work();
    best = std::min(best, double(std::clock() - t0) / CLOCKS_PER_SEC);
  }
  return best;
}

// A hundred lists of 1,000 names and ten of 10,000 hold the same number of names: in linear time
// they cost about the same; a search of the whole list per name would make the long ones ten times
// dearer.
TEST(DecodePoststring, TimeGrowsLinearlyWithTheNumberOfNames) {
  const std::string small = many_names(1000), large = many_names(10000);
  ASSERT_EQ(DECODE_POSTSTRING(large).len(), 10000);
  const double t_small = cpu_seconds([&] {
    for (int i = 0; i < 100; ++i) DECODE_POSTSTRING(small);
  });
  const double t_large = cpu_seconds([&] {
    for (int i = 0; i < 10; ++i) DECODE_POSTSTRING(large);
  });
  EXPECT_LT(t_large, 4 * t_small) << "100 x 1,000 names: " << t_small
                                  << " s, 10 x 10,000: " << t_large;
}

}  // namespace
}  // namespace ravelin

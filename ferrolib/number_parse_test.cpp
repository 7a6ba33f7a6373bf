/*
 * Checks the three parsers of number_parse.h against fixed tables, against strtod on the same text
 * and on 100,000 seeded random decimals, and at the edges of their ranges. Each table case runs
 * through the same loop and equality check. The rounding helper is also checked through the
 * exported _PDouble2Int, which takes a pointer, including under changed floating-point rounding
 * modes.
 */
#include "ferrolib/number_parse.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ferrolib/ferrolib.h"

namespace ferrolib {
namespace {

// What round_to_int64 returns for NaN, infinities and anything outside the signed 64-bit range.
constexpr std::int64_t kIndefinite = std::numeric_limits<std::int64_t>::min();

// Decimal comma, '.' grouping: letters are dropped ("1E3" keeps 1 and 3, giving 13), a lone ","
// still counts as a number (0), and a minus after a digit fails.
TEST(StringToFloat, TableWithComma) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.234,56", true, 1234.56}, {"EUR -12,50", true, -12.5},
      {"12-3", false, 0},          {"", false, 0},
      {"abc", false, 0},           {",", true, 0},
      {"1E3", true, 13},
  };
  for (const auto& c : cases) {
    // Under a decimal comma kind_of reports ',' as the separator before its stray rule, so no
    // comma ever fails the parse here.
    auto v = parse_float(c.text, ',', '.');
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      // Exact equality holds because "1.234,56" takes the fast path: 123456 / 100 is a single
      // correctly rounded division, the same double as the literal.
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
}

// Beside a decimal point the library reads its own output back: the point separates, the
// grouping character is dropped, and parentheses (currency format 0) make an amount negative.
// A comma that groups nothing of the locale's still fails.
TEST(StringToFloat, TableWithPoint) {
  struct Case {
    const char* text;
    char thousands;
    // An empty optional means the parse must fail; optionals compare equal only when both are
    // empty or both hold the same value.
    std::optional<double> value;
  } cases[] = {
      {"1234.5", ',', 1234.5},
      {"0.5", ',', 0.5},
      {"1,234.50", ',', 1234.5},
      {"-1,234.5", ',', -1234.5},
      {"$1,234.50", ',', 1234.5},
      {"(1,234.50)", ',', -1234.5},
      {" ($5.25) ", ',', -5.25},
      {"(-5)", ',', std::nullopt},
      {"(5", ',', 5},
      {"1.2.3", ',', std::nullopt},
      {"1,5", ',', 15},
      {"1,5", ' ', std::nullopt},
      {"1 234.5", ' ', 1234.5},
      {".", ',', 0},
      {"-", ',', std::nullopt},
      {"1E3", ',', 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " grouped by '" + c.thousands + "'");
    // "1,5" gives 15 where ',' groups but fails where ' ' groups, because a comma that is not the
    // grouping character is stray; "(5" is not wholly in parentheses, so it stays positive.
    EXPECT_EQ(parse_float(c.text, '.', c.thousands), c.value);
    // Currency reads the same text alike, to four places.
    EXPECT_EQ(parse_currency(c.text, '.', c.thousands), c.value);
  }
  // Under a decimal comma nothing of this applies: parentheses are dropped marks.
  EXPECT_EQ(parse_float("(1.234,50)", ',', '.'), 1234.5);
}

TEST(StringToFloat, ParseRules) {
  EXPECT_FALSE(parse_float("-", ',', '.'));    // nothing after the sign
  EXPECT_FALSE(parse_float("--1", ',', '.'));  // a second minus
  EXPECT_FALSE(parse_float("1-", ',', '.'));
  EXPECT_FALSE(parse_float("1,2,3", ',', '.'));  // a second separator
  EXPECT_FALSE(parse_float(nullptr, ',', '.'));
  EXPECT_EQ(*parse_float("-,5", ',', '.'), -0.5);
  EXPECT_EQ(*parse_float("5,", ',', '.'), 5);
  EXPECT_EQ(*parse_float(" + 1 2 3 ", ',', '.'), 123);  // blanks and plus signs are dropped
  EXPECT_EQ(*parse_float("0000,0010", ',', '.'), 0.001);
  // The fast path computes 0.0 and then negates it, so the sign of a leading minus survives as
  // negative zero.
  EXPECT_TRUE(std::signbit(*parse_float("-0", ',', '.')));  // negated after a leading minus
  // '.' is the grouping character here, and only a comma can be stray, so every point is dropped.
  EXPECT_EQ(*parse_float("1.000.000", ',', '.'), 1e6);
}

TEST(StringToFloat, RoundsCorrectly) {
  // Values beyond 53 bits and beyond 19 digits: the nearest double, as strtod gives it.
  const char* texts[] = {
      "9007199254740993",    "0,1", "123456789012345678901234567890", "2,2250738585072011",
      "0,30000000000000004",
  };
  // 17 digits and 292 zeros make 309 digits, which is 1.7976931348623157e308; the "59" variant
  // rounds past the largest double, so from_chars reports out of range with integer digits and
  // parse_float fails.
  const std::string largest = "17976931348623157" + std::string(292, '0');  // DBL_MAX, rounded
  const std::string beyond = "17976931348623159" + std::string(292, '0');   // rounds to infinity
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(largest);
  all.push_back("0," + std::string(323, '0') + "49406564584124654");  // the smallest subnormal
  all.push_back("0," + std::string(310, '0') + "123456789");          // a subnormal
  for (const std::string& t : all) {
    std::string c = t;
    for (char& ch : c) {
      if (ch == ',') ch = '.';
    }
    auto v = parse_float(t.c_str(), ',', '.');
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(*v, std::strtod(c.c_str(), nullptr)) << t;
  }
  EXPECT_EQ(*parse_float(largest.c_str(), ',', '.'), 1.7976931348623157e308);
  EXPECT_FALSE(parse_float(beyond.c_str(), ',', '.'));
  EXPECT_EQ(*parse_float(all[all.size() - 2].c_str(), ',', '.'), 4.9406564584124654e-324);
  // A fixed seed keeps the random cases the same on every run.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100000; ++i) {
    char text[64], c_text[64];
    // Shifting by a random count spreads the mantissas over every bit width, so both the 2^53
    // limit and the 19-digit limit of the fast path are crossed.
    std::uint64_t mantissa = rng() >> (rng() % 64);
    // Up to 24 decimals, beyond the 22 exact powers of ten the fast path can use.
    int decimals = static_cast<int>(rng() % 25);
    std::snprintf(c_text, sizeof c_text, "%llu", static_cast<unsigned long long>(mantissa));
    std::string s = c_text;
    if (decimals > 0) {
      // Left padding keeps a digit in front of the separator: "42" with 3 decimals becomes "0042",
      // then "0,042".
      if (static_cast<int>(s.size()) <= decimals) s.insert(0, decimals - s.size() + 1, '0');
      s.insert(s.size() - decimals, ",");
    }
    std::snprintf(text, sizeof text, "%s", s.c_str());
    for (char& ch : s) {
      if (ch == ',') ch = '.';
    }
    auto v = parse_float(text, ',', '.');
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(*v, std::strtod(s.c_str(), nullptr)) << text;
  }
}

TEST(StringToFloat, RangeLimits) {
  std::string huge = "1" + std::string(400, '0');
  EXPECT_FALSE(parse_float(huge.c_str(), ',', '.'));
  std::string tiny = "0," + std::string(400, '0') + "1";
  auto v = parse_float(tiny.c_str(), ',', '.');
  ASSERT_TRUE(v);  // too small for a double: a zero
  EXPECT_EQ(*v, 0.0);
  v = parse_float(("-" + tiny).c_str(), ',', '.');
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::signbit(*v));
  // The fast path leaves w at 0 with 5000 fraction digits, more than 22, so the long way runs and
  // decimal_value returns 0 when it finds no nonzero digit.
  std::string zeros = std::string(5000, '0') + "," + std::string(5000, '0');
  EXPECT_EQ(*parse_float(zeros.c_str(), ',', '.'), 0.0);
}

TEST(StringToCurrency, Examples) {
  // Four places keep 123456; the next digit, 7, rounds up to 123457.
  EXPECT_EQ(*parse_currency("12,34567", ',', '.'), 12.3457);
  EXPECT_EQ(*parse_currency("0,00005", ',', '.'), 0.0);
}

TEST(StringToCurrency, RoundsTiesToEvenAtFourPlaces) {
  // A tie with no digits after it goes to even: a scaled value of 1 becomes 2, while 2 stays 2.
  EXPECT_EQ(*parse_currency("0,00015", ',', '.'), 0.0002);
  EXPECT_EQ(*parse_currency("0,00025", ',', '.'), 0.0002);
  EXPECT_EQ(*parse_currency("0,000250001", ',', '.'), 0.0003);
  EXPECT_EQ(*parse_currency("-0,00015", ',', '.'), -0.0002);
  EXPECT_EQ(*parse_currency("1.234,5", ',', '.'), 1234.5);
  EXPECT_EQ(*parse_currency("EUR -12,50", ',', '.'), -12.5);
  // The scaled integer is 0, so no minus is applied.
  EXPECT_FALSE(std::signbit(*parse_currency("-0,00001", ',', '.')));  // the integer 0 has no sign
  EXPECT_FALSE(parse_currency("12-3", ',', '.'));
  EXPECT_FALSE(parse_currency("", ',', '.'));
  EXPECT_EQ(*parse_currency(",", ',', '.'), 0.0);
}

// 2^63 / 10,000 is 922337203685477.5808, the first amount that is refused.
TEST(StringToCurrency, Range) {
  // 922,337,203,685,477.5807 is the largest amount; .5808 and more fail, with either sign.
  auto top = parse_currency("922337203685477,5807", ',', '.');
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, 922337203685477.5807);
  EXPECT_FALSE(parse_currency("922337203685477,5808", ',', '.'));
  EXPECT_FALSE(parse_currency("-922337203685477,5808", ',', '.'));
  // Scaled 2^63 - 1 is odd, so the exact tie rounds it up to 2^63, and the final limit check
  // rejects it.
  EXPECT_FALSE(parse_currency("922337203685477,58075", ',', '.'));  // rounds up to 2^63
  EXPECT_TRUE(parse_currency("922337203685477,58074", ',', '.'));
  EXPECT_FALSE(parse_currency("99999999999999999999999999", ',', '.'));
  std::string zeros = std::string(3000, '0') + "1,5";
  EXPECT_EQ(*parse_currency(zeros.c_str(), ',', '.'), 1.5);
}

// 0.49999999999999994 is the largest double below 0.5; 9223372036854774784 is the largest double
// below 2^63, and -2^63 is the one bound that is accepted.
TEST(PDouble2Int, TiesToEven) {
  struct Case {
    double v;
    std::int64_t want;
  } cases[] = {
      {2.5, 2},
      {3.5, 4},
      {-2.5, -2},
      {2.6, 3},
      {-2.6, -3},
      {0.5, 0},
      {-0.5, 0},
      {1.5, 2},
      {0.49999999999999994, 0},
      {4503599627370497.0, 4503599627370497},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854774784.0, 9223372036854774784},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to_int64(c.v), c.want) << c.v;
    EXPECT_EQ(_PDouble2Int(&c.v), c.want) << c.v;
  }
}

TEST(PDouble2Int, InvalidValuesGiveIndefinite) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 9223372036854775808.0, 1e300,
        -9223372036854777856.0, -1e300}) {
    EXPECT_EQ(round_to_int64(v), kIndefinite) << v;
  }
  EXPECT_EQ(_PDouble2Int(nullptr), kIndefinite);
}

TEST(PDouble2Int, IgnoresTheCallersRoundingMode) {
  const int saved = std::fegetround();
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    // volatile keeps the compiler from folding the calls, so they run under the rounding mode that
    // was set.
    volatile double v = 2.5;
    EXPECT_EQ(round_to_int64(v), 2);
    v = -3.5;
    EXPECT_EQ(round_to_int64(v), -4);
  }
  // Restoring the saved mode keeps later tests unaffected.
  std::fesetround(saved);
}

}  // namespace
}  // namespace ferrolib

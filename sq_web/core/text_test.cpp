/*
 * Table-driven tests of the text helpers: each test walks an array of inputs and expected results
 * through one function and reports the input that failed. Splitting and replacing are checked with
 * empty and overlapping patterns, URL decoding with broken and decoded-percent escapes, hex
 * parsing with blanks and very long inputs, number parsing with where it stops, and the UTC
 * timestamp with a leap day and millisecond padding.
 */
#include "sq_web/core/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ravelin {
namespace {

using Pieces = std::vector<std::string>;

// The "aaa" at "aa" case shows that matches do not overlap: the cut after the first two bytes
// leaves "", and the remaining "a" has no match, giving {"", "a"}. The NUL case checks that
// string_view lengths, not C-string ends, bound both the text and the separator.
TEST(Split, Cases) {
  struct Case {
    std::string str, sep;
    Pieces expected;
  } cases[] = {
      {"", "|", {""}},
      {"a|b", "|", {"a", "b"}},
      {"a|", "|", {"a", ""}},
      {"|a", "|", {"", "a"}},
      {"a||b", "|", {"a", "", "b"}},
      {"abc", "|", {"abc"}},
      {"x\r\ny\r\n", "\r\n", {"x", "y", ""}},
      {"aaa", "aa", {"", "a"}},
      {"100,200,300", ",", {"100", "200", "300"}},
      {"abc", "", {"abc"}},  // an empty separator must not loop
      {std::string("a\0b", 3), std::string("\0", 1), {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SPLIT(c.str, c.sep), c.expected) << "'" << c.str << "' at '" << c.sep << "'";
  }
}

// {"aa", "aaa"} gives "ba" because the search resumes after the consumed match, so the third "a"
// stays. {"ab", "ab", "abab"} shows that the inserted text is not searched again.
TEST(StringRepl, Cases) {
  struct Case {
    std::string alt, txt, neu, expected;
  } cases[] = {
      {"$reglername", "<$reglername>$reglername", "sq", "<sq>sq"},
      {"$reglername", "nothing here", "sq", "nothing here"},
      {"ab", "ab", "abab", "abab"},  // inserted text is not searched again
      {"aa", "aaa", "b", "ba"},
      {"x", "", "y", ""},
      {"", "abc", "y", "abc"},  // empty pattern: unchanged, no loop
      {"-", "a-b-c", "", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(STRING_REPL(c.alt, c.txt, c.neu), c.expected) << c.alt << " in " << c.txt;
  }
}

// "%%41" gives "!1": the escape consumes "%%4" as its three characters and leaves "1". "%2541"
// gives "%41" because the decoded "%" is not scanned again.
TEST(UrlDecode, Cases) {
  struct Case {
    std::string in, expected;
  } cases[] = {
      {"a+b%20c", "a b c"},
      {"%41%42", "AB"},
      {"%4a", "J"},
      {"%zz9", "!9"},
      {"100%", "100!"},
      {"%4", "\x04"},
      {"%+41",
       "\x04"
       "1"},
      {"%2B", "+"},
      {"%%41", "!1"},
      {"%25", "%"},
      {"%2541", "%41"},  // a decoded "%" starts no new escape
      {"%C3%BC", "\xC3\xBC"},
      {"%00", std::string("\0", 1)},
      {"%ff", "\xFF"},
      {"", ""},
      {"%", "!"},
      {"%%", "!"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(URL_DECODE(c.in), c.expected) << c.in;
}

// "" and "  " give nothing because no digit remains after the end blanks are dropped. "1 2" fails
// because only blanks at the ends are ignored, and "-1" fails because a sign is not a hex digit.
TEST(HexToDez2, Cases) {
  struct Case {
    std::string in;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"ff", 255},
      {"0A", 10},
      {" 7 ", 7},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"G1", std::nullopt},
      {"1 2", std::nullopt},
      {"100", 256},
      {"-1", std::nullopt},
      {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
  };
  for (const auto& c : cases) EXPECT_EQ(HEX_TO_DEZ_2(c.in), c.expected) << "'" << c.in << "'";
  EXPECT_EQ(HEX_TO_DEZ_2(std::string(100, 'F')).has_value(), true);  // wraps, never overflows UB
}

// "1.2.3" gives 1.2 because the second point stops the scan. "\t5" gives 0 because only blanks are
// skipped, not tabs, and "1e5" gives 1 because no exponent is read.
TEST(TextToNumber, Cases) {
  struct Case {
    std::string in;
    double expected;
  } cases[] = {
      {"9600", 9600},
      {"19200 ", 19200},
      {"12abc", 12},
      {"1,5", 1},
      {"abc", 0},
      {"", 0},
      {"   42", 42},
      {"-7", -7},
      {"+7", 7},
      {"12.5", 12.5},
      {".5", 0.5},
      {"5.", 5},
      {"1.2.3", 1.2},
      {".", 0},
      {"-", 0},
      {"+x", 0},
      {"- 1", 0},
      {"\t5", 0},
      {"0x10", 0},
      {"1e5", 1},
      {"007", 7},
      {"-0.5", -0.5},
      {"-5.", -5},
      // A sign counts only before a digit; a point only before a digit.
      {"-.5", 0},
      {"+.5", 0},
      {" -.5", 0},
      {"..5", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(text_to_number(c.in), c.expected) << c.in;
  // Four hundred nines exceed the double range, and the result is infinity rather than a clamped
  // or zero value.
  EXPECT_TRUE(std::isinf(text_to_number(std::string(400, '9'))));
}

// The one time text of log lines, journal rows and MQTT messages.
TEST(UtcTimestamp, Format) {
  using namespace std::chrono_literals;
  using std::chrono::system_clock;
  // 951782400999 ms is the leap day of 2000, a century year divisible by 400. The .999 and .001
  // cases check that milliseconds are zero-padded to three digits and never rounded up into the
  // next second.
  struct Case {
    system_clock::time_point at;
    std::string text;
  } cases[] = {
      {system_clock::time_point(0ms), "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point(951782400999ms), "2000-02-29T00:00:00.999Z"},
      {system_clock::time_point(1765546801123ms), "2025-12-12T13:40:01.123Z"},
      {system_clock::time_point(1781270866123ms), "2026-06-12T13:27:46.123Z"},
      {system_clock::time_point(4102444799001ms), "2099-12-31T23:59:59.001Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_timestamp(c.at), c.text);
}

}  // namespace
}  // namespace ravelin

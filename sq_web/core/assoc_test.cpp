/*
 * Tests ASSOC, an ordered list of name/value pairs in which a stored name matches when it begins
 * with the sought name, and the first such entry wins for reads and sets alike. A random test
 * compares ASSOC against test::PlainAssoc, a simple list, across mixes of s, ad, copies and zap.
 * Other tests cover value kinds, the reverse lookup n, ad's joined texts and the dump layout. A
 * fixture gives each settings-file test its own temporary folder for INI_TO_ASSOC and
 * ASSOC_TO_INI, and a last test runs six threads on one shared list.
 */
#include "sq_web/core/assoc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "sq_web/core/assoc_plain.h"
#include "sq_web/core/files.h"

namespace ravelin {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// On an empty list every read gives its default, even for the empty name, which on a filled list
// finds the first entry.
TEST(Assoc, EmptyList) {
  ASSOC a;
  EXPECT_EQ(a.len(), 0);
  EXPECT_EQ(a.dump(), "");
  EXPECT_TRUE(a.arr().empty());
  EXPECT_EQ(a.r("x", "dflt"), "dflt");
  EXPECT_EQ(a.r("", "dflt"), "dflt");
  EXPECT_EQ(a.n(std::string("x"), "none"), "none");
}

// The second s("COM") finds the entry the first one made, so the list keeps one entry holding "2".
TEST(Assoc, NameRuleIsFirstPrefixMatch) {
  ASSOC a;
  a.s("COM", "1").s("COM", "2");
  EXPECT_THAT(a.arr(), ElementsAre(Pair("COM", Value("2"))));

  ASSOC b;
  b.s("COMX", "1");
  EXPECT_EQ(b.r("COM", "d"), "1");    // a stored name that begins with the sought one
  EXPECT_EQ(b.r("COMXY", "d"), "d");  // a longer sought name never matches
  EXPECT_EQ(b.r("com", "d"), "d");    // case-sensitive
  // Both "COM" here and "CO" below are prefixes of COMX, so both sets land on that one entry and
  // it ends up holding "3".
  b.s("COM", "2");                    // changes COMX, adds nothing
  b.s("CO", "3");
  EXPECT_THAT(b.arr(), ElementsAre(Pair("COMX", Value("3"))));

  ASSOC c;
  c.s("mod", "1").s("sq", "4000");
  EXPECT_EQ(c.r("", "d"), "1");  // the empty name finds the first entry
  // Setting the empty name overwrites mod, the first entry, rather than adding an entry whose name
  // is empty.
  c.s("", "7");
  EXPECT_THAT(c.arr(), ElementsAre(Pair("mod", Value("7")), Pair("sq", Value("4000"))));

  // Blanks are part of the name: "A " is a prefix of "A B", while "AB" is not.
  ASSOC blanks;
  blanks.s("A B", "1");
  EXPECT_EQ(blanks.r("A ", "d"), "1");
  EXPECT_EQ(blanks.r("AB", "d"), "d");
}

// Long lists find names through an index: every set, add and read gives what the plain
// first-prefix search gives, across the length where the index takes over, after copies and zap.
TEST(Assoc, IndexedLookupsMatchThePlainList) {
  // Each seed gives a repeatable sequence, and SCOPED_TRACE names the seed of any failing step.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Few letters and short names: many names begin with others, and the empty name comes up.
    auto name = [&] {
      // Lengths run from 0 to 4 over the letters a to c, so about one name in five is empty.
      std::string n(rng() % 5, 'a');
      for (char& c : n) c = "abc"[rng() % 3];
      return n;
    };
    ASSOC list;
    test::PlainAssoc plain;
    for (int i = 0; i < 3000; ++i) {
      const std::string n = name(), v = std::to_string(i);
      // Of every ten draws, three set, one adds, one copies or zaps, and the other five compare a
      // read on both lists.
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          list.s(n, v);
          plain.s(n, v);
          break;
        case 3:
          list.ad(n, v);
          plain.ad(n, v);
          break;
        case 4:
          // A zap comes on one in fifty of the copy-or-zap draws, which is about one step in 500,
          // or six times per seed on average.
          if (rng() % 50 == 0) {
            list.zap();
            plain = {};
          } else {
            // Replacing the list with a copy of itself checks that lookups stay right after
            // copying.
            list = ASSOC(list);
          }
          break;
        default:
          ASSERT_EQ(list.r(n, "-"), plain.r(n, "-")) << n;
      }
    }
    // The plain list's entries, in order.
    std::vector<std::pair<std::string, Value>> want;
    // PlainAssoc holds texts, so each one is wrapped in a Value to compare with arr().
    for (const auto& [n, v] : plain.entries()) want.emplace_back(n, Value(v));
    EXPECT_EQ(list.arr(), want);
  }
  // Distinct long names past the index's threshold, each found by every prefix of its own.
  ASSOC list;
  test::PlainAssoc plain;
  for (int i = 0; i < 500; ++i) {
    // 7919 shares no factor with 1000, so the 500 results are distinct: i=1 gives k919 and i=2
    // gives k838.
    const std::string n = "k" + std::to_string(i * 7919 % 1000);
    list.s(n, n);
    plain.s(n, n);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string n = "k" + std::to_string(i);
    // Each name k0 to k999 is sought by every prefix, from "" up to itself, and once with "x"
    // appended. For k12 that is "", "k", "k1", "k12" and "k12x". Half of these names were never
    // stored, so both hits and misses are checked.
    for (size_t len = 0; len <= n.size() + 1; ++len)
      ASSERT_EQ(list.r(n.substr(0, len) + (len > n.size() ? "x" : ""), "-"),
                plain.r(n.substr(0, len) + (len > n.size() ? "x" : ""), "-"));
  }
}

// A Value default gives back the stored Value itself. A text default gives the text form, 12.5 as
// "12.5" and true as "J". A missing name gives its default unchanged.
TEST(Assoc, ReadKeepsValueKinds) {
  ASSOC a;
  a.s("n", 12.5).s("l", true).s("u", Value{});
  EXPECT_EQ(a.r("n", Value{}), Value(12.5));
  EXPECT_EQ(a.r("n", "d"), "12.5");
  EXPECT_EQ(a.r("l", "d"), "J");
  EXPECT_EQ(a.r("zz", Value(3.0)), Value(3.0));
}

TEST(Assoc, ReverseReadMatchesValuesByPrefixAndKind) {
  ASSOC a;
  a.s("COM", "1").s("BAUD", "9600").s("N", 96.0).s("L", false);
  EXPECT_EQ(a.n(std::string("96"), "none"), "BAUD");
  // The empty text is a prefix of every text, so the first text entry, COM, answers.
  EXPECT_EQ(a.n(std::string(""), "none"), "COM");
  EXPECT_EQ(a.n(96.0, "none"), "N");       // numbers by value, not against texts
  EXPECT_EQ(a.n(9600.0, "none"), "none");  // a text "9600" is not the number 9600
  EXPECT_EQ(a.n(false, "none"), "L");
  // "9601" is a prefix of no value, so the default comes back.
  EXPECT_EQ(a.n(std::string("9601"), "none"), "none");
}

// ad on an existing name joins the new text with " | ", while a new name becomes a new entry at
// the end.
TEST(Assoc, AddJoinsWithBar) {
  ASSOC a;
  a.ad("k", "first").ad("k", "second").ad("other", "x");
  EXPECT_THAT(a.arr(), ElementsAre(Pair("k", Value("first | second")), Pair("other", Value("x"))));
}

// arr() hands out a copy, and zap returns the list itself, which stays usable afterwards.
TEST(Assoc, ZapAndArrAreCopies) {
  ASSOC a;
  a.s("a", "1").s("b", "2");
  auto copy = a.arr();
  copy[0].second = "changed";
  EXPECT_EQ(a.r("a", "d"), "1");
  EXPECT_EQ(&a.zap(), &a);
  EXPECT_EQ(a.len(), 0);
  a.s("c", "3");
  EXPECT_EQ(a.len(), 1);
}

// Each entry becomes one CR LF line: the name padded to the widest name, the kind code in
// parentheses, then the value in brackets. A CR LF inside a value starts a line whose "|" sits
// under the "[", so "WEBPASS (C) [" puts it after 12 blanks. The kind codes are C for text, N for
// number, L for logical (J or N), D for a date as day.month and a two-digit year, and U for an
// empty Value.
TEST(Assoc, DumpLayout) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Value>> entries;
    std::string expected;
  } cases[] = {
      {"two texts, name column 4 wide",
       {{"COM", "1"}, {"BAUD", "9600"}},
       "COM  (C) [1]\r\nBAUD (C) [9600]\r\n"},
      {"continuation lines start under the value",
       {{"WEBPASS", "a\r\nb"}},
       "WEBPASS (C) [a\r\n            |b]\r\n"},
      {"a value ending in CR LF ends with an empty continuation",
       {{"k", "x\r\n"}},
       "k (C) [x\r\n      |]\r\n"},
      {"kind codes",
       {{"t", "x"},
        {"n", 4.0},
        {"l", true},
        {"f", false},
        {"d", Date{2026, 12, 1}},
        {"u", Value{}}},
       "t (C) [x]\r\nn (N) [4]\r\nl (L) [J]\r\nf (L) [N]\r\nd (D) [01.12.26]\r\nu (U) []\r\n"},
      {"a lone LF is not a line break", {{"k", "a\nb"}}, "k (C) [a\nb]\r\n"},
  };
  for (const auto& c : cases) {
    ASSOC a;
    // The entries are entered with s, in the order given.
    for (const auto& [name, value] : c.entries) a.s(name, value);
    EXPECT_EQ(a.dump(), c.expected) << c.what;
  }
}

// Each test gets a folder under TempDir named after the test. It is removed before the test so
// leftovers from earlier runs play no part, and again afterwards.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::path(::testing::TempDir()) /
        ("assoc_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// Lines are split only at CR LF, and each line must hold exactly one bar. Lines with no bar or
// with two bars are skipped, and blanks are kept. Each line then goes through the same
// first-prefix set as s, so an empty name or a shorter name changes an existing entry. The LF-only
// file is a single line with three bars, so nothing is read.
TEST_F(SettingsFile, ReadsKeyValueLinesAndContinuations) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::pair<std::string, Value>> expected;
  } cases[] = {
      {"plain", "COM|3\r\nBAUD|19200\r\n", {{"COM", "3"}, {"BAUD", "19200"}}},
      {"LF-only file is one invalid line", "COM|3\nBAUD|19200\nQ|5\n", {}},
      {"no final CR LF", "COM|5", {{"COM", "5"}}},
      {"trailing and leading blanks kept",
       "WEBPASS|abc \r\n Q | 7",
       {{"WEBPASS", "abc "}, {" Q ", " 7"}}},
      {"two bars skipped", "a|b|c\r\nd|e", {{"d", "e"}}},
      {"no bar and empty lines skipped", "\r\nnothing\r\n\r\nk|v\r\n\r\n", {{"k", "v"}}},
      {"empty name on an empty list becomes the first entry", "|x\r\nk|v", {{"", "x"}, {"k", "v"}}},
      {"empty name sets the first entry", "COM|1\r\nBAUD|2\r\n|x", {{"COM", "x"}, {"BAUD", "2"}}},
      {"later line replaces a prefix match", "COMX|1\r\nCOM|2", {{"COMX", "2"}}},
      {"lone CR stays in the value", "k|a\rb\r\n", {{"k", "a\rb"}}},
      {"NUL bytes are kept", std::string("k|a\0b", 5), {{"k", std::string("a\0b", 3)}}},
      {"empty file", "", {}},
      // Notepad's UTF-8 files begin with a byte-order mark: it is no part of the first name.
      {"leading byte-order mark dropped",
       "\xEF\xBB\xBF"
       "DEVICE|x\r\nQ|1",
       {{"DEVICE", "x"}, {"Q", "1"}}},
      {"a mark further on is kept", "Q|1\r\n\xEF\xBB\xBFH|2", {{"Q", "1"}, {"\xEF\xBB\xBFH", "2"}}},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file before it is read.
    MYWRITEFILE(path("config.ini"), c.content);
    EXPECT_EQ(INI_TO_ASSOC(path("config.ini")).arr(), c.expected) << c.what;
  }
}

TEST_F(SettingsFile, MissingFileGivesEmptyOrUnchangedList) {
  // A missing file gives an empty list. When a list is passed in, that very list comes back
  // untouched, and a folder reads like a missing file.
  EXPECT_EQ(INI_TO_ASSOC(path("missing.ini")).len(), 0);
  ASSOC given;
  given.s("keep", "1");
  EXPECT_EQ(&INI_TO_ASSOC(path("missing.ini"), given), &given);
  EXPECT_EQ(given.r("keep", "d"), "1");
  EXPECT_EQ(INI_TO_ASSOC(dir_.string()).len(), 0);  // a directory is not a settings file
}

TEST_F(SettingsFile, WriterRoundTripsAndLeavesFileAloneWhenEmpty) {
  ASSOC a;
  a.s("", "x").s("COM", "3").s("WEBPASS", " p w ").s("N", 2.0);
  ASSOC_TO_INI(path("out.ini"), a);
  // Each entry is written as name|value plus CR LF in list order, a number in its text form, and
  // the empty name leaves the line starting with the bar.
  EXPECT_EQ(read_whole_file(path("out.ini")), "|x\r\nCOM|3\r\nWEBPASS| p w \r\nN|2\r\n");

  ASSOC texts;
  texts.s("COM", "3").s("WEBPASS", " p w ").s("Q", "");
  ASSOC_TO_INI(path("rt.ini"), texts);
  // Only texts are round-tripped, since the written lines carry no kind code.
  EXPECT_EQ(INI_TO_ASSOC(path("rt.ini")).arr(), texts.arr());

  MYWRITEFILE(path("keep.ini"), "old");
  // Writing an empty list leaves an existing file as it was.
  ASSOC_TO_INI(path("keep.ini"), ASSOC{});
  EXPECT_EQ(read_whole_file(path("keep.ini")), "old");
}

// Run under ThreadSanitizer: writers and readers on one list must not race, and every entry set
// by any thread is there exactly once at the end.
TEST(AssocThreads, SharedListStaysConsistent) {
  // No name among mod, sq and t0 to t5 begins with another, so each thread's s lands on its own
  // entry. The end count is 2 + 6 = 8, and each own entry holds the last round's number.
  ASSOC shared;
  shared.s("mod", "1").s("sq", "4000");
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      std::string own = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        shared.s(own, std::to_string(i));
        shared.s("sq", std::to_string(i));
        (void)shared.r("mod", "d");
        (void)shared.dump();
        (void)shared.arr();
        (void)shared.n(std::string("4"), "");
        // Copies are taken while other threads keep writing.
        ASSOC copy = shared;
        (void)copy.len();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.len(), 2 + kThreads);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(shared.r("t" + std::to_string(t), "d"), std::to_string(kRounds - 1));
  }
}

}  // namespace
}  // namespace ravelin

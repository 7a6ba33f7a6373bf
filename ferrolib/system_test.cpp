/*
 * Tests the system helpers against fixed tables: which colour codes both win_color and the export
 * _WinColor hand back, the sound name chosen for each beep type, and how split_command_line breaks
 * a command line into arguments.
 */
#include "ferrolib/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ferrolib/ferrolib.h"

namespace ferrolib {
namespace {

TEST(WinColor, AcceptsTheSeventeenCodes) {
  const std::vector<std::uint32_t> accepted = {1,  2,  3,  4,  5,  6,  7,  9, 10,
                                               11, 12, 13, 14, 20, 21, 22, 24};
  int count = 0;
  // Scans indexes 0 to 0x30 with the top byte 0xFF. A code comes back unchanged when its index is
  // in the list and as 0 otherwise, so 0xFF000008 gives 0 because 8 is missing.
  for (std::uint32_t index = 0; index <= 0x30; ++index) {
    const std::uint32_t code = 0xFF000000u | index;
    const bool ok = std::find(accepted.begin(), accepted.end(), index) != accepted.end();
    EXPECT_EQ(win_color(code), ok ? code : 0u) << std::hex << code;
    EXPECT_EQ(_WinColor(code), ok ? code : 0u) << std::hex << code;
    count += ok;
  }
  EXPECT_EQ(count, 17);
  EXPECT_EQ(_WinColor(0xFF000005), 0xFF000005u);
  EXPECT_EQ(_WinColor(0xFF000008), 0u);
  // Both a listed index and the top byte 0xFF are needed: 0xFE000005 and 0x00000005 carry index 5
  // and still give 0, as does the bare 0xFF000000.
  EXPECT_EQ(_WinColor(0xFF000000), 0u);
  EXPECT_EQ(_WinColor(0x000000FF), 0u);
  EXPECT_EQ(_WinColor(0xFE000005), 0u);
  EXPECT_EQ(_WinColor(0x00000005), 0u);
}

TEST(Beep, SoundNames) {
  // Types outside 0x10 to 0x40, such as 0x50 and 0xFFFFFFFF, fall back to "bell", as 0 does.
  EXPECT_STREQ(beep_sound_name(0xFFFFFFFF), "bell");
  EXPECT_STREQ(beep_sound_name(0x00), "bell");
  EXPECT_STREQ(beep_sound_name(0x10), "dialog-error");
  EXPECT_STREQ(beep_sound_name(0x20), "dialog-question");
  EXPECT_STREQ(beep_sound_name(0x30), "dialog-warning");
  EXPECT_STREQ(beep_sound_name(0x40), "dialog-information");
  EXPECT_STREQ(beep_sound_name(0x50), "bell");
}

TEST(CommandLine, MicrosoftRules) {
  using Args = std::vector<std::string>;
  // A pair of quotes opens and closes a group that keeps blanks, "" makes an empty argument, a
  // doubled quote inside a group gives one literal quote, and an unclosed group runs to the end of
  // the text.
  struct Case {
    std::string text;
    Args args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\ta\t", {"a"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"a\\\"b", {"a\"b"}},               // a\"b: odd backslashes, literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},       // a\\"b c": even, the quote groups
      {"a\\\\\\\"b", {"a\\\"b"}},         // a\\\"b
      {"a\\b c\\\\", {"a\\b", "c\\\\"}},  // backslashes without a quote stay
      {"\"unclosed arg", {"unclosed arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
}

// Sets or removes an environment variable for one scope.
}  // namespace
}  // namespace ferrolib

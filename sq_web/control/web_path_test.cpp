#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sq_web/control/pages.h"
#include "sq_web/core/text.h"

namespace ravelin {
namespace {

namespace fs = std::filesystem;

// A path as it stands in a request line below the secret prefix (the server decodes it once
// before the file branch sees it, exactly as here), the file below web/ it would reach when
// allowed (nullptr: none), and whether the POSIX and the Windows rules allow it.
struct NameCase {
  const char* request;
  const char* file;
  bool posix;
  bool windows;
};

const NameCase kNames[] = {
    // Plain names and paths: served everywhere.
    {"index.htm", "index.htm", true, true},
    {"sub/file.txt", "sub/file.txt", true, true},
    {"sub//file.txt", "sub/file.txt", true, true},  // the same file as sub/file.txt
    {"./index.htm", "index.htm", true, true},
    {"sub/./file.txt", "sub/file.txt", true, true},
    {"php", "php", true, true},
    {"a b.txt", "a b.txt", true, true},
    {"..hidden", "..hidden", true, true},        // merely begins with dots
    {"%252e%252e", "%2e%2e", true, true},        // decodes once to the literal name "%2e%2e"
    {"console.txt", "console.txt", true, true},  // begins with a device name but is not one
    {"com10", "com10", true, true},
    // Ordinary files on POSIX; no plain file on Windows can have these names.
    {"con.htm", "con.htm", true, false},
    {"aux.txt", "aux.txt", true, false},
    {"com1.txt", "com1.txt", true, false},
    {"nul", "nul", true, false},
    {"sub/lpt1.htm", "sub/lpt1.htm", true, false},
    {"a:b.txt", "a:b.txt", true, false},
    {"a%3Ab.txt", "a:b.txt", true, false},
    {"c:file.txt", "c:file.txt", true, false},  // a drive letter on Windows
    {"index.htm::$DATA", "index.htm::$DATA", true, false},
    {"x*y", "x*y", true, false},
    {"p|q", "p|q", true, false},
    {"a<b", "a<b", true, false},
    {"q%22x", "q\"x", true, false},
    {"trail.", "trail.", true, false},  // Windows would find "trail"
    {"sp%20", "sp ", true, false},
    {"...", "...", true, false},
    {"tab%09x", "tab\tx", true, false},
    {"index.htm%0a", "index.htm\n", true, false},
    // Leaving web/, or no file at all: refused everywhere.
    {"", nullptr, false, false},
    {".", nullptr, false, false},
    {"./", nullptr, false, false},
    {"sub/", nullptr, false, false},
    {"sub/.", nullptr, false, false},
    {"..", nullptr, false, false},
    {"../config.ini", nullptr, false, false},
    {"sub/../../config.ini", nullptr, false, false},
    {"sub/../file.txt", nullptr, false, false},  // stays inside after all, but ".." is refused
    {"%2e%2e/config.ini", nullptr, false, false},
    {"%2E%2E%2Fconfig.ini", nullptr, false, false},
    {".%2e/config.ini", nullptr, false, false},
    {"./../config.ini", nullptr, false, false},
    {"sub//../../config.ini", nullptr, false, false},
    {"..%5cconfig.ini", nullptr, false, false},
    {"..\\config.ini", nullptr, false, false},
    {"sub\\file.txt", nullptr, false, false},
    {"\\\\server\\share\\x", nullptr, false, false},
    {"/etc/passwd", nullptr, false, false},
    {"%2fetc%2fpasswd", nullptr, false, false},
    {"//etc/passwd", nullptr, false, false},
    {"index.htm%00.png", nullptr, false, false},
    {".../config.ini", nullptr, true, false},  // a folder "..." on POSIX; Windows would climb
    {"..%20/config.ini", nullptr, true, false},
};

TEST(WebPath, RulesPerPlatform) {
  for (const auto& c : kNames) {
    const std::string url = URL_DECODE(c.request);
    EXPECT_EQ(web_path_allowed(url, FileNameRules::posix), c.posix) << c.request;
    EXPECT_EQ(web_path_allowed(url, FileNameRules::windows), c.windows) << c.request;
  }
}

fs::path scratch_folder(const char* name) {
  fs::path root = fs::temp_directory_path() / (name + std::to_string(std::random_device{}()));
  fs::remove_all(root);
  fs::create_directories(root / "web" / "sub");
  return root;
}

// Real files on the platform at hand: every name that can be a plain file here is served, the
// rest are not, even where a file of that name exists. A secret beside web/ is never read.
TEST(WebFile, ServesEveryPlainFileOfThePlatformAndNothingOutside) {
  const bool windows = platform_file_name_rules() == FileNameRules::windows;
  const fs::path root = scratch_folder("ravelin_web_names_");
  std::ofstream(root / "config.ini") << "WEBPASS|secret\r\n";
  auto content = [](const std::string& file) { return "<" + file + ">"; };
  for (const auto& c : kNames) {
    // Names that no plain file can have here are not made (on Windows "con.htm" would open the
    // console, "trail." would make "trail").
    if (c.file && web_path_allowed(c.file)) std::ofstream(root / "web" / c.file) << content(c.file);
  }
  const std::string base = root.string() + "/";
  for (const auto& c : kNames) {
    const bool served = c.file && (windows ? c.windows : c.posix);
    EXPECT_EQ(web_file(URL_DECODE(c.request), base).read_all(), served ? content(c.file) : "")
        << c.request;
  }
  fs::remove_all(root);
}

TEST(WebFile, LeavesOutBlanksAtBothEnds) {
  const fs::path root = scratch_folder("ravelin_web_blanks_");
  const std::string base = root.string() + "/";
  std::ofstream(root / "web" / "inside.txt") << "  inside  ";
  EXPECT_EQ(web_file("inside.txt", base).read_all(), "inside");
  EXPECT_EQ(web_file("missing.txt", base).read_all(), "");
  // Blank runs longer than a read block at both ends, and a file of blanks only.
  const std::string middle = "a " + std::string(30000, 'z') + " b";
  std::ofstream(root / "web" / "big.txt")
      << std::string(25000, ' ') << middle << std::string(21000, ' ');
  std::ofstream(root / "web" / "blank.txt") << std::string(30000, ' ');
  EXPECT_EQ(web_file("big.txt", base).read_all(), middle);
  EXPECT_EQ(web_file("big.txt", base).size(), middle.size());
  EXPECT_TRUE(web_file("blank.txt", base).empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace ravelin

// The Windows backend of the platform services, under Wine in this project's builds: the
// system's version API against our own reader, program start through the shell, the database
// call through a module handle, and handles that are no module.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ferrolib/ferrolib.h"
#include "ferrolib/platform.h"
#include "ferrolib/testing/pe_builder.h"
#include "ferrolib/testing/temp_dir.h"
#include "ferrolib/version_info.h"

namespace ferrolib {
namespace {

using namespace std::chrono_literals;
using testing::build_pe;
using testing::version_block;

// A text of our reader (UTF-8) in the ANSI code page, as the system's "A" functions give it.
std::string to_ansi(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  std::string out(4 * utf8.size() + 1, '\0');
  int m = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), n, out.data(), static_cast<int>(out.size()),
                              nullptr, nullptr);
  out.resize(m > 0 ? static_cast<std::size_t>(m - 1) : 0);
  return out;
}

// The system's version API and our reader read the same fixtures alike, with two differences
// that ferrolib/README.md explains: texts come in the ANSI code page (ours in UTF-8), and Wine's
// VerLanguageName gives the language without its region ("German", ours "German (Germany)").
TEST(Win32VersionInfo, SystemApiAgreesWithOurReader) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    testing::Bytes pe;
  };
  testing::VersionContent english = testing::german_library();
  english.translation = {{0x0409, 0x04B0}};
  english.table_key = "040904B0";
  const Case cases[] = {
      {"pe32", build_pe(version_block(testing::german_library()))},
      {"pe32plus", build_pe(version_block(testing::german_library()), {.pe32plus = true})},
      {"english", build_pe(version_block(english))},
      {"no_translation", build_pe(version_block(testing::no_translation()))},
      {"other_types_first",
       build_pe(version_block(testing::german_library()), {.other_types_first = true})},
      {"no_resources", build_pe(version_block(testing::german_library()), {.no_resources = true})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(std::string(c.name) + ".dll");
    ASSERT_TRUE(testing::write_file(path, c.pe));
    const auto system = platform::file_version_info(path.c_str());
    const auto ours = read_version_info(MemorySource(c.pe));
    ASSERT_EQ(system.has_value(), ours.has_value());
    if (!ours) continue;
    EXPECT_EQ(system->version_ms, ours->version_ms);
    EXPECT_EQ(system->version_ls, ours->version_ls);
    for (auto field : {&VersionInfo::company_name, &VersionInfo::file_description,
                       &VersionInfo::file_version, &VersionInfo::internal_name,
                       &VersionInfo::legal_copyright, &VersionInfo::original_filename,
                       &VersionInfo::product_name, &VersionInfo::product_version}) {
      EXPECT_EQ((*system).*field, to_ansi((*ours).*field));
    }
    EXPECT_EQ(ours->language.rfind(system->language, 0), 0u)
        << system->language << " / " << ours->language;
    EXPECT_EQ(system->language.empty(), ours->language.empty());
  }
}

// The shell reports a failed start to the user in a message box before it returns (no
// SEE_MASK_FLAG_NO_UI in the record); the tests answer it, as a user would.
BOOL CALLBACK answer_window(HWND w, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  char cls[16] = "";
  GetClassNameA(w, cls, sizeof cls);
  if (pid == GetCurrentProcessId() && std::string(cls) == "#32770") {
    PostMessageA(w, WM_COMMAND, IDOK, 0);
  }
  return TRUE;
}

class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer()
      : thread_([this] {
          while (!stop_) {
            EnumWindows(answer_window, 0);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~MessageBoxAnswerer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Win32Shell, StartsAProgramWithParametersInTheDirectory) {
  testing::TempDir dir;
  // cmd.exe writes a marker into the directory given: parameters and directory arrive.
  EXPECT_EQ(
      platform::shell_execute(0, "cmd.exe", "/c echo started> marker.txt", dir.path().c_str()), 0u);
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       text.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    std::ifstream in(dir.path("marker.txt"));
    std::getline(in, text);
  }
  EXPECT_EQ(text.substr(0, 7), "started");
}

TEST(Win32Shell, MissingFileGivesTheSystemsError) {
  MessageBoxAnswerer answerer;
  testing::TempDir dir;
  EXPECT_EQ(platform::shell_execute(0, dir.path("missing.exe").c_str(), nullptr, nullptr), 2u);
  EXPECT_NE(platform::shell_execute(0, "", nullptr, nullptr), 0u);
}

TEST(Win32Module, AdsSetRelKeyPosThroughAModuleHandle) {
  HMODULE module = LoadLibraryA(FERROLIB_FAKE_ADS);
  ASSERT_NE(module, nullptr) << GetLastError();
  const auto handle = reinterpret_cast<ferro_handle>(module);
  double position = 0.5;
  EXPECT_EQ(_AdsSetRelKeyPos(handle, 42, &position), 101);
  EXPECT_EQ(position, 0.0);
  position = 2.0;
  EXPECT_EQ(_AdsSetRelKeyPos(handle, 42, &position), 101);
  EXPECT_EQ(position, 5072.0);
  position = 0.5;
  EXPECT_EQ(_AdsSetRelKeyPos(handle, 7, &position), 101);
  EXPECT_EQ(position, -1.0);
  FreeLibrary(module);
}

TEST(Win32Module, HandlesThatAreNoModuleAreRefused) {
  // No module base: small numbers, an address inside a loaded module, a module without the
  // function. The call goes on with ERROR_PROC_NOT_FOUND in the position.
  const auto kernel = reinterpret_cast<ferro_handle>(GetModuleHandleA("kernel32.dll"));
  for (ferro_handle h : {ferro_handle{1}, ferro_handle{0x10000}, kernel + 0x1000, kernel}) {
    double position = 0.5;
    EXPECT_EQ(_AdsSetRelKeyPos(h, 42, &position), 101);
    EXPECT_EQ(position, 127.0) << std::hex << h;
  }
  double position = 0.5;
  EXPECT_EQ(_AdsSetRelKeyPos(0, 42, &position), 101);
  EXPECT_EQ(position, 6.0);
}

TEST(Win32Beep, AnswersWhetherTheSoundStarted) {
  const int32_t r = _Beep(0xFFFFFFFF);
  EXPECT_TRUE(r == 0 || r == 1) << r;
}

}  // namespace
}  // namespace ferrolib

// The POSIX backend of the platform services: program start, sound, module lookup, the locale,
// files that are no regular files.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrolib/ferrolib.h"
#include "ferrolib/platform.h"
#include "ferrolib/testing/pe_builder.h"
#include "ferrolib/testing/temp_dir.h"
#include "ferrolib/version_info.h"

namespace ferrolib {
namespace {

using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a file with content, as the started programs write their report a moment later.
std::string wait_for(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::string s = read_file(path);
    if (!s.empty() && s.back() == '\n') return s;
  }
  return "";
}

class RunShellExe : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ferrolib_shell_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(mkdir((dir_ + "/work").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0700), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  }

  std::string dir_;
};

TEST_F(RunShellExe, ProgramStartsWithArgumentsAndDirectoryWithoutWaiting) {
  const std::string prog = dir_ + "/prog.sh";
  // Reports its directory and arguments, then lives on for a while.
  script(prog, "{ pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } > " + dir_ +
                   "/report.tmp\nmv " + dir_ + "/report.tmp " + dir_ + "/report\nsleep 5\ntouch " +
                   dir_ + "/done\n");
  std::int32_t rc = _RunShellExe(0, prog.c_str(), "one \"two three\" a\\\"b",
#if defined(FERRO_REGISTER_REVERSED_STACK)
                                 0, (dir_ + "/work").c_str());
#else
                                 (dir_ + "/work").c_str(), 0);
#endif
  EXPECT_EQ(rc, 0);
  // Had the call waited for the program, its last step would be done by now.
  EXPECT_NE(access((dir_ + "/done").c_str(), F_OK), 0) << "the call waited for the program";
  EXPECT_EQ(wait_for(dir_ + "/report"), dir_ + "/work\n[one][two three][a\"b]\n");
  // The intermediate shell has been reaped and the program is no child of ours: no zombies.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunShellExe, BareProgramNameIsLookedUpAlongPath) {
  script(dir_ + "/bin/ferro-hello",
         "echo \"$@\" > " + dir_ + "/hello.tmp; mv " + dir_ + "/hello.tmp " + dir_ + "/hello\n");
  ScopedEnv path("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str());
  EXPECT_EQ(platform::shell_execute(0, "ferro-hello", "x y", nullptr), 0u);
  EXPECT_EQ(wait_for(dir_ + "/hello"), "x y\n");
}

TEST_F(RunShellExe, DocumentOpensWithXdgOpen) {
  script(dir_ + "/bin/xdg-open",
         "echo \"$@\" > " + dir_ + "/opened.tmp; mv " + dir_ + "/opened.tmp " + dir_ + "/opened\n");
  const std::string doc = dir_ + "/letter.txt";
  std::ofstream(doc) << "Hallo\n";
  ScopedEnv path("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str());
  EXPECT_EQ(platform::shell_execute(0, doc.c_str(), "", ""), 0u);
  EXPECT_EQ(wait_for(dir_ + "/opened"), doc + "\n");
}

TEST_F(RunShellExe, Failures) {
  EXPECT_EQ(platform::shell_execute(0, (dir_ + "/missing.exe").c_str(), nullptr, nullptr), 2u);
  EXPECT_EQ(platform::shell_execute(0, (dir_ + "/nodir/missing.exe").c_str(), nullptr, nullptr),
            2u);
  EXPECT_EQ(platform::shell_execute(0, "ferro-no-such-program-anywhere", nullptr, nullptr), 2u);
  EXPECT_EQ(platform::shell_execute(0, "", nullptr, nullptr), 2u);
  EXPECT_EQ(platform::shell_execute(0, nullptr, nullptr, nullptr), 2u);
  const std::string doc = dir_ + "/letter.txt";
  std::ofstream(doc) << "Hallo\n";
  EXPECT_EQ(platform::shell_execute(0, (doc + "/x").c_str(), nullptr, nullptr), 3u);
  EXPECT_EQ(platform::shell_execute(0, doc.c_str(), nullptr, (dir_ + "/nowhere").c_str()), 267u);
  EXPECT_EQ(platform::shell_execute(0, doc.c_str(), nullptr, doc.c_str()), 267u);
  {
    ScopedEnv path("PATH", (dir_ + "/bin").c_str());  // no xdg-open there
    EXPECT_EQ(platform::shell_execute(0, doc.c_str(), nullptr, nullptr), 1155u);
  }
#if defined(FERRO_REGISTER_REVERSED_STACK)
  EXPECT_EQ(_RunShellExe(0, (dir_ + "/missing.exe").c_str(), nullptr, 0, nullptr), 2);
#else
  EXPECT_EQ(_RunShellExe(0, (dir_ + "/missing.exe").c_str(), nullptr, nullptr, 0), 2);
#endif
}

// A text file with an execute bit (every file on a FAT, NTFS or SMB mount has one) is a
// document: it opens with its opener, and its lines never run.
TEST_F(RunShellExe, ExecutableTextFileIsOpenedNotRun) {
  script(dir_ + "/bin/xdg-open",
         "echo \"$@\" > " + dir_ + "/opened.tmp; mv " + dir_ + "/opened.tmp " + dir_ + "/opened\n");
  const std::string doc = dir_ + "/notes.txt";
  std::ofstream(doc) << "touch " << dir_ << "/marker\n";
  ASSERT_EQ(chmod(doc.c_str(), 0755), 0);
  ScopedEnv path("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str());
  EXPECT_EQ(platform::shell_execute(0, doc.c_str(), "", ""), 0u);
  EXPECT_EQ(wait_for(dir_ + "/opened"), doc + "\n");
  EXPECT_NE(access((dir_ + "/marker").c_str(), F_OK), 0) << "the text file was run";
}

// The started program handles SIGINT and SIGQUIT by default, even when the caller ignores them.
TEST_F(RunShellExe, ProgramStartsWithDefaultSignalHandling) {
  script(dir_ + "/prog.sh", "grep SigIgn /proc/$$/status > " + dir_ + "/sig.tmp; mv " + dir_ +
                                "/sig.tmp " + dir_ + "/sig\n");
  struct sigaction ignore {
  }, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  const std::uint32_t rc = platform::shell_execute(0, (dir_ + "/prog.sh").c_str(), "", "");
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  EXPECT_EQ(rc, 0u);
  const std::string line = wait_for(dir_ + "/sig");
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1))), 0u) << line;
}

// A relative name is looked for in the directory argument first.
TEST_F(RunShellExe, RelativeNameIsFoundInTheDirectory) {
  script(dir_ + "/work/prog.sh",
         "echo \"$@\" > " + dir_ + "/rel.tmp; mv " + dir_ + "/rel.tmp " + dir_ + "/rel\n");
  EXPECT_EQ(platform::shell_execute(0, "prog.sh", "here", (dir_ + "/work").c_str()), 0u);
  EXPECT_EQ(wait_for(dir_ + "/rel"), "here\n");
}

TEST_F(RunShellExe, BeepPlaysTheDesktopSound) {
  script(dir_ + "/bin/canberra-gtk-play",
         "echo \"$@\" > " + dir_ + "/played.tmp; mv " + dir_ + "/played.tmp " + dir_ + "/played\n");
  ScopedEnv path("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str());
  ScopedEnv display("DISPLAY", ":99");
  EXPECT_EQ(_Beep(0x30), 1);
  EXPECT_EQ(wait_for(dir_ + "/played"), "-i dialog-warning -d ferrolib\n");
}

TEST_F(RunShellExe, BeepWithoutDesktopRingsTheTerminal) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK);
  const bool terminal = fd >= 0;
  if (fd >= 0) close(fd);
  EXPECT_EQ(_Beep(0xFFFFFFFF), terminal ? 1 : 0);
  EXPECT_EQ(platform::message_beep(0), terminal);
}

TEST(AdsSetRelKeyPos, CallsTheModulesFunction) {
  void* module = dlopen(FERROLIB_FAKE_ADS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto handle = reinterpret_cast<ferro_handle>(module);
  double position = 0.5;
  EXPECT_EQ(_AdsSetRelKeyPos(handle, 42, &position), 101);
  EXPECT_EQ(position, 0.0);  // the database's success code
  position = 2.0;
  EXPECT_EQ(_AdsSetRelKeyPos(handle, 42, &position), 101);
  EXPECT_EQ(position, 5072.0);
  position = 0.5;
  EXPECT_EQ(_AdsSetRelKeyPos(handle, 7, &position), 101);
  EXPECT_EQ(position, -1.0);  // 0xFFFFFFFF taken as a signed result code
  EXPECT_EQ(_AdsSetRelKeyPos(handle, 42, nullptr), 101);
  dlclose(module);
}

TEST(AdsSetRelKeyPos, ModuleWithoutTheFunction) {
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  double position = 0.5;
  EXPECT_EQ(_AdsSetRelKeyPos(reinterpret_cast<ferro_handle>(self), 42, &position), 101);
  EXPECT_EQ(position, 127.0);  // ERROR_PROC_NOT_FOUND
  position = 0.5;
  EXPECT_EQ(_AdsSetRelKeyPos(0, 42, &position), 101);
  EXPECT_EQ(position, 6.0);  // ERROR_INVALID_HANDLE
  dlclose(self);
}

// Handles that are no loaded object are refused before dlsym could read through them.
TEST(AdsSetRelKeyPos, HandleThatIsNoLoadedObject) {
  double on_stack = 0;
  for (ferro_handle h : {ferro_handle{1}, ferro_handle{0x10000}, ferro_handle(-1),
                         reinterpret_cast<ferro_handle>(&on_stack)}) {
    double position = 0.5;
    EXPECT_EQ(_AdsSetRelKeyPos(h, 42, &position), 101);
    EXPECT_EQ(position, 127.0) << std::hex << h;
  }
}

// The platform reads the environment's locale, whatever the program's setlocale() state is.
TEST(Regional, ReadsTheEnvironmentsLocale) {
  locale_t probe = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(probe, static_cast<locale_t>(nullptr))
      << "the de_DE.UTF-8 locale is missing: run scripts/setup";
  freelocale(probe);
  const char* old = std::getenv("LC_ALL");
  std::string saved = old ? old : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  RegionalSettings de = platform::read_user_regional_settings();
  setenv("LC_ALL", "C", 1);
  RegionalSettings c = platform::read_user_regional_settings();
  if (old) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  EXPECT_EQ(de.decimal, ',');
  EXPECT_EQ(de.thousands, '.');
  EXPECT_EQ(de.currency, "\xE2\x82\xAC");
  EXPECT_EQ(de.positive_format, 3);
  EXPECT_EQ(de.negative_format, 8);
  EXPECT_EQ(c.decimal, '.');
  EXPECT_EQ(c.thousands, ',');
  EXPECT_EQ(c.currency, "");
}

TEST(PosixFiles, FifoGivesZero) {
  testing::TempDir dir;
  // A FIFO without a writer must neither block the open nor the read.
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qvx_FileCRC32(fifo.c_str()), 0u);
}

TEST(PosixFiles, UnreadableFileGivesZero) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testing::TempDir dir;
  const std::string path = dir.path("secret");
  ASSERT_TRUE(testing::write_file(path, {'x'}));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(qvx_FileCRC32(path.c_str()), 0u);
}

// The export reads a file's version resource with our own reader.
TEST(PosixFiles, VersionInfoThroughOurReader) {
  testing::TempDir dir;
  const auto pe = testing::build_pe(testing::version_block(testing::german_library()));
  const std::string path = dir.path("beispiel.dll");
  ASSERT_TRUE(testing::write_file(path, pe));
  char buffer[1000];
  std::uint32_t len = sizeof buffer;
  ASSERT_EQ(QvxGetVersionInfoEx(path.c_str(), buffer, &len), 0);
  const auto info = read_version_info(MemorySource(pe));
  ASSERT_TRUE(info);
  EXPECT_EQ(std::string(buffer, len), version_text(*info) + '\0');
}

}  // namespace
}  // namespace ferrolib

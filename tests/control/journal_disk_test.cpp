// The journal file on a disk that fills up or is read-only: a small tmpfs mounted in a mount
// namespace of the test's own (root only; skipped with the reason elsewhere).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sq_web/core/text.h"
#include "sq_web/journal/journal.h"
#include "tests/support/ravelin_test_support.h"

namespace ravelin {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A tmpfs of `size` over a fresh folder, seen by this process only; removed at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    // A mount namespace of our own, private, so that nothing leaks to the machine's mounts.
    if (unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // Empty when the disk is there, else why not.
  const std::string& why_not() const { return why_; }
  std::string path() const { return dir_.path(); }
  // Mount options changed in place ("size=1m", "ro", "rw").
  bool remount(const std::string& options, unsigned long flags = 0) {
    return mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
  }

 private:
  test::TempDir dir_;
  std::string why_;
  bool mounted_ = false;
};

struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

JournalOptions options_on(const std::string& file, Reports& reports) {
  JournalOptions o;
  o.file = file;
  o.report = [&reports](const std::string& line) {
    std::lock_guard lk(reports.mu);
    reports.lines.push_back(line);
  };
  return o;
}

Exchange exchange(int n) {
  Exchange e;
  e.origin = Origin::web;
  e.command = "Q=" + std::to_string(n);
  e.answer = std::string(700, 'x') + std::to_string(n);  // a long answer fills the disk soon
  e.at = std::chrono::system_clock::now();
  e.duration = 1ms;
  return e;
}

// The file's lines in order, each a line of the journal in memory (none cut, none glued).
void expect_whole_lines_of(const std::string& file_text, const std::string& memory) {
  ASSERT_FALSE(file_text.empty());
  EXPECT_EQ(file_text.back(), '\n');
  std::vector<std::string> mem = SPLIT(memory, "\r\n");
  size_t at = 0;
  for (const std::string& line : SPLIT(file_text, "\r\n")) {
    if (line.empty()) continue;
    while (at < mem.size() && mem[at] != line) ++at;
    ASSERT_LT(at, mem.size()) << "not a journal line, or out of order: " << line.substr(0, 60);
  }
}

TEST(JournalDisk, AFullDiskLosesWholeLinesSaysSoOnceAndResumesOnACleanLine) {
  SmallDisk disk("64k");
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  Reports reports;
  const std::string file = disk.path() + "/journal.csv";
  ExchangeJournal j(options_on(file, reports));

  int n = 0;
  while (j.dropped() == 0 && n < 1000) {
    j.record(exchange(n++));
    j.flush();
  }
  ASSERT_EQ(j.dropped(), 1u) << "the disk never filled";
  for (int i = 0; i < 9; ++i) j.record(exchange(n++));
  j.flush();
  EXPECT_EQ(j.dropped(), 10u);

  const std::string full = read_file(file);
  expect_whole_lines_of(full, j.csv());
  // Every line that went in is there, in order: the file is the journal up to the first lost one.
  EXPECT_EQ(full, j.csv().substr(0, full.size()));
  ASSERT_EQ(reports.get().size(), 1u);
  EXPECT_NE(reports.get()[0].find("journal: cannot write " + file), std::string::npos)
      << reports.get()[0];
  EXPECT_NE(reports.get()[0].find(std::strerror(ENOSPC)), std::string::npos) << reports.get()[0];

  // The disk grows: the next line goes in after the last whole one, and the loss is told.
  ASSERT_TRUE(disk.remount("size=1m"));
  j.record(exchange(n++));
  j.flush();
  ASSERT_EQ(reports.get().size(), 2u);
  EXPECT_EQ(reports.get()[1], "journal: 10 lines not written");
  const std::string after = read_file(file);
  EXPECT_EQ(after.substr(0, full.size()), full);
  const std::string memory = j.csv();
  EXPECT_EQ(after.substr(full.size()), memory.substr(memory.rfind("\r\n", memory.size() - 3) + 2));
  expect_whole_lines_of(after, memory);
  EXPECT_EQ(j.dropped(), 10u);
}

TEST(JournalDisk, AReadOnlyDiskLosesTheLinesAndTheFileGoesOnWhenWritable) {
  SmallDisk disk("1m");
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  const std::string file = disk.path() + "/journal.csv";
  const std::string before =
      std::string(ExchangeJournal::csv_header()) + ExchangeJournal::csv_line(exchange(0));
  std::ofstream(file, std::ios::binary) << before;
  ASSERT_TRUE(disk.remount("", MS_RDONLY));

  Reports reports;
  ExchangeJournal j(options_on(file, reports));
  for (int i = 1; i <= 3; ++i) j.record(exchange(i));
  j.flush();
  EXPECT_EQ(j.dropped(), 3u);
  EXPECT_EQ(j.size(), 3u);  // the page still has them
  ASSERT_EQ(reports.get().size(), 1u);
  EXPECT_NE(reports.get()[0].find(std::strerror(EROFS)), std::string::npos) << reports.get()[0];
  EXPECT_EQ(read_file(file), before);

  ASSERT_TRUE(disk.remount(""));
  const Exchange fourth = exchange(4);
  j.record(fourth);
  j.flush();
  EXPECT_EQ(read_file(file), before + ExchangeJournal::csv_line(fourth));
  ASSERT_EQ(reports.get().size(), 2u);
  EXPECT_EQ(reports.get()[1], "journal: 3 lines not written");
}

}  // namespace
}  // namespace ravelin

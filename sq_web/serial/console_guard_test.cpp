// The console guard against fake sysfs, proc and dev folders; no real device is ever opened.

#include "sq_web/serial/console_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sq_web/serial/serial_service.h"

namespace ravelin {
namespace {

namespace fs = std::filesystem;

class ConsoleGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/console_guard_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    roots_ = {root_ + "/sys", root_ + "/proc", root_ + "/dev"};
    fs::create_directories(roots_.sysfs + "/class/tty/console");
    fs::create_directories(roots_.proc);
    fs::create_directories(roots_.dev + "/serial/by-id");
    for (const char* name : {"ttyS0", "ttyS1", "ttyUSB0", "console"})
      write(roots_.dev + "/" + name, "");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::string dev(const std::string& name) const { return roots_.dev + "/" + name; }

  std::string root_;
  ConsoleRoots roots_;
};

TEST_F(ConsoleGuard, NamesFromEitherListWhateverPathLeadsThere) {
  write(roots_.sysfs + "/class/tty/console/active", "tty0 ttyS0\n");
  fs::create_symlink("../../ttyS0", dev("serial/by-id/usb-adapter"));
  fs::create_symlink(dev("serial/by-id/usb-adapter"), root_ + "/chain");
  struct Case {
    std::string device;
    std::string console;
  } cases[] = {
      {dev("ttyS0"), "ttyS0"},
      {dev("serial/by-id/usb-adapter"), "ttyS0"},  // a udev-style link
      {root_ + "/chain", "ttyS0"},                 // a link to a link
      {dev("serial/../ttyS0"), "ttyS0"},
      {dev("console"), "console"},
      {dev("ttyS1"), ""},
      {dev("ttyUSB0"), ""},
      {dev("missing"), ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(active_console(c.device, roots_), c.console) << c.device;

  // Only /proc/consoles names ttyUSB0; the active list may be missing.
  fs::remove(roots_.sysfs + "/class/tty/console/active");
  write(roots_.proc + "/consoles", "ttyUSB0              -W- (EC  p a)    188:0\n");
  EXPECT_EQ(active_console(dev("ttyUSB0"), roots_), "ttyUSB0");
  EXPECT_EQ(active_console(dev("ttyS0"), roots_), "");
}

TEST_F(ConsoleGuard, CharacterDeviceWithAConsolesNumber) {
  // /dev/null stands in for a console's device node under another name: its number (1:3) is
  // looked at, never its content.
  write(roots_.sysfs + "/class/tty/console/active", "ttyS3\n");
  fs::create_directories(roots_.sysfs + "/class/tty/ttyS3");
  write(roots_.sysfs + "/class/tty/ttyS3/dev", "1:3\n");
  EXPECT_EQ(active_console("/dev/null", roots_), "ttyS3");
  write(roots_.sysfs + "/class/tty/ttyS3/dev", "4:67\n");
  EXPECT_EQ(active_console("/dev/null", roots_), "");
  write(roots_.proc + "/consoles", "ttyS9   -W- (E) 1:3\n");
  EXPECT_EQ(active_console("/dev/null", roots_), "ttyS9");
}

TEST_F(ConsoleGuard, NoListsNoConsoleButTheConsoleDevice) {
  EXPECT_EQ(active_console(dev("ttyS0"), roots_), "");
  EXPECT_EQ(active_console(dev("console"), roots_), "console");
}

TEST(ConsoleRefusal, NamesTheDeviceAndTheSettingsKey) {
  std::string text = console_refusal_text(1, "/dev/ttyS0", "ttyS0");
  EXPECT_NE(text.find("COM1"), std::string::npos);
  EXPECT_NE(text.find("/dev/ttyS0"), std::string::npos);
  EXPECT_NE(text.find("DEVICE"), std::string::npos);
}

TEST(ConsoleRefusal, TheSystemServiceRefusesTheConsoleDevice) {
  // /dev/console is always a console; the service refuses it before any open.
  auto serial = make_system_serial_service();
  serial->name_device(1, "/dev/console");
  EXPECT_FALSE(serial->COM_OPEN(1));
}

}  // namespace
}  // namespace ravelin

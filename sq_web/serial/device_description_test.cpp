// Telling devices apart behind one path, on small sysfs and procfs trees of the test's own.

#include "sq_web/serial/device_description.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace ravelin {
namespace {

namespace fs = std::filesystem;

class Tree : public ::testing::Test {
 protected:
  fs::path root = fs::temp_directory_path() / ("ravelin-devdesc-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // A USB adapter in sysfs as Linux lays it out, its tty under the interface.
  void usb_adapter(const std::string& numbers, const std::string& port, const std::string& serial) {
    const fs::path usb = root / "sys/devices/pci0000:00/usb1" / port;
    write(usb / "idVendor", "0403\n");
    write(usb / "idProduct", "6001\n");
    if (!serial.empty()) write(usb / "serial", serial + "\n");
    const fs::path tty = usb / (port + ":1.0") / "ttyUSB0/tty/ttyUSB0";
    fs::create_directories(tty);
    fs::create_directories(root / "sys/dev/char");
    fs::create_directory_symlink(tty, root / "sys/dev/char" / numbers);
  }
  std::string describe(dev_t rdev, uid_t uid = 0) {
    return describe_device(rdev, uid, (root / "sys").string(), (root / "proc").string());
  }
};

TEST_F(Tree, UsbAdapterByItsSerialNumberOrItsSocket) {
  usb_adapter("188:0", "1-2", "A10K3X2Q");
  usb_adapter("188:1", "1-3", "");
  EXPECT_EQ(describe(makedev(188, 0)), "usb 0403:6001 serial A10K3X2Q");
  EXPECT_EQ(describe(makedev(188, 1)), "usb 0403:6001 at 1-3");
  // A built-in port has no USB device above it; an unknown number no sysfs entry at all.
  fs::create_directories(root / "sys/devices/platform/serial8250/tty/ttyS1");
  fs::create_directory_symlink(root / "sys/devices/platform/serial8250/tty/ttyS1",
                               root / "sys/dev/char/4:65");
  EXPECT_EQ(describe(makedev(4, 65)), "char 4:65, uid 0");
  EXPECT_EQ(describe(makedev(166, 3), 1000), "char 166:3, uid 1000");
}

TEST_F(Tree, PseudoTerminalByTheProgramHoldingItsOtherEnd) {
  // Process 4242 holds the master of pts 7 (and of 263, behind major 137).
  const fs::path p = root / "proc/4242";
  write(p / "comm", "otherdev\n");
  fs::create_directories(p / "fd");
  fs::create_symlink("/dev/ptmx", p / "fd/5");
  write(p / "fdinfo/5", "pos:\t0\nflags:\t02\ntty-index:\t7\n");
  fs::create_symlink("/dev/pts/ptmx", p / "fd/6");
  write(p / "fdinfo/6", "pos:\t0\ntty-index:\t263\n");
  // A descriptor with the same index that is no master is no holder.
  fs::create_directories(root / "proc/77/fd");
  write(root / "proc/77/comm", "stranger\n");
  fs::create_symlink("/dev/pts/8", root / "proc/77/fd/3");
  write(root / "proc/77/fdinfo/3", "tty-index:\t8\n");

  EXPECT_EQ(describe(makedev(136, 7), 1000), "pseudo-terminal of otherdev, uid 1000");
  EXPECT_EQ(describe(makedev(137, 7), 0), "pseudo-terminal of otherdev, uid 0");
  EXPECT_EQ(describe(makedev(136, 8), 0), "pseudo-terminal, uid 0");
}

TEST_F(Tree, StableNameOfAnAdapterPath) {
  write(root / "dev/ttyUSB0", "");
  write(root / "dev/ttyUSB1", "");
  fs::create_directories(root / "dev/serial/by-id");
  const fs::path link = root / "dev/serial/by-id/usb-FTDI_FT232R_A10K3X2Q-if00-port0";
  fs::create_symlink("../../ttyUSB0", link);
  const std::string by_id = (root / "dev/serial/by-id").string();
  EXPECT_EQ(stable_device_name((root / "dev/ttyUSB0").string(), by_id), link.string());
  EXPECT_EQ(stable_device_name((root / "dev/ttyUSB1").string(), by_id), "");
  EXPECT_EQ(stable_device_name(link.string(), by_id), "");  // already the stable name
  EXPECT_EQ(stable_device_name((root / "dev/ttyUSB9").string(), by_id), "");
  EXPECT_EQ(stable_device_name((root / "dev/ttyUSB0").string(), (root / "none").string()), "");
}

}  // namespace
}  // namespace ravelin

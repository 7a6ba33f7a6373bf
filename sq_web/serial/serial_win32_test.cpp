// The Win32 backend: the line state it builds and the names it opens. (Its read rule runs against
// the device simulator through ravelin.exe under Wine.)

#include "sq_web/serial/serial_win32.h"

#include <gtest/gtest.h>

#include <tuple>

#include "sq_web/serial/serial_service.h"

namespace ravelin {
namespace {

// The DCB starts with every handshake, abort and replacement flag raised, so the test proves that
// make_line_settings clears each one itself rather than relying on a zeroed struct.
TEST(LineSettings, SevenEvenTwoBinaryWithoutHandshake) {
  DCB dcb{};
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = dcb.fDsrSensitivity = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fAbortOnError = dcb.fNull = dcb.fErrorChar = TRUE;
  // 'E' becomes EVENPARITY, 2 stop bits become TWOSTOPBITS, and 7 goes straight into ByteSize.
  ASSERT_TRUE(make_line_settings(dcb, 9600, 'E', 7, 2));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX ||
               dcb.fDsrSensitivity);
  // These DCB members are unsigned bitfields, so the constants are cast to unsigned for the
  // comparison.
  EXPECT_EQ(dcb.fRtsControl, unsigned(RTS_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fDtrControl, unsigned(DTR_CONTROL_ENABLE));
  EXPECT_FALSE(dcb.fAbortOnError || dcb.fNull || dcb.fErrorChar);
}

TEST(LineSettings, SpeedsAndRefusedParameters) {
  DCB dcb{};
  // 31250 is copied into BaudRate unchanged, and 'O' with 1 stop bit gives ODDPARITY and
  // ONESTOPBIT.
  EXPECT_TRUE(make_line_settings(dcb, 31250, 'O', 8, 1));
  EXPECT_EQ(dcb.BaudRate, 31250u);
  EXPECT_EQ(dcb.Parity, ODDPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  // Each tuple changes one value of the accepted 9600, 'E', 7, 2 set: a zero or negative speed, an
  // unknown parity letter, 9 data bits, or 3 stop bits.
  for (auto [speed, parity, data, stop] : {std::tuple{0L, 'E', 7, 2},
                                           {-9600L, 'E', 7, 2},
                                           {9600L, 'X', 7, 2},
                                           {9600L, 'E', 9, 2},
                                           {9600L, 'E', 7, 3}}) {
    EXPECT_FALSE(make_line_settings(dcb, speed, parity, data, stop)) << speed << parity;
  }
}

TEST(Win32Serial, PortNamesAndRefusedDevices) {
  EXPECT_EQ(default_device_name(1), "\\\\.\\COM1");
  EXPECT_EQ(default_device_name(12), "\\\\.\\COM12");
  auto s = make_system_serial_service();
  // Port 0 fails the port < 1 check before any device is opened.
  EXPECT_FALSE(s->COM_OPEN(0));
  // A plain file is no communications device.
  char path[MAX_PATH];
  // The test's own executable is a plain file that exists.
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  s->name_device(3, path);
  // CreateFileA opens the file, but GetCommState fails on it, so the handle is closed and the open
  // is refused.
  EXPECT_FALSE(s->COM_OPEN(3));
  // The port never entered the table, so reading it and closing it fail as well.
  EXPECT_FALSE(s->COM_READ(3, 10).has_value());
  EXPECT_FALSE(s->COM_CLOSE(3));
}

}  // namespace
}  // namespace ravelin

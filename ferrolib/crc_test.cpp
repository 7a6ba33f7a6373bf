/*
 * Checks the CRC-16 and CRC-32 exports and the internal implementations against byte loops written
 * here on the same tables. Fixed table entries and check values pin the tables and exports.
 * Further tests cover the C-string exports stopping at the first NUL and treating null as empty.
 * Random data at many lengths and offsets, from random starting registers, must give the same
 * result on every path this CPU reports. FileCrc writes files into a temporary directory to test
 * the file CRC at sizes around 65521 bytes and on paths that cannot be opened.
 */
#include "ferrolib/crc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ferrolib/ferrolib.h"
#include "ferrolib/testing/pe_builder.h"
#include "ferrolib/testing/temp_dir.h"

namespace ferrolib {
namespace {

// The one-byte table loops, written out once more as the reference.
std::uint16_t reference_crc16(const std::string& s) {
  // MSB-first CRC-16: the register starts at zero and gets no final xor, so the empty string gives
  // 0.
  std::uint16_t crc = 0;
  for (unsigned char b : s) {
    crc = static_cast<std::uint16_t>(kCrc16Table[((crc >> 8) ^ b) & 0xFF] ^ ((crc << 8) & 0xFFFF));
  }
  return crc;
}

// Reflected CRC-32 over raw bytes: the register starts all ones and is inverted at the end, so
// zero bytes give 0.
std::uint32_t reference_crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) crc = kCrc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFF;
}

TEST(Crc, TablesHoldThePublishedEntries) {
  EXPECT_EQ(kCrc16Table[0], 0);
  EXPECT_EQ(kCrc16Table[1], 0x1021);
  EXPECT_EQ(kCrc16Table[128], 0x9188);
  EXPECT_EQ(kCrc16Table[255], 0x1EF0);
  EXPECT_EQ(kCrc32Table[0], 0u);
  EXPECT_EQ(kCrc32Table[1], 0x77073096u);
  EXPECT_EQ(kCrc32Table[128], 0xEDB88320u);
  EXPECT_EQ(kCrc32Table[255], 0x2D02EF8Du);
}

TEST(Crc, CheckValuesOfTheExports) {
  struct Case {
    const char* text;
    std::uint32_t crc16, crc32;
  } cases[] = {
      {"", 0, 0},
      {"123456789", 0x31C3, 0xCBF43926},
      {"abc", 0x9DD6, 0x352441C2},
  };
  // Both columns of the empty case are 0, matching the two reference loops' starting values.
  for (const auto& c : cases) {
    EXPECT_EQ(qvx_CRC16(c.text), c.crc16) << c.text;
    EXPECT_EQ(qvx_CRC32(c.text), c.crc32) << c.text;
  }
}

TEST(Crc, TextEndsAtTheFirstNul) {
  // The bytes after the embedded NUL are in the array, so matching the "abc" values shows the
  // export reads no further than the NUL.
  const char text[] = "abc\0def";
  EXPECT_EQ(qvx_CRC16(text), 0x9DD6u);
  EXPECT_EQ(qvx_CRC32(text), 0x352441C2u);
}

TEST(Crc, BytesAbove127AreUnsigned) {
  const std::string e4 = "\xE4";
  const auto* p = reinterpret_cast<const std::uint8_t*>(e4.data());
  EXPECT_EQ(qvx_CRC16(e4.c_str()), reference_crc16(e4));
  EXPECT_EQ(qvx_CRC32(e4.c_str()), reference_crc32(p, 1));
  // Sign extension of 0xE4 would index the tables with a negative value; pin the values.
  EXPECT_EQ(qvx_CRC32("\xE4"), 0x7565C9ECu);  // zlib.crc32(b"\xe4")
  EXPECT_EQ(qvx_CRC16("\xE4"), 0xBDAAu);      // binascii.crc_hqx(b"\xe4", 0)
}

TEST(Crc, NullTextCountsAsEmpty) {
  EXPECT_EQ(qvx_CRC16(nullptr), 0u);
  EXPECT_EQ(qvx_CRC32(nullptr), 0u);
}

// Shifting out 16 bits shows no bits above the CRC-16 leak into the wider result, even for 0xFF
// bytes.
TEST(Crc, UpperHalfOfCrc16IsZero) {
  EXPECT_EQ(qvx_CRC16("123456789") >> 16, 0u);
  EXPECT_EQ(qvx_CRC16("\xFF\xFF\xFF") >> 16, 0u);
}

// Every implementation against the byte loop, at every length around the block and lane sizes
// and at every alignment, continuing from arbitrary registers.
TEST(Crc, AllPathsAgreeWithTheByteLoop) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(5000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const bool clmul = crc_impl::crc_clmul_available();
  const bool vpclmul = crc_impl::crc_vpclmul_available();
  for (std::size_t offset = 0; offset < 17; ++offset) {
    // Lengths step by 1 up to 300, then by 61 to keep the run short. The bound keeps offset plus
    // length within the 5000 bytes.
    for (std::size_t n = 0; n + offset <= data.size(); n += (n < 300 ? 1 : 61)) {
      const std::uint8_t* p = data.data() + offset;
      // Fresh random registers per case test continuing a CRC, not only starting one.
      auto reg32 = static_cast<std::uint32_t>(rng());
      auto reg16 = static_cast<std::uint16_t>(rng());
      const std::uint32_t want32 = crc_impl::crc32_bytewise(reg32, p, n);
      const std::uint16_t want16 = crc_impl::crc16_bytewise(reg16, p, n);
      ASSERT_EQ(crc_impl::crc32_slice(reg32, p, n), want32) << n << "@" << offset;
      ASSERT_EQ(crc_impl::crc16_slice(reg16, p, n), want16) << n << "@" << offset;
      ASSERT_EQ(crc32_update(reg32, p, n), want32) << n << "@" << offset;
      ASSERT_EQ(crc16_update(reg16, p, n), want16) << n << "@" << offset;
      // Carry-less multiply paths are compared only when the CPU checks report them; vpclmul has
      // only a CRC-32 variant here.
      if (clmul) {
        ASSERT_EQ(crc_impl::crc32_clmul(reg32, p, n), want32) << n << "@" << offset;
        ASSERT_EQ(crc_impl::crc16_clmul(reg16, p, n), want16) << n << "@" << offset;
      }
      if (vpclmul) {
        ASSERT_EQ(crc_impl::crc32_vpclmul(reg32, p, n), want32) << n << "@" << offset;
      }
    }
  }
  std::cout << "CRC path on this machine: " << crc_impl::crc_path_name() << "\n";
}

class FileCrc : public ::testing::Test {
 protected:
  // A failed write is recorded as a test failure, but the path is still returned.
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = dir_.path(name);
    EXPECT_TRUE(testing::write_file(path, bytes));
    return path;
  }

  testing::TempDir dir_;
};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST_F(FileCrc, SizesAroundTheBlock) {
  // An empty file gives 0, the same value as an empty string.
  EXPECT_EQ(qvx_FileCRC32(file("empty", {}).c_str()), 0u);
  EXPECT_EQ(qvx_FileCRC32(file("digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}).c_str()),
            0xCBF43926u);
  // Sizes sit just below, at and above 65521, at a multiple of it, and at three times it plus 17.
  for (std::size_t n : {std::size_t{1}, std::size_t{65520}, std::size_t{65521}, std::size_t{65522},
                        std::size_t{2 * 65521}, std::size_t{3 * 65521 + 17}}) {
    auto bytes = random_bytes(n, static_cast<unsigned>(n));
    bytes[n / 2] = 0;  // the file's CRC covers NUL bytes
    EXPECT_EQ(qvx_FileCRC32(file("f" + std::to_string(n), bytes).c_str()),
              reference_crc32(bytes.data(), n))
        << n;
  }
}

// Each unopenable case returns 0, the same value an empty file gives.
TEST_F(FileCrc, UnopenableGivesZero) {
  EXPECT_EQ(qvx_FileCRC32(dir_.path("missing").c_str()), 0u);
  EXPECT_EQ(qvx_FileCRC32(dir_.path().c_str()), 0u);  // a directory
  EXPECT_EQ(qvx_FileCRC32(""), 0u);
  EXPECT_EQ(qvx_FileCRC32(nullptr), 0u);
}

}  // namespace
}  // namespace ferrolib

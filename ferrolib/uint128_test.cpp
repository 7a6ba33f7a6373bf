/*
 * Checks the portable 128-bit helpers against the compiler's 128-bit integer where it has one, and
 * against identities that hold on every target. The tests cover the full 64×64 product, the
 * division that yields a 64-bit quotient and its remainder, and shifts, bit length and carry or
 * borrow across the halves. The operands mix fixed edge values with seeded pseudo-random ones.
 */
#include "ferrolib/uint128.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ferrolib {
namespace {

// Operands where carries run through every 32-bit column.
std::vector<std::uint64_t> operands() {
  std::vector<std::uint64_t> v = {0,
                                  1,
                                  2,
                                  0xFFFFFFFFu,
                                  0x100000000,
                                  ~0ull,
                                  ~0ull - 1,
                                  0x8000000000000000ull,
                                  0xFFFFFFFF00000000ull,
                                  0x00000000FFFFFFFFull,
                                  0x123456789ABCDEF0ull,
                                  10000000000000000000ull};
  // The fixed seed gives the same 200 extra operands on each run. Shifting right by 0 to 63 bits
  // spreads their bit lengths.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) v.push_back(rng() >> (rng() % 64));
  return v;
}

TEST(U128, PortableProductIsExact) {
  // Checked by the identity (a*b) mod 2^64 and by the high half against a*b computed through
  // the 128-bit built-in where the compiler has one.
  for (std::uint64_t a : operands()) {
    for (std::uint64_t b : operands()) {
      const U128 p = mul_64x64_portable(a, b);
      // The low half must equal the wrapping 64-bit product on any target.
      ASSERT_EQ(p.lo, a * b) << a << " * " << b;
#if defined(__SIZEOF_INT128__)
      const unsigned __int128 want = static_cast<unsigned __int128>(a) * b;
      ASSERT_EQ(p.hi, static_cast<std::uint64_t>(want >> 64)) << a << " * " << b;
#endif
      ASSERT_EQ(mul_64x64(a, b), p);
    }
  }
  // (2^64 - 1)^2 = 2^128 - 2^65 + 1, so the high half is 2^64 - 2 and the low half is 1.
  EXPECT_EQ(mul_64x64_portable(~0ull, ~0ull), U128(~0ull - 1, 1));
}

TEST(U128, PortableDivisionGivesQuotientAndRemainder) {
  // num = q * den + r with r < den, for quotients that fill all 64 bits; products beyond 128
  // bits are no valid case and are left out.
  const std::vector<U128> dens = {U128(1),
                                  U128(5),
                                  U128(1220703125u),                         // 5^13
                                  U128(2384185791015625ull),                 // 5^22
                                  U128(0x1D6329F1u, 0xC35CA4BFABB9F561ull),  // 5^40
                                  U128(0x4EE2D6D415B85ACEull, 0xF2100000000000ull)};
  for (const U128& den : dens) {
    for (std::uint64_t q : operands()) {
      // q * den is put together from two partial products, one for each half of den. Cases whose
      // product needs more than 128 bits are skipped.
      const U128 lo = mul_64x64(q, den.lo), hi = mul_64x64(q, den.hi);
      if (hi.hi != 0 || hi.lo + lo.hi < hi.lo) continue;
      const U128 product(hi.lo + lo.hi, lo.lo);
      // The remainders 0, den/2 and den - 1 all lie below den, so q is the exact quotient. For den
      // 1, all three are 0.
      for (const U128& r : {U128(0), den >> 1, den - U128(1)}) {
        if (product + r < product) continue;
        const U128 num = product + r;
        U128 rem;
        ASSERT_EQ(div_to_64_portable(num, den, &rem), q);
        ASSERT_EQ(rem, r);
        ASSERT_EQ(div_to_64(num, den, &rem), q);
        ASSERT_EQ(rem, r);
      }
    }
  }
}

TEST(U128, ShiftsAndBitLength) {
  const U128 x(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
  EXPECT_EQ(x << 0, x);
  EXPECT_EQ(x << 4, U128(0x123456789ABCDEFFull, 0xEDCBA98765432100ull));
  EXPECT_EQ(x << 64, U128(0xFEDCBA9876543210ull, 0));
  EXPECT_EQ(x >> 68, U128(0, 0x00123456789ABCDEull));
  EXPECT_EQ(x >> 4, U128(0x00123456789ABCDEull, 0xFFEDCBA987654321ull));
  EXPECT_EQ(U128(1) << 127, U128(0x8000000000000000ull, 0));
  // hi begins with the byte 0x01, which has 7 leading zeros: 128 - 7 = 121.
  EXPECT_EQ(x.bit_length(), 121);
  EXPECT_EQ(U128(1).bit_length(), 1);
  EXPECT_EQ(U128(0).bit_length(), 0);
  // A carry from lo into hi, and then the borrow back.
  EXPECT_EQ(U128(0, ~0ull) + U128(1), U128(1, 0));
  EXPECT_EQ(U128(1, 0) - U128(1), U128(0, ~0ull));
}

}  // namespace
}  // namespace ferrolib

#pragma once
// The unsigned 128-bit arithmetic of the decimal expansion, as a small type of its own: 32-bit
// targets (the i686 DLL) have no 128-bit integer in the compiler. Where the compiler has one,
// the two operations that matter for speed use it; the portable forms are always there, for the
// other targets and for the tests that hold both against each other.
#include <cstdint>

namespace ferrolib {

struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  constexpr U128() = default;
  constexpr U128(std::uint64_t low) : lo(low) {}  // NOLINT: widening, like the built-in type
  constexpr U128(std::uint64_t high, std::uint64_t low) : hi(high), lo(low) {}

  friend constexpr bool operator==(const U128&, const U128&) = default;
  friend constexpr bool operator<(const U128& a, const U128& b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  }
  friend constexpr bool operator>=(const U128& a, const U128& b) { return !(a < b); }

  friend constexpr U128 operator+(const U128& a, const U128& b) {
    const std::uint64_t low = a.lo + b.lo;
    return {a.hi + b.hi + (low < a.lo ? 1u : 0u), low};
  }
  friend constexpr U128 operator-(const U128& a, const U128& b) {
    return {a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo};
  }
  // Shifts by 0 to 127 bits.
  friend constexpr U128 operator<<(const U128& a, int n) {
    if (n == 0) return a;
    if (n >= 64) return {a.lo << (n - 64), 0};
    return {(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
  }
  friend constexpr U128 operator>>(const U128& a, int n) {
    if (n == 0) return a;
    if (n >= 64) return {0, a.hi >> (n - 64)};
    return {a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
  }

  // Number of significant bits (0 for zero).
  constexpr int bit_length() const {
    if (hi) return 128 - __builtin_clzll(hi);
    return lo ? 64 - __builtin_clzll(lo) : 0;
  }
};

// a * b with all 128 bits, from four 32-bit products.
constexpr U128 mul_64x64_portable(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // The middle column: at most three 32-bit values, so no carry is lost.
  const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
}

constexpr U128 mul_64x64(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
  return mul_64x64_portable(a, b);
#endif
}

// num / den when the quotient fits 64 bits (den != 0); the remainder goes to *rem. Shift and
// subtract, one quotient bit a step.
constexpr std::uint64_t div_to_64_portable(U128 num, const U128& den, U128* rem) {
  std::uint64_t q = 0;
  int shift = num.bit_length() - den.bit_length();
  if (shift >= 0) {
    U128 d = den << shift;
    for (; shift >= 0; --shift, d = d >> 1) {
      if (num >= d) {
        num = num - d;
        q |= std::uint64_t{1} << shift;
      }
    }
  }
  *rem = num;
  return q;
}

constexpr std::uint64_t div_to_64(const U128& num, const U128& den, U128* rem) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 n = (static_cast<unsigned __int128>(num.hi) << 64) | num.lo;
  const unsigned __int128 d = (static_cast<unsigned __int128>(den.hi) << 64) | den.lo;
  const unsigned __int128 r = n % d;
  *rem = U128(static_cast<std::uint64_t>(r >> 64), static_cast<std::uint64_t>(r));
  return static_cast<std::uint64_t>(n / d);
#else
  return div_to_64_portable(num, den, rem);
#endif
}

}  // namespace ferrolib

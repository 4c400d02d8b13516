// Exact division of the coder's products by a model total, without a divide.
//
// Every product range * cumFreq is below 2^32 and every total lies in
// 1..MODEL_MAX_TOTAL < 2^15. With m = ceil(2^47 / d), floor(x * m / 2^47)
// equals floor(x / d) for all such x and d: writing m * d = 2^47 + e with
// 0 <= e < d, the error x * e / 2^47 stays below 1 because x * e < 2^32 * 2^15,
// so it never carries the fraction r / d (r <= d - 1) over the next integer.
// A 64 x 64 -> 128-bit multiply takes one product; other targets take two
// 32 x 32 -> 64-bit ones.
//
// Why a table of 32768 eight-byte entries, 256 KiB of the library's 310 KB:
// every m lies in (2^32, 2^47], so no 32-bit entry holds it, and the 33-bit
// multipliers that a per-total shift would allow cost that shift, a second
// multiply or an add-back on both divisions of every symbol, the coders'
// hottest step. The table is read-only data, shared by every process that
// maps the library, and a load touches little of it: a model's total grows
// by one per symbol, so its divisions walk one 64-byte line per 8 symbols.
#ifndef NORV_CODER_EXACT_DIVISION_H
#define NORV_CODER_EXACT_DIVISION_H

#include <array>
#include <cstdint>

#include "coder/model.h"

namespace norv {

inline constexpr unsigned RECIPROCAL_SHIFT = 47;

using ReciprocalTable = std::array<uint64_t, MODEL_MAX_TOTAL + 1>;

constexpr ReciprocalTable makeReciprocals() {
  ReciprocalTable table{};
  for (uint32_t d = 1; d <= MODEL_MAX_TOTAL; ++d) {
    table[d] = ((uint64_t{1} << RECIPROCAL_SHIFT) + d - 1) / d;
  }
  return table;
}

inline constexpr ReciprocalTable totalReciprocals = makeReciprocals();

#if defined(__SIZEOF_INT128__)

// x moved up first, so that the quotient is the product's upper half, which
// the multiply leaves in a register of its own: floor(x * 2^17 * m / 2^64)
// is floor(x * m / 2^47), with no double-width shift.
inline uint32_t divideByTotal(uint32_t x, uint32_t total) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(uint64_t{x} << (64 - RECIPROCAL_SHIFT)) *
      totalReciprocals[total];
  return static_cast<uint32_t>(product >> 64);
}

#else

// From two 32 x 32 -> 64-bit products, with m = mHigh * 2^32 + mLow:
// x * m / 2^47 is (x * mHigh + x * mLow / 2^32) / 2^15, and dropping the
// fraction of x * mLow / 2^32 changes no quotient, the sum before it being
// a whole number.
inline uint32_t divideByTotal(uint32_t x, uint32_t total) {
  const uint64_t m = totalReciprocals[total];
  const uint64_t low = uint64_t{x} * static_cast<uint32_t>(m);
  const uint64_t sum = uint64_t{x} * static_cast<uint32_t>(m >> 32) + (low >> 32);
  return static_cast<uint32_t>(sum >> (RECIPROCAL_SHIFT - 32));
}

#endif

// A total made ready for several divisions by it: the encoder divides both
// bounds of a symbol by the same total. Totals from 2: a model has at least
// two symbols, each counted at least once.
#if defined(__SIZEOF_INT128__)

struct TotalDivisor {
  uint64_t m;
};

inline TotalDivisor divisorFor(uint32_t total) { return TotalDivisor{totalReciprocals[total]}; }

inline uint32_t divideBy(uint32_t x, TotalDivisor d) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(uint64_t{x} << (64 - RECIPROCAL_SHIFT)) * d.m;
  return static_cast<uint32_t>(product >> 64);
}

#else

// m moved up 17 bits once per total (from a total of 2, m < 2^47, so it still
// fits 64 bits), so that each quotient is the top word of x * (m << 17): the
// upper half of x * mHigh plus the carry from adding the upper half of
// x * mLow, with no double-width shift after each division. As above, the
// lower half of x * mLow changes no quotient.
struct TotalDivisor {
  uint32_t high;
  uint32_t low;
};

inline TotalDivisor divisorFor(uint32_t total) {
  const uint64_t m = totalReciprocals[total];
  const uint32_t high = static_cast<uint32_t>(m >> 32);
  const uint32_t low = static_cast<uint32_t>(m);
  constexpr unsigned up = 64 - RECIPROCAL_SHIFT;
  return TotalDivisor{(high << up) | (low >> (32 - up)), low << up};
}

inline uint32_t divideBy(uint32_t x, TotalDivisor d) {
  const uint64_t low = uint64_t{x} * d.low;
  return static_cast<uint32_t>((uint64_t{x} * d.high + (low >> 32)) >> 32);
}

#endif

}  // namespace norv

#endif  // NORV_CODER_EXACT_DIVISION_H

// SPDX-License-Identifier: Apache-2.0
// Exact division of the coder's products by a model total, without a divide.
//
// Every product range * cumFreq is below 2^32 and every total lies in
// 1..MODEL_MAX_TOTAL < 2^15. With m = ceil(2^47 / d), floor(x * m / 2^47)
// equals floor(x / d) for all such x and d: writing m * d = 2^47 + e with
// 0 <= e < d, the error x * e / 2^47 stays below 1 because x * e < 2^32 * 2^15,
// so it never carries the fraction r / d (r <= d - 1) over the next integer.
//
// The table holds each m moved up 17 bits, m * 2^17 (below 2^64 for every
// total from 2, where m < 2^47), so that a quotient is the upper half of one
// product x * entry: one 64 x 64 -> 128-bit multiply, or on 32-bit targets
// two 32 x 32 -> 64-bit ones and an add, with no shift of x or of the entry.
// A total of 1, whose entry would be 2^64, divides nothing: the quotient is x.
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

// Entries 0 and 1 stay 0: no total is 0, and 1 is taken apart.
constexpr ReciprocalTable makeReciprocals() {
  ReciprocalTable table{};
  for (uint32_t d = 2; d <= MODEL_MAX_TOTAL; ++d) {
    table[d] = (((uint64_t{1} << RECIPROCAL_SHIFT) + d - 1) / d) << (64 - RECIPROCAL_SHIFT);
  }
  return table;
}

inline constexpr ReciprocalTable totalReciprocals = makeReciprocals();

// floor(x * entry / 2^64), which is floor(x / d) for the entry of d.
#if defined(__SIZEOF_INT128__)

inline uint32_t upperHalf(uint32_t x, uint64_t entry) {
  return static_cast<uint32_t>((static_cast<unsigned __int128>(x) * entry) >> 64);
}

#else

// From two 32 x 32 -> 64-bit products, with entry = high * 2^32 + low:
// x * entry / 2^64 is (x * high + x * low / 2^32) / 2^32, and dropping the
// fraction of x * low / 2^32 changes no quotient, the sum before it being a
// whole number.
inline uint32_t upperHalf(uint32_t x, uint64_t entry) {
  const uint64_t low = uint64_t{x} * static_cast<uint32_t>(entry);
  return static_cast<uint32_t>((uint64_t{x} * static_cast<uint32_t>(entry >> 32) + (low >> 32)) >>
                               32);
}

#endif

// A total made ready for several divisions by it: both bounds of a symbol are
// divided by the same total. Totals from 2: a model has at least two
// symbols, each counted at least once.
struct TotalDivisor {
  uint64_t entry;
};

inline TotalDivisor divisorFor(uint32_t total) { return TotalDivisor{totalReciprocals[total]}; }

inline uint32_t divideBy(uint32_t x, TotalDivisor d) { return upperHalf(x, d.entry); }

// x / total for any total, 1 included.
inline uint32_t divideByTotal(uint32_t x, uint32_t total) {
  return total == 1 ? x : divideBy(x, divisorFor(total));
}

}  // namespace norv

#endif  // NORV_CODER_EXACT_DIVISION_H

// SPDX-License-Identifier: Apache-2.0
// The rows every reader of the format can hold.
//
// A reader keeps a row as a transition list (rows/transition_list.h), and the
// format's readers were built around lists of 32768 entries. Our decoders
// grow theirs with the width, but a file is of use only if any reader takes
// it, so libnorv's encoder refuses a row whose list might not fit: four
// sentinels and two entries per run of 1-bits, and two more where the row
// ends in 0-bits with a horizontal mode whose run of 1-bits is empty (a1 and
// a2 at the width), which the row encoder writes when the reference row's
// last run of 1-bits reaches the width. Counting that pair for every row
// keeps the test to the row alone.
#ifndef NORV_ROWS_READABLE_ROW_H
#define NORV_ROWS_READABLE_ROW_H

#include <cstdint>
#include <cstring>

#include "rows/row_word.h"

namespace norv {

inline constexpr uint32_t READER_LIST_ENTRIES = 32768;
inline constexpr uint32_t MAX_ONE_RUNS_PER_ROW = (READER_LIST_ENTRIES - 4 - 2) / 2;
// A run of 1-bits but the last is followed by a 0-bit, so a row up to this
// width has at most MAX_ONE_RUNS_PER_ROW runs and need not be counted.
inline constexpr uint32_t ALWAYS_READABLE_WIDTH = 2 * MAX_ONE_RUNS_PER_ROW;

// The 1-bits of a word, counted in place: the compiler's builtin becomes a
// call into the compiler's runtime on targets without a count instruction,
// and the libraries link nothing beyond the C library.
inline uint32_t bitCount(RowWord v) {
  constexpr RowWord ONES = ~RowWord{0};
  v = v - ((v >> 1) & (ONES / 3));
  v = (v & (ONES / 15 * 3)) + ((v >> 2) & (ONES / 15 * 3));
  v = (v + (v >> 4)) & (ONES / 255 * 15);
  return static_cast<uint32_t>((v * (ONES / 255)) >> (sizeof(RowWord) - 1) * 8);
}

// Runs of 1-bits in the first `width` pixels of a packed row, a machine word
// at a time; the bits after the last pixel are ignored and only the row's
// (width + 7) / 8 bytes are read.
inline uint32_t countOneRuns(const uint8_t* row, uint32_t width) {
  constexpr auto WORD_BITS = static_cast<uint32_t>(ROW_WORD_BITS);
  // A run starts at a 1-bit after a 0-bit or at the row's start; `before` is
  // the last pixel of the word before, as the top bit of a word.
  auto starts = [](RowWord word, RowWord before) {
    return bitCount(word & ~((word >> 1) | before));
  };
  uint32_t runs = 0;
  RowWord before = 0;
  uint32_t x = 0;
  for (; width - x >= WORD_BITS; x += WORD_BITS) {
    const RowWord word = loadRowWord(row + x / 8);
    runs += starts(word, before);
    before = word << (WORD_BITS - 1);
  }
  if (x < width) {
    const uint32_t rest = width - x;
    uint8_t tail[sizeof(RowWord)] = {};
    std::memcpy(tail, row + x / 8, (rest + 7) / 8);
    runs += starts(loadRowWord(tail) & (~RowWord{0} << (WORD_BITS - rest)), before);
  }
  return runs;
}

// Whether every reader of the format holds the row: *oneRuns is its count of
// runs of 1-bits when it was counted (only rows wider than
// ALWAYS_READABLE_WIDTH are), else 0.
inline bool rowIsReadable(const uint8_t* row, uint32_t width, uint32_t* oneRuns) {
  *oneRuns = width > ALWAYS_READABLE_WIDTH ? countOneRuns(row, width) : 0;
  return *oneRuns <= MAX_ONE_RUNS_PER_ROW;
}

}  // namespace norv

#endif  // NORV_ROWS_READABLE_ROW_H

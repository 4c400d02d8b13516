// SPDX-License-Identifier: Apache-2.0
// Row encoder: one packed row into mode and run symbols against the previous row.
//
// The writer tries pass mode first (b2 < a1), then vertical (|b1 - a1| <= 3),
// else horizontal with two runs. On success the row becomes the reference row
// of the next one. The changing elements a1, a2, b1 and b2 come from the
// transition lists of the row and of the reference row when the reference
// block holds them (each packed row is turned into a list once, a machine word
// at a time); rows too wide for that are measured in the packed bytes themselves.
#ifndef NORV_ROWS_ROW_ENCODER_H
#define NORV_ROWS_ROW_ENCODER_H

#include <algorithm>
#include <cstring>

#include "coder/coder_state.h"
#include "rows/prefix_tables.h"
#include "rows/row_word.h"
#include "rows/transition_list.h"

namespace norv {

// Consecutive bits of the table's colour from bit position `start` (which
// lies in *bytes), at most end - start; 0 when end - start <= 0.
inline int32_t runLength(const uint8_t* bytes, int32_t start, int32_t end,
                         const PrefixTable& table) {
  int32_t remaining = end - start;
  if (remaining <= 0) return 0;
  int32_t count = 0;
  int32_t k = start & 7;
  // Eight bytes at a time while all eight hold bits of the range, so that no
  // byte past the one holding position end - 1 is read; the run ends at the
  // first bit of the other colour, found by a leading-zero count.
  const uint64_t fill = table[0] == 8 ? 0 : ~uint64_t{0};
  int32_t bytesInRange = ((end - 1) >> 3) - (start >> 3) + 1;
  while (bytesInRange >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    word = (__builtin_bswap64(word) ^ fill) << k;
    if (word != 0) return std::min(count + __builtin_clzll(word), end - start);
    count += 64 - k;
    k = 0;
    bytes += 8;
    bytesInRange -= 8;
  }
  remaining -= count;
  if (remaining <= 0) return end - start;
  if (k != 0) {
    int32_t v = table[static_cast<uint8_t>(*bytes << k)];
    v = std::min({v, 8 - k, remaining});
    if (k + v < 8) return v;
    remaining -= v;
    count = v;
    ++bytes;
  }
  while (remaining >= 8) {
    const int32_t c = table[*bytes];
    count += c;
    remaining -= c;
    if (c < 8) return count;
    ++bytes;
  }
  if (remaining > 0) count += std::min<int32_t>(table[*bytes], remaining);
  return count;
}

// The first position at or after `start` (>= 0) whose bit is not `bit`, or `end`.
inline int32_t runEnd(const uint8_t* row, int32_t start, int32_t end, uint32_t bit) {
  if (start >= end) return start;
  return start +
         runLength(row + (start >> 3), start, end, bit != 0 ? onePrefixTable : zeroPrefixTable);
}

// Rows up to this width keep two transition lists beside the reference row:
// at most 512 KiB, against the 8 KiB of the packed row itself.
inline constexpr int32_t LIST_CODING_MAX_WIDTH = 65536;

// Entries of a list for any packed row of `width`: the start sentinel, a change
// at each pixel and one at the width, and the end sentinels.
inline constexpr uint32_t rowListEntriesFor(int32_t width) {
  return static_cast<uint32_t>(width) + 2 + TRANSITION_END_COUNT;
}

// Bytes of the reference block: the 0 byte and the reference row, then, up to
// LIST_CODING_MAX_WIDTH, the two lists 4-byte aligned.
uint32_t referenceBlockBytes(const CoderState& state);

// Allocates and attaches the reference block: a row of 0-bits, and the list of
// that row. FLT_ERR_NO_MEMORY when the allocation fails.
FltStatus attachReferenceRow(CoderState& state);

// Leading zeros of a word that is not 0.
[[gnu::always_inline]] inline int32_t leadingZeros(RowWord word) {
  if constexpr (sizeof(RowWord) == 8) {
    return __builtin_clzll(word);
  } else {
    return __builtin_clz(word);
  }
}

// Appends the changes that one word holds: a set bit of `changes`, counted
// from the top, is a pixel whose colour differs from the one before.
[[gnu::always_inline]] inline int32_t appendChanges(int32_t* list, int32_t n, int32_t base,
                                                    RowWord changes) {
  while (changes != 0) {
    const int32_t k = leadingZeros(changes);
    list[n++] = base + k;
    changes ^= RowWord{1} << (ROW_WORD_BITS - 1 - k);
  }
  return n;
}

// The end sentinels of the row encoder's lists: the width, not
// TRANSITION_END, so that a change read past the row's last one is already
// clamped to the width, as a1, a2, b1 and b2 are, and the walks still stop
// there, a0 being below the width while the finder looks.
inline void storeRowListEnd(int32_t* end, int32_t width) {
  for (uint32_t i = 0; i < TRANSITION_END_COUNT; ++i) end[i] = width;
}

// The transition list of a packed row, with the width as its end sentinels;
// bits beyond the width are ignored and only the row's (width + 7) / 8 bytes
// are read. The row encoder turns each row into its list with it, a word at
// a time.
[[gnu::always_inline]] inline void buildRowList(const uint8_t* row, int32_t width, int32_t* list) {
  list[0] = TRANSITION_START;
  int32_t n = 1;
  // The last pixel of the word before, as the top bit of a word; the
  // imaginary pixel before the row is a 0-bit.
  RowWord before = 0;
  int32_t base = 0;
  for (; width - base >= ROW_WORD_BITS; base += ROW_WORD_BITS) {
    const RowWord word = loadRowWord(row);
    n = appendChanges(list, n, base, word ^ ((word >> 1) | before));
    before = word << (ROW_WORD_BITS - 1);
    row += sizeof(RowWord);
  }
  const int32_t rest = width - base;
  if (rest > 0) {
    // Bits beyond the width read as 0-bits, so a row ending in 1-bits gets
    // its change at the width from the same test.
    uint8_t tail[sizeof(RowWord)] = {};
    std::memcpy(tail, row, static_cast<size_t>((rest + 7) / 8));
    const RowWord word = loadRowWord(tail) & (~RowWord{0} << (ROW_WORD_BITS - rest));
    n = appendChanges(list, n, base, word ^ ((word >> 1) | before));
  } else if (before != 0) {
    list[n++] = width;
  }
  storeRowListEnd(list + n, width);
}

// Codes `row` against the reference row with the build of the row coders
// that the state was made for, and on success makes it the reference row of
// the next one. FLT_ERR_WRITE when the write service fails, in the middle of
// the row; the reference row is then left as it was.
FltStatus encodeRow(CoderState& state, const uint8_t* row);
// The two builds that encodeRow chooses from (coder/instruction_set.h).
namespace baseline {
FltStatus encodeRow(CoderState& state, const uint8_t* row);
}
namespace extended {
FltStatus encodeRow(CoderState& state, const uint8_t* row);
}

}  // namespace norv

#endif  // NORV_ROWS_ROW_ENCODER_H

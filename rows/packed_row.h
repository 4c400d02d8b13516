// SPDX-License-Identifier: Apache-2.0
// Painting a row of changes into a packed row: one bit per pixel, the first
// pixel the top bit of the first byte, 0 before the first change, and the
// bits of the last byte beyond the width 0.
//
// Each change turns the colour of every pixel from it to the row's end, so a
// machine word's pixels are the colour of its first pixel, turned by one mask
// from each change inside it, and that colour is the last pixel of the word
// before. The changes go into a block of words without a test on where a run
// starts or ends, and the words come out in order, 4096 pixels a block.
#ifndef NORV_ROWS_PACKED_ROW_H
#define NORV_ROWS_PACKED_ROW_H

#include <cstdint>
#include <cstring>

#include "rows/row_word.h"

namespace norv {

inline constexpr uint32_t PACKED_BLOCK_PIXELS = 4096;

// Paints `width` pixels into the (width + 7) / 8 bytes of `row`.
// changesIn(end, turn) calls turn(x) for each change x below `end`, the end
// of the block, in order; the blocks come in order, so each call goes on
// where the one before stopped. A change at the width or beyond turns
// nothing. No change lies before `first`; a row with none before the width,
// half the rows of a typical page, is its bytes cleared.
template <typename ChangesIn>
inline void paintPackedRow(uint8_t* row, uint32_t width, uint32_t first, ChangesIn&& changesIn) {
  constexpr auto WORD_BITS = static_cast<uint32_t>(ROW_WORD_BITS);
  constexpr RowWord ALL = ~RowWord{0};
  if (first >= width) {
    std::memset(row, 0, (width + 7) / 8);
    return;
  }
  RowWord words[PACKED_BLOCK_PIXELS / WORD_BITS];
  RowWord colour = 0;  // ALL where the block starts in 1-bits
  for (uint32_t start = 0; start < width; start += PACKED_BLOCK_PIXELS) {
    const uint32_t end = width - start > PACKED_BLOCK_PIXELS ? start + PACKED_BLOCK_PIXELS : width;
    const uint32_t count = (end - start + WORD_BITS - 1) / WORD_BITS;
    for (uint32_t k = 0; k < count; ++k) words[k] = 0;
    changesIn(end, [&words, start](uint32_t x) {
      const uint32_t at = x - start;
      words[at / WORD_BITS] ^= ALL >> (at % WORD_BITS);
    });
    uint8_t* out = row + start / 8;
    // A word's last pixel is its first one's colour turned by its own
    // changes, an odd number of which leave their low bit set: the colour
    // goes on by one operation a word, the rest of each word's work aside.
    for (uint32_t k = 0; k + 1 < count; ++k) {
      const RowWord w = words[k] ^ colour;
      colour ^= 0 - (words[k] & 1);
      const RowWord bytes = swapRowWord(w);
      std::memcpy(out + k * sizeof(RowWord), &bytes, sizeof bytes);
    }
    // The block's last word: whole within the row, or the row's last, whose
    // bits beyond the width stay 0 and only whose bytes in the row are written.
    const uint32_t last = end - start - (count - 1) * WORD_BITS;  // 1..WORD_BITS
    RowWord w = words[count - 1] ^ colour;
    colour ^= 0 - (words[count - 1] & 1);
    w &= ALL << (WORD_BITS - last);
    const RowWord bytes = swapRowWord(w);
    std::memcpy(out + (count - 1) * sizeof(RowWord), &bytes, (last + 7) / 8);
  }
}

}  // namespace norv

#endif  // NORV_ROWS_PACKED_ROW_H

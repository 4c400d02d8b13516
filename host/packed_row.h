// Painting a row of changes into a packed row: one bit per pixel, the first
// pixel the top bit of the first byte, 0 before the first change, and the
// bits of the last byte beyond the width 0.
//
// Each change turns the colour of every pixel from it to the row's end, so a
// machine word's pixels are the colour of its first pixel, turned by one mask
// from each change inside it, and that colour is the last pixel of the word
// before. The changes go into a block of words without a test on where a run
// starts or ends, and the words come out in order, 4096 pixels a block.
#ifndef NORV_HOST_PACKED_ROW_H
#define NORV_HOST_PACKED_ROW_H

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace norv {

using PackedWord = std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>;
inline constexpr uint32_t PACKED_WORD_BITS = 8 * sizeof(PackedWord);
inline constexpr uint32_t PACKED_BLOCK_PIXELS = 4096;

// The word's pixels as bytes in row order.
inline PackedWord bigEndianWord(PackedWord w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return w;
#else
  if constexpr (sizeof(PackedWord) == 8) {
    return static_cast<PackedWord>(__builtin_bswap64(w));
  } else {
    return static_cast<PackedWord>(__builtin_bswap32(static_cast<uint32_t>(w)));
  }
#endif
}

// Paints `width` pixels into the (width + 7) / 8 bytes of `row`.
// changesIn(start, end, turn) calls turn(x) for each change x in [start, end),
// in order; the blocks come in order, so each call goes on where the one
// before stopped. A change at the width or beyond turns nothing.
template <typename ChangesIn>
inline void paintPackedRow(uint8_t* row, uint32_t width, ChangesIn&& changesIn) {
  constexpr PackedWord ALL = ~PackedWord{0};
  PackedWord words[PACKED_BLOCK_PIXELS / PACKED_WORD_BITS];
  PackedWord colour = 0;  // ALL where the block starts in 1-bits
  for (uint32_t start = 0; start < width; start += PACKED_BLOCK_PIXELS) {
    const uint32_t end = width - start > PACKED_BLOCK_PIXELS ? start + PACKED_BLOCK_PIXELS : width;
    const uint32_t count = (end - start + PACKED_WORD_BITS - 1) / PACKED_WORD_BITS;
    for (uint32_t k = 0; k < count; ++k) words[k] = 0;
    changesIn(start, end, [&words, start](uint32_t x) {
      const uint32_t at = x - start;
      words[at / PACKED_WORD_BITS] ^= ALL >> (at % PACKED_WORD_BITS);
    });
    uint8_t* out = row + start / 8;
    // A word's last pixel is its first one's colour turned by its own
    // changes, an odd number of which leave their low bit set: the colour
    // goes on by one operation a word, the rest of each word's work aside.
    for (uint32_t k = 0; k + 1 < count; ++k) {
      const PackedWord w = words[k] ^ colour;
      colour ^= 0 - (words[k] & 1);
      const PackedWord bytes = bigEndianWord(w);
      std::memcpy(out + k * sizeof(PackedWord), &bytes, sizeof bytes);
    }
    // The block's last word: whole within the row, or the row's last, whose
    // bits beyond the width stay 0 and only whose bytes in the row are written.
    const uint32_t last = end - start - (count - 1) * PACKED_WORD_BITS;  // 1..PACKED_WORD_BITS
    PackedWord w = words[count - 1] ^ colour;
    colour ^= 0 - (words[count - 1] & 1);
    w &= ALL << (PACKED_WORD_BITS - last);
    const PackedWord bytes = bigEndianWord(w);
    std::memcpy(out + (count - 1) * sizeof(PackedWord), &bytes, (last + 7) / 8);
  }
}

}  // namespace norv

#endif  // NORV_HOST_PACKED_ROW_H

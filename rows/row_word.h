// SPDX-License-Identifier: Apache-2.0
// Packed rows a machine word at a time: in the 32-bit library a 64-bit shift
// or leading-zero count takes several instructions and a register pair. The
// first pixel of a word is its top bit, as the first pixel of a byte is.
#ifndef NORV_ROWS_ROW_WORD_H
#define NORV_ROWS_ROW_WORD_H

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace norv {

using RowWord = std::conditional_t<sizeof(void*) == 8, uint64_t, uint32_t>;
inline constexpr int32_t ROW_WORD_BITS = 8 * static_cast<int32_t>(sizeof(RowWord));

// Bytes in row order as a word and back.
[[gnu::always_inline]] inline RowWord swapRowWord(RowWord word) {
  if constexpr (sizeof(RowWord) == 8) {
    return __builtin_bswap64(word);
  } else {
    return __builtin_bswap32(word);
  }
}

// The word of pixels at `bytes`.
[[gnu::always_inline]] inline RowWord loadRowWord(const uint8_t* bytes) {
  RowWord word;
  std::memcpy(&word, bytes, sizeof word);
  return swapRowWord(word);
}

}  // namespace norv

#endif  // NORV_ROWS_ROW_WORD_H

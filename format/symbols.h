// SPDX-License-Identifier: Apache-2.0
// What the symbols of the coded body are: the two alphabets, what each
// symbol stands for, and the number of mode contexts. How they are ordered
// and which model codes each is format/symbol_stream.h.
#ifndef NORV_FORMAT_SYMBOLS_H
#define NORV_FORMAT_SYMBOLS_H

#include <cstdint>

namespace norv {

// ModeSymbol: 0 horizontal, 1..7 vertical with b1 - a1 = symbol - 4, 8 pass.
inline constexpr int32_t MODE_SYMBOLS = 9;
inline constexpr int32_t MODE_HORIZONTAL = 0;
inline constexpr int32_t MODE_VERTICAL_0 = 4;  // vertical, offset 0
inline constexpr int32_t MODE_PASS = 8;
inline constexpr int32_t MAX_VERTICAL_OFFSET = 3;
// A context for each pair of the two mode symbols before; before the first
// mode symbol of an image both count as MODE_VERTICAL_0.
inline constexpr int32_t MODE_CONTEXTS = MODE_SYMBOLS * MODE_SYMBOLS;
inline constexpr int32_t MODE_HISTORY_START = MODE_VERTICAL_0;

// RunSymbol: 0..63 terminating, standing for themselves; 64..103 make-up,
// standing for 64 * (symbol - 63).
inline constexpr int32_t RUN_SYMBOLS = 104;
inline constexpr int32_t RUN_FIRST_MAKEUP = 64;  // stands for 64
inline constexpr int32_t RUN_LAST_MAKEUP = 103;  // stands for 2560
inline constexpr int32_t RUN_LONGEST_MAKEUP = 2560;
inline constexpr int32_t RUN_MAKEUP_STEP = 64;

}  // namespace norv

#endif  // NORV_FORMAT_SYMBOLS_H

// SPDX-License-Identifier: Apache-2.0
// Transition lists: a row as the positions where its colour changes.
//
// The start sentinel, then for each run of 1-bits its start and end (end
// exclusive), then the end sentinel three times. An odd index is a change to
// 1-bits, an even one (from 2 on) a change back to 0-bits. The row decoder
// builds one per row; the row encoder builds one from each packed row, so that
// both find b1 and b2 by walking the previous row's list from where the last
// search stopped: a row costs time per change, not per pixel.
#ifndef NORV_ROWS_TRANSITION_LIST_H
#define NORV_ROWS_TRANSITION_LIST_H

#include <cstdint>

namespace norv {

inline constexpr int32_t TRANSITION_START = static_cast<int32_t>(0xF0000000u);
inline constexpr int32_t TRANSITION_END = 0x10000000;
inline constexpr uint32_t TRANSITION_END_COUNT = 3;

// The list of an empty row: the start sentinel and the end sentinels.
inline void storeEmptyRow(int32_t* list) {
  list[0] = TRANSITION_START;
  for (uint32_t i = 1; i <= TRANSITION_END_COUNT; ++i) list[i] = TRANSITION_END;
}

// The index of the first entry greater than a0, walking from index p either
// way; the sentinels stop both walks.
inline int32_t firstAbove(const int32_t* list, int32_t p, int32_t a0) {
  if (list[p] > a0) {
    while (list[p - 1] > a0) --p;
  } else {
    do {
      ++p;
    } while (list[p] <= a0);
  }
  return p;
}

}  // namespace norv

#endif  // NORV_ROWS_TRANSITION_LIST_H

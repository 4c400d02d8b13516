// SPDX-License-Identifier: Apache-2.0
// Row decoder: mode and run symbols back into a row, and the row into runs.
//
// A row is held as a transition list (rows/transition_list.h).
//
// Whatever the body holds, a0 never moves back and never past the width, a
// row takes at most width + 1 modes that move it and 2 * width + 2 that leave
// it in place (one more fails the row), its list stays sorted within
// 0..width and fits the capacity below, and the run row built from it adds
// up to the width.
#ifndef NORV_ROWS_ROW_DECODER_H
#define NORV_ROWS_ROW_DECODER_H

#include <algorithm>

#include "coder/coder_state.h"
#include "rows/transition_list.h"

namespace norv {

// Every position must stay below the end sentinel, which stops the searches.
inline constexpr uint32_t MAX_DECODE_WIDTH = TRANSITION_END - 1;
// The list size the format was designed around; wider rows get longer lists.
inline constexpr uint32_t DEFAULT_TRANSITION_ENTRIES = 32768;
// The longest run one 16-bit run-row entry holds; longer runs are split.
inline constexpr int32_t RUN_ROW_MAX_ENTRY = 0xFFFF;

// Entries a transition list needs for any row of `width` that decodeRow
// builds: the sentinels and one pair per run of 1-bits, empty runs included.
// 0 when the width cannot be served; 4 bytes each fit in 32 bits.
uint32_t transitionEntriesFor(uint32_t width);
// Bytes of a run row for any row of `width`, or 0 when the width cannot be served.
uint32_t runRowBytesFor(uint32_t width);

// The index of b1 in the reference list: the first change to `colour` above
// a0, a change to colour c standing at an index of parity c (from 1 on).
// After a vertical mode it is nearly always the entry after the cursor, which
// holds the b1 of the colour before: a0 stands next to that b1, before it
// about as often as on or after it. So the entry of the colour at or after
// the cursor is tested first, with the one of that colour before it (none
// before index 1: the start sentinel stands in), and only other walks go
// through firstAbove.
inline int32_t findB1Index(const int32_t* list, int32_t cursor, int32_t a0, int32_t colour) {
  const int32_t p = cursor + ((cursor ^ colour) & 1);
  if (list[p] > a0 && list[std::max(p - 2, 0)] <= a0) [[likely]]
    return p;
  const int32_t q = firstAbove(list, cursor, a0);
  return q + ((q ^ colour) & 1);
}

// b1 and b2 in the reference list: the first change to `colour` above a0 and
// the change after it, at most the width. The cursor is where the walk starts
// and stays where it ended. Inline: decodeRow calls them for every mode.
inline int32_t findB1(const int32_t* list, int32_t& cursor, int32_t a0, int32_t width,
                      int32_t colour) {
  const int32_t p = findB1Index(list, cursor, a0, colour);
  cursor = p;
  return list[p] < width ? list[p] : width;
}

inline int32_t findB2(const int32_t* list, int32_t& cursor, int32_t a0, int32_t width,
                      int32_t colour) {
  const int32_t p = findB1Index(list, cursor, a0, colour) + 1;
  cursor = p;
  return list[p] < width ? list[p] : width;
}

// Decodes the next row into curTransitions with the build of the row coders
// that the state was made for; `changes` is the number of entries between
// the sentinels. FLT_ERR_READ when the body ends or cannot be read, or when
// the row takes more modes that leave a0 in place than it can hold changes.
FltStatus decodeRow(CoderState& state, int32_t& changes);
// The two builds that decodeRow chooses from (coder/instruction_set.h).
namespace baseline {
FltStatus decodeRow(CoderState& state, int32_t& changes);
}
namespace extended {
FltStatus decodeRow(CoderState& state, int32_t& changes);
}

// Fills a run row (count, then 16-bit runs) from a list that decodeRow built,
// of `changes` entries, and returns the number of entries. Such a list is
// sorted within 0..width whatever the body held. `runRow` must hold
// runRowBytesFor(width) bytes.
int32_t runRowFromDecodedRow(const int32_t* list, int32_t changes, uint8_t* runRow, int32_t width);

}  // namespace norv

#endif  // NORV_ROWS_ROW_DECODER_H

// Row encoder: one packed row into mode and run symbols against the previous row.
//
// The changing elements a1, a2, b1 and b2 are found in the packed bytes, a byte
// at a time through the prefix tables; the writer tries pass mode first
// (b2 < a1), then vertical (|b1 - a1| <= 3), else horizontal with two runs.
// On success the row becomes the reference row of the next one.
#ifndef NORV_ROWS_ROW_ENCODER_H
#define NORV_ROWS_ROW_ENCODER_H

#include "coder/coder_state.h"
#include "rows/prefix_tables.h"

namespace norv {

// Consecutive bits of the table's colour from bit position `start` (which
// lies in *bytes), at most end - start; 0 when end - start <= 0.
int32_t runLength(const uint8_t* bytes, int32_t start, int32_t end, const PrefixTable& table);

// The first position at or after `start` whose bit is not `bit`, or `end`.
int32_t runEnd(const uint8_t* row, int32_t start, int32_t end, uint32_t bit);

FltStatus encodeRow(CoderState& state, const uint8_t* row);

}  // namespace norv

#endif  // NORV_ROWS_ROW_ENCODER_H

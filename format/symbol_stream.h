// The coded body's grammar: mode symbols and run lengths.
//
// Each row is a sequence of mode symbols (0 horizontal, 1..7 vertical with
// offset symbol - 4 = b1 - a1, 8 pass); a horizontal mode is followed by two
// run lengths. Mode symbols are coded in one of 81 contexts chosen by the two
// mode symbols before them; the history runs across rows and is never reset.
// A run length is zero or more make-up symbols (64..103, standing for
// 64 * (symbol - 63)) and one terminating symbol (0..63, standing for itself),
// all coded with the run model of the run's colour.
#ifndef NORV_FORMAT_SYMBOL_STREAM_H
#define NORV_FORMAT_SYMBOL_STREAM_H

#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "coder/encoder.h"

namespace norv {

// ModeSymbol values.
inline constexpr int32_t MODE_HORIZONTAL = 0;
inline constexpr int32_t MODE_VERTICAL_0 = 4;  // vertical, offset 0
inline constexpr int32_t MODE_PASS = 8;
inline constexpr int32_t MAX_VERTICAL_OFFSET = 3;

// RunSymbol values.
inline constexpr int32_t RUN_FIRST_MAKEUP = 64;     // stands for 64
inline constexpr int32_t RUN_LAST_MAKEUP = 103;     // stands for 2560
inline constexpr int32_t RUN_LONGEST_MAKEUP = 2560;
inline constexpr int32_t RUN_MAKEUP_STEP = 64;

inline AdaptiveModel& modeModel(CoderState& state) {
  return state.modeModels[state.lastMode + MODE_SYMBOLS * state.prevMode];
}

// Mode symbols are the bulk of every body: they are inline so that the row
// coders and the arithmetic coder compile into one loop, with the coder's
// registers in machine registers.
[[gnu::always_inline]] inline FltStatus encodeMode(EncoderRegisters& r, CoderState& state,
                                                   int32_t mode) {
  const FltStatus status = encodeSymbol<MODE_SYMBOLS>(r, state, modeModel(state), mode);
  if (status != FLT_OK) return status;
  state.prevMode = state.lastMode;
  state.lastMode = mode;
  return FLT_OK;
}

// Codes a run length with the run rule, on registers that the caller holds
// (coder/encoder.h). Inline: each build of the row coders keeps its own copy
// out of line.
[[gnu::always_inline]] inline FltStatus encodeRun(EncoderRegisters& r, CoderState& state, AdaptiveModel& model,
                                                  int32_t length) {
  FltStatus status = FLT_OK;
  while (length >= RUN_LONGEST_MAKEUP + RUN_MAKEUP_STEP) {
    status = encodeSymbol(r, state, model, RUN_LAST_MAKEUP);
    if (status != FLT_OK) return status;
    length -= RUN_LONGEST_MAKEUP;
  }
  if (length >= RUN_MAKEUP_STEP) {
    status = encodeSymbol(r, state, model, RUN_FIRST_MAKEUP - 1 + length / RUN_MAKEUP_STEP);
    if (status != FLT_OK) return status;
    length %= RUN_MAKEUP_STEP;
  }
  return encodeSymbol(r, state, model, length);
}

// Adds up make-up symbols until a terminating one, on registers that the
// caller holds (coder/decoder.h). A sum already above `limit` (the row width:
// no run of a valid body is longer) stops the run early, so that a corrupt
// body cannot keep one run going without end.
[[gnu::always_inline]] inline FltStatus decodeRun(DecoderRegisters& r, CoderState& state, AdaptiveModel& model,
                                                  int32_t limit, int32_t& length) {
  int64_t sum = 0;
  for (;;) {
    int32_t symbol = 0;
    const FltStatus status = decodeLargeSymbol(r, state, model, symbol);
    if (status != FLT_OK) return status;
    if (symbol < RUN_FIRST_MAKEUP) {
      sum += symbol;
      break;
    }
    sum += RUN_MAKEUP_STEP * (symbol - (RUN_FIRST_MAKEUP - 1));
    if (sum > limit) break;
  }
  length = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
  return FLT_OK;
}

}  // namespace norv

#endif  // NORV_FORMAT_SYMBOL_STREAM_H

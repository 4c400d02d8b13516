// SPDX-License-Identifier: Apache-2.0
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

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "coder/encoder.h"
#include "format/symbols.h"

namespace norv {

// The mode context: a mode symbol is coded with modeModels[lastMode + 9 *
// prevMode], lastMode being the mode symbol coded last and prevMode the one
// before it; after it, it is lastMode and the last one prevMode. The history
// runs on across rows and is never reset; run symbols do not touch it.
//
// The row coders hold the history for a row as the model of the next mode
// symbol and the row of 9 models that the symbol after it is chosen from,
// so that each mode costs two additions: both rows of models are numbered by
// lastMode. The state holds the two symbols between rows.
struct ModeContext {
  AdaptiveModel* models;     // the state's 81 mode models
  AdaptiveModel* next;       // models + lastMode + 9 * prevMode
  AdaptiveModel* following;  // models + 9 * lastMode: next's row once the next symbol is lastMode
};

inline ModeContext loadModeContext(CoderState& state) {
  AdaptiveModel* const models = state.modeModels;
  const std::ptrdiff_t lastMode = state.lastMode;
  const std::ptrdiff_t prevMode = state.prevMode;
  return ModeContext{models, models + lastMode + MODE_SYMBOLS * prevMode,
                     models + MODE_SYMBOLS * lastMode};
}

// After the mode symbol `mode` has been coded.
[[gnu::always_inline]] inline void advanceModeContext(ModeContext& context, int32_t mode) {
  const std::ptrdiff_t symbol = mode;  // widened once for both addresses
  context.next = context.following + symbol;
  context.following = context.models + MODE_SYMBOLS * symbol;
}

inline void storeModeContext(CoderState& state, const ModeContext& context) {
  const int32_t lastMode = static_cast<int32_t>(context.following - context.models) / MODE_SYMBOLS;
  state.prevMode = (static_cast<int32_t>(context.next - context.models) - lastMode) / MODE_SYMBOLS;
  state.lastMode = lastMode;
}

// A mode symbol in its context, on the coder's registers; the history moves
// on only when it has been coded. Mode symbols are the bulk of every body:
// inline, so that the row coders and the arithmetic coder compile into one
// loop, with the coder's registers in machine registers.
[[gnu::always_inline]] inline FltStatus encodeMode(EncoderRegisters& r, CoderState& state,
                                                   ModeContext& context, int32_t mode) {
  const FltStatus status = encodeSymbol<MODE_SYMBOLS>(r, state, *context.next, mode);
  if (status == FLT_OK) advanceModeContext(context, mode);
  return status;
}

[[gnu::always_inline]] inline FltStatus decodeMode(DecoderRegisters& r, CoderState& state,
                                                   ModeContext& context, int32_t& mode) {
  const FltStatus status = decodeSmallSymbol<MODE_SYMBOLS>(r, state, *context.next, mode);
  if (status == FLT_OK) advanceModeContext(context, mode);
  return status;
}

// Codes a run length with the run rule, on registers that the caller holds
// (coder/encoder.h). Inline: each build of the row coders keeps its own copy
// out of line.
[[gnu::always_inline]] inline FltStatus encodeRun(EncoderRegisters& r, CoderState& state,
                                                  AdaptiveModel& model, int32_t length) {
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

// A sum of make-up symbols saturates here, far above any row: the caller
// clips the run to the row, and the sum cannot overflow however many come.
inline constexpr int32_t RUN_SATURATED = INT32_MAX - RUN_LONGEST_MAKEUP;

// Adds up make-up symbols until a terminating one, on registers that the
// caller holds (coder/decoder.h). Any number of make-up symbols may come
// before the terminating one, and all of them count, also beyond the row:
// each takes its bits of the body, so a corrupt body that keeps a run going
// ends at the body's end.
[[gnu::always_inline]] inline FltStatus decodeRun(DecoderRegisters& r, CoderState& state,
                                                  AdaptiveModel& model, int32_t& length) {
  int32_t sum = 0;
  for (;;) {
    int32_t symbol = 0;
    const FltStatus status = decodeLargeSymbol<RUN_SYMBOLS>(r, state, model, symbol);
    if (status != FLT_OK) return status;
    if (symbol < RUN_FIRST_MAKEUP) {
      length = sum + symbol;
      return FLT_OK;
    }
    sum = std::min(sum + RUN_MAKEUP_STEP * (symbol - (RUN_FIRST_MAKEUP - 1)), RUN_SATURATED);
  }
}

}  // namespace norv

#endif  // NORV_FORMAT_SYMBOL_STREAM_H

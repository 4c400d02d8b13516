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
#include "coder/instruction_set.h"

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
// (coder/encoder.h).
FltStatus encodeRun(EncoderRegisters& r, CoderState& state, AdaptiveModel& model, int32_t length);
// The same in the extended build (coder/instruction_set.h), for the row
// coders of that build; only where the processor has the instructions.
FltStatus encodeRunExtended(EncoderRegisters& r, CoderState& state, AdaptiveModel& model, int32_t length);
// Adds up make-up symbols until a terminating one, on registers that the
// caller holds (coder/decoder.h). A sum already above `limit` (the row width:
// no run of a valid body is longer) stops the run early, so that a corrupt
// body cannot keep one run going without end.
FltStatus decodeRun(DecoderRegisters& r, CoderState& state, AdaptiveModel& model, int32_t limit,
                    int32_t& length);
// The same in the extended build, likewise.
FltStatus decodeRunExtended(DecoderRegisters& r, CoderState& state, AdaptiveModel& model, int32_t limit,
                            int32_t& length);

// The run coders of one build, for the row coders built for `S`.
template <InstructionSet S>
[[gnu::always_inline]] inline FltStatus encodeRunWith(EncoderRegisters& r, CoderState& state,
                                                      AdaptiveModel& model, int32_t length) {
  if constexpr (S == InstructionSet::Extended) {
    return encodeRunExtended(r, state, model, length);
  } else {
    return encodeRun(r, state, model, length);
  }
}

template <InstructionSet S>
[[gnu::always_inline]] inline FltStatus decodeRunWith(DecoderRegisters& r, CoderState& state,
                                                      AdaptiveModel& model, int32_t limit, int32_t& length) {
  if constexpr (S == InstructionSet::Extended) {
    return decodeRunExtended(r, state, model, limit, length);
  } else {
    return decodeRun(r, state, model, limit, length);
  }
}

}  // namespace norv

#endif  // NORV_FORMAT_SYMBOL_STREAM_H

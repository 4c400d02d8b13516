/*
 * Splits a run length into make-up and terminating symbols for the arithmetic coder and adds them
 * up again when decoding. The two bodies are forced inline into a plain and an extended entry
 * point, so that each is compiled under its wrapper's settings while the logic stays shared. Both
 * builds must therefore code the same symbols.
 */
#include "format/symbol_stream.h"

namespace norv {
namespace {

[[gnu::always_inline]] inline FltStatus encodeRunBody(EncoderRegisters& r, CoderState& state,
                                                      AdaptiveModel& model, int32_t length) {
  FltStatus status = FLT_OK;
  // Stopping below 2624 keeps the next symbol within 103. A length of 2700 gives 103, leaves 140,
  // then gives 65 (128) and 12; 2623 skips the loop and gives 103 and 63.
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

[[gnu::always_inline]] inline FltStatus decodeRunBody(DecoderRegisters& r, CoderState& state,
                                                      AdaptiveModel& model, int32_t limit, int32_t& length) {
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
    // Leaves without reading a terminating symbol, so length can exceed limit and the caller has
    // to check it.
    if (sum > limit) break;
  }
  length = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
  return FLT_OK;
}

}  // namespace

FltStatus encodeRun(EncoderRegisters& r, CoderState& state, AdaptiveModel& model, int32_t length) {
  return encodeRunBody(r, state, model, length);
}

NORV_TARGET_EXTENDED FltStatus encodeRunExtended(EncoderRegisters& r, CoderState& state, AdaptiveModel& model,
                                                 int32_t length) {
  return encodeRunBody(r, state, model, length);
}

FltStatus decodeRun(DecoderRegisters& r, CoderState& state, AdaptiveModel& model, int32_t limit,
                    int32_t& length) {
  return decodeRunBody(r, state, model, limit, length);
}

NORV_TARGET_EXTENDED FltStatus decodeRunExtended(DecoderRegisters& r, CoderState& state, AdaptiveModel& model,
                                                 int32_t limit, int32_t& length) {
  return decodeRunBody(r, state, model, limit, length);
}

}  // namespace norv

// Arithmetic encoder and bit writer.
//
// Each symbol narrows [low, high) to its model slice; every bit that the
// interval settles goes most significant bit first into bitByte, whole bytes
// into ioBuffer, and a full ioBuffer to the file when the next byte needs room.
// The stream ends with the bits that pin the final interval, 22 zero bits, and
// the buffer's whole bytes; an incomplete last byte is dropped.
#ifndef NORV_CODER_ENCODER_H
#define NORV_CODER_ENCODER_H

#include "coder/coder_state.h"
#include "coder/exact_division.h"
#include "coder/renormalise.h"

namespace norv {

void startEncoding(CoderState& state);

// Stores the completed bitByte, first writing ioBuffer if it is full.
FltStatus storeByte(CoderState& state);

inline FltStatus writeBit(CoderState& state, uint32_t bit) {
  if (bit != 0) state.bitByte = static_cast<uint8_t>(state.bitByte | state.bitMask);
  state.bitMask = static_cast<uint8_t>(state.bitMask >> 1);
  return state.bitMask == 0 ? storeByte(state) : FLT_OK;
}

inline FltStatus writeBitPlusPending(CoderState& state, uint32_t bit) {
  FltStatus status = writeBit(state, bit);
  if (status != FLT_OK) return status;
  while (state.pendingBits > 0) {
    status = writeBit(state, 1 - bit);
    if (status != FLT_OK) return status;
    state.pendingBits -= 1;
  }
  return FLT_OK;
}
FltStatus flushOutput(CoderState& state);
FltStatus finishEncoding(CoderState& state);

inline FltStatus encodeSymbol(CoderState& state, AdaptiveModel& model, int32_t symbol) {
  uint32_t* cum = model.cumFreq;
  const int32_t idx = model.symbolToIndex[symbol];
  const uint32_t low = state.low;
  const uint32_t range = state.high - low;
  const uint32_t total = cum[0];
  // For index 1, cum[0] is the total and high stays where it is.
  if (idx != 1) state.high = low + divideByTotal(range * cum[idx - 1], total);
  state.low = low + divideByTotal(range * cum[idx], total);
  const Renormalised r = renormalise(state.low, state.high);
  state.low = r.low;
  state.high = r.high;
  if (r.settled != 0) {
    // The first settled bit carries the owed opposite bits behind it.
    uint32_t i = r.settled - 1;
    if (writeBitPlusPending(state, (r.settledBits >> i) & 1) != FLT_OK) return FLT_ERR_WRITE;
    while (i-- > 0) {
      if (writeBit(state, (r.settledBits >> i) & 1) != FLT_OK) return FLT_ERR_WRITE;
    }
  }
  state.pendingBits += static_cast<int32_t>(r.straddled);
  // The most frequent symbol moves nowhere: only its count and the total grow.
  if (idx == 1 && total < MODEL_MAX_TOTAL) {
    model.freq[1] += 1;
    cum[0] = total + 1;
  } else {
    modelUpdate(model, idx);
  }
  return FLT_OK;
}

}  // namespace norv

#endif  // NORV_CODER_ENCODER_H

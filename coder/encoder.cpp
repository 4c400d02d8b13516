#include "coder/encoder.h"

#include "host/kernel_services.h"

namespace norv {

void startEncoding(CoderState& state) { state.bitMask = 0x80; }

FltStatus writeBit(CoderState& state, uint32_t bit) {
  if (bit != 0) state.bitByte = static_cast<uint8_t>(state.bitByte | state.bitMask);
  state.bitMask = static_cast<uint8_t>(state.bitMask >> 1);
  if (state.bitMask == 0) {
    // A full buffer waits until the next byte needs its room.
    if (state.ioPos >= state.ioCapacity && state.ioPos != 0) {
      if (krnWrite(state.file, state.ioBuffer, state.ioPos) != static_cast<int32_t>(state.ioPos)) {
        return FLT_ERR_WRITE;
      }
      state.ioPos = 0;
    }
    state.ioBuffer[state.ioPos] = state.bitByte;
    state.ioPos += 1;
    state.bitByte = 0;
    state.bitMask = 0x80;
  }
  return FLT_OK;
}

FltStatus writeBitPlusPending(CoderState& state, uint32_t bit) {
  FltStatus status = writeBit(state, bit);
  if (status != FLT_OK) return status;
  while (state.pendingBits > 0) {
    status = writeBit(state, 1 - bit);
    if (status != FLT_OK) return status;
    state.pendingBits -= 1;
  }
  return FLT_OK;
}

FltStatus flushOutput(CoderState& state) {
  if (state.ioPos != 0) {
    if (krnWrite(state.file, state.ioBuffer, state.ioPos) != static_cast<int32_t>(state.ioPos)) {
      return FLT_ERR_WRITE;
    }
    state.ioPos = 0;
  }
  return FLT_OK;
}

FltStatus encodeSymbol(CoderState& state, AdaptiveModel& model, int32_t symbol) {
  const int32_t idx = model.symbolToIndex[symbol];
  const uint32_t range = state.high - state.low;
  const uint32_t total = model.cumFreq[0];
  const uint32_t low = state.low;
  state.high = low + (range * model.cumFreq[idx - 1]) / total;
  state.low = low + (range * model.cumFreq[idx]) / total;
  for (;;) {
    if (state.high <= CODE_HALF) {
      if (writeBitPlusPending(state, 0) != FLT_OK) return FLT_ERR_WRITE;
    } else if (state.low >= CODE_HALF) {
      if (writeBitPlusPending(state, 1) != FLT_OK) return FLT_ERR_WRITE;
      state.low -= CODE_HALF;
      state.high -= CODE_HALF;
    } else if (state.low >= CODE_QUARTER && state.high <= CODE_THREE_QUARTERS) {
      state.pendingBits += 1;
      state.low -= CODE_QUARTER;
      state.high -= CODE_QUARTER;
    } else {
      break;
    }
    state.low <<= 1;
    state.high <<= 1;
  }
  modelUpdate(model, idx);
  return FLT_OK;
}

FltStatus finishEncoding(CoderState& state) {
  state.pendingBits += 1;
  FltStatus status = writeBitPlusPending(state, state.low < CODE_QUARTER ? 0 : 1);
  if (status != FLT_OK) return status;
  // 22 zero bits: enough whole bytes for every bit the decoder will read.
  for (int i = 0; i < 22; ++i) {
    status = writeBit(state, 0);
    if (status != FLT_OK) return status;
  }
  return flushOutput(state);
}

}  // namespace norv

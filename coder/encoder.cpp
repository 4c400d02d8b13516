#include "coder/encoder.h"

#include "host/kernel_services.h"

namespace norv {

void startEncoding(CoderState& state) { state.bitMask = 0x80; }

FltStatus storeByte(CoderState& state) {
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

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

FltStatus writeLongSettled(CoderState& state, uint32_t bits, uint32_t count) {
  if (count == 0) return FLT_OK;
  const uint32_t first = (bits >> (count - 1)) & 1;
  if (writeBits(state, first, 1) != FLT_OK) return FLT_ERR_WRITE;
  const uint32_t owed = first != 0 ? 0u : 0xFFFFFFu;
  while (state.pendingBits > 0) {
    const uint32_t n = state.pendingBits < 24 ? static_cast<uint32_t>(state.pendingBits) : 24u;
    if (writeBits(state, owed & ((1u << n) - 1), n) != FLT_OK) return FLT_ERR_WRITE;
    state.pendingBits -= static_cast<int32_t>(n);
  }
  if (count == 1) return FLT_OK;
  return writeBits(state, bits & ((1u << (count - 1)) - 1), count - 1);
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

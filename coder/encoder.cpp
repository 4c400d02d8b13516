// SPDX-License-Identifier: Apache-2.0
#include "coder/encoder.h"

#include "host/kernel_services.h"

namespace norv {

void startEncoding(CoderState& state) { state.bitMask = 0x80; }

FltStatus writeBits(CoderState& state, uint32_t bits, uint32_t count) {
  const uint32_t room = static_cast<uint32_t>(__builtin_ctz(state.bitMask)) + 1;
  const uint32_t held = 8 - room + count;  // 0..31 bits in hand
  const uint32_t hand = ((static_cast<uint32_t>(state.bitByte) >> room) << count) | bits;
  const uint32_t left = held & 7;
  for (uint32_t k = held >> 3; k > 0; --k) {
    // A full buffer waits until the next byte needs its room.
    if (state.ioPos >= state.ioCapacity && state.ioPos != 0) {
      if (krnWrite(state.file, state.ioBuffer, state.ioPos) != static_cast<int32_t>(state.ioPos)) {
        return FLT_ERR_WRITE;
      }
      state.ioPos = 0;
    }
    state.ioBuffer[state.ioPos] = static_cast<uint8_t>(hand >> (left + 8 * (k - 1)));
    state.ioPos += 1;
  }
  state.bitByte = static_cast<uint8_t>((hand & ((1u << left) - 1)) << (8 - left));
  state.bitMask = static_cast<uint8_t>(0x80u >> left);
  return FLT_OK;
}

FltStatus putLongSettled(CoderState& state, uint32_t bits, uint32_t count) {
  if (count == 0) return FLT_OK;
  EncoderRegisters r = loadEncoderRegisters(state);
  // The first bit, then the owed bits 24 at a time, then the others.
  const uint32_t first = (bits >> (count - 1)) & 1;
  const uint32_t owed = first != 0 ? 0u : 0xFFFFFFu;
  uint32_t pending = r.pending;
  r.pending = 0;
  FltStatus status = putBits(r, state, first, 1);
  while (status == FLT_OK && pending > 0) {
    const uint32_t n = pending < 24 ? pending : 24u;
    status = putBits(r, state, owed & ((1u << n) - 1), n);
    pending -= n;
  }
  if (status == FLT_OK && count > 1)
    status = putBits(r, state, bits & ((1u << (count - 1)) - 1), count - 1);
  if (status != FLT_OK) r.pending = pending;
  storeEncoderRegisters(state, r);
  return status;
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
  EncoderRegisters r = loadEncoderRegisters(state);
  // One more bit owed: the bit that pins the final interval, and the owed
  // ones after it, then 22 zero bits, enough whole bytes for every bit the
  // decoder will read.
  r.pending += 1;
  FltStatus status = putSettled(r, state, r.low < CODE_QUARTER ? 0 : 1, 1);
  if (status == FLT_OK) status = putBits(r, state, 0, 22);
  storeEncoderRegisters(state, r);
  if (status != FLT_OK) return status;
  return flushOutput(state);
}

}  // namespace norv

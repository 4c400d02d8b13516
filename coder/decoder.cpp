// SPDX-License-Identifier: Apache-2.0
#include "coder/decoder.h"

#include "host/kernel_services.h"

namespace norv {
namespace {

// Takes the next byte into bitByte, refilling ioBuffer when it is used up.
inline FltStatus nextByte(CoderState& state) {
  if (state.ioPos >= state.ioFill) {
    const int32_t n = krnRead(state.file, state.ioBuffer, state.ioCapacity);
    state.ioFill = static_cast<uint32_t>(n);
    // 0 is the end of the file and -1 a failure; a count the buffer cannot
    // hold would make us read outside it, so it fails the same way.
    if (n <= 0 || static_cast<uint32_t>(n) > state.ioCapacity) return FLT_ERR_READ;
    state.ioPos = 0;
  }
  state.bitByte = state.ioBuffer[state.ioPos];
  state.ioPos += 1;
  return FLT_OK;
}

}  // namespace

ReadThroughState readBitsThroughState(DecoderRegisters r, CoderState& state, uint32_t count) {
  storeRegisters(state, r);
  uint32_t result = 0;
  FltStatus status = FLT_OK;
  while (count > 0) {
    uint32_t left = bitsLeft(state.bitMask);
    if (left == 0) {
      if (nextByte(state) != FLT_OK) {
        result <<= count;
        status = FLT_ERR_READ;
        break;
      }
      left = 8;
    }
    const uint32_t take = count < left ? count : left;
    const uint32_t rest = left - take;
    result =
        (result << take) | ((static_cast<uint32_t>(state.bitByte) >> rest) & ((1u << take) - 1));
    state.bitMask = static_cast<uint8_t>(1u << rest);
    count -= take;
  }
  return ReadThroughState{loadRegisters(state), result, status};
}

FltStatus startDecoding(CoderState& state) {
  DecoderRegisters r = loadRegisters(state);
  uint32_t bits = 0;
  const FltStatus status = readBits(r, state, 17, bits);
  storeRegisters(state, r);
  if (status != FLT_OK) return FLT_ERR_READ;
  state.value = bits;
  return FLT_OK;
}

}  // namespace norv

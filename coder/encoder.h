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

// The low `count` bits of `bits` (at most 24), the first as the most
// significant: what `count` calls of writeBit do, with the same stores at the
// same points. Symbols settle about two bits each at random, so the common
// case takes no branch on the bits: with room for three more bytes in
// ioBuffer, three are stored and ioPos moves past the completed ones only.
inline FltStatus writeBits(CoderState& state, uint32_t bits, uint32_t count) {
  const uint32_t room = static_cast<uint32_t>(__builtin_ctz(state.bitMask)) + 1;
  const uint32_t held = 8 - room + count;  // 0..31 bits in hand
  const uint32_t hand = ((static_cast<uint32_t>(state.bitByte) >> room) << count) | bits;
  const uint32_t left = held & 7;
  const uint32_t pos = state.ioPos;
  if (pos + 3 < state.ioCapacity) {
    // Every field is read before the first byte goes out, which may alias it.
    uint8_t* out = state.ioBuffer + pos;
    const uint32_t aligned = (hand << (31 - held)) << 1;
    state.ioPos = pos + (held >> 3);
    state.bitByte = static_cast<uint8_t>((hand & ((1u << left) - 1)) << (8 - left));
    state.bitMask = static_cast<uint8_t>(0x80u >> left);
    out[0] = static_cast<uint8_t>(aligned >> 24);
    out[1] = static_cast<uint8_t>(aligned >> 16);
    out[2] = static_cast<uint8_t>(aligned >> 8);
    return FLT_OK;
  }
  for (uint32_t k = held >> 3; k > 0; --k) {
    state.bitByte = static_cast<uint8_t>(hand >> (left + 8 * (k - 1)));
    if (storeByte(state) != FLT_OK) return FLT_ERR_WRITE;
  }
  state.bitByte = static_cast<uint8_t>((hand & ((1u << left) - 1)) << (8 - left));
  state.bitMask = static_cast<uint8_t>(0x80u >> left);
  return FLT_OK;
}

// writeSettled for more than 24 bits in all.
FltStatus writeLongSettled(CoderState& state, uint32_t bits, uint32_t count);

// The `count` (0..17) bits an interval has settled: the first, then the
// opposite bits owed to it, then the others. With none settled the owed bits
// stay owed.
inline FltStatus writeSettled(CoderState& state, uint32_t bits, uint32_t count) {
  const uint32_t pending = static_cast<uint32_t>(state.pendingBits);
  if (pending + count > 24) return writeLongSettled(state, bits, count);
  // The first bit b, `pending` copies of 1 - b, then the other count - 1 bits
  // is bits + (2^pending - 1) * 2^(count - 1), whatever b is. No branch on
  // count: for 0 the shift is junk and the mask of width 0 drops it.
  const uint32_t none = ((count + 31) >> 5) ^ 1;  // 1 when count is 0, else 0
  const uint32_t total = (pending + count) & (none - 1);
  const uint32_t value = (bits + (((1u << pending) - 1) << ((count - 1) & 31))) & ((1u << total) - 1);
  state.pendingBits = static_cast<int32_t>(pending & (0u - none));
  return writeBits(state, value, total);
}

// N: the model's symbol count when the caller knows it, else 0.
template <int32_t N = 0>
inline FltStatus encodeSymbol(CoderState& state, AdaptiveModel& model, int32_t symbol) {
  uint32_t* cum = model.cumFreq;
  const int32_t idx = model.symbolToIndex[symbol];
  const uint32_t low = state.low;
  const uint32_t range = state.high - low;
  const uint32_t total = cum[0];
  // For index 1, cum[0] is the total and high comes out where it was.
  state.high = low + divideByTotal(range * cum[idx - 1], total);
  state.low = low + divideByTotal(range * cum[idx], total);
  const Renormalised r = renormalise(state.low, state.high);
  state.low = r.low;
  state.high = r.high;
  if (writeSettled(state, r.settledBits, r.settled) != FLT_OK) return FLT_ERR_WRITE;
  state.pendingBits += static_cast<int32_t>(r.straddled);
  if (idx == 1 && total < MODEL_MAX_TOTAL) {
    // The most frequent symbol moves nowhere: only its count and the total grow.
    model.freq[1] += 1;
    cum[0] = total + 1;
  } else if constexpr (N > 0) {
    modelUpdateOf<N>(model, idx);
  } else {
    modelUpdate(model, idx);
  }
  return FLT_OK;
}

}  // namespace norv

#endif  // NORV_CODER_ENCODER_H

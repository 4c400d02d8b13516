// SPDX-License-Identifier: Apache-2.0
// Arithmetic encoder and bit writer.
//
// Each symbol narrows [low, high) to its model slice; every bit that the
// interval settles goes most significant bit first into bitByte, whole bytes
// into ioBuffer, and a full ioBuffer to the file when the next byte needs room.
// The stream ends with the bits that pin the final interval, 22 zero bits, and
// the buffer's whole bytes; an incomplete last byte is dropped.
#ifndef NORV_CODER_ENCODER_H
#define NORV_CODER_ENCODER_H

#include <cstring>

#include "coder/coder_state.h"
#include "coder/exact_division.h"
#include "coder/renormalise.h"

namespace norv {

void startEncoding(CoderState& state);

// The bit writer's one slow path: the low `count` bits of `bits` (at most
// 24), the first as the most significant, byte by byte into ioBuffer, which
// goes to the file when it is full and the next byte needs its room.
FltStatus writeBits(CoderState& state, uint32_t bits, uint32_t count);
// Writes the bytes ioBuffer holds to the file.
FltStatus flushOutput(CoderState& state);
// Ends the stream: the bits that pin the final interval, 22 zero bits, and
// the buffer's whole bytes; an incomplete last byte is dropped.
FltStatus finishEncoding(CoderState& state);

// While rows are coded, the coder's registers and the bits not yet stored
// live in an EncoderRegisters record that the compiler can keep in machine
// registers; CoderState holds them between calls and whenever a write to the
// file may be due.
struct EncoderRegisters {
  uint32_t low;
  uint32_t high;
  uint32_t pending;  // opposite bits owed to the next settled bit
  uint32_t window;   // bits not yet stored, the first as the top bit; 0 below them
  uint32_t bits;     // bits in window, 0..7 between symbols
  uint8_t* out;      // ioBuffer + ioPos
  uint8_t* end;      // ioBuffer + ioCapacity
};

inline EncoderRegisters loadEncoderRegisters(const CoderState& state) {
  return EncoderRegisters{state.low,
                          state.high,
                          static_cast<uint32_t>(state.pendingBits),
                          static_cast<uint32_t>(state.bitByte) << 24,
                          7 - static_cast<uint32_t>(__builtin_ctz(state.bitMask)),
                          state.ioBuffer + state.ioPos,
                          state.ioBuffer + state.ioCapacity};
}

inline void storeEncoderRegisters(CoderState& state, const EncoderRegisters& r) {
  state.low = r.low;
  state.high = r.high;
  state.pendingBits = static_cast<int32_t>(r.pending);
  state.ioPos = static_cast<uint32_t>(r.out - state.ioBuffer);
  state.bitByte = static_cast<uint8_t>(r.window >> 24);
  state.bitMask = static_cast<uint8_t>(0x80u >> r.bits);
}

// The bit writer's fast path, on the registers. With four bytes of room in
// ioBuffer, all four are stored and `out` moves past the completed ones
// only; the others are stored again later. Nearer the end writeBits stores
// byte by byte and writes ioBuffer to the file when its next byte needs room.
// The window is 32 bits wide, as the at most 7 bits held and 24 put in fit:
// a 64-bit one costs the 32-bit library a register pair and double-width
// shifts on every symbol.
[[gnu::always_inline]] inline FltStatus putBits(EncoderRegisters& r, CoderState& state,
                                                uint32_t value, uint32_t count) {
  if (r.end - r.out < 4) [[unlikely]] {
    storeEncoderRegisters(state, r);
    const FltStatus status = writeBits(state, value, count);
    r = loadEncoderRegisters(state);
    return status;
  }
  // bits + count is at most 31; the shift comes to 32 only when both are 0,
  // and then value is 0 too, so that it may be taken modulo 32.
  r.window |= value << ((32 - r.bits - count) & 31);
  r.bits += count;
  const uint32_t bigEndian = __builtin_bswap32(r.window);
  std::memcpy(r.out, &bigEndian, 4);
  const uint32_t whole = r.bits >> 3;
  r.out += whole;
  r.window <<= 8 * whole;
  r.bits &= 7;
  return FLT_OK;
}

// putSettled when the owed bits and the settled ones come to more than 24,
// on the registers that the state holds. Out of line: it is rare.
[[gnu::noinline]] FltStatus putLongSettled(CoderState& state, uint32_t bits, uint32_t count);

// The `count` (0..17) bits an interval has settled: the first, then the
// opposite bits owed to it, then the others. With none settled the owed bits
// stay owed.
[[gnu::always_inline]] inline FltStatus putSettled(EncoderRegisters& r, CoderState& state,
                                                   uint32_t bits, uint32_t count) {
  const uint32_t pending = r.pending;
  if (pending + count > 24) [[unlikely]] {
    storeEncoderRegisters(state, r);
    const FltStatus status = putLongSettled(state, bits, count);
    r = loadEncoderRegisters(state);
    return status;
  }
  // The first bit b, `pending` copies of 1 - b, then the other count - 1 bits
  // is bits + (2^pending - 1) * 2^(count - 1), whatever b is. No branch on
  // count: for 0 the shift is junk and the mask of width 0 drops it.
  const uint32_t none = ((count + 31) >> 5) ^ 1;  // 1 when count is 0, else 0
  const uint32_t total = (pending + count) & (none - 1);
  const uint32_t value =
      (bits + (((1u << pending) - 1) << ((count - 1) & 31))) & ((1u << total) - 1);
  r.pending = pending & (0u - none);
  return putBits(r, state, value, total);
}

// N: the model's symbol count when the caller knows it, else 0.
template <int32_t N = 0>
[[gnu::always_inline]] inline FltStatus encodeSymbol(EncoderRegisters& r, CoderState& state,
                                                     AdaptiveModel& model, int32_t symbol) {
  uint32_t* cum = model.cumFreq;
  const int32_t idx = model.symbolToIndex[symbol];
  const uint32_t low = r.low;
  const uint32_t range = r.high - low;
  const uint32_t total = cum[0];
  // For index 1, cum[0] is the total and high comes out where it was.
  const TotalDivisor divisor = divisorFor(total);
  const Renormalised n = renormalise(low + divideBy(range * cum[idx], divisor),
                                     low + divideBy(range * cum[idx - 1], divisor));
  r.low = n.low;
  r.high = n.high;
  if (putSettled(r, state, n.settledBits, n.settled) != FLT_OK) return FLT_ERR_WRITE;
  r.pending += n.straddled;
  if constexpr (N > 0) {
    // No branch on whether the symbol is the most frequent one, which half
    // the mode symbols are not, at random: the in-place update covers it,
    // adding 1 to the total alone.
    modelUpdateInPlace<N>(model, idx);
  } else if (idx == 1 && total < MODEL_MAX_TOTAL) {
    // The most frequent symbol moves nowhere: only its count and the total grow.
    model.freq[1] += 1;
    cum[0] = total + 1;
  } else {
    modelUpdate(model, idx);
  }
  return FLT_OK;
}

}  // namespace norv

#endif  // NORV_CODER_ENCODER_H

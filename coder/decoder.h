// SPDX-License-Identifier: Apache-2.0
// Arithmetic decoder and bit reader: the mirror of the encoder.
//
// value is a 17-bit window on the code stream, kept inside [low, high) by the
// same subtractions; each symbol is the model slice that holds value. The bit
// reader refills ioBuffer with ioCapacity bytes whenever it is used up; the end
// of the file or a failed read is FLT_ERR_READ at the first missing bit.
//
// The renormalisation doubles low and high and shifts one new bit into value
// per doubling. The subtractions leave value - low unchanged and the tests look
// only at low and high, so the decoder works out the doublings first and then
// takes all their bits at once: the same bits, read at the same points.
//
// While a row decodes, the registers live in a DecoderRegisters record that
// the compiler can keep in machine registers; CoderState holds them between
// calls and whenever a read may be due.
#ifndef NORV_CODER_DECODER_H
#define NORV_CODER_DECODER_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "coder/coder_state.h"
#include "coder/debug_check.h"
#include "coder/exact_division.h"
#include "coder/renormalise.h"

namespace norv {

// Primes the decoder: the first 17 bits of the body into value.
FltStatus startDecoding(CoderState& state);

// Bits of bitByte not yet taken: bitMask names the bit taken last.
inline uint32_t bitsLeft(uint8_t mask) {
  return mask == 0 ? 0u : static_cast<uint32_t>(__builtin_ctz(mask));
}

// Four bytes read as a big-endian number.
inline uint32_t bigEndian32(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return word;
#else
  return __builtin_bswap32(word);
#endif
}

// The coder's registers, and where the next bit stands in ioBuffer: a bit
// count from a base byte. A read takes the four bytes around that bit straight
// from ioBuffer, so no window of bits is carried from one symbol to the next
// and nothing is topped up: one count moves. Only bytes that ioBuffer holds
// are read there, and near the end of them the slow path, bit by bit, takes
// over, so every read of the file happens where it would make it;
// storeRegisters turns the count back into ioPos, bitByte and bitMask.
struct DecoderRegisters {
  uint32_t low;
  uint32_t high;
  uint32_t offset;      // value - low, which is all the slice search needs
  uint32_t taken;       // bits taken since base[0]'s first
  uint32_t fastTaken;   // while taken is below this, base + taken / 8 holds four bytes
  const uint8_t* base;  // the byte that holds the next bit when the registers were loaded
};

// A read takes at most 24 bits: the four bytes at taken / 8 hold at least 25
// from the next one on.
inline constexpr uint32_t FAST_READ_BYTES = 4;
// taken stays below 2^31 within one loading of the registers: beyond this
// many bytes the slow path takes the reads and loads the registers anew.
inline constexpr uint32_t FAST_READ_SPAN = 1u << 27;

inline DecoderRegisters loadRegisters(const CoderState& state) {
  // After a failed read ioFill may say anything; nothing more is taken then.
  const uint32_t fill = state.ioFill <= state.ioCapacity ? state.ioFill : state.ioPos;
  // The bits of bitByte not taken yet, none before the first byte: bitByte
  // is ioBuffer[ioPos - 1] whenever some are left.
  const uint32_t left = bitsLeft(state.bitMask);
  const uint32_t first = left != 0 ? state.ioPos - 1 : state.ioPos;
  const uint32_t held = fill > first ? fill - first : 0;
  const uint32_t span = held < FAST_READ_SPAN ? held : FAST_READ_SPAN;
  return DecoderRegisters{state.low,
                          state.high,
                          state.value - state.low,
                          left != 0 ? 8 - left : 0,
                          span >= FAST_READ_BYTES ? 8 * (span - (FAST_READ_BYTES - 1)) : 0,
                          state.ioBuffer + first};
}

inline void storeRegisters(CoderState& state, const DecoderRegisters& r) {
  state.low = r.low;
  state.high = r.high;
  state.value = r.low + r.offset;
  // Nothing taken since the registers were loaded: the bit reader's fields
  // stay as they are (before the first byte, bitMask stays 0).
  if (r.taken == 0) return;
  const uint32_t pos = static_cast<uint32_t>(r.base - state.ioBuffer) + ((r.taken + 7) >> 3);
  if (pos != state.ioPos) {
    state.ioPos = pos;
    state.bitByte = state.ioBuffer[pos - 1];
  }
  state.bitMask = static_cast<uint8_t>(1u << ((0u - r.taken) & 7));
}

// The bit reader's slow path, near the end of the bytes that ioBuffer holds:
// the registers go back into the state, the bits are taken byte by byte from
// ioBuffer, which is refilled from the file when it is used up, and the
// registers come out again. The end of the file or a failed read is
// FLT_ERR_READ at the first missing bit. Out of line and by value, so that
// the callers' registers stay in machine registers.
struct ReadThroughState {
  DecoderRegisters registers;
  uint32_t bits;
  FltStatus status;
};
[[gnu::noinline]] ReadThroughState readBitsThroughState(DecoderRegisters r, CoderState& state,
                                                        uint32_t count);

// The bit reader's fast path: the next `count` bits (at most 24), the first
// as the most significant, shifted into the low end of `bits`, from ioBuffer
// when it holds four bytes from the next bit's on. The bytes depend only on
// the count before this read, so they are at hand before `count` is known.
[[gnu::always_inline]] inline FltStatus readBits(DecoderRegisters& r, CoderState& state,
                                                 uint32_t count, uint32_t& bits) {
  if (r.taken >= r.fastTaken) [[unlikely]] {
    const ReadThroughState read = readBitsThroughState(r, state, count);
    r = read.registers;
    bits = (bits << count) | read.bits;
    return read.status;
  }
  const uint32_t next = bigEndian32(r.base + (r.taken >> 3)) << (r.taken & 7);
  // Two shifts, so that taking no bits is no shift by the width.
  bits = (bits << count) | ((next >> 1) >> (31 - count));
  r.taken += count;
  return FLT_OK;
}

// The interval narrowed to the slice [low + lowStep, sliceHigh) that holds
// value, renormalised, with the doublings' bits shifted into value.
[[gnu::always_inline]] inline FltStatus narrowTo(DecoderRegisters& r, CoderState& state,
                                                 uint32_t lowStep, uint32_t sliceHigh) {
  const uint32_t offset = r.offset - lowStep;  // value - the slice's low; the subtractions keep it
  // The decoder needs only the doublings of both kinds together, which the
  // compiler sees renormalise() count in one go.
  const Renormalised n = renormalise(r.low + lowStep, sliceHigh);
  const uint32_t doublings = n.settled + n.straddled;
  r.low = n.low;
  r.high = n.high;
  // offset < the slice's range, so its doublings stay within 17 bits.
  r.offset = offset;
  return readBits(r, state, doublings, r.offset);
}

// The slice at index idx, whose bounds are `above` = cum[idx - 1] * range and
// `below` = cum[idx] * range. For index 1 the upper bound is low + range, high
// itself; the multiply for the division costs less than a branch on the index.
[[gnu::always_inline]] inline FltStatus narrowToSlice(DecoderRegisters& r, CoderState& state,
                                                      uint32_t total, uint32_t above,
                                                      uint32_t below) {
  const uint32_t lowStep = divideByTotal(below, total);
  const uint32_t sliceHigh = r.low + divideByTotal(above, total);
  return narrowTo(r, state, lowStep, sliceHigh);
}

// The same for a model of at least two symbols, whose total is at least 2:
// its reciprocal made ready once for both bounds, which on 32-bit targets
// takes the double-width shift out of each division. A model of one symbol
// has a total of 1, whose moved-up reciprocal, 2^64, fits no 64 bits.
[[gnu::always_inline]] inline FltStatus narrowToSlice(DecoderRegisters& r, CoderState& state,
                                                      TotalDivisor divisor, uint32_t above,
                                                      uint32_t below) {
  const uint32_t lowStep = divideBy(below, divisor);
  const uint32_t sliceHigh = r.low + divideBy(above, divisor);
  return narrowTo(r, state, lowStep, sliceHigh);
}

// `yes` ? a : b by masks: a comparison of products is a coin toss, and
// compilers turn such a choice into a branch as often as not.
inline uint32_t chooseIf(bool yes, uint32_t a, uint32_t b) {
  return b ^ ((a ^ b) & (0u - static_cast<uint32_t>(yes)));
}

// The bounds of the slice at index 1, 2 or 3 from the products of the first
// four cumulative counts: index 2 when product1 >= scaled, 3 when product2 is
// as well. Conditional moves on x86, masks elsewhere.
struct SliceProducts {
  uint32_t above;
  uint32_t below;
};

[[gnu::always_inline]] inline SliceProducts firstSlices(uint32_t scaled, uint32_t product0,
                                                        uint32_t product1, uint32_t product2,
                                                        uint32_t product3) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  // cmov is an i686 instruction. Each product may stay in memory, which the
  // 32-bit target, short of registers, makes use of.
  uint32_t above = product0;
  uint32_t below = product1;
  __asm__(
      "cmpl %[scaled], %[p1]\n\t"
      "cmovael %[p1], %[above]\n\t"
      "cmovael %[p2], %[below]\n\t"
      "cmpl %[scaled], %[p2]\n\t"
      "cmovael %[p2], %[above]\n\t"
      "cmovael %[p3], %[below]"
      : [above] "+&r"(above), [below] "+&r"(below)
      : [scaled] "r"(scaled), [p1] "rm"(product1), [p2] "rm"(product2), [p3] "rm"(product3)
      : "cc");
  return SliceProducts{above, below};
#else
  const bool past1 = product1 >= scaled;
  const bool past2 = product2 >= scaled;
  return SliceProducts{chooseIf(past2, product2, chooseIf(past1, product1, product0)),
                       chooseIf(past2, product3, chooseIf(past1, product2, product1))};
#endif
}

// Beyond index 3 the indices 4 .. n - 1 fall into blocks of this many,
// counted in two rounds.
inline constexpr int32_t LARGE_SYMBOL_BLOCK = 10;

// A symbol of a model of any size (the run symbols, whose indices spread
// wider than the modes'): the first three indices counted as for a mode
// symbol, the others counted without a branch on the comparisons, first the
// blocks whose last comparison holds, then the comparisons in the block after
// them: two rounds of loads and products that do not wait for each other
// within a round, where a halving would wait for each of its seven steps in
// turn. With the symbol count N known when compiling (whole blocks), no read
// goes beyond cum[N]; with N = 0, any model, the reads stop at cum[n].
template <int32_t N = 0>
[[gnu::always_inline]] inline FltStatus decodeLargeSymbol(DecoderRegisters& r, CoderState& state,
                                                          AdaptiveModel& model, int32_t& symbol) {
  constexpr int32_t B = LARGE_SYMBOL_BLOCK;
  static_assert(N == 0 || (N > 4 && (N - 4) % B == 0));
  NORV_CHECK(N == 0 || model.symbolCount == N);
  uint32_t* cum = model.cumFreq;
  const int32_t n = N > 0 ? N : model.symbolCount;
  // cum[n] = 0, so no comparison holds beyond n.
  const auto sumAt = [cum, n](int32_t i) { return N > 0 ? cum[i] : cum[std::min(i, n)]; };
  const uint32_t low = r.low;
  const uint32_t high = r.high;
  const uint32_t range = high - low;
  const uint32_t total = cum[0];
  // The slice at index i holds the target ((value - low + 1) * total - 1) / range
  // exactly when cum[i] <= target, that is when cum[i] * range < scaled: the
  // search needs no division. Neither product reaches 2^32. The search finds
  // the first index from 1 on where that holds; cum[n] = 0 ends it at n.
  const uint32_t scaled = (r.offset + 1) * total;
  int32_t idx = 1;
  uint32_t above = total * range;
  uint32_t below = sumAt(1) * range;
  const uint32_t product1 = below;
  const uint32_t product2 = sumAt(2) * range;
  const uint32_t product3 = sumAt(3) * range;
  const bool past1 = product1 >= scaled;
  const bool past2 = product2 >= scaled;
  const bool past3 = product3 >= scaled;
  idx += static_cast<int32_t>(past1) + static_cast<int32_t>(past2) + static_cast<int32_t>(past3);
  const SliceProducts first = firstSlices(scaled, above, product1, product2, product3);
  above = first.above;
  below = first.below;
  if (past3) {
    // The slice lies in 4 .. n. Block k holds 4 + B * k .. 3 + B * (k + 1),
    // and when the comparison holds at its last index it holds on all of it;
    // the last block needs no test, nothing follows it.
    const int32_t blocks = (n - 4 + B - 1) / B;
    int32_t full = 0;
#pragma GCC unroll 16
    for (int32_t k = 0; k + 1 < blocks; ++k)
      full += static_cast<int32_t>(cum[3 + B * (k + 1)] * range >= scaled);
    const int32_t start = 4 + B * full;
    int32_t beyond = 0;
#pragma GCC unroll 16
    for (int32_t t = 0; t < B; ++t)
      beyond += static_cast<int32_t>(sumAt(start + t) * range >= scaled);
    idx = start + beyond;
    above = cum[idx - 1] * range;
    below = cum[idx] * range;
  }
  const FltStatus status = narrowToSlice(r, state, total, above, below);
  if (status != FLT_OK) return status;
  symbol = model.indexToSymbol[idx];
  // The most frequent symbol moves nowhere: only its count and the total grow.
  if (idx == 1 && total < MODEL_MAX_TOTAL) {
    model.freq[1] += 1;
    cum[0] = total + 1;
  } else {
    modelUpdateInPlace<0>(model, idx);
  }
  return FLT_OK;
}

// A symbol of an alphabet of `n` (the mode symbols), most often index 1, 2 or
// 3, at random. Those three are counted rather than branched to, the slice
// bounds chosen from products already made, and the model update takes no
// branch on the index either.
template <int32_t n>
[[gnu::always_inline]] inline FltStatus decodeSmallSymbol(DecoderRegisters& r, CoderState& state,
                                                          AdaptiveModel& model, int32_t& symbol) {
  static_assert(n >= 4);
  NORV_CHECK(model.symbolCount == n);
  uint32_t* cum = model.cumFreq;
  const uint32_t low = r.low;
  const uint32_t high = r.high;
  const uint32_t range = high - low;
  const uint32_t total = cum[0];
  const uint32_t scaled = (r.offset + 1) * total;  // as in decodeLargeSymbol
  // The products that the first indices need, chosen from rather than loaded
  // and multiplied again once the index is known: the next symbol waits for
  // these bounds.
  const uint32_t product0 = total * range;
  const uint32_t product1 = cum[1] * range;
  const uint32_t product2 = cum[2] * range;
  const uint32_t product3 = cum[3] * range;
  const bool past1 = product1 >= scaled;
  const bool past2 = product2 >= scaled;
  const bool past3 = product3 >= scaled;
  int32_t idx =
      1 + static_cast<int32_t>(past1) + static_cast<int32_t>(past2) + static_cast<int32_t>(past3);
  const SliceProducts first = firstSlices(scaled, product0, product1, product2, product3);
  uint32_t above = first.above;
  uint32_t below = first.below;
  if (past3) {
    // The slice lies in 4 .. n, and a walk down them would stop at one index
    // about as often as at the next: the rest are counted too (cum[n] = 0
    // ends them), and the bounds are taken at the count.
    int32_t beyond = 0;
#pragma GCC unroll 8
    for (int32_t k = 4; k < n; ++k) beyond += static_cast<int32_t>(cum[k] * range >= scaled);
    idx = 4 + beyond;
    above = cum[idx - 1] * range;
    below = cum[idx] * range;
  }
  const FltStatus status = narrowToSlice(r, state, divisorFor(total), above, below);
  if (status != FLT_OK) return status;
  symbol = model.indexToSymbol[idx];
  modelUpdateInPlace<n>(model, idx);
  return FLT_OK;
}

}  // namespace norv

#endif  // NORV_CODER_DECODER_H

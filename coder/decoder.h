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
#ifndef NORV_CODER_DECODER_H
#define NORV_CODER_DECODER_H

#include "coder/coder_state.h"
#include "coder/exact_division.h"
#include "coder/renormalise.h"

namespace norv {

FltStatus startDecoding(CoderState& state);
FltStatus readBit(CoderState& state, uint32_t& bit);

// Bits of bitByte not yet taken: bitMask names the bit taken last.
inline uint32_t bitsLeft(uint8_t mask) {
  return mask == 0 ? 0u : static_cast<uint32_t>(__builtin_ctz(mask));
}

// The part of readBits that takes further bytes, refilling ioBuffer as needed.
FltStatus readBitsAcrossBytes(CoderState& state, uint32_t count, uint32_t& bits);

// The next `count` bits (at most 24), the first as the most significant.
inline FltStatus readBits(CoderState& state, uint32_t count, uint32_t& bits) {
  const uint32_t left = bitsLeft(state.bitMask);
  if (count >= left) return readBitsAcrossBytes(state, count, bits);
  // All the bits lie in the byte already taken apart.
  const uint32_t rest = left - count;
  bits = (static_cast<uint32_t>(state.bitByte) >> rest) & ((1u << count) - 1);
  state.bitMask = static_cast<uint8_t>(1u << rest);
  return FLT_OK;
}

inline FltStatus decodeSymbol(CoderState& state, AdaptiveModel& model, int32_t& symbol) {
  uint32_t* cum = model.cumFreq;
  const uint32_t low = state.low;
  const uint32_t range = state.high - low;
  const uint32_t total = cum[0];
  // The slice at index i holds the target ((value - low + 1) * total - 1) / range
  // exactly when cum[i] <= target, that is when cum[i] * range < scaled: the
  // search needs no division. Neither product reaches 2^32.
  const uint32_t scaled = (state.value - low + 1) * total;
  int32_t idx = 1;
  if (cum[1] * range >= scaled) {
    int32_t lo = 2;
    int32_t hi = model.symbolCount;
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      if (cum[mid] * range >= scaled) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    idx = lo;
    state.high = low + divideByTotal(range * cum[idx - 1], total);
  }
  // For index 1, cum[0] is the total and high stays where it is.
  state.low = low + divideByTotal(range * cum[idx], total);

  const uint32_t offset = state.value - state.low;  // the subtractions keep it
  const Renormalised r = renormalise(state.low, state.high);
  const uint32_t doublings = r.settled + r.straddled;
  state.low = r.low;
  state.high = r.high;
  if (doublings != 0) {
    uint32_t bits = 0;
    const FltStatus status = readBits(state, doublings, bits);
    state.value = r.low + ((offset << doublings) | bits);
    if (status != FLT_OK) return status;
  } else {
    state.value = r.low + offset;
  }

  symbol = model.indexToSymbol[idx];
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

#endif  // NORV_CODER_DECODER_H

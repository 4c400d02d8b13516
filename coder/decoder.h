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
  if (count < left) {
    // All the bits lie in the byte already taken apart.
    const uint32_t rest = left - count;
    bits = (static_cast<uint32_t>(state.bitByte) >> rest) & ((1u << count) - 1);
    state.bitMask = static_cast<uint8_t>(1u << rest);
    return FLT_OK;
  }
  const uint32_t pos = state.ioPos;
  if (pos + 3 > state.ioFill) return readBitsAcrossBytes(state, count, bits);
  // The bytes that the bits reach are already in ioBuffer: take them from a
  // window of the rest of bitByte and the next three bytes, no read needed.
  const uint8_t* next = state.ioBuffer + pos;
  const uint32_t window = static_cast<uint32_t>(state.bitByte) << 24 |
                          static_cast<uint32_t>(next[0]) << 16 |
                          static_cast<uint32_t>(next[1]) << 8 | next[2];
  bits = (window >> (24 + left - count)) & ((1u << count) - 1);
  const uint32_t beyond = count - left;  // bits from the next bytes, at most 24
  const uint32_t bytes = (beyond + 7) >> 3;
  if (bytes != 0) state.bitByte = next[bytes - 1];
  state.ioPos = pos + bytes;
  state.bitMask = static_cast<uint8_t>(1u << (8 * bytes - beyond));
  return FLT_OK;
}

// The decoder's renormalisation: the same low and high as renormalise() in
// coder/renormalise.h, and the number of doublings that took them there, the
// settled and the straddled ones together. Position by position from the top,
// low and high - 1 agree (a settled doubling) down to the first bit where they
// differ; from the bit below that on, each quarter step needs low to read 1 and
// high - 1 to read 0. Moving those second bits up by one lines both runs up as
// a single run of ones, and at the differing bit and below it neither reads
// both: low 0 and high - 1 1 at the first one, and a straddle bit differs. So a
// leading-ones count finds all the doublings (17 when the two agree in all
// bits), after which low is below the half and high - 1 in the upper half.
struct DecoderRenormalised {
  uint32_t low;
  uint32_t high;
  uint32_t doublings;
};

inline DecoderRenormalised decoderRenormalise(uint32_t low, uint32_t high) {
  constexpr uint32_t MASK16 = CODE_HALF - 1;
  const uint32_t top = high - 1;
  const uint32_t steps = ~(low ^ top) | ((low & ~top) << 1);
  // The 17 bits at the top of the word; the ones below stop the count at 17.
  const uint32_t doublings = countLeadingZeros32(~(steps << 15));
  const uint32_t newLow = (low << doublings) & MASK16;
  const uint32_t newTop = (((top << doublings) | ((1u << doublings) - 1)) & MASK16) | CODE_HALF;
  return DecoderRenormalised{newLow, newTop + 1, doublings};
}

// How decodeSymbol looks for the slice that holds the value.
enum class SliceSearch {
  Linear,  // index by index: for small, skewed alphabets (the mode symbols)
  Hybrid,  // the first few indices, then a binary search (the run symbols)
};

// Indices the hybrid search tries one by one before it halves.
inline constexpr int32_t LINEAR_SLICES = 8;

template <SliceSearch search>
[[gnu::always_inline]] inline FltStatus decodeSymbolBy(CoderState& state, AdaptiveModel& model,
                                                       int32_t& symbol) {
  uint32_t* cum = model.cumFreq;
  const uint32_t low = state.low;
  const uint32_t value = state.value;
  const uint32_t range = state.high - low;
  const uint32_t total = cum[0];
  // The slice at index i holds the target ((value - low + 1) * total - 1) / range
  // exactly when cum[i] <= target, that is when cum[i] * range < scaled: the
  // search needs no division. Neither product reaches 2^32. Both searches find
  // the first index from 1 on where that holds; cum[n] = 0 ends them at n.
  const uint32_t scaled = (value - low + 1) * total;
  int32_t idx = 1;
  uint32_t sliceLow = 0;
  uint32_t sliceHigh = state.high;  // for index 1, cum[0] is the total
  uint32_t below = cum[1] * range;
  if (below >= scaled) {
    uint32_t above = below;
    idx = 2;
    below = cum[2] * range;
    if constexpr (search == SliceSearch::Linear) {
      while (below >= scaled) {
        above = below;
        idx += 1;
        below = cum[idx] * range;
      }
    } else {
      const int32_t n = model.symbolCount;
      const int32_t linearEnd = n < LINEAR_SLICES ? n : LINEAR_SLICES;
      while (below >= scaled && idx < linearEnd) {
        above = below;
        idx += 1;
        below = cum[idx] * range;
      }
      if (below >= scaled) {
        // cum[idx] * range >= scaled: the slice lies in idx + 1 .. n.
        int32_t lo = idx + 1;
        int32_t hi = n;
        while (lo < hi) {
          const int32_t mid = (lo + hi) / 2;
          if (cum[mid] * range >= scaled) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        idx = lo;
        above = cum[idx - 1] * range;
        below = cum[idx] * range;
      }
    }
    sliceHigh = low + divideByTotal(above, total);
  }
  sliceLow = low + divideByTotal(below, total);

  const uint32_t offset = value - sliceLow;  // the subtractions keep it
  const DecoderRenormalised r = decoderRenormalise(sliceLow, sliceHigh);
  state.low = r.low;
  state.high = r.high;
  if (r.doublings != 0) {
    uint32_t bits = 0;
    const FltStatus status = readBits(state, r.doublings, bits);
    state.value = r.low + ((offset << r.doublings) | bits);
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

// Any model: the linear search for the small alphabets, the hybrid for the rest.
inline FltStatus decodeSymbol(CoderState& state, AdaptiveModel& model, int32_t& symbol) {
  if (model.symbolCount <= 2 * LINEAR_SLICES) {
    return decodeSymbolBy<SliceSearch::Linear>(state, model, symbol);
  }
  return decodeSymbolBy<SliceSearch::Hybrid>(state, model, symbol);
}

}  // namespace norv

#endif  // NORV_CODER_DECODER_H

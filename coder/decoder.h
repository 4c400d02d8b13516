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

#include <cstring>

#include "coder/coder_state.h"
#include "coder/debug_check.h"
#include "coder/exact_division.h"
#include "coder/renormalise.h"

namespace norv {

FltStatus startDecoding(CoderState& state);
FltStatus readBit(CoderState& state, uint32_t& bit);

// Bits of bitByte not yet taken: bitMask names the bit taken last.
inline uint32_t bitsLeft(uint8_t mask) {
  return mask == 0 ? 0u : static_cast<uint32_t>(__builtin_ctz(mask));
}

// Four bytes read as a big-endian number.
inline uint32_t bigEndian32(uint32_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return bytes;
#else
  return __builtin_bswap32(bytes);
#endif
}

// The part of readBits that takes further bytes, refilling ioBuffer as needed.
FltStatus readBitsAcrossBytes(CoderState& state, uint32_t count, uint32_t& bits);

// The next `count` bits (at most 24), the first as the most significant.
inline FltStatus readBits(CoderState& state, uint32_t count, uint32_t& bits) {
  const uint32_t pos = state.ioPos;
  if (pos == 0 || pos + 3 > state.ioFill) [[unlikely]] {
    const uint32_t left = bitsLeft(state.bitMask);
    if (count >= left) return readBitsAcrossBytes(state, count, bits);
    // All the bits lie in the byte already taken apart.
    const uint32_t rest = left - count;
    bits = (static_cast<uint32_t>(state.bitByte) >> rest) & ((1u << count) - 1);
    state.bitMask = static_cast<uint8_t>(1u << rest);
    return FLT_OK;
  }
  // bitByte is the byte before ioPos, taken from ioBuffer, and the three after
  // it are there too, so the bits can come from one 4-byte window, without a
  // branch on where they end, which no predictor could guess. A byte has been
  // taken, so bitMask is not 0.
  NORV_CHECK(state.bitMask != 0 && state.bitByte == state.ioBuffer[pos - 1]);
  const uint32_t left = static_cast<uint32_t>(__builtin_ctz(state.bitMask));
  uint32_t window;
  std::memcpy(&window, state.ioBuffer + pos - 1, 4);
  window = bigEndian32(window);
  bits = (window >> (24 + left - count)) & ((1u << count) - 1);
  // left is at most 7, so this is 0 unless the bits go past bitByte.
  const uint32_t bytes = (count + 7 - left) >> 3;
  state.bitByte = state.ioBuffer[pos + bytes - 1];
  state.ioPos = pos + bytes;
  state.bitMask = static_cast<uint8_t>(1u << (8 * bytes + left - count));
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
  // (top << d) with d 1-bits shifted in is (high << d) - 1.
  const uint32_t newHigh = (((high << doublings) - 1) & MASK16) + CODE_HALF + 1;
  return DecoderRenormalised{newLow, newHigh, doublings};
}

// The interval narrowed to the slice [sliceLow, sliceHigh) that holds value,
// renormalised, with the doublings' bits shifted into value.
[[gnu::always_inline]] inline FltStatus narrowTo(CoderState& state, uint32_t value, uint32_t sliceLow,
                                                 uint32_t sliceHigh) {
  const uint32_t offset = value - sliceLow;  // the subtractions keep it
  const DecoderRenormalised r = decoderRenormalise(sliceLow, sliceHigh);
  state.low = r.low;
  state.high = r.high;
  uint32_t bits = 0;
  const FltStatus status = readBits(state, r.doublings, bits);
  state.value = r.low + ((offset << r.doublings) | bits);
  return status;
}

// Whether the slice bounds are cheap enough to work out when they are known
// already: the high bound of index 1 is high itself, and with a multiply for
// the division computing it costs less than a branch on the index.
#if defined(__SIZEOF_INT128__)
inline constexpr bool DIVISION_IS_CHEAP = true;
#else
inline constexpr bool DIVISION_IS_CHEAP = false;
#endif

// How decodeSymbol looks for the slice that holds the value.
enum class SliceSearch {
  Linear,  // index by index: for small, skewed alphabets
  Hybrid,  // the first few indices, then a binary search (the run symbols)
};

// Indices the hybrid search tries one by one before it halves.
inline constexpr int32_t LINEAR_SLICES = 8;

// modelUpdate's work when no halving is due and the symbol is the first of
// its count, so that it keeps its place: its count and the sums above it
// grow. The most frequent symbol always is (freq[0] = 0). False when
// modelUpdate must do it.
inline bool updateInPlace(AdaptiveModel& model, int32_t idx, uint32_t total) {
  uint32_t* freq = model.freq;
  if (total >= MODEL_MAX_TOTAL || freq[idx] == freq[idx - 1]) return false;
  freq[idx] += 1;
  uint32_t* cum = model.cumFreq;
  for (int32_t j = idx - 1; j >= 0; --j) cum[j] += 1;
  return true;
}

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
  const FltStatus status = narrowTo(state, value, low + divideByTotal(below, total), sliceHigh);
  if (status != FLT_OK) return status;
  symbol = model.indexToSymbol[idx];
  if (idx == 1 && total < MODEL_MAX_TOTAL) {
    model.freq[1] += 1;
    cum[0] = total + 1;
  } else if (!updateInPlace(model, idx, total)) {
    modelUpdate(model, idx);
  }
  return FLT_OK;
}

// Adds 1 to cum[0] .. cum[idx - 1] of an alphabet of n, idx being 1..n, with
// masked adds over all of them, four at a time where the target can.
template <int32_t n>
inline void addBelow(uint32_t* cum, int32_t idx) {
  using Lanes = uint32_t __attribute__((vector_size(16)));
  const Lanes limit = Lanes{} + static_cast<uint32_t>(idx);
  Lanes position = {0, 1, 2, 3};
  int32_t j = 0;
#pragma GCC unroll 4
  for (; j + 4 <= n; j += 4) {
    Lanes sums;
    std::memcpy(&sums, cum + j, sizeof sums);
    // A true comparison is all ones, that is -1.
    sums -= reinterpret_cast<Lanes>(position < limit);
    std::memcpy(cum + j, &sums, sizeof sums);
    position += 4;
  }
#pragma GCC unroll 4
  for (; j < n; ++j) cum[j] += static_cast<uint32_t>(j - idx) >> 31;
}

// A mode symbol: an alphabet of `n` (MODE_SYMBOLS), most often index 1, 2 or
// 3, at random. Those three are counted rather than branched to, the slice
// bounds and the model update take no branch on the index either.
template <int32_t n>
[[gnu::always_inline]] inline FltStatus decodeSmallSymbol(CoderState& state, AdaptiveModel& model,
                                                          int32_t& symbol) {
  static_assert(n >= 4);
  NORV_CHECK(model.symbolCount == n);
  uint32_t* cum = model.cumFreq;
  const uint32_t low = state.low;
  const uint32_t high = state.high;
  const uint32_t value = state.value;
  const uint32_t range = high - low;
  const uint32_t total = cum[0];
  const uint32_t scaled = (value - low + 1) * total;  // as in decodeSymbolBy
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
  int32_t idx = 1 + static_cast<int32_t>(past1) + static_cast<int32_t>(past2) + static_cast<int32_t>(past3);
  uint32_t above = past2 ? product2 : past1 ? product1 : product0;
  uint32_t below = past2 ? product3 : past1 ? product2 : product1;
  if (past3) {
    above = product3;
    below = cum[4] * range;
    while (below >= scaled) {
      above = below;
      idx += 1;
      below = cum[idx] * range;
    }
  }
  const uint32_t sliceLow = low + divideByTotal(below, total);
  // For index 1 that is low + range, high itself.
  uint32_t sliceHigh = high;
  if (DIVISION_IS_CHEAP || idx != 1) sliceHigh = low + divideByTotal(above, total);
  const FltStatus status = narrowTo(state, value, sliceLow, sliceHigh);
  if (status != FLT_OK) return status;
  symbol = model.indexToSymbol[idx];
  uint32_t* freq = model.freq;
  if (total < MODEL_MAX_TOTAL && freq[idx] != freq[idx - 1]) {
    freq[idx] += 1;
    addBelow<n>(cum, idx);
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

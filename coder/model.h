// SPDX-License-Identifier: Apache-2.0
// Adaptive frequency model of the arithmetic coder.
//
// Each model counts how often each symbol of its alphabet has been coded and
// keeps the symbols sorted by decreasing count, so that the frequent ones sit
// at the low indices: index 1 owns the top slice of the total, index n the
// bottom one. Encoder and decoder apply the same update after every symbol and
// so hold identical models throughout; nothing of a model is stored in a file.
#ifndef NORV_CODER_MODEL_H
#define NORV_CODER_MODEL_H

#include <cstdint>
#include <cstring>

#include "filter/filter_api.h"

namespace norv {

// The coder's range never drops below 0x8001, so a total up to 32767 gives
// every symbol a non-empty slice and range * total stays below 2^32.
inline constexpr uint32_t MODEL_MAX_TOTAL = 32767;

struct AdaptiveModel {
  int32_t symbolCount;     // n; 0 while no arrays are held
  int32_t* symbolToIndex;  // [n]: symbol -> index 1..n
  int32_t* indexToSymbol;  // [n+1]: index -> symbol; entry 0 unused
  uint32_t* freq;          // [n+1]: count of the symbol at each index; freq[0] = 0
  uint32_t* cumFreq;       // [n+1]: cumFreq[i] = freq[i+1] + ... + freq[n]; cumFreq[0] is the total
};

// Allocates the arrays of a zeroed or released model and starts it with every
// count at 1. On failure nothing stays allocated and symbolCount is 0.
FltStatus modelInit(AdaptiveModel& model, int32_t n);

// Gives the four arrays back. Does not look at symbolCount.
void modelRelease(AdaptiveModel& model);

// Halves every count, keeping each at least 1 and keeping their order.
void modelHalve(AdaptiveModel& model);

// Exchanges the symbols at indices i and j, keeping both maps inverse.
inline void modelSwap(AdaptiveModel& model, int32_t i, int32_t j) {
  const int32_t a = model.indexToSymbol[i];
  const int32_t b = model.indexToSymbol[j];
  model.indexToSymbol[i] = b;
  model.indexToSymbol[j] = a;
  model.symbolToIndex[a] = j;
  model.symbolToIndex[b] = i;
}

// Adapts the model after the symbol at `index` (1..n) has been coded.
void modelUpdate(AdaptiveModel& model, int32_t index);

// Adds 1 to cum[0] .. cum[idx - 1] of an alphabet of n, idx being 1..n: each
// lane j, four at a time where the target can, takes away the comparison
// j < idx, which is -1 where it holds.
template <int32_t n>
inline void addBelow(uint32_t* cum, int32_t idx) {
  using Lanes = int32_t __attribute__((vector_size(16)));
  const Lanes below = {idx, idx, idx, idx};
  int32_t j = 0;
#pragma GCC unroll 4
  for (; j + 4 <= n; j += 4) {
    const Lanes lanes = {j, j + 1, j + 2, j + 3};
    Lanes sums;
    std::memcpy(&sums, cum + j, sizeof sums);
    sums -= lanes < below;
    std::memcpy(cum + j, &sums, sizeof sums);
  }
#pragma GCC unroll 4
  for (; j < n; ++j) cum[j] += static_cast<uint32_t>(j - idx) >> 31;
}

// addBelow for an alphabet of any size n: eight lanes a round wherever the
// n + 1 sums hold them, so that the number of rounds goes by eights of idx
// rather than by each entry, and the loop's end is mispredicted less often.
inline void addBelowInBlocks(uint32_t* cum, int32_t idx, int32_t n) {
  using Lanes = int32_t __attribute__((vector_size(16)));
  const Lanes below = {idx, idx, idx, idx};
  int32_t j = 0;
  for (; j < idx && j + 7 <= n; j += 8) {
    const Lanes first = {j, j + 1, j + 2, j + 3};
    const Lanes second = first + 4;
    Lanes low;
    Lanes high;
    std::memcpy(&low, cum + j, sizeof low);
    std::memcpy(&high, cum + j + 4, sizeof high);
    low -= first < below;
    high -= second < below;
    std::memcpy(cum + j, &low, sizeof low);
    std::memcpy(cum + j + 4, &high, sizeof high);
  }
  for (; j < idx; ++j) cum[j] += 1;
}

// modelUpdate for a model most of whose updates move no symbol: when no
// halving is due and the symbol is the first of its count, it keeps its
// place, and its count and the sums above it grow. With the symbol count N
// known when compiling, with no branch on the index; with N = 0, any model.
template <int32_t N>
inline void modelUpdateInPlace(AdaptiveModel& model, int32_t index) {
  uint32_t* freq = model.freq;
  if (model.cumFreq[0] < MODEL_MAX_TOTAL && freq[index] != freq[index - 1]) {
    freq[index] += 1;
    if constexpr (N > 0) {
      addBelow<N>(model.cumFreq, index);
    } else {
      addBelowInBlocks(model.cumFreq, index, model.symbolCount);
    }
  } else {
    modelUpdate(model, index);  // out of line: rare
  }
}

}  // namespace norv

#endif  // NORV_CODER_MODEL_H

// SPDX-License-Identifier: Apache-2.0
#include "coder/model.h"

#include "coder/checked_size.h"
#include "host/kernel_services.h"

namespace norv {
namespace {

void* allocateIf(bool previousHeld, uint32_t bytes) {
  return previousHeld ? krnAlloc(bytes) : nullptr;
}

}  // namespace

FltStatus modelInit(AdaptiveModel& model, int32_t n) {
  const uint32_t count = static_cast<uint32_t>(n);
  // The four arrays in turn, each only once the one before it is held.
  model.symbolToIndex = static_cast<int32_t*>(krnAlloc(checkedSize(count, 4)));
  model.indexToSymbol =
      static_cast<int32_t*>(allocateIf(model.symbolToIndex != nullptr, checkedSize(count + 1, 4)));
  model.freq =
      static_cast<uint32_t*>(allocateIf(model.indexToSymbol != nullptr, checkedSize(count + 1, 4)));
  model.cumFreq =
      static_cast<uint32_t*>(allocateIf(model.freq != nullptr, checkedSize(count + 1, 4)));
  if (model.cumFreq == nullptr) {
    // What was held goes back, the last first.
    if (model.freq != nullptr) krnFree(model.freq);
    if (model.indexToSymbol != nullptr) krnFree(model.indexToSymbol);
    if (model.symbolToIndex != nullptr) krnFree(model.symbolToIndex);
    model = AdaptiveModel{};
    return FLT_ERR_NO_MEMORY;
  }
  model.symbolCount = n;
  model.cumFreq[n] = 0;
  for (int32_t i = n; i >= 1; --i) {
    model.symbolToIndex[i - 1] = i;
    model.indexToSymbol[i] = i - 1;
    model.freq[i] = 1;
    model.cumFreq[i - 1] = model.freq[i] + model.cumFreq[i];
  }
  model.freq[0] = 0;
  return FLT_OK;
}

void modelRelease(AdaptiveModel& model) {
  krnFree(model.freq);
  krnFree(model.indexToSymbol);
  krnFree(model.symbolToIndex);
  krnFree(model.cumFreq);
  model.freq = nullptr;
  model.indexToSymbol = nullptr;
  model.symbolToIndex = nullptr;
  model.cumFreq = nullptr;
}

void modelHalve(AdaptiveModel& model) {
  uint32_t* freq = model.freq;
  uint32_t* cum = model.cumFreq;
  uint32_t total = 0;
  for (int32_t i = model.symbolCount; i >= 1; --i) {
    cum[i] = total;
    freq[i] = (freq[i] + 1) >> 1;
    total += freq[i];
  }
  cum[0] = total;
}

void modelUpdate(AdaptiveModel& model, int32_t index) {
  uint32_t* freq = model.freq;
  if (model.cumFreq[0] >= MODEL_MAX_TOTAL) modelHalve(model);
  // Move the symbol to the front of its run of equal counts, so that the
  // increment keeps the counts sorted. freq[0] = 0 stops the walk.
  int32_t i = index;
  while (freq[i] == freq[i - 1]) --i;
  if (i < index) modelSwap(model, i, index);
  freq[i] += 1;
  for (int32_t j = i - 1; j >= 0; --j) model.cumFreq[j] += 1;
}

}  // namespace norv

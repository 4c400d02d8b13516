#include "coder/decoder.h"

#include "host/kernel_services.h"

namespace norv {

FltStatus readBit(CoderState& state, uint32_t& bit) {
  state.bitMask = static_cast<uint8_t>(state.bitMask >> 1);
  if (state.bitMask == 0) {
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
    state.bitMask = 0x80;
  }
  bit = (state.bitByte & state.bitMask) != 0 ? 1u : 0u;
  return FLT_OK;
}

FltStatus startDecoding(CoderState& state) {
  for (int i = 0; i < 17; ++i) {
    uint32_t bit = 0;
    if (readBit(state, bit) != FLT_OK) return FLT_ERR_READ;
    state.value = 2 * state.value + bit;
  }
  return FLT_OK;
}

FltStatus decodeSymbol(CoderState& state, AdaptiveModel& model, int32_t& symbol) {
  const uint32_t range = state.high - state.low;
  const uint32_t total = model.cumFreq[0];
  const uint32_t* cum = model.cumFreq;
  int32_t idx = 1;
  if (model.symbolCount > 1) {
    const uint32_t target = ((state.value - state.low + 1) * total - 1) / range;
    int32_t lo = 1;
    int32_t hi = model.symbolCount;
    do {
      const int32_t mid = (lo + hi) / 2;
      if (cum[mid] > target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    } while (lo < hi);
    idx = lo;
  }
  const uint32_t low = state.low;
  state.high = low + (range * cum[idx - 1]) / total;
  state.low = low + (range * cum[idx]) / total;
  for (;;) {
    if (state.low >= CODE_HALF) {
      state.low -= CODE_HALF;
      state.value -= CODE_HALF;
      state.high -= CODE_HALF;
    } else if (state.low >= CODE_QUARTER && state.high <= CODE_THREE_QUARTERS) {
      state.value -= CODE_QUARTER;
      state.low -= CODE_QUARTER;
      state.high -= CODE_QUARTER;
    } else if (state.high > CODE_HALF) {
      break;
    }
    state.low <<= 1;
    state.high <<= 1;
    uint32_t bit = 0;
    if (readBit(state, bit) != FLT_OK) return FLT_ERR_READ;
    state.value = 2 * state.value + bit;
  }
  symbol = model.indexToSymbol[idx];
  modelUpdate(model, idx);
  return FLT_OK;
}

}  // namespace norv

// SPDX-License-Identifier: Apache-2.0
// The coder's operations on a CoderState alone, for the tests and the coder
// benchmark, which code one symbol, run or bit string at a time: each loads
// the registers from the state, codes, and stores them back, as the row
// coders do around a whole row.
#ifndef NORV_TESTS_STATE_CODING_H
#define NORV_TESTS_STATE_CODING_H

#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "coder/encoder.h"
#include "format/symbol_stream.h"

namespace state_coding {

using norv::AdaptiveModel;
using norv::CoderState;

template <int32_t N = 0>
inline FltStatus encodeSymbol(CoderState& state, AdaptiveModel& model, int32_t symbol) {
  norv::EncoderRegisters r = norv::loadEncoderRegisters(state);
  const FltStatus status = norv::encodeSymbol<N>(r, state, model, symbol);
  norv::storeEncoderRegisters(state, r);
  return status;
}

// A mode symbol in the state's mode context; on success the history moves on.
inline FltStatus encodeMode(CoderState& state, int32_t mode) {
  norv::EncoderRegisters r = norv::loadEncoderRegisters(state);
  norv::ModeContext context = norv::loadModeContext(state);
  const FltStatus status = norv::encodeMode(r, state, context, mode);
  norv::storeModeContext(state, context);
  norv::storeEncoderRegisters(state, r);
  return status;
}

inline FltStatus encodeRun(CoderState& state, AdaptiveModel& model, int32_t length) {
  norv::EncoderRegisters r = norv::loadEncoderRegisters(state);
  const FltStatus status = norv::encodeRun(r, state, model, length);
  norv::storeEncoderRegisters(state, r);
  return status;
}

// The settled bits of an interval and the owed ones before them.
inline FltStatus putSettled(CoderState& state, uint32_t bits, uint32_t count) {
  norv::EncoderRegisters r = norv::loadEncoderRegisters(state);
  const FltStatus status = norv::putSettled(r, state, bits, count);
  norv::storeEncoderRegisters(state, r);
  return status;
}

// Any model: the mode symbols' search for a model of 9, the run symbols'
// for any other.
inline FltStatus decodeSymbol(CoderState& state, AdaptiveModel& model, int32_t& symbol) {
  norv::DecoderRegisters r = norv::loadRegisters(state);
  const FltStatus status =
      model.symbolCount == norv::MODE_SYMBOLS
          ? norv::decodeSmallSymbol<norv::MODE_SYMBOLS>(r, state, model, symbol)
          : norv::decodeLargeSymbol(r, state, model, symbol);
  norv::storeRegisters(state, r);
  return status;
}

inline FltStatus decodeMode(CoderState& state, int32_t& mode) {
  norv::DecoderRegisters r = norv::loadRegisters(state);
  norv::ModeContext context = norv::loadModeContext(state);
  int32_t symbol = 0;
  const FltStatus status = norv::decodeMode(r, state, context, symbol);
  norv::storeModeContext(state, context);
  norv::storeRegisters(state, r);
  if (status == FLT_OK) mode = symbol;
  return status;
}

inline FltStatus decodeRun(CoderState& state, AdaptiveModel& model, int32_t& length) {
  norv::DecoderRegisters r = norv::loadRegisters(state);
  const FltStatus status = norv::decodeRun(r, state, model, length);
  norv::storeRegisters(state, r);
  return status;
}

// The next `count` bits of the body (at most 24), the first as the most
// significant.
inline FltStatus readBits(CoderState& state, uint32_t count, uint32_t& bits) {
  norv::DecoderRegisters r = norv::loadRegisters(state);
  bits = 0;
  const FltStatus status = norv::readBits(r, state, count, bits);
  norv::storeRegisters(state, r);
  return status;
}

}  // namespace state_coding

#endif  // NORV_TESTS_STATE_CODING_H

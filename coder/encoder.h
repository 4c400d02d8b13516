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

namespace norv {

void startEncoding(CoderState& state);
FltStatus encodeSymbol(CoderState& state, AdaptiveModel& model, int32_t symbol);
FltStatus writeBit(CoderState& state, uint32_t bit);
FltStatus writeBitPlusPending(CoderState& state, uint32_t bit);
FltStatus flushOutput(CoderState& state);
FltStatus finishEncoding(CoderState& state);

}  // namespace norv

#endif  // NORV_CODER_ENCODER_H

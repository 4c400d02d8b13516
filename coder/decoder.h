// Arithmetic decoder and bit reader: the mirror of the encoder.
//
// value is a 17-bit window on the code stream, kept inside [low, high) by the
// same subtractions; each symbol is the model slice that holds value. The bit
// reader refills ioBuffer with ioCapacity bytes whenever it is used up; the end
// of the file or a failed read is FLT_ERR_READ at the first missing bit.
#ifndef NORV_CODER_DECODER_H
#define NORV_CODER_DECODER_H

#include "coder/coder_state.h"

namespace norv {

FltStatus startDecoding(CoderState& state);
FltStatus readBit(CoderState& state, uint32_t& bit);
FltStatus decodeSymbol(CoderState& state, AdaptiveModel& model, int32_t& symbol);

}  // namespace norv

#endif  // NORV_CODER_DECODER_H

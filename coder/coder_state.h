// SPDX-License-Identifier: Apache-2.0
// The per-call codec record: the open file, the I/O buffer, the row geometry,
// the 83 adaptive models, the mode history, the coder's registers and the bit
// buffer. One record codes all rows of one image; nothing is reset between
// rows. Each driver attaches the row buffers that only it needs.
#ifndef NORV_CODER_CODER_STATE_H
#define NORV_CODER_CODER_STATE_H

#include <cstdint>

#include "coder/instruction_set.h"
#include "coder/model.h"
#include "filter/filter_api.h"
#include "format/symbols.h"

namespace norv {

// The coding range: 17-bit registers, a half-open interval [low, high).
inline constexpr uint32_t CODE_TOP = 0x20000;
inline constexpr uint32_t CODE_HALF = 0x10000;
inline constexpr uint32_t CODE_QUARTER = 0x8000;
inline constexpr uint32_t CODE_THREE_QUARTERS = 0x18000;

struct CoderState {
  int32_t file;             // handle for the kernel's read and write services
  uint32_t ioCapacity;      // bytes of ioBuffer
  uint8_t* refRowBlock;     // save: one 0 byte, the reference row, up to two lists
  uint8_t* refRow;          // save: refRowBlock + 1, the previous packed row
  int32_t* refRowChanges;   // save: transition list of refRow, in refRowBlock; may be null
  int32_t* rowChanges;      // save: transition list of the row being coded, likewise
  int32_t* refTransitions;  // load: transition list of the previous row
  int32_t* curTransitions;  // load: transition list of the row being decoded
  uint8_t* ioBuffer;        // file bytes on their way out or in
  uint32_t ioPos;           // save: bytes held; load: next byte to take
  uint32_t ioFill;          // load: bytes the last read delivered
  int32_t width;            // row width in pixels
  int32_t bytesPerRow;      // (width + 7) / 8
  AdaptiveModel modeModels[MODE_CONTEXTS];  // format/symbol_stream.h says which codes what
  AdaptiveModel zeroRunModel;               // runs of 0-bits
  AdaptiveModel oneRunModel;                // runs of 1-bits
  int32_t lastMode;                         // the mode symbol coded last
  int32_t prevMode;                         // the one before it
  uint32_t low;                             // interval bound, inclusive
  uint32_t high;                            // interval bound, exclusive
  uint32_t value;                           // load: 17-bit window on the code stream
  int32_t pendingBits;                      // save: opposite bits owed after the next settled bit
  uint8_t bitByte;                          // the byte being assembled or taken apart
  uint8_t bitMask;                          // the bit of bitByte that comes next (0: none loaded)
  uint32_t transitionCapacity;              // load: entries of each transition list
  InstructionSet instructionSet;            // the build of the row coders that codes this image
};

// Creates a record for a row width and an I/O buffer size, for the build of
// the row coders that this processor runs. A width above the signed 32-bit
// range cannot be coded and fails like an allocation.
FltStatus coderCreate(CoderState** out, int32_t file, uint32_t width, uint32_t ioCapacity);

// Gives back everything the record owns, attached buffers included, and the
// record itself.
void coderRelease(CoderState* state);

}  // namespace norv

#endif  // NORV_CODER_CODER_STATE_H

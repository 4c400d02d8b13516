// SPDX-License-Identifier: Apache-2.0
// The three operations behind the exported entry points.
#ifndef NORV_FILTER_DRIVERS_H
#define NORV_FILTER_DRIVERS_H

#include "coder/coder_state.h"
#include "filter/filter_api.h"
#include "format/header.h"

namespace norv {

FltStatus probeFile(FltInfoRequest& request);
FltStatus loadFile(FltLoadRequest& request);
FltStatus saveFile(FltSaveRequest& request);

// The steps of the load and the save, for a caller that pulls decoded rows or
// pushes rows to code (libnorv) instead of being called back per row.

// Reads the header from the start of `file`: 28 bytes, 16 more for the long
// kind, and a skip past a longer header than we write. FLT_ERR_READ when
// fewer bytes arrive; any other magic is read as the short kind.
FltStatus readHeader(int32_t file, uint8_t header[LONG_HEADER_SIZE], HeaderKind& kind);

// A coder record for decoding rows of `width` from `file`, with its two
// transition lists, primed with the body's first bits.
FltStatus createRowDecoder(CoderState** out, int32_t file, uint32_t width, uint32_t bufferSize);

// Decodes the next row; `list` (of `changes` entries between the sentinels)
// stays valid until the next call.
FltStatus decodeNextRow(CoderState& state, const int32_t*& list, int32_t& changes);

// A coder record for coding rows of `width` into `file`, with the reference
// row of 0-bits, the encoder started.
FltStatus createRowEncoder(CoderState** out, int32_t file, uint32_t width);

}  // namespace norv

#endif  // NORV_FILTER_DRIVERS_H

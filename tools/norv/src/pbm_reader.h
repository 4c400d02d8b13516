// Reader of the netpbm bilevel format, raw (P4) and plain (P1).
//
// The header is the magic, the width and the height, as decimal numbers
// separated by whitespace, with '#' comments to the end of a line allowed
// between them. P4 follows it, after exactly one whitespace byte, with the rows
// packed 8 pixels to a byte, most significant bit first, each row padded to a
// whole byte; P1 with one ASCII '0' or '1' per pixel, whitespace anywhere. In
// both, 1 is black: the bits go through unchanged, with the default palette.
// PBM carries no resolution and no orientation.
#ifndef NORV_TOOL_PBM_READER_H
#define NORV_TOOL_PBM_READER_H

#include <memory>
#include <string>

#include "byte_source.h"
#include "image.h"

namespace norv::tool {

// Reads the header from `src`, which must outlive the reader. On failure
// returns null and says why.
std::unique_ptr<RowReader> openPbm(ByteSource& src, std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_PBM_READER_H

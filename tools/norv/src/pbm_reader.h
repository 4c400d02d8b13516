// SPDX-License-Identifier: Apache-2.0
// Reader of the netpbm bilevel formats: PBM, raw (P4) and plain (P1), and the
// bilevel kind of PAM (P7).
//
// The PBM header is the magic, the width and the height, as decimal numbers
// separated by whitespace, with '#' comments to the end of a line allowed
// between them. P4 follows it, after exactly one whitespace byte, with the rows
// packed 8 pixels to a byte, most significant bit first, each row padded to a
// whole byte; P1 with one ASCII '0' or '1' per pixel, whitespace anywhere. In
// both, 1 is black: the bits go through unchanged, with the default palette.
//
// A PAM header is lines of a keyword and its value (WIDTH, HEIGHT, DEPTH,
// MAXVAL, TUPLTYPE; '#' lines are comments) up to the line ENDHDR; the rows
// follow with one byte per sample. A PAM of DEPTH 1 and MAXVAL 1, of TUPLTYPE
// BLACKANDWHITE, GRAYSCALE or none, is bilevel; there 0 is black and 1 white,
// so the bits are inverted. Netpbm files carry no resolution and no
// orientation.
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

// SPDX-License-Identifier: Apache-2.0
// CCITT fax data on its own, with no TIFF file around it, as a PDF image
// stream carries it: coded and decoded by libtiff's fax codec.
//
// Coding: the rows go into a G4 TIFF of one strip held in memory, and the
// strip is all that is kept: T.6 codes, each row's 1-bits coded black, and
// the end-of-block mark libtiff puts after the last row.
//
// Decoding: the data gets a TIFF header and directory of its own in front
// (one strip, min-is-white, the compression and options its parameters say)
// and goes through the TIFF reader, which decodes a fax strip whole and steps
// over damage as libtiff's own tools do. The rows come out with coded black
// as the 1-bit.
#ifndef NORV_TOOL_FAX_CODEC_H
#define NORV_TOOL_FAX_CODEC_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace norv::tool {

// How the data is coded, as PDF's CCITTFaxDecode parameters say it.
struct CcittParameters {
  int32_t k = 0;            // < 0: G4 (T.6); 0: G3 one-dimensional; > 0: G3 two-dimensional
  bool endOfLine = false;   // every row starts with an EOL code
  bool byteAlign = false;   // every row starts on a byte
  uint32_t columns = 1728;  // pixels in a row
  uint32_t rows = 0;        // rows of the image
};

// A short name of the coding for messages and `info`: "G4", "G3 1-D", ...
std::string ccittName(const CcittParameters& p);

// Reads the rows of `data`, which the reader keeps. Null with the reason when
// libtiff's decoder has no mode for the parameters (G3 without EOL codes, but
// byte-aligned one-dimensional rows; G4 with byte-aligned rows or EOL codes).
std::unique_ptr<RowReader> openCcitt(std::vector<uint8_t> data, const CcittParameters& p,
                                     std::string& why);

// Codes its rows as G4 into `out`, which holds the whole coded image once
// finish() returned true.
std::unique_ptr<RowWriter> createG4Coder(uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                                         std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_FAX_CODEC_H

// SPDX-License-Identifier: Apache-2.0
// Reader of PNG images into bilevel rows, over libpng.
//
// A bilevel PNG (1-bit grey, or a palette of at most two colours at any bit
// depth) goes through pixel for pixel: grey 0 is black, and of two palette
// colours the darker becomes the 1-bit, both colours kept in the palette.
// Any other PNG (deeper grey, RGB, alpha, larger palettes) is read only with
// a threshold: each pixel is reduced to 8-bit grey (alpha laid over white) and
// is black when its grey value is below the threshold. pHYs in pixels per
// metre gives the resolution in dots per inch.
//
// Rows are decoded one at a time; an interlaced PNG is decoded whole first.
#ifndef NORV_TOOL_PNG_READER_H
#define NORV_TOOL_PNG_READER_H

#include <memory>
#include <string>

#include "byte_source.h"
#include "image.h"
#include "tool_limits.h"

namespace norv::tool {

struct PngReadOptions {
  int threshold = -1;  // 0..256: black below it; -1: bilevel input only
  // Checked from the header, before any row is read: an image of two
  // colours in samples is read ahead until the second shows.
  uint64_t maxPixels = kDefaultMaxPixels;
};

// Reads the signature and the header chunks from `src`, which must outlive the
// reader. On failure returns null and says why.
std::unique_ptr<RowReader> openPng(ByteSource& src, const PngReadOptions& options,
                                   std::string& why);

// One line for the PNG that starts where `src` stands, from its header chunks
// alone, as info shows it: "1728 x 2200, 1-bit grey, 300 x 300 dpi". On
// failure returns false and says why.
bool describePng(ByteSource& src, std::string& line, std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_PNG_READER_H

// SPDX-License-Identifier: Apache-2.0
// Reader of TIFF pages over libtiff. A bilevel page (1 bit per sample, one
// sample per pixel) goes through pixel for pixel, with any compression that
// libtiff decodes: MINISWHITE (0 is white, the bits go through), MINISBLACK
// (inverted) or a two-colour palette (the darker colour becomes the 1-bit).
// Any other grey, RGB or palette page (1 to 16 bits a sample, alpha laid over
// white, JPEG's YCbCr as RGB) is reduced as sample_rows.h says: with a
// threshold, or without one when it has at most two colours. Resolutions come
// from XResolution, YResolution and ResolutionUnit, the orientation from the
// Orientation tag as TIFF numbers it; the caller decides what it accepts.
//
// What libtiff warns of while it reads (and errors it steps over, such as a
// damaged fax line) is counted and kept for warnings().
//
// Strips are decoded a row at a time, except fax-coded ones, which are
// decoded a strip at a time as libtiff's own tools do: libtiff's fax decoder
// stops at a premature end of the page only then, where row by row it would
// go on decoding what follows as rows. A tiled page is decoded whole.
#ifndef NORV_TOOL_TIFF_READER_H
#define NORV_TOOL_TIFF_READER_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "tool_limits.h"

namespace norv::tool {

struct TiffReadOptions {
  uint32_t page = 1;   // 1-based
  int threshold = -1;  // 0..256: black below it; -1: at most two colours
  // Checked from the header, before any row is read: an image of two
  // colours in samples is read ahead until the second shows.
  uint64_t maxPixels = kDefaultMaxPixels;
};

// Reads from a memory buffer, which must outlive the reader.
std::unique_ptr<RowReader> openTiffMemory(const uint8_t* data, size_t size,
                                          const TiffReadOptions& options, std::string& why);
// Reads from a seekable stream, which must outlive the reader.
std::unique_ptr<RowReader> openTiffFile(FILE* file, const TiffReadOptions& options,
                                        std::string& why);

// Counts the pages (directories) of a TIFF on a seekable stream. When the
// chain of directories breaks off, `pages` counts those before the break and
// `broken` says why the next cannot be read; it is empty otherwise. Returns
// false with the reason when the file is not a readable TIFF at all.
bool countTiffPages(FILE* file, uint32_t& pages, std::string& broken, std::string& why);

// One line per page of a TIFF on a seekable stream, from its tags alone:
// "page 1: 1728 x 2200, 1 bit, min-is-white, CCITT G4, 204 x 196 dpi,
// orientation 1". `broken` and the result as countTiffPages says.
bool describeTiffPages(FILE* file, std::vector<std::string>& lines, std::string& broken,
                       std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_TIFF_READER_H

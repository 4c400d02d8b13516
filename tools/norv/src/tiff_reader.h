// Reader of bilevel TIFF pages over libtiff: 1 bit per sample, one sample per
// pixel, any compression that libtiff decodes, MINISWHITE (0 is white, the
// bits go through), MINISBLACK (inverted) or a two-colour palette (the darker
// colour becomes the 1-bit). Resolutions come from XResolution, YResolution
// and ResolutionUnit (converted to dots per inch), the orientation from the
// Orientation tag as TIFF numbers it; the caller decides what it accepts.
//
// A strip TIFF is decoded one row at a time; a tiled one is decoded whole.
#ifndef NORV_TOOL_TIFF_READER_H
#define NORV_TOOL_TIFF_READER_H

#include <cstdio>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

struct TiffReadOptions {
  uint32_t page = 1;  // 1-based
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

}  // namespace norv::tool

#endif  // NORV_TOOL_TIFF_READER_H

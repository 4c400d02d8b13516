// SPDX-License-Identifier: Apache-2.0
// Writer of 1-bit PNG over libpng, non-interlaced, one row at a time. A
// black-and-white palette gives a grey image (grey 0 is black); any other pair
// of colours a two-entry palette in the file's order. The resolution goes into
// pHYs in pixels per metre.
#ifndef NORV_TOOL_PNG_WRITER_H
#define NORV_TOOL_PNG_WRITER_H

#include <cstdio>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

// Writes the signature and the header chunks to `out` at once; `out` must
// outlive the writer.
std::unique_ptr<RowWriter> createPngWriter(FILE* out, const ImageDescription& desc,
                                           std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_PNG_WRITER_H

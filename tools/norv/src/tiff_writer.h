// Writer of one-page bilevel TIFF over libtiff. A black-and-white palette
// gives MINISWHITE (entry 0 white) or MINISBLACK (entry 0 black) with the bits
// as they are; any other pair of colours a two-entry palette image. The
// resolution goes into XResolution and YResolution in dots per inch, the
// orientation into the Orientation tag. Rows are written one at a time; a fax
// compression puts a page in one strip (an image taller than a page in strips
// of 8 MiB of pixels), the others in strips of about 8 KiB.
//
// libtiff writes the directory last and seeks back to link it, so the stream
// must be seekable.
#ifndef NORV_TOOL_TIFF_WRITER_H
#define NORV_TOOL_TIFF_WRITER_H

#include <cstdio>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

enum class TiffCompression { G4, G3, None, Lzw, Deflate, PackBits };

// Parses "g4", "g3", "none", "lzw", "deflate" or "packbits".
bool parseTiffCompression(const std::string& name, TiffCompression& out);

std::unique_ptr<RowWriter> createTiffWriter(FILE* out, const ImageDescription& desc,
                                            TiffCompression compression, std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_TIFF_WRITER_H

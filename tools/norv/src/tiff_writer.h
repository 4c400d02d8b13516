// SPDX-License-Identifier: Apache-2.0
// Writer of one-page bilevel TIFF over libtiff. A black-and-white palette
// gives MINISWHITE (entry 0 white) or MINISBLACK (entry 0 black) with the bits
// as they are; any other pair of colours a two-entry palette image. The
// resolution goes into XResolution and YResolution in dots per inch, the
// orientation into the Orientation tag. Rows are written one at a time; a fax
// compression puts a page in one strip (an image taller than a page in strips
// of 8 MiB of pixels), the others in strips of about 8 KiB.
//
// libtiff writes the directory last and seeks back to link it, so the stream
// must be seekable. A document of several pages is written the same way, a
// directory after each page.
#ifndef NORV_TOOL_TIFF_WRITER_H
#define NORV_TOOL_TIFF_WRITER_H

#include <cstdio>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

enum class TiffCompression { G4, G3, None, Lzw, Deflate, PackBits };

// Parses "g4", "g3", "none", "lzw", "deflate" or "packbits", in any case,
// and "zip", "group4", "group3" as other tools spell three of them.
bool parseTiffCompression(const std::string& name, TiffCompression& out);

std::unique_ptr<RowWriter> createTiffWriter(FILE* out, const ImageDescription& desc,
                                            TiffCompression compression, std::string& why);

// What a page of a document says of its place in it.
struct TiffPageTags {
  uint32_t page = 0;         // PageNumber: this page, from 0
  uint32_t pages = 0;        // and how many there are
  std::string documentName;  // DocumentName, "" for none
  std::string dateTime;      // DateTime, "YYYY:MM:DD HH:MM:SS"; "" for none
  std::string software;      // Software, "" for none
};

// A TIFF of several pages, one directory each (SubfileType page, PageNumber),
// written one after another: each page is complete when its writer's finish()
// returned true, and then nothing of it is held any more.
class TiffDocument {
 public:
  TiffDocument();
  ~TiffDocument();
  bool open(FILE* out, std::string& why);
  // The writer of the next page, which must be finished before the next begins.
  std::unique_ptr<RowWriter> beginPage(const ImageDescription& desc, TiffCompression compression,
                                       const TiffPageTags& tags, std::string& why);
  // Ends the file after the last page.
  bool close(std::string& why);

 private:
  struct Target;
  std::unique_ptr<Target> target_;
};

}  // namespace norv::tool

#endif  // NORV_TOOL_TIFF_WRITER_H

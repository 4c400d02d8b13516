// SPDX-License-Identifier: Apache-2.0
// The sizes the tool accepts, each with its reason. `norv --help` prints them.
#ifndef NORV_TOOL_LIMITS_H
#define NORV_TOOL_LIMITS_H

#include <cstdint>
#include <string>

#include "rows/readable_row.h"

namespace norv::tool {

// Widest image: 2^20 pixels keeps a packed row at 128 KiB and the run row the
// filter hands over at 2 MiB, and every size derived from a width far from
// 32-bit overflow.
inline constexpr uint32_t kMaxWidth = 1u << 20;

// Tallest image: the format stores the height in 32 bits. Rows are streamed,
// so the height costs no memory.
inline constexpr uint32_t kMaxHeight = 0xFFFFFFFFu;

// An interlaced PNG or a tiled TIFF is read whole: the PNG's decoded rows as
// stored, or the TIFF's packed 1-bit image and one of its tiles together, may
// take at most this many bytes. A fax-coded TIFF strip up to this size is
// decoded whole too (a larger one a row at a time).
inline constexpr uint64_t kMaxWholeImageBytes = uint64_t{256} << 20;

// What a PDF page's content may take, decoded and parsed. The content of a
// scanned page places its image in about 40 bytes; a hidden OCR layer of a
// dense page, each word placed on its own, is some 100 KB. 4 MiB of content,
// its streams together, is forty times that, and is decoded with a bounded
// inflate: a few KB of Flate cannot make gigabytes of it.
inline constexpr uint64_t kMaxPdfContentBytes = uint64_t{4} << 20;
// Objects gathered for one operator, the elements of its arrays and
// dictionaries counted: no operator takes more than 33 operands, and a TJ of
// a long line has some hundreds; 8191 is PDF's own limit on an array.
inline constexpr uint32_t kMaxPdfOperands = 8191;
// Arrays and dictionaries inside one another in the content: a marked
// content's properties nest two or three deep.
inline constexpr uint32_t kMaxPdfNesting = 32;
// Graphics states saved (q) and not yet restored: PDF long allowed 28, and
// producers that forget their Q stay far below this. Each costs some 80 bytes.
inline constexpr uint32_t kMaxPdfSaveDepth = 1024;
// Form XObjects drawn inside one another: an OCR layer or a placed scan is one
// form deep, a page imposed by a layout program two or three. Each level
// holds its decoded content within the page's content budget above, and
// takes a few hundred bytes of stack.
inline constexpr uint32_t kMaxPdfFormDepth = 16;
// Levels of a PDF's page tree, the root and the page counted: a balanced
// tree of eight kids a node holds 8^999 pages at this depth, and even a tree
// kept as a chain (a node of a page and the next node) stays under it up to
// 999 pages. libqpdf walks the tree recursively, about 450 bytes of stack a
// level: 1000 levels take under 512 KiB (and run in 1 MiB with ASan), where
// 30,000 overflow the usual 8 MiB.
inline constexpr uint32_t kMaxPdfTreeDepth = 1000;

// Most pixels (width x height) an image may have unless --max-pixels says
// otherwise, checked from the header before any output is made. The largest
// real page, A0 (841 x 1189 mm) at 1200 dpi, is 39732 x 56173 = 2.23 Gpx; 2^32
// is almost twice that, and its PBM takes 512 MiB. A header that claims more
// is a bomb far more often than a page: a valid file of 178 bytes holds
// 2^20 x 2,000,000 white pixels, a PBM of 262 GB.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 32;

// Whether width x height is within `limit` pixels; says why not, naming the
// option. Readers check it from the header, before they read any row.
inline bool withinPixelLimit(uint32_t width, uint32_t height, uint64_t limit, std::string& why) {
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels <= limit) return true;
  why = "the image is " + std::to_string(width) + " x " + std::to_string(height) + " = " +
        std::to_string(pixels) + " pixels, more than the limit of " + std::to_string(limit) +
        " (--max-pixels N raises it, --max-pixels none lifts it)";
  return false;
}

// Runs of black in one row: the format's own bound (rows/readable_row.h),
// beyond which some of its readers cannot hold a row.
inline constexpr uint32_t kMaxOneRunsPerRow = norv::MAX_ONE_RUNS_PER_ROW;

}  // namespace norv::tool

#endif  // NORV_TOOL_LIMITS_H

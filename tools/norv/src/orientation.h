// SPDX-License-Identifier: Apache-2.0
// Turning an image between the order its rows are stored in and the order a
// viewer shows them.
//
// The format keeps two orientations (TIFF's numbers): 1, row 0 at the top, and
// 4, row 0 at the bottom, columns left to right in both. A TIFF may carry any
// of eight; the encoder turns the other six into one of the two:
//   2 (columns right to left)       each row mirrored, stored as 1
//   3 (bottom row first, mirrored)  each row mirrored, stored as 4
//   5 to 8 (rows are columns)       read whole and transposed, so that stored
//                                   columns become rows: 5 as 1, 6 mirrored as
//                                   1, 7 mirrored as 4, 8 as 4
// A transposed image also swaps its width and height and its two resolutions.
//
// The decoder writes orientation 4 to a format that has no orientation tag
// (PBM, PNG) last row first, so that it shows as the source did: the rows are
// staged in a temporary file, which bounds them by the disk, not by memory.
#ifndef NORV_TOOL_ORIENTATION_H
#define NORV_TOOL_ORIENTATION_H

#include <cstdint>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

// Mirrors a packed row: pixel x goes to width - 1 - x. Padding stays 0.
void mirrorRow(uint8_t* row, uint32_t width);

// A reader whose description has orientation 1 or 4 and whose rows show the
// same image as `source` in its own orientation (1 to 8). Returns `source`
// itself when it is already 1 or 4, null with the reason when the orientation
// is unknown or the image too large to be transposed.
std::unique_ptr<RowReader> storableOrientation(std::unique_ptr<RowReader> source, std::string& why);

// A writer that hands the rows it is given to `inner` in reverse order, when
// finish() is called. `width` and `height` are the image's.
std::unique_ptr<RowWriter> reversedRowsWriter(std::unique_ptr<RowWriter> inner, uint32_t width,
                                              uint32_t height, std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_ORIENTATION_H

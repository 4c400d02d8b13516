// SPDX-License-Identifier: Apache-2.0
// What the converters pass between a reader and a writer: the description of a
// bilevel image and its rows, one packed row at a time.
//
// A packed row holds 1 bit per pixel, most significant bit first, in
// (width + 7) / 8 bytes; bits past the width are 0. In every row that crosses
// this interface the 1-bit is palette entry 1 and the 0-bit palette entry 0,
// which is also how the rows are stored in a .qxr file. The readers arrange
// that 1 is the darker colour (black), whatever the input's own convention.
#ifndef NORV_TOOL_IMAGE_H
#define NORV_TOOL_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace norv::tool {

// One palette colour, red, green, blue.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};
inline constexpr Rgb kBlack{0x00, 0x00, 0x00};

// Luminance weights of ITU-R BT.601, scaled by 1000: the measure of "darker".
inline uint32_t luminance1000(Rgb c) { return 299u * c.r + 587u * c.g + 114u * c.b; }

// The two colours of a bilevel image: entry 0 is the colour of a 0-bit.
struct Palette {
  Rgb entry[2] = {kWhite, kBlack};
  friend bool operator==(const Palette&, const Palette&) = default;
};

// True when entry 1 is at least as dark as entry 0, i.e. a 1-bit is "black".
inline bool oneIsDarker(const Palette& p) {
  return luminance1000(p.entry[1]) <= luminance1000(p.entry[0]);
}
// True for exactly white and black, in either order.
inline bool isBlackAndWhite(const Palette& p) {
  return (p.entry[0] == kWhite && p.entry[1] == kBlack) ||
         (p.entry[0] == kBlack && p.entry[1] == kWhite);
}

// Orientation codes as TIFF numbers them; the format keeps only these two.
inline constexpr uint32_t kTopLeft = 1;     // row 0 is the top row
inline constexpr uint32_t kBottomLeft = 4;  // row 0 is the bottom row

struct ImageDescription {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t xResolution = 0;  // dots per inch, to the nearest; 0 when the input gives none
  uint32_t yResolution = 0;
  uint32_t orientation = kTopLeft;
  bool hasResolution = false;
  bool hasOrientation = false;
  // The resolution as the input states it, before rounding: dots per inch
  // when hasResolution; a pixel aspect ratio x:y without a unit when
  // aspectOnly (PNG pHYs of unknown unit, TIFF ResolutionUnit 1).
  double statedX = 0, statedY = 0;
  bool aspectOnly = false;
  Palette palette;
};

inline size_t bytesPerRow(uint32_t width) { return (size_t{width} + 7) / 8; }

// Clears the bits past `width` in the last byte of a packed row.
void clearPadding(uint8_t* row, uint32_t width);
// Inverts every pixel of a packed row, keeping the padding bits 0.
void invertRow(uint8_t* row, uint32_t width);

// `n` zeroed bytes, or null when memory is short: every buffer whose size an
// input decides comes from here, so that running short is a message, not an
// exception.
std::unique_ptr<uint8_t[]> allocateZeroed(size_t n);

// A resolution or an aspect as a message writes it: at most two decimals,
// no trailing zeros ("300", "299.99", "1.5").
std::string decimal(double v);

// A reader hands out the rows of one image, top to bottom as stored.
class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual const ImageDescription& description() const = 0;
  // Fills `row` with the next packed row. On failure returns false and says
  // why in `why` (a reason without the file name).
  virtual bool readRow(uint8_t* row, std::string& why) = 0;
  // What the decoding library warned of (damage it repaired or passed over)
  // in one line, "" when nothing; complete after the last row.
  virtual std::string warnings() const { return {}; }
};

// A writer takes the rows of one image in order; finish() completes the file.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual bool writeRow(const uint8_t* row, std::string& why) = 0;
  virtual bool finish(std::string& why) = 0;
};

}  // namespace norv::tool

#endif  // NORV_TOOL_IMAGE_H

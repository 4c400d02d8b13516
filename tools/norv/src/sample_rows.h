// SPDX-License-Identifier: Apache-2.0
// Rows of grey, colour or palette samples reduced to bilevel rows, for the PNG
// and TIFF readers: by a threshold on each pixel's grey value, or, without
// one, by telling apart the image's two colours.
//
// A pixel's colour is what its stored samples show: grey or red, green and
// blue scaled to 8 bits (16-bit samples rounded, 1-, 2- and 4-bit ones
// stretched), a palette entry's colour, and alpha laid over white. No gamma is
// applied: the threshold compares the BT.601 grey of the stored values, so a
// gamma chunk or tag changes nothing.
//
// Without a threshold the image must have at most two colours. They are met
// in reading order: a reduced row has a 1 for the second colour met and a 0
// for the first, and once the reader knows both, palette() and invert() say
// how to make 1 the darker colour, as everywhere in the tool.
#ifndef NORV_TOOL_SAMPLE_ROWS_H
#define NORV_TOOL_SAMPLE_ROWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace norv::tool {

struct SampleFormat {
  enum class Model { Grey, Rgb, Palette };
  Model model = Model::Grey;
  unsigned bits = 8;                  // per sample: 1, 2, 4, 8 or 16
  unsigned samplesPerPixel = 1;       // as stored, extra samples included
  int alphaSample = -1;               // index of the alpha sample in a pixel, -1 for none
  bool premultiplied = false;         // the colour samples are already multiplied by alpha
  bool bigEndian = false;             // 16-bit samples high byte first (PNG); else host order
  bool zeroIsWhite = false;           // grey: 0 is white (TIFF MINISWHITE)
  std::vector<Rgb> palette;           // Palette: the colour of each index
  std::vector<uint8_t> paletteAlpha;  // Palette: alpha of the first entries; the rest opaque
  bool hasTransparentKey = false;     // Grey, Rgb: pixels of this value are transparent
  uint16_t transparentKey[3] = {};
};

class SampleReducer {
 public:
  // `threshold` 0..256: a pixel is 1 when its grey value is below it; -1: two colours.
  SampleReducer(const SampleFormat& format, int threshold);

  // Reduces `count` pixels from the start of `samples` into bits [x, x + count)
  // of the packed row `out`, which must be 0 there. Fails at a third colour
  // ("third colour") or at a palette index past the palette, saying which.
  bool reduce(const uint8_t* samples, uint32_t count, uint8_t* out, uint32_t x, std::string& why);

  bool thresholded() const { return threshold_ >= 0; }
  // True when reduce() failed at a third colour.
  bool thirdColour() const { return third_; }
  // Without a threshold: how many colours the pixels so far have shown (0 to 2).
  unsigned coloursSeen() const { return seen_; }
  // The two colours, lighter first, with the rule of a one-colour palette when
  // only one was seen; black and white with a threshold.
  Palette palette() const;
  // True when the first colour met is the darker one, so that reduced rows
  // must be inverted to have 1 for the darker colour.
  bool invert() const;

 private:
  uint64_t keyAt(const uint8_t* samples, uint32_t i) const;
  bool colourOf(uint64_t key, Rgb& colour) const;
  Rgb secondColour() const;

  SampleFormat format_;
  int threshold_;
  unsigned keySamples_ = 1;  // samples that make a pixel's key: colour, then alpha
  Rgb colour_[2];
  unsigned seen_ = 0;
  bool third_ = false;
  // The last key looked at and its bit: pixels come in runs.
  bool hasLast_ = false;
  uint64_t lastKey_ = 0;
  bool lastBit_ = false;
};

}  // namespace norv::tool

#endif  // NORV_TOOL_SAMPLE_ROWS_H

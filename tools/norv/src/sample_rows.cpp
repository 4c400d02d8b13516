// SPDX-License-Identifier: Apache-2.0
#include "sample_rows.h"

#include <cstring>

namespace norv::tool {
namespace {

// One stored sample, the `index`-th of the row.
unsigned sampleAt(const uint8_t* row, size_t index, unsigned bits, bool bigEndian) {
  switch (bits) {
    case 8: return row[index];
    case 16: {
      const uint8_t* p = row + 2 * index;
      if (bigEndian) return unsigned{p[0]} << 8 | p[1];
      uint16_t v;
      // Copied rather than read through a cast pointer, because a row need not be aligned for
      // 16-bit access.
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {  // 1, 2 or 4 bits, packed from the most significant bit
      const size_t bit = index * bits;
      // For 2-bit samples, index 5 starts at bit 10: byte 1 is shifted right by 8 - 2 - 2 = 4 and
      // masked with 3.
      const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
      return (row[bit / 8] >> shift) & ((1u << bits) - 1);
    }
  }
}

// A sample scaled to 8 bits.
unsigned to8(unsigned v, unsigned bits) {
  if (bits == 8) return v;
  // Adding half the divisor rounds to nearest: 32768 gives 128. The largest product, 65535 * 255,
  // still fits in 32 bits.
  if (bits == 16) return (v * 255u + 32767u) / 65535u;
  return v * 255u / ((1u << bits) - 1);  // exact for 1, 2 and 4 bits
}

// Premultiplied colour only needs white's share added: 100 at alpha 200 gives 155, and the clamp
// catches a colour larger than its alpha. Otherwise the two are weighted and rounded: 0 at alpha
// 128 gives 127.
uint8_t overWhite(unsigned c, unsigned alpha, bool premultiplied) {
  if (premultiplied) {
    const unsigned v = c + 255u - alpha;
    return static_cast<uint8_t>(v > 255u ? 255u : v);
  }
  return static_cast<uint8_t>((c * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

unsigned grey(Rgb c) { return (luminance1000(c) + 500u) / 1000u; }

}  // namespace

SampleReducer::SampleReducer(const SampleFormat& format, int threshold)
    : format_(format), threshold_(threshold) {
  // At most four samples make a key, so at 16 bits each they just fill the 64-bit value.
  keySamples_ =
      (format_.model == SampleFormat::Model::Rgb ? 3u : 1u) + (format_.alphaSample >= 0 ? 1u : 0u);
}

// Packs the raw samples that decide a pixel's colour, 16 bits apiece, with alpha moved to directly
// after the colour. RGBA 1, 2, 3, 255 gives 1 | 2 << 16 | 3 << 32 | 255 << 48. Other extra samples
// are left out, so they cannot make equal colours look different.
uint64_t SampleReducer::keyAt(const uint8_t* samples, uint32_t i) const {
  const size_t first = size_t{i} * format_.samplesPerPixel;
  const unsigned colourSamples = keySamples_ - (format_.alphaSample >= 0 ? 1u : 0u);
  uint64_t key = 0;
  for (unsigned c = 0; c < colourSamples; ++c)
    key |= uint64_t{sampleAt(samples, first + c, format_.bits, format_.bigEndian)} << (16 * c);
  if (format_.alphaSample >= 0)
    key |= uint64_t{sampleAt(samples, first + static_cast<unsigned>(format_.alphaSample),
                             format_.bits, format_.bigEndian)}
           << (16 * colourSamples);
  return key;
}

bool SampleReducer::colourOf(uint64_t key, Rgb& colour) const {
  auto sample = [key](unsigned c) { return static_cast<unsigned>(key >> (16 * c)) & 0xFFFFu; };
  const unsigned bits = format_.bits;
  unsigned alpha = 255;
  unsigned r, g, b;
  switch (format_.model) {
    case SampleFormat::Model::Palette: {
      const unsigned index = sample(0);
      // This is the one way to fail, and reduce() relies on that when it words its message from
      // the low 16 bits of the key.
      if (index >= format_.palette.size()) return false;
      const Rgb& p = format_.palette[index];
      r = p.r;
      g = p.g;
      b = p.b;
      if (index < format_.paletteAlpha.size()) alpha = format_.paletteAlpha[index];
      break;
    }
    case SampleFormat::Model::Rgb:
      r = to8(sample(0), bits);
      g = to8(sample(1), bits);
      b = to8(sample(2), bits);
      // The transparent value is compared with the samples as stored, before scaling, so that
      // 16-bit values which scale to the same 8 bits stay distinct.
      if (format_.hasTransparentKey && sample(0) == format_.transparentKey[0] &&
          sample(1) == format_.transparentKey[1] && sample(2) == format_.transparentKey[2])
        alpha = 0;
      break;
    case SampleFormat::Model::Grey:
    default:
      r = g = b = format_.zeroIsWhite ? 255u - to8(sample(0), bits) : to8(sample(0), bits);
      if (format_.hasTransparentKey && sample(0) == format_.transparentKey[0]) alpha = 0;
      break;
  }
  // A stored alpha sample overrides whatever the palette or the transparent value gave.
  if (format_.alphaSample >= 0) alpha = to8(sample(keySamples_ - 1), bits);
  if (alpha == 255) {
    colour = Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
  } else {
    // Alpha from a palette or a transparent value was never multiplied into the colour, so the
    // flag counts only with an alpha sample.
    const bool pre = format_.premultiplied && format_.alphaSample >= 0;
    colour = Rgb{overWhite(r, alpha, pre), overWhite(g, alpha, pre), overWhite(b, alpha, pre)};
  }
  return true;
}

bool SampleReducer::reduce(const uint8_t* samples, uint32_t count, uint8_t* out, uint32_t x,
                           std::string& why) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t key = keyAt(samples, i);
    // An equal key always gives the same bit, so a run costs one lookup; the remembered key also
    // carries over from one call to the next.
    if (!hasLast_ || key != lastKey_) {
      Rgb c;
      if (!colourOf(key, c)) {
        why = "holds palette index " + std::to_string(key & 0xFFFFu) + " beyond the palette of " +
              std::to_string(format_.palette.size()) + " colours";
        return false;
      }
      if (threshold_ >= 0) {
        // Grey runs from 0 to 255, so threshold 0 makes no pixel black and 256 makes all of them
        // black.
        lastBit_ = static_cast<int>(grey(c)) < threshold_;
      } else if (seen_ > 0 && c == colour_[0]) {
        // Colours are compared, not keys: two palette entries may be alike, and every fully
        // transparent pixel without premultiplied colour ends up white.
        lastBit_ = false;
      } else if (seen_ > 1 && c == colour_[1]) {
        lastBit_ = true;
      } else if (seen_ < 2) {
        colour_[seen_] = c;
        lastBit_ = seen_ == 1;
        ++seen_;
      } else {
        third_ = true;
        why = "has a third colour";
        return false;
      }
      hasLast_ = true;
      lastKey_ = key;
    }
    // Only 1-bits are written, hence the need for a zeroed target. With x = 5 and i = 4, bit 9 is
    // mask 0x40 in byte 1.
    if (lastBit_) out[(x + i) / 8] |= static_cast<uint8_t>(0x80u >> ((x + i) % 8));
  }
  return true;
}

Rgb SampleReducer::secondColour() const {
  // One colour: the unused bit gets the colour that contrasts, as for a
  // one-entry palette.
  if (seen_ == 2) return colour_[1];
  // 127500 is half of full white in thousandths: a light single colour is paired with black, a
  // dark one with white.
  return luminance1000(colour_[0]) >= 127500 ? kBlack : kWhite;
}

Palette SampleReducer::palette() const {
  if (threshold_ >= 0 || seen_ == 0) return Palette{};
  const Palette met{{colour_[0], secondColour()}};
  // This swap and invert() must rest on the same test. If black is met first and white second, the
  // palette becomes white, black, and invert() tells the reader to flip the rows to match.
  return oneIsDarker(met) ? met : Palette{{met.entry[1], met.entry[0]}};
}

bool SampleReducer::invert() const {
  if (threshold_ >= 0 || seen_ == 0) return false;
  return !oneIsDarker(Palette{{colour_[0], secondColour()}});
}

}  // namespace norv::tool

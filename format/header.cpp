// SPDX-License-Identifier: Apache-2.0
#include "format/header.h"

#include <cstring>

namespace norv {
namespace {

// Converts between the two header variants and host values one byte at a time, so host byte order
// and alignment do not matter. The kind found from the magic selects the offsets for reading
// fields and palette, while building picks the variant from the bitmap's size. No function takes a
// length, so the caller's buffer must cover the offsets used.
uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // Widened before shifting: as a promoted int, a top byte of 0x80 or more would reach the sign
  // bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

constexpr uint8_t SHORT_MAGIC[4] = {'Q', 'X', 'R', 'I'};
constexpr uint8_t LONG_MAGIC[4] = {'Q', 'X', 'R', 'i'};
constexpr uint32_t SHORT_PALETTE_OFFSET = 20;
constexpr uint32_t LONG_PALETTE_OFFSET = 36;

}  // namespace

HeaderKind headerKind(const uint8_t* magic) {
  if (std::memcmp(magic, SHORT_MAGIC, 4) == 0) return HeaderKind::Short;
  if (std::memcmp(magic, LONG_MAGIC, 4) == 0) return HeaderKind::Long;
  return HeaderKind::Other;
}

HeaderFields readHeaderFields(HeaderKind kind, const uint8_t* b) {
  if (kind == HeaderKind::Long) {
    return HeaderFields{get32(b + 8),  get16(b + 12), get32(b + 14),
                        get32(b + 18), get32(b + 22), get32(b + 26)};
  }
  return HeaderFields{get32(b + 4),  get16(b + 8),  get16(b + 10),
                      get16(b + 12), get16(b + 14), get16(b + 16)};
}

uint32_t buildHeader(const FltBitmap& bitmap, const uint8_t* paletteBlock,
                     uint8_t out[LONG_HEADER_SIZE]) {
  std::memset(out, 0, LONG_HEADER_SIZE);
  // 0x41 & 0xF0 is nonzero, so orientationFromFlags reads it back as 4; 0x01 gives 1.
  const uint32_t flags = bitmap.orientation == 1 ? 0x01 : 0x41;
  // One large side is enough: 65536 x 10 takes the long form, 65535 x 65535 the short.
  const bool isLong =
      bitmap.width > SHORT_HEADER_MAX_DIMENSION || bitmap.height > SHORT_HEADER_MAX_DIMENSION;
  uint32_t paletteAt = SHORT_PALETTE_OFFSET;
  if (isLong) {
    std::memcpy(out, LONG_MAGIC, 4);
    put32(out + 4, LONG_HEADER_SIZE_FIELD);
    put32(out + 8, flags);
    put16(out + 12, 1);
    put32(out + 14, bitmap.width);
    put32(out + 18, bitmap.height);
    put32(out + 22, bitmap.xResolution);
    put32(out + 26, bitmap.yResolution);
    put32(out + 30, 0);
    put16(out + 34, 2);
    paletteAt = LONG_PALETTE_OFFSET;
  } else {
    std::memcpy(out, SHORT_MAGIC, 4);
    put32(out + 4, flags);
    put16(out + 8, 1);
    put16(out + 10, bitmap.width);
    put16(out + 12, bitmap.height);
    put16(out + 14, bitmap.xResolution);
    put16(out + 16, bitmap.yResolution);
    put16(out + 18, 2);
  }
  // The fourth byte of each entry stays 0 from the memset, whatever the host's block holds there.
  std::memcpy(out + paletteAt, paletteBlock + 8, 3);
  std::memcpy(out + paletteAt + 4, paletteBlock + 12, 3);
  return isLong ? LONG_HEADER_SIZE : SHORT_HEADER_SIZE;
}

// Reads up to offset 26 of a short header or 42 of a long one, beyond what the probe reads.
void headerPalette(HeaderKind kind, const uint8_t* bytes, uint8_t palette[8]) {
  const uint32_t at = kind == HeaderKind::Long ? LONG_PALETTE_OFFSET : SHORT_PALETTE_OFFSET;
  std::memset(palette, 0, 8);
  std::memcpy(palette, bytes + at, 3);
  std::memcpy(palette + 4, bytes + at + 4, 3);
}

}  // namespace norv

// SPDX-License-Identifier: Apache-2.0
// The file header, in two variants, followed directly by the coded body.
//
// Short, 28 bytes: "QXRI", flags u32, bitsPerPixel u16, width u16, height u16,
// xResolution u16, yResolution u16, paletteCount u16, two palette entries.
// Long, 44 bytes: "QXRi", headerSize u32 (40), flags u32, bitsPerPixel u16,
// width u32, height u32, xResolution u32, yResolution u32, reserved u32,
// paletteCount u16, two palette entries. All little-endian, no gaps.
// A palette entry is three colour bytes and a 0 byte. Flags: 1 for
// orientation 1, 65 for any other; a reader takes orientation 4 when any of
// the bits 0xF0 of the low byte is set.
#ifndef NORV_FORMAT_HEADER_H
#define NORV_FORMAT_HEADER_H

#include <cstdint>

#include "filter/filter_api.h"

namespace norv {

inline constexpr uint32_t SHORT_HEADER_SIZE = 28;
inline constexpr uint32_t LONG_HEADER_SIZE = 44;
// The long header's own count of its bytes after the magic.
inline constexpr uint32_t LONG_HEADER_SIZE_FIELD = 40;
// The short header holds 16-bit geometry.
inline constexpr uint32_t SHORT_HEADER_MAX_DIMENSION = 0xFFFF;
// The probe reads the fixed fields only: 18 bytes, and 16 more for the long header.
inline constexpr uint32_t PROBE_FIRST_READ = 18;
inline constexpr uint32_t PROBE_LONG_READ = 16;
inline constexpr uint32_t LOAD_LONG_READ = LONG_HEADER_SIZE - SHORT_HEADER_SIZE;

enum class HeaderKind { Short, Long, Other };

HeaderKind headerKind(const uint8_t* magic);

// The fields that the probe reports.
struct HeaderFields {
  uint32_t flags;
  uint32_t bitsPerPixel;
  uint32_t width;
  uint32_t height;
  uint32_t xResolution;
  uint32_t yResolution;
};

// Reads the fields of a short header from its first 18 bytes, or of a long
// header from its first 34 bytes.
HeaderFields readHeaderFields(HeaderKind kind, const uint8_t* bytes);

inline uint32_t orientationFromFlags(uint32_t flags) { return (flags & 0xF0) != 0 ? 4 : 1; }

// Builds the header for a bitmap and the host's palette block (entries at
// bytes 8..10 and 12..14). Returns its size, 28 or 44.
uint32_t buildHeader(const FltBitmap& bitmap, const uint8_t* paletteBlock,
                     uint8_t out[LONG_HEADER_SIZE]);

// The two palette entries of a header as read by the load, each with a fourth
// byte of 0. A magic other than the two is read as a short header.
void headerPalette(HeaderKind kind, const uint8_t* bytes, uint8_t palette[8]);

}  // namespace norv

#endif  // NORV_FORMAT_HEADER_H

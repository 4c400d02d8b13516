// SPDX-License-Identifier: Apache-2.0
// Our filter driven as a host drives it, over the memory kernel
// (support/memory_host.h): a save takes the page's packed rows through the
// fetch-row callback, a load paints the run rows it gets into a packed
// bitmap a machine word at a time (rows/packed_row.h).
#ifndef NORV_BENCH_NORV_HOST_H
#define NORV_BENCH_NORV_HOST_H

#include <cstdint>

#include "bench/page.h"
#include "filter/filter_api.h"
#include "support/memory_host.h"

namespace norv::bench {

// The read buffer a load asks for.
constexpr uint32_t kLoadBufferSize = 0x8000;

// fltSave of the page into the memory file fileName.
inline FltStatus norvSave(const Page& page, const char* fileName) {
  memory_host::Picture picture;
  picture.width = page.width;
  picture.height = page.height;
  picture.bits = page.bits.data();
  picture.bytesPerRow = page.bytesPerRow;
  return memory_host::save(picture, fileName);
}

// fltLoad of the memory file fileName with the page geometry width x height
// into bits (height rows of bytesPerRow bytes).
inline FltStatus norvLoad(const char* fileName, uint32_t width, uint32_t height, uint8_t* bits,
                          size_t bytesPerRow) {
  struct Target {
    uint8_t* bits;
    size_t bytesPerRow;
  } target{bits, bytesPerRow};
  FltFileInfo info{};
  info.format = FLT_FORMAT_CODE;
  info.width = width;
  info.height = height;
  info.bitsPerPixel = 1;
  info.orientation = 1;
  info.xResolution = 300;
  info.yResolution = 300;
  FltBitmap bitmap{};
  bitmap.width = width;
  bitmap.height = height;
  auto paint = [](void* context, FltFileInfo*, FltBitmap* b, const void* runRow, uint32_t,
                  uint32_t rowIndex, int32_t) -> FltStatus {
    const auto* t = static_cast<const Target*>(context);
    if (rowIndex >= b->height) return FLT_ERR_READ;
    memory_host::paintRunRow(runRow, t->bits + rowIndex * t->bytesPerRow, b->width);
    return FLT_OK;
  };
  return memory_host::load(fileName, info, bitmap, kLoadBufferSize, paint, &target);
}

}  // namespace norv::bench

#endif  // NORV_BENCH_NORV_HOST_H

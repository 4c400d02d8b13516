// The in-process host of the filter for the benchmarks, the fuzzers and the
// thread test, over the memory kernel (kernel/memory_kernel.h): a save hands
// packed rows to the filter through the fetch-row callback, a load hands each
// run row to the caller's sink. The tests' host (tests/test_host.h) records
// every callback over the fault-injecting kernel instead.
#ifndef NORV_HOST_MEMORY_HOST_H
#define NORV_HOST_MEMORY_HOST_H

#include <cstddef>
#include <cstdint>

#include "filter/filter_api.h"

namespace memory_host {

// A packed 1-bit image to save: rows of bytesPerRow bytes, most significant
// bit first, what the header records, and the palette block as prepare hands
// it (the entries for bit 0 and bit 1 at bytes 8 and 12, three bytes each).
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* bits = nullptr;
  size_t bytesPerRow = 0;
  uint32_t orientation = 1;
  uint32_t xResolution = 300;
  uint32_t yResolution = 300;
  uint8_t paletteBlock[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
};

// What the save's callbacks saw, for a host that checks the filter's side of
// the contract.
struct SaveCalls {
  int prepares = 0;
  int finishes = 0;
  int32_t bitsPerPixel = 0;  // as prepare got it
  uint32_t fetched = 0;      // rows fetched
  bool inOrder = true;       // each fetch asked for the row after the last
};

FltStatus save(const Picture& picture, const char* fileName, SaveCalls* calls = nullptr);

// The load's row callback, with the arguments the filter passed.
using RowSink = FltStatus (*)(void* context, FltFileInfo* fileInfo, FltBitmap* bitmap,
                              const void* runRow, uint32_t flags, uint32_t rowIndex, int32_t one);

// fltLoad of fileName into `bitmap` (whose width and height are the load's
// geometry), with `info` as the host's description of the file.
FltStatus load(const char* fileName, FltFileInfo& info, FltBitmap& bitmap, uint32_t bufferSize,
               RowSink sink, void* context);

// Paints one run row into a packed row of `width` pixels, 64 bits at a time;
// a run past the width is cut there, pixels that no run reaches stay 0.
void paintRunRow(const void* runRow, uint8_t* row, uint32_t width);

}  // namespace memory_host

#endif  // NORV_HOST_MEMORY_HOST_H

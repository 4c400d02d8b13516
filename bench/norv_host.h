// Our filter driven as a host drives it, over the memory kernel: a save takes
// the page's packed rows through the fetch-row callback, a load paints the run
// rows it gets into a packed bitmap, 64 bits at a time.
#ifndef NORV_BENCH_NORV_HOST_H
#define NORV_BENCH_NORV_HOST_H

#include <cstdint>

#include "bench/page.h"
#include "filter/filter_api.h"

namespace norv::bench {

// The read buffer a load asks for.
constexpr uint32_t kLoadBufferSize = 0x8000;

// fltSave of the page into the memory file fileName.
FltStatus norvSave(const Page& page, const char* fileName);

// fltLoad of the memory file fileName with the page geometry width x height
// into bits (height rows of bytesPerRow bytes).
FltStatus norvLoad(const char* fileName, uint32_t width, uint32_t height, uint8_t* bits,
                   size_t bytesPerRow);

// Paints one run row into a packed row of width pixels.
void paintRunRow(const void* runRow, uint8_t* row, uint32_t width);

}  // namespace norv::bench

#endif  // NORV_BENCH_NORV_HOST_H

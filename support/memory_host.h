// SPDX-License-Identifier: Apache-2.0
// The in-process host of the filter, over whichever kernel of memory files
// the program links: the memory kernel (support/memory_kernel.h) for the
// benchmarks, the fuzzers and the thread test, the fault-injecting one
// (support/fault_kernel.h) for the tests. A save hands packed rows to the
// filter through the fetch-row callback, a load hands each run row to the
// caller's sink. On request it records every callback with its arguments and
// lets a test make the host misbehave; asked for nothing, it only moves rows.
#ifndef NORV_SUPPORT_MEMORY_HOST_H
#define NORV_SUPPORT_MEMORY_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

// The words the host puts into a save's request and its slots, each distinct
// so that a record shows where the filter passed which.
inline constexpr FltWord SAVE_USER_DATA = 0x1234;     // the request's userData
inline constexpr FltWord SAVE_USER_PARAM_B = 0xB0B;   // the request's userParamB
inline constexpr FltWord PREPARE_USER_DATA = 0x5EED;  // what prepare stores into *userData
inline constexpr FltWord FINISH_USER_DATA = 0xF1F1;   // what finish stores into *userData
inline constexpr FltStatus FINISH_STATUS = -77;       // finish's answer, which the filter ignores
// What the fetch-row callback answers for a row the picture does not have:
// none of the filter's statuses.
inline constexpr FltStatus FETCH_BEYOND_IMAGE = -98;

// Ways to make a save's host differ from a plain one.
struct SaveHooks {
  // Geometry of the bitmap when it differs from the picture's: rows beyond
  // the picture are never delivered (their fetch answers FETCH_BEYOND_IMAGE).
  std::optional<uint32_t> bitmapWidth, bitmapHeight;
  int32_t bitsPerPixel = 1;
  FltStatus prepareStatus = FLT_OK;  // prepare's answer; on a failure it fills no slot
  int64_t failFetchAtRow = -1;       // the fetch of this row answers fetchStatus
  FltStatus fetchStatus = -99;
  // Runs at the start of each fetch, with the request and the row index.
  std::function<void(FltSaveRequest&, uint32_t)> onFetch;
  // Runs in prepare, before it fills the slots.
  std::function<void(FltBitmap&)> onPrepare;
};

// One callback call of a save: its arguments in the order of the parameter
// list, and how many kernel services had been called before it.
struct SaveCallback {
  enum Kind { Prepare, Fetch, Finish } kind;
  std::vector<FltWord> args;
  // Prepare: the value behind its userData argument on entry. Finish: the
  // values behind its four slot arguments (saveContext, userData, rowBuffer,
  // paletteBlock).
  std::vector<FltWord> slotValues;
  size_t kernelCallsBefore = 0;
};

// What a recorded save saw.
struct SaveRecord {
  // How many kernel services have been called so far, from the kernel the
  // program links; null leaves kernelCallsBefore 0.
  size_t (*kernelCalls)() = nullptr;
  int prepareCalls = 0, finishCalls = 0;
  std::vector<uint32_t> fetchedRows;
  std::vector<SaveCallback> callbacks;
  // What the host put into the request and what its prepare handed back,
  // and the request's userData after the save.
  FltWord bitmap = 0, userDataBefore = 0, userDataFromPrepare = 0, userParamA = 0, userParamB = 0;
  FltWord saveContext = 0, rowBuffer = 0, paletteBlock = 0;
  FltWord userDataAfter = 0;
};

// fltSave of the picture into fileName, recorded into `record` when given.
FltStatus save(const Picture& picture, const char* fileName, SaveRecord* record = nullptr,
               const SaveHooks* hooks = nullptr);

// The load's row callback, with the arguments the filter passed.
using RowSink = FltStatus (*)(void* context, FltFileInfo* fileInfo, FltBitmap* bitmap,
                              const void* runRow, uint32_t flags, uint32_t rowIndex, int32_t one);

// One row as the load's row callback received it.
struct LoadedRow {
  uint32_t flags = 0;
  uint32_t index = 0;
  std::vector<uint16_t> runs;
  // The other arguments, in the order of the parameter list.
  FltWord fileInfo = 0, bitmap = 0, runRow = 0;
  int32_t one = 0;
  FltWord userData = 0;
  // The bitmap's fields at the time of the call, and how many kernel
  // services had been called before it.
  uint32_t orientation = 0, xResolution = 0, yResolution = 0;
  size_t kernelCallsBefore = 0;
};

// What a recorded load saw.
struct LoadRecord {
  size_t (*kernelCalls)() = nullptr;  // as in SaveRecord
  std::vector<LoadedRow> rows;
  bool wellFormed = true;  // every run row added up to the width
  // What the request carried.
  FltWord userData = 0, fileInfoAddress = 0, bitmapAddress = 0, paletteWord = 0;
};

// fltLoad of fileName (which may be null) into `bitmap`, whose width and
// height are the load's geometry, with `info` as the host's description of
// the file. Each row is recorded into `record` when given, then handed to
// `sink`.
FltStatus load(const char* fileName, FltFileInfo& info, FltBitmap& bitmap, uint32_t bufferSize,
               RowSink sink, void* context, LoadRecord* record = nullptr);

// Paints one run row into a packed row of `width` pixels (rows/packed_row.h);
// a run past the width is cut there, pixels that no run reaches stay 0.
void paintRunRow(const void* runRow, uint8_t* row, uint32_t width);

}  // namespace memory_host

#endif  // NORV_SUPPORT_MEMORY_HOST_H

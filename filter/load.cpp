// SPDX-License-Identifier: Apache-2.0
// The load driver: open, read the header, decode one row after the other
// against the previous row's transition list, and hand each row to the host
// as a run row. The geometry is the host bitmap's; the image is never held.
#include <cstring>

#include "coder/checked_size.h"
#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "filter/drivers.h"
#include "format/header.h"
#include "host/kernel_services.h"
#include "rows/row_decoder.h"

namespace norv {
namespace {

constexpr int32_t LOAD_ACCESS = KRN_OPEN_READ;
constexpr int32_t LOAD_PERMISSION = KRN_PERM_READ;

}  // namespace

FltStatus readHeader(int32_t file, uint8_t header[LONG_HEADER_SIZE], HeaderKind& kind) {
  if (krnRead(file, header, SHORT_HEADER_SIZE) != static_cast<int32_t>(SHORT_HEADER_SIZE)) {
    return FLT_ERR_READ;
  }
  kind = headerKind(header);
  if (kind != HeaderKind::Long) return FLT_OK;
  if (krnRead(file, header + SHORT_HEADER_SIZE, LOAD_LONG_READ) !=
      static_cast<int32_t>(LOAD_LONG_READ)) {
    return FLT_ERR_READ;
  }
  uint32_t headerSize = 0;
  for (int i = 3; i >= 0; --i) headerSize = headerSize << 8 | header[4 + i];
  // A longer header than we write: its body starts at headerSize - 4.
  if (headerSize > LONG_HEADER_SIZE_FIELD) {
    krnSeek(file, static_cast<int32_t>(headerSize - (LONG_HEADER_SIZE + 4)), KRN_SEEK_CUR);
  }
  return FLT_OK;
}

FltStatus createRowDecoder(CoderState** out, int32_t file, uint32_t width, uint32_t bufferSize) {
  *out = nullptr;
  const uint32_t entries = transitionEntriesFor(width);
  const uint32_t listBytes = checkedSize(entries, 4);
  // A width whose lists cannot be sized is one we cannot serve.
  if (listBytes == 0) return FLT_ERR_NO_MEMORY;
  CoderState* state = nullptr;
  FltStatus status = coderCreate(&state, file, width, bufferSize);
  if (status != FLT_OK) return status;
  state->transitionCapacity = entries;
  state->refTransitions = static_cast<int32_t*>(krnAlloc(listBytes));
  state->curTransitions =
      state->refTransitions != nullptr ? static_cast<int32_t*>(krnAlloc(listBytes)) : nullptr;
  if (state->curTransitions == nullptr) {
    coderRelease(state);
    return FLT_ERR_NO_MEMORY;
  }
  storeEmptyRow(state->refTransitions);
  status = startDecoding(*state);
  if (status != FLT_OK) {
    coderRelease(state);
    return status;
  }
  *out = state;
  return FLT_OK;
}

FltStatus decodeNextRow(CoderState& state, const int32_t*& list, int32_t& changes) {
  changes = 0;
  const FltStatus status = decodeRow(state, changes);
  if (status != FLT_OK) return status;
  // The row just decoded is the reference of the next one.
  int32_t* done = state.curTransitions;
  state.curTransitions = state.refTransitions;
  state.refTransitions = done;
  list = done;
  return FLT_OK;
}

namespace {

// Rows 0 to height - 1, each decoded, turned into a run row and delivered.
FltStatus deliverRows(FltLoadRequest& request, CoderState& state, uint8_t* runRow) {
  FltBitmap* bitmap = request.bitmap;
  for (uint32_t rowIndex = 0; rowIndex < bitmap->height; ++rowIndex) {
    const int32_t* list = nullptr;
    int32_t changes = 0;
    FltStatus status = decodeNextRow(state, list, changes);
    if (status != FLT_OK) return status;
    runRowFromDecodedRow(list, changes, runRow, state.width);
    uint32_t flags = ROW_ALWAYS;
    if (rowIndex == 0) flags |= ROW_FIRST;
    if (rowIndex == bitmap->height - 1) flags |= ROW_LAST;
    status =
        request.rowCallback(request.fileInfo, bitmap, runRow, flags, rowIndex, 1, request.userData);
    if (status != FLT_OK) return status;
  }
  return FLT_OK;
}

FltStatus decodeBody(FltLoadRequest& request, int32_t file, const uint8_t* header,
                     HeaderKind kind) {
  FltBitmap* bitmap = request.bitmap;
  const uint32_t runRowBytes = runRowBytesFor(bitmap->width);
  // A width whose run row cannot be sized is one we cannot serve.
  if (runRowBytes == 0) return FLT_ERR_NO_MEMORY;

  CoderState* state = nullptr;
  FltStatus status = createRowDecoder(&state, file, bitmap->width, request.bufferSize);
  if (status != FLT_OK) return status;
  auto* runRow = static_cast<uint8_t*>(krnAlloc(runRowBytes));
  if (runRow == nullptr) {
    coderRelease(state);
    return FLT_ERR_NO_MEMORY;
  }
  FltFileInfo* info = request.fileInfo;
  bitmap->xResolution = info->xResolution;
  bitmap->yResolution = info->yResolution;
  bitmap->orientation = info->orientation;
  uint8_t palette[8];
  headerPalette(kind, header, palette);
  krnSetPalette(bitmap, palette, bitmap->paletteWord);

  status = deliverRows(request, *state, runRow);
  krnFree(runRow);
  coderRelease(state);
  return status;
}

}  // namespace

FltStatus loadFile(FltLoadRequest& request) {
  if (request.fileName == nullptr) return FLT_ERR_NO_FILENAME;
  const int32_t file = krnOpen(request.fileName, LOAD_ACCESS, LOAD_PERMISSION);
  if (file == KRN_BAD_HANDLE) return FLT_ERR_OPEN_READ;
  uint8_t header[LONG_HEADER_SIZE];
  HeaderKind kind = HeaderKind::Short;
  FltStatus status = readHeader(file, header, kind);
  if (status == FLT_OK) status = decodeBody(request, file, header, kind);
  krnClose(file);
  return status;
}

}  // namespace norv

// SPDX-License-Identifier: Apache-2.0
// The save driver: open, let the host prepare its rows and palette, write the
// header, then fetch and code one row at a time against the previous one, and
// end the stream. The image stays with the host; we keep only the last row.

#include "coder/coder_state.h"
#include "coder/encoder.h"
#include "filter/drivers.h"
#include "format/header.h"
#include "host/kernel_services.h"
#include "rows/row_encoder.h"

namespace norv {
namespace {

constexpr uint32_t SAVE_BUFFER_SIZE = 0x8000;
constexpr int32_t SAVE_ACCESS = KRN_OPEN_CREATE | KRN_OPEN_READ_WRITE;  // 0x102
constexpr int32_t SAVE_PERMISSION = KRN_PERM_WRITE;                     // 0x80

// The slots that only the host's callbacks fill, and the copy of userData
// whose address they get.
struct SaveSlots {
  FltWord saveContext = 0;
  FltWord rowBuffer = 0;
  FltWord paletteBlock = 0;
  FltWord userData = 0;
};

// Everything after the header: coder, reference row, rows, end of stream.
FltStatus codeRows(FltSaveRequest& request, int32_t file, const SaveSlots& slots) {
  CoderState* state = nullptr;
  FltStatus status = createRowEncoder(&state, file, request.bitmap->width);
  if (status != FLT_OK) return status;
  for (uint32_t rowIndex = 0; rowIndex < request.bitmap->height; ++rowIndex) {
    status = request.fetchRowCallback(request.bitmap, slots.saveContext, slots.rowBuffer, rowIndex,
                                      1, request.userData, request.userParamA, request.userParamB,
                                      slots.paletteBlock);
    if (status != FLT_OK) break;
    status = encodeRow(*state, reinterpret_cast<const uint8_t*>(slots.rowBuffer));
    if (status != FLT_OK) break;
  }
  if (status == FLT_OK) status = finishEncoding(*state);
  coderRelease(state);
  return status;
}

}  // namespace

FltStatus createRowEncoder(CoderState** out, int32_t file, uint32_t width) {
  *out = nullptr;
  CoderState* state = nullptr;
  FltStatus status = coderCreate(&state, file, width, SAVE_BUFFER_SIZE);
  if (status != FLT_OK) return status;
  status = attachReferenceRow(*state);
  if (status != FLT_OK) {
    coderRelease(state);
    return status;
  }
  startEncoding(*state);
  *out = state;
  return FLT_OK;
}

FltStatus saveFile(FltSaveRequest& request) {
  if (request.bitsPerPixel != 1) return FLT_ERR_BITS_PER_PIXEL;
  const int32_t file = krnOpen(request.fileName, SAVE_ACCESS, SAVE_PERMISSION);
  if (file == KRN_BAD_HANDLE) return FLT_ERR_OPEN_WRITE;

  SaveSlots slots;
  slots.userData = request.userData;
  FltStatus status = request.prepareCallback(
      request.bitmap, &slots.saveContext, request.bitsPerPixel, &slots.userData, &slots.rowBuffer,
      1, request.userParamA, request.userParamB, &slots.paletteBlock);
  request.userData = slots.userData;
  if (status == FLT_OK) {
    uint8_t header[LONG_HEADER_SIZE];
    const uint32_t size =
        buildHeader(*request.bitmap, reinterpret_cast<const uint8_t*>(slots.paletteBlock), header);
    if (krnWrite(file, header, size) != static_cast<int32_t>(size)) {
      status = FLT_ERR_WRITE;
    } else {
      status = codeRows(request, file, slots);
    }
  }
  krnClose(file);
  request.finishCallback(request.bitmap, &slots.saveContext, &slots.userData, &slots.rowBuffer,
                         &slots.paletteBlock);
  return status;
}

}  // namespace norv

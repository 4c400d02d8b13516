// SPDX-License-Identifier: Apache-2.0
// The probe: recognise a header on a file the host opened and describe the
// image in the host's file-information record. Reads only the header's fixed
// fields, allocates nothing, leaves the file open where the reads left it.
#include <cstring>

#include "filter/drivers.h"
#include "format/header.h"
#include "host/kernel_services.h"

namespace norv {
namespace {

constexpr char16_t FORMAT_NAME[] = u"Norv Proprietary";
static_assert(sizeof(FORMAT_NAME) == 34);

}  // namespace

FltStatus probeFile(FltInfoRequest& request) {
  uint8_t header[PROBE_FIRST_READ + PROBE_LONG_READ];
  krnSeek(request.fileHandle, 0, KRN_SEEK_SET);
  if (krnRead(request.fileHandle, header, PROBE_FIRST_READ) !=
      static_cast<int32_t>(PROBE_FIRST_READ)) {
    return FLT_NOT_RECOGNIZED;
  }
  const HeaderKind kind = headerKind(header);
  if (kind == HeaderKind::Other) return FLT_NOT_RECOGNIZED;
  if (kind == HeaderKind::Long &&
      krnRead(request.fileHandle, header + PROBE_FIRST_READ, PROBE_LONG_READ) !=
          static_cast<int32_t>(PROBE_LONG_READ)) {
    return FLT_NOT_RECOGNIZED;
  }
  const HeaderFields fields = readHeaderFields(kind, header);
  FltFileInfo& info = *request.fileInfo;
  info.format = FLT_FORMAT_CODE;
  info.width = fields.width;
  info.height = fields.height;
  info.bitsPerPixel = fields.bitsPerPixel;
  // Bytes of the image with every row padded to 4 bytes; wraps like the host's.
  info.imageSize = (((fields.bitsPerPixel * fields.width + 31) >> 3) & ~3u) * fields.height;
  info.xResolution = fields.xResolution;
  info.yResolution = fields.yResolution;
  info.orientation = orientationFromFlags(fields.flags);
  info.word68 = 0;
  std::memcpy(info.formatName, FORMAT_NAME, sizeof FORMAT_NAME);
  info.word6C = 1;
  info.infoFlags |= FLT_INFO_FLAG_PROBED;
  return FLT_OK;
}

}  // namespace norv

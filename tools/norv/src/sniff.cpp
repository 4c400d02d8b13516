// SPDX-License-Identifier: Apache-2.0
#include "sniff.h"

#include <cstring>

namespace norv::tool {

InputKind sniffKind(const uint8_t* b, size_t n) {
  if (n >= 4 && (std::memcmp(b, "QXRI", 4) == 0 || std::memcmp(b, "QXRi", 4) == 0))
    return InputKind::Qxr;
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return InputKind::Png;
  // Classic TIFF (42) and BigTIFF (43), in both byte orders.
  if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                 (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
    return InputKind::Tiff;
  // A PDF's header, at the start as writers put it (readers look further).
  if (n >= 5 && std::memcmp(b, "%PDF-", 5) == 0) return InputKind::Pdf;
  if (n >= 2 && b[0] == 'P') {
    if (b[1] == '1' || b[1] == '4') return InputKind::Pbm;
    if (b[1] == '7') return InputKind::Pam;  // the PBM reader tells whether it is bilevel
    if (b[1] >= '2' && b[1] <= '6') return InputKind::OtherNetpbm;
  }
  return InputKind::Unknown;
}

const char* kindName(InputKind kind) {
  switch (kind) {
    case InputKind::Qxr: return "Norv Proprietary";
    case InputKind::Pbm: return "PBM";
    case InputKind::Pam: return "PAM";
    case InputKind::OtherNetpbm: return "PGM/PPM";
    case InputKind::Png: return "PNG";
    case InputKind::Tiff: return "TIFF";
    case InputKind::Pdf: return "PDF";
    case InputKind::Unknown: break;
  }
  return "unknown";
}

}  // namespace norv::tool

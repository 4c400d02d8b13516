// SPDX-License-Identifier: Apache-2.0
// Telling an input's format by its first bytes, never by its name.
#ifndef NORV_TOOL_SNIFF_H
#define NORV_TOOL_SNIFF_H

#include <cstddef>
#include <cstdint>

namespace norv::tool {

enum class InputKind { Unknown, Qxr, Pbm, Pam, OtherNetpbm, Png, Tiff, Pdf };

InputKind sniffKind(const uint8_t* bytes, size_t count);
const char* kindName(InputKind kind);

}  // namespace norv::tool

#endif  // NORV_TOOL_SNIFF_H

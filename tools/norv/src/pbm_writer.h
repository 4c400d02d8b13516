// SPDX-License-Identifier: Apache-2.0
// Writer of PBM, raw (P4) or plain (P1). A PBM pixel is 1 when it is black:
// a pixel is written as 1 when its palette colour is the darker of the two.
#ifndef NORV_TOOL_PBM_WRITER_H
#define NORV_TOOL_PBM_WRITER_H

#include <cstdio>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

// Writes the header to `out` at once; `out` must outlive the writer.
std::unique_ptr<RowWriter> createPbmWriter(FILE* out, const ImageDescription& desc, bool plain,
                                           std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_PBM_WRITER_H

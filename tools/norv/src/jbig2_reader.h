// JBIG2 data as a PDF image stream carries it: the segments of one page
// without the file header ("embedded"), the segments several pages share
// (/JBIG2Globals) apart. jbig2dec decodes the page into one bitmap, which the
// reader holds whole and hands out row by row, its pixels as JBIG2 codes
// them: 1 is black.
//
// Every allocation of jbig2dec's goes through a budget: a page whose decoding
// would take more is refused, not left to run out of memory.
#ifndef NORV_TOOL_JBIG2_READER_H
#define NORV_TOOL_JBIG2_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace norv::tool {

// Decodes the page of `data` (after the shared segments of `globals`, which
// may be empty). The image must be `width` x `height`, as the PDF says.
std::unique_ptr<RowReader> openJbig2(const std::vector<uint8_t>& data,
                                     const std::vector<uint8_t>& globals, uint32_t width,
                                     uint32_t height, uint64_t budgetBytes, std::string& why);

}  // namespace norv::tool

#endif  // NORV_TOOL_JBIG2_READER_H

// SPDX-License-Identifier: Apache-2.0
// JBIG2 data as a PDF image stream carries it: the segments of one page
// without the file header ("embedded"), the segments several pages share
// (/JBIG2Globals) apart, each fed to jbig2dec as it is read. jbig2dec decodes
// the page into one bitmap, which the reader holds whole and hands out row by
// row, its pixels as JBIG2 codes them: 1 is black.
//
// Every allocation of jbig2dec's goes through a budget: a page whose decoding
// would take more is refused, not left to run out of memory.
#ifndef NORV_TOOL_JBIG2_READER_H
#define NORV_TOOL_JBIG2_READER_H

#include <cstdint>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

class Jbig2Reader;

// Decodes one page as its data arrives, so that nothing but jbig2dec's own
// state (within the budget) holds it: first the shared segments, if the
// page has any, then the page's own segments, then finish.
class Jbig2Decoder {
 public:
  explicit Jbig2Decoder(uint64_t budgetBytes);
  ~Jbig2Decoder();
  Jbig2Decoder(const Jbig2Decoder&) = delete;
  Jbig2Decoder& operator=(const Jbig2Decoder&) = delete;

  bool feedGlobals(const uint8_t* data, size_t size, std::string& why);
  bool feedPage(const uint8_t* data, size_t size, std::string& why);
  // The page's rows; it must be `width` x `height`, as the PDF says.
  std::unique_ptr<RowReader> finish(uint32_t width, uint32_t height, std::string& why);

 private:
  std::unique_ptr<Jbig2Reader> reader_;
};

}  // namespace norv::tool

#endif  // NORV_TOOL_JBIG2_READER_H

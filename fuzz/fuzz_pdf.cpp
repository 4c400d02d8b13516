// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the tool's PDF reader over a memory buffer, through
// libqpdf's own parser (QPDF::processMemoryFile): every page inspected, and
// the image of each one that is a bilevel image decoded (CCITT by libtiff,
// JBIG2 by jbig2dec, samples by qpdf) and turned into an orientation the
// format stores, as encode does. Pages past the eighth are only counted.
// The reader's own bounds hold as in norv (content, operands, nesting, saved
// states, page-tree depth); a page's coded data and samples get 2 MiB, so
// that the bomb seeds (make_pdf_seeds.sh) pass every bound in a few KB.
// Every refusal must say why.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/reader_check.h"
#include "orientation.h"
#include "pdf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kWork = uint64_t{1} << 24;  // pixels one page may cost
  constexpr uint32_t kPages = 8;
  std::string why;
  auto doc = norv::tool::PdfDocument::openMemory(data, size, why);
  if (!doc) {
    if (why.empty()) {
      std::fprintf(stderr, "the PDF was refused without a reason\n");
      std::abort();
    }
    return 0;
  }
  auto refused = [&](uint32_t page, const char* call) {
    if (!why.empty()) return;
    std::fprintf(stderr, "page %u: %s refused it without a reason\n", page, call);
    std::abort();
  };
  for (uint32_t page = 1; page <= doc->pageCount() && page <= kPages; ++page) {
    norv::tool::PdfPage p;
    why.clear();
    if (!doc->inspect(page, -1, p, why)) {
      refused(page, "inspect");
      continue;
    }
    const norv::tool::ImageDescription& d = p.desc;
    if (d.orientation < 1 || d.orientation > 8 || !d.hasResolution) {
      std::fprintf(stderr, "page %u: orientation %u, resolution given %d\n", page, d.orientation,
                   d.hasResolution);
      std::abort();
    }
    if (uint64_t{d.width} * d.height > kWork) continue;
    auto reader = doc->openPage(page, kWork / 8 + 1, -1, why);
    if (!reader) {
      refused(page, "openPage");
      continue;
    }
    const norv::tool::ImageDescription& r = reader->description();
    if (r.width != d.width || r.height != d.height) {
      std::fprintf(stderr, "page %u: inspected %u x %u, read %u x %u\n", page, d.width, d.height,
                   r.width, r.height);
      std::abort();
    }
    reader = norv::tool::storableOrientation(std::move(reader), why);
    if (!reader) continue;
    norv::fuzz::drainReader(*reader, kWork);
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The benchmark's pages: bilevel images packed 1 bit per pixel, most
// significant bit first, rows of (width + 7) / 8 bytes, 1 = black. That is the
// packing of PBM (P4), of JBIG1 plane data, of a G4 TIFF with min-is-white,
// and of the rows that fltSave takes.
#ifndef NORV_BENCH_PAGE_H
#define NORV_BENCH_PAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norv::bench {

struct Page {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytesPerRow = 0;
  std::vector<uint8_t> bits;  // height * bytesPerRow; pad bits at the row ends are 0

  const uint8_t* row(uint32_t y) const { return bits.data() + y * bytesPerRow; }
  double megapixels() const { return double(width) * double(height) / 1e6; }
};

// A blank page of the given size.
Page blankPage(const std::string& name, uint32_t width, uint32_t height);

// Reads a raw PBM (P4). Empty string on success, else what went wrong.
std::string readPbm(const std::string& path, Page& page);

// Every *.pbm in dir, sorted by name (the name is the file name without .pbm).
std::string loadPages(const std::string& dir, std::vector<Page>& pages);

// A small page with text-like strokes, edges at every bit position and a run
// longer than a byte, for a smoke run that needs no set-up.
Page syntheticPage(uint32_t width, uint32_t height);

// The page's rows repeated until it has the given height.
Page tallerPage(const Page& page, uint32_t height);

// Whether two packed images of the same geometry hold the same pixels (the pad
// bits at the row ends are not compared). On a difference, *firstRow is the
// first row that differs.
bool samePixels(const Page& page, const uint8_t* bits, size_t bytesPerRow,
                uint32_t* firstRow = nullptr);

}  // namespace norv::bench

#endif  // NORV_BENCH_PAGE_H

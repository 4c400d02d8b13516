// SPDX-License-Identifier: Apache-2.0
// Writes a synthetic scanned page of any size as raw PBM to standard output,
// row by row: lines of glyph-sized marks in the margins of a page, a ruled
// box now and then. For measuring norv on images taller than any real page.
//   norv_make_page WIDTH HEIGHT [SEED] > page.pbm
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: norv_make_page WIDTH HEIGHT [SEED] > page.pbm\n");
    return 2;
  }
  const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  std::mt19937 rng(argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1u);
  auto next = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::printf("P4\n%u %u\n", width, height);
  const size_t stride = (size_t{width} + 7) / 8;
  std::vector<uint8_t> row(stride);
  // A text line is 40 rows: 28 rows of glyphs, 12 of leading. The glyphs of a
  // line are chosen once per line (x, width, top, bottom), then painted.
  struct Glyph {
    uint32_t x, w, top, bottom;
  };
  std::vector<Glyph> glyphs;
  const uint32_t margin = width / 12;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t inLine = y % 40;
    if (inLine == 0) {
      glyphs.clear();
      for (uint32_t x = margin; x + 20 < width - margin;) {
        const uint32_t w = 3 + next(14);
        const uint32_t top = next(8), bottom = 18 + next(10);
        if (next(7) != 0) glyphs.push_back({x, w, top, bottom});
        x += w + 2 + next(6) + (next(9) == 0 ? 18 : 0);
      }
    }
    std::fill(row.begin(), row.end(), 0);
    for (const Glyph& g : glyphs)
      if (inLine >= g.top && inLine < g.bottom)
        for (uint32_t x = g.x; x < g.x + g.w; ++x)
          // Strokes, not blocks: the outline and a middle bar of each mark.
          if (x == g.x || x + 1 == g.x + g.w || inLine == g.top || inLine + 1 == g.bottom ||
              inLine == (g.top + g.bottom) / 2)
            row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
    if (y % 1000 < 3)  // a rule across the page
      for (uint32_t x = margin; x < width - margin; ++x)
        row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
    if (std::fwrite(row.data(), 1, stride, stdout) != stride) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

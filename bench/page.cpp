// SPDX-License-Identifier: Apache-2.0
#include "bench/page.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace norv::bench {
namespace {

// Skips white space and comments of a PBM header.
void skipSpace(const std::vector<uint8_t>& data, size_t& at) {
  while (at < data.size()) {
    if (data[at] == '#') {
      while (at < data.size() && data[at] != '\n') ++at;
    } else if (std::isspace(data[at])) {
      ++at;
    } else {
      break;
    }
  }
}

// Fails on a missing number, on zero and on a value above 32 bits, and leaves value untouched
// then; at may have moved past the digits all the same.
bool readNumber(const std::vector<uint8_t>& data, size_t& at, uint32_t& value) {
  skipSpace(data, at);
  uint64_t v = 0;
  size_t start = at;
  // Testing v before each digit bounds it to about ten times UINT32_MAX, so a long string of
  // digits ends the loop instead of wrapping the 64-bit sum.
  while (at < data.size() && std::isdigit(data[at]) && v <= UINT32_MAX) {
    v = v * 10 + uint64_t(data[at] - '0');
    ++at;
  }
  if (at == start || v == 0 || v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The bits of a row's last byte that hold pixels. Width 203 uses 203 % 8 = 3 of them, giving 0xE0;
// width 200 fills the byte, giving 0xFF.
uint8_t lastByteMask(uint32_t width) {
  unsigned used = width % 8;
  return static_cast<uint8_t>(used == 0 ? 0xFFu : 0xFFu << (8 - used));
}

}  // namespace

Page blankPage(const std::string& name, uint32_t width, uint32_t height) {
  Page page;
  page.name = name;
  page.width = width;
  page.height = height;
  page.bytesPerRow = (size_t(width) + 7) / 8;
  page.bits.assign(page.bytesPerRow * height, 0);
  return page;
}

std::string readPbm(const std::string& path, Page& page) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 2;
  uint32_t width = 0, height = 0;
  if (data.size() < 2 || data[0] != 'P' || data[1] != '4') return path + ": not a raw PBM (P4)";
  if (!readNumber(data, at, width) || !readNumber(data, at, height))
    return path + ": bad PBM header";
  // Exactly one byte is skipped here, not through skipSpace: raster bytes may happen to equal
  // white space or '#'.
  if (at >= data.size() || !std::isspace(data[at])) return path + ": bad PBM header";
  ++at;  // the single white-space byte before the raster
  std::string name = std::filesystem::path(path).stem().string();
  page = blankPage(name, width, height);
  // at is at most data.size() here, so the subtraction cannot wrap. Bytes after the raster are
  // ignored.
  if (data.size() - at < page.bits.size()) return path + ": raster too short";
  std::memcpy(page.bits.data(), data.data() + at, page.bits.size());
  // The file's pad bits may hold anything; clearing them keeps the rule that Page states for bits.
  // readNumber refused zero, so each row has a last byte.
  uint8_t mask = lastByteMask(width);
  for (uint32_t y = 0; y < height; ++y) page.bits[(y + 1) * page.bytesPerRow - 1] &= mask;
  return {};
}

std::string loadPages(const std::string& dir, std::vector<Page>& pages) {
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() == ".pbm") paths.push_back(entry.path().string());
  if (ec) return "cannot read " + dir + ": " + ec.message();
  // A directory is listed in no particular order; sorting makes runs comparable.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    Page page;
    std::string error = readPbm(path, page);
    if (!error.empty()) return error;
    pages.push_back(std::move(page));
  }
  return {};
}

Page syntheticPage(uint32_t width, uint32_t height) {
  Page page = blankPage("synthetic", width, height);
  // Drops pixels outside the page, so the bar below may run past the edge of a narrow one.
  auto set = [&](uint32_t x, uint32_t y) {
    if (x < width && y < height)
      page.bits[y * page.bytesPerRow + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  };
  for (uint32_t y = 0; y < height; ++y) {
    // A slanted stroke, a staircase of vertical strokes at every bit offset,
    // and one long black bar: every coding mode gets used.
    for (uint32_t t = 0; t < 3; ++t) set((y * 2 + t) % width, y);
    // The start moves with y: strokes at 5, 18, 31 in row 0 and at 6, 19, 32 in row 1.
    for (uint32_t x = 5 + y % 8; x + 1 < width; x += 13) {
      set(x, y);
      set(x + 1, y);
    }
    // Three rows in every 16 carry the bar; at width 203 it covers pixels 67 to 106.
    if (y % 16 < 3)
      for (uint32_t x = width / 3; x < width / 3 + 40; ++x) set(x, y);
  }
  return page;
}

// With a source of 48 rows, row 50 is a copy of row 2. The source needs at least one row.
Page tallerPage(const Page& page, uint32_t height) {
  Page taller = blankPage(page.name, page.width, height);
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(taller.bits.data() + y * page.bytesPerRow, page.row(y % page.height),
                page.bytesPerRow);
  return taller;
}

bool samePixels(const Page& page, const uint8_t* bits, size_t bytesPerRow, uint32_t* firstRow) {
  uint8_t mask = lastByteMask(page.width);
  // All bytes but the last are compared whole, the last under the mask: at width 203, 25 bytes and
  // then 3 bits.
  size_t whole = page.bytesPerRow - 1;
  for (uint32_t y = 0; y < page.height; ++y) {
    const uint8_t* a = page.row(y);
    const uint8_t* b = bits + y * bytesPerRow;
    if (std::memcmp(a, b, whole) != 0 || ((a[whole] ^ b[whole]) & mask) != 0) {
      if (firstRow) *firstRow = y;
      return false;
    }
  }
  return true;
}

}  // namespace norv::bench

// SPDX-License-Identifier: Apache-2.0
// Eight threads, each saving and loading its own page at the same time, must
// give exactly the bytes and rows that one call at a time gives: the filter
// keeps no state between calls and shares nothing between them. Built with
// ThreadSanitizer, which reports any access to shared memory without order.
//
//   norv_threads CHARTS_DIR [REFERENCE_DIR] [ROUNDS]
// CHARTS_DIR holds ccitt1.pbm .. ccitt8.pbm (raw PBM); pages missing there are
// generated. REFERENCE_DIR, when given, holds ccittN.qxr, the reference saves
// that the single-threaded saves must equal.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/read_whole.h"

namespace {

struct Page {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
  std::vector<uint8_t> file;   // saved one call at a time
  std::vector<uint32_t> runs;  // loaded one call at a time
};

using norv::fuzz::readWhole;

// A raw PBM with a plain "P4 W H" header and no comments, as the charts are.
bool readPbm(const std::string& path, Page& page) {
  const std::vector<uint8_t> bytes = readWhole(path);
  unsigned w = 0, h = 0;
  int used = 0;
  const std::string head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min<size_t>(bytes.size(), 64)));
  if (std::sscanf(head.c_str(), "P4 %u %u%n", &w, &h, &used) != 2 || w == 0 || h == 0) return false;
  const size_t at = static_cast<size_t>(used) + 1;
  const size_t size = (size_t{w} + 7) / 8 * h;
  if (bytes.size() < at + size) return false;
  page.width = w;
  page.height = h;
  page.bits.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  return true;
}

// Text-like blocks and rules, from a seed.
void generatePage(uint32_t seed, Page& page) {
  page.width = 1728;
  page.height = 600;
  const size_t stride = (size_t{page.width} + 7) / 8;
  page.bits.assign(stride * page.height, 0);
  std::mt19937 rng(seed);
  auto set = [&](uint32_t x, uint32_t y) {
    page.bits[y * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  };
  for (uint32_t line = 20; line + 14 < page.height; line += 18) {
    for (uint32_t x = 40; x + 10 < page.width - 40;) {
      const uint32_t w = 1 + rng() % 8, h = 5 + rng() % 9;
      if (rng() % 6 != 0)
        for (uint32_t y = line; y < line + h; ++y)
          for (uint32_t i = x; i < x + w; ++i) set(i, y);
      x += w + 1 + rng() % 5;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CHARTS_DIR [REFERENCE_DIR] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string charts = argv[1];
  const std::string reference = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  constexpr int kThreads = 8;
  const uint32_t bufferSizes[kThreads] = {32768, 1, 7, 4096, 65536, 513, 100000, 2};

  std::vector<Page> pages(kThreads);
  int failures = 0;
  for (int i = 0; i < kThreads; ++i) {
    Page& page = pages[static_cast<size_t>(i)];
    page.name = "ccitt" + std::to_string(i + 1);
    if (!readPbm(charts + "/" + page.name + ".pbm", page)) {
      std::printf("%s: not found, using a generated page\n", page.name.c_str());
      page.name = "generated" + std::to_string(i + 1);
      generatePage(static_cast<uint32_t>(i + 1), page);
    }
    if (norv::fuzz::saveImage(page.width, page.height, page.bits, 1, page.file) != FLT_OK ||
        norv::fuzz::loadImage(page.file, 32768, page.runs) != FLT_OK) {
      std::fprintf(stderr, "%s: save or load failed on one thread\n", page.name.c_str());
      return 1;
    }
    if (!reference.empty() && page.name.rfind("ccitt", 0) == 0) {
      const std::vector<uint8_t> want = readWhole(reference + "/" + page.name + ".qxr");
      if (!want.empty() && want != page.file) {
        std::fprintf(stderr, "%s: the save differs from the reference file\n", page.name.c_str());
        ++failures;
      }
    }
  }

  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Page& page = pages[static_cast<size_t>(i)];
      for (int r = 0; r < rounds; ++r) {
        std::vector<uint8_t> file;
        std::vector<uint32_t> runs;
        if (norv::fuzz::saveImage(page.width, page.height, page.bits, 1, file) != FLT_OK ||
            file != page.file) {
          ++bad[static_cast<size_t>(i)];
        }
        if (norv::fuzz::loadImage(page.file, bufferSizes[i], runs) != FLT_OK || runs != page.runs) {
          ++bad[static_cast<size_t>(i)];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    const Page& page = pages[static_cast<size_t>(i)];
    std::printf("%s: %u x %u, %zu bytes, %d mismatch(es) in %d rounds\n", page.name.c_str(),
                page.width, page.height, page.file.size(), bad[static_cast<size_t>(i)], rounds);
    failures += bad[static_cast<size_t>(i)];
  }
  return failures == 0 ? 0 : 1;
}

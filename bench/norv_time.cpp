// SPDX-License-Identifier: Apache-2.0
// norv_time: our save and load alone, timed in-process over the memory kernel,
// for the builds that norv_bench cannot measure (the 32-bit library has no
// peer libraries and no Google Benchmark beside it). Every page first goes
// through a save and a load and must come back with its own pixels. Then, in
// each of ROUNDS rounds, every page is saved RUNS times and loaded RUNS times;
// the figures are the fastest CPU time of each, in milliseconds, per page and
// summed over the CCITT set and over the 300-dpi text pages.
//
//   norv_time PAGES_DIR [ROUNDS [RUNS]]   (default 5 rounds of 15 runs)
//   norv_time --smoke                     one run on a small built-in page
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/norv_host.h"
#include "bench/page.h"
#include "support/memory_kernel.h"

namespace {

using norv::bench::Page;

double cpuMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Timed {
  Page page;
  std::string file;
  std::vector<uint8_t> decoded;
  double save = 1e30, load = 1e30;
};

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  using namespace norv::bench;
  const bool smoke = argc == 2 && std::string(argv[1]) == "--smoke";
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: norv_time PAGES_DIR [ROUNDS [RUNS]] | --smoke\n");
    return 2;
  }
  std::vector<Page> pages;
  if (smoke) {
    pages.push_back(syntheticPage(203, 48));
  } else if (const std::string error = loadPages(argv[1], pages); !error.empty()) {
    std::fprintf(stderr, "norv_time: %s\n", error.c_str());
    return 2;
  }
  const int rounds = smoke ? 1 : argc > 2 ? std::atoi(argv[2]) : 5;
  const int runs = smoke ? 1 : argc > 3 ? std::atoi(argv[3]) : 15;

  std::vector<Timed> timed;
  for (Page& page : pages) {
    Timed t{page, "time/" + page.name, std::vector<uint8_t>(page.bits.size(), 0)};
    FltStatus status = norvSave(t.page, t.file.c_str());
    if (status == FLT_OK)
      status =
          norvLoad(t.file.c_str(), page.width, page.height, t.decoded.data(), page.bytesPerRow);
    if (status != FLT_OK || !samePixels(t.page, t.decoded.data(), page.bytesPerRow)) {
      std::fprintf(stderr, "norv_time: %s does not come back with its pixels: %s\n",
                   page.name.c_str(), fltStatusMessage(status));
      return 1;
    }
    timed.push_back(std::move(t));
  }
  for (int round = 0; round < rounds; ++round) {
    for (Timed& t : timed) {
      for (int k = 0; k < runs; ++k) {
        const double start = cpuMilliseconds();
        const FltStatus status = norvSave(t.page, "time/save");
        const double took = cpuMilliseconds() - start;
        if (status != FLT_OK) return 1;
        if (took < t.save) t.save = took;
      }
      for (int k = 0; k < runs; ++k) {
        const double start = cpuMilliseconds();
        const FltStatus status = norvLoad(t.file.c_str(), t.page.width, t.page.height,
                                          t.decoded.data(), t.page.bytesPerRow);
        const double took = cpuMilliseconds() - start;
        if (status != FLT_OK) return 1;
        if (took < t.load) t.load = took;
      }
    }
  }
  double ccitt[2] = {0, 0}, text[2] = {0, 0};
  std::printf("| page | save ms | load ms |\n|---|--:|--:|\n");
  for (const Timed& t : timed) {
    std::printf("| %s | %.3f | %.3f |\n", t.page.name.c_str(), t.save, t.load);
    double* sum = startsWith(t.page.name, "ccitt")      ? ccitt
                  : startsWith(t.page.name, "text-300") ? text
                                                        : nullptr;
    if (sum != nullptr) {
      sum[0] += t.save;
      sum[1] += t.load;
    }
  }
  std::printf("| **CCITT set** | %.3f | %.3f |\n| **text 300 dpi** | %.3f | %.3f |\n", ccitt[0],
              ccitt[1], text[0], text[1]);
  return memory_kernel::counters().liveBlocks == 0 && memory_kernel::counters().openHandles == 0
             ? 0
             : 1;
}

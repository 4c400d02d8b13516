// SPDX-License-Identifier: Apache-2.0
// The arithmetic coder and the symbol stream alone, without the row coders:
// a fixed page-like sequence of mode symbols and runs is encoded through
// encodeMode/encodeRun into a memory file, and decoded back through
// decodeMode/decodeRun. Reported per coded symbol (every mode symbol and every
// make-up or terminating run symbol counts one).
//
//   norv_coder_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
//   norv_coder_bench --check    every mix once: encodes, decodes, compares
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "coder/encoder.h"
#include "format/symbol_stream.h"
#include "host/kernel_services.h"
#include "support/memory_kernel.h"
#include "tests/state_coding.h"

namespace {

using norv::CoderState;

constexpr uint32_t WIDTH = 1728;  // a fax line: the longest run a body holds
constexpr uint32_t SAVE_BUFFER = 32768;
constexpr size_t MODES = 400000;

struct Item {
  int32_t mode;
  int32_t first, second;  // the runs of a horizontal mode
};

struct Mix {
  const char* name;
  // Percent of mode symbols: 4, other vertical, pass; the rest horizontal.
  uint32_t vertical0, vertical, pass;
};

// Text pages: nearly every change lines up with the one above it.
constexpr Mix TEXT = {"text", 80, 12, 3};
// Dense pages (dithering, small print): more offsets and more runs.
constexpr Mix DENSE = {"dense", 45, 30, 5};

// A number below n.
uint32_t draw(std::mt19937& rng, uint32_t n) { return static_cast<uint32_t>(rng() % n); }

int32_t runLength(std::mt19937& rng) {
  const uint32_t kind = draw(rng, 100);
  if (kind < 75) return static_cast<int32_t>(draw(rng, 24));   // strokes and gaps
  if (kind < 95) return static_cast<int32_t>(draw(rng, 300));  // between words
  return static_cast<int32_t>(draw(rng, WIDTH));               // margins, blank stretches
}

std::vector<Item> makeItems(const Mix& mix) {
  std::mt19937 rng(2024);
  std::vector<Item> items;
  items.reserve(MODES);
  for (size_t k = 0; k < MODES; ++k) {
    const uint32_t pick = draw(rng, 100);
    Item item{norv::MODE_VERTICAL_0, 0, 0};
    if (pick < mix.vertical0) {
    } else if (pick < mix.vertical0 + mix.vertical) {
      // Offsets of 1 far more often than 2 or 3.
      static constexpr int32_t OFFSETS[] = {3, 5, 3, 5, 3, 5, 2, 6, 1, 7};
      item.mode = OFFSETS[draw(rng, 10)];
    } else if (pick < mix.vertical0 + mix.vertical + mix.pass) {
      item.mode = norv::MODE_PASS;
    } else {
      item = {norv::MODE_HORIZONTAL, runLength(rng), runLength(rng)};
    }
    items.push_back(item);
  }
  return items;
}

uint64_t runSymbols(int32_t n) {
  uint64_t count = 1;
  for (; n >= norv::RUN_LONGEST_MAKEUP + norv::RUN_MAKEUP_STEP; n -= norv::RUN_LONGEST_MAKEUP)
    ++count;
  return count + (n >= norv::RUN_MAKEUP_STEP ? 1 : 0);
}

uint64_t symbolCount(const std::vector<Item>& items) {
  uint64_t count = 0;
  for (const Item& item : items) {
    count += 1;
    if (item.mode == norv::MODE_HORIZONTAL)
      count += runSymbols(item.first) + runSymbols(item.second);
  }
  return count;
}

// The colour of a0 picks the run models, as on a real row: vertical modes
// flip it, pass and horizontal modes keep it.
FltStatus encodeItems(CoderState& s, const std::vector<Item>& items) {
  bool white = true;
  for (const Item& item : items) {
    FltStatus status = state_coding::encodeMode(s, item.mode);
    if (status != FLT_OK) return status;
    if (item.mode == norv::MODE_HORIZONTAL) {
      status = state_coding::encodeRun(s, white ? s.zeroRunModel : s.oneRunModel, item.first);
      if (status != FLT_OK) return status;
      status = state_coding::encodeRun(s, white ? s.oneRunModel : s.zeroRunModel, item.second);
      if (status != FLT_OK) return status;
    } else if (item.mode != norv::MODE_PASS) {
      white = !white;
    }
  }
  return FLT_OK;
}

// Decodes as many items as `items` holds; counts those that differ.
FltStatus decodeItems(CoderState& s, const std::vector<Item>& items, uint64_t& wrong) {
  bool white = true;
  wrong = 0;
  for (const Item& item : items) {
    int32_t mode = -1;
    FltStatus status = state_coding::decodeMode(s, mode);
    if (status != FLT_OK) return status;
    wrong += mode != item.mode ? 1 : 0;
    if (mode == norv::MODE_HORIZONTAL) {
      int32_t first = 0, second = 0;
      status = state_coding::decodeRun(s, white ? s.zeroRunModel : s.oneRunModel, first);
      if (status != FLT_OK) return status;
      status = state_coding::decodeRun(s, white ? s.oneRunModel : s.zeroRunModel, second);
      if (status != FLT_OK) return status;
      wrong += first != item.first || second != item.second ? 1 : 0;
    } else if (mode != norv::MODE_PASS) {
      white = !white;
    }
  }
  return FLT_OK;
}

// One whole body: create, start, code every item, finish, release.
FltStatus encodeBody(const std::string& name, const std::vector<Item>& items) {
  const int32_t file = krnOpen(name.c_str(), KRN_OPEN_READ_WRITE | KRN_OPEN_CREATE, KRN_PERM_WRITE);
  if (file == KRN_BAD_HANDLE) return FLT_ERR_OPEN_WRITE;
  CoderState* s = nullptr;
  FltStatus status = norv::coderCreate(&s, file, WIDTH, SAVE_BUFFER);
  if (status == FLT_OK) {
    norv::startEncoding(*s);
    status = encodeItems(*s, items);
    if (status == FLT_OK) status = norv::finishEncoding(*s);
    norv::coderRelease(s);
  }
  krnClose(file);
  return status;
}

FltStatus decodeBody(const std::string& name, const std::vector<Item>& items, uint32_t ioCapacity,
                     uint64_t& wrong) {
  const int32_t file = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  if (file == KRN_BAD_HANDLE) return FLT_ERR_OPEN_READ;
  CoderState* s = nullptr;
  FltStatus status = norv::coderCreate(&s, file, WIDTH, ioCapacity);
  if (status == FLT_OK) {
    status = norv::startDecoding(*s);
    if (status == FLT_OK) status = decodeItems(*s, items, wrong);
    norv::coderRelease(s);
  }
  krnClose(file);
  return status;
}

void report(benchmark::State& state, uint64_t symbols, size_t bodyBytes) {
  const double coded = static_cast<double>(symbols) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(coded));
  // Seconds per symbol, printed with its prefix (e.g. 21.5ns).
  state.counters["per_symbol"] =
      benchmark::Counter(coded, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["symbols"] = static_cast<double>(symbols);
  state.counters["bits_per_symbol"] =
      8.0 * static_cast<double>(bodyBytes) / static_cast<double>(symbols);
}

const Mix& mixOf(int64_t arg) { return arg == 0 ? TEXT : DENSE; }

// The time covers the whole body, the coder's 334 allocations included (a few
// microseconds against milliseconds of coding).
void BM_Encode(benchmark::State& state) {
  const Mix& mix = mixOf(state.range(0));
  const std::vector<Item> items = makeItems(mix);
  const std::string name = std::string("encode-") + mix.name;
  for (auto _ : state) {
    if (encodeBody(name, items) != FLT_OK) {
      state.SkipWithError("encoding failed");
      return;
    }
  }
  state.SetLabel(mix.name);
  report(state, symbolCount(items), memory_kernel::file(name)->size());
}

void BM_Decode(benchmark::State& state) {
  const Mix& mix = mixOf(state.range(0));
  const uint32_t ioCapacity = static_cast<uint32_t>(state.range(1));
  const std::vector<Item> items = makeItems(mix);
  const std::string name = std::string("decode-") + mix.name;
  uint64_t wrong = 0;
  if (encodeBody(name, items) != FLT_OK || decodeBody(name, items, ioCapacity, wrong) != FLT_OK ||
      wrong != 0) {
    state.SkipWithError("the body does not decode to its symbols");
    return;
  }
  for (auto _ : state) {
    if (decodeBody(name, items, ioCapacity, wrong) != FLT_OK) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(wrong);
  }
  state.SetLabel(std::string(mix.name) + ", buffer " + std::to_string(ioCapacity));
  report(state, symbolCount(items), memory_kernel::file(name)->size());
}

BENCHMARK(BM_Encode)->ArgName("mix")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)
    ->ArgNames({"mix", "buffer"})
    ->Args({0, 32768})
    ->Args({1, 32768})
    ->Args({0, 512})
    ->Unit(benchmark::kMillisecond);

// Every mix and buffer size once, untimed: a non-zero exit if a body does not
// decode to its symbols.
int check() {
  int failures = 0;
  for (const Mix* mix : {&TEXT, &DENSE}) {
    const std::vector<Item> items = makeItems(*mix);
    for (uint32_t ioCapacity : {32768u, 512u, 1u}) {
      uint64_t wrong = 0;
      const bool ok = encodeBody("check", items) == FLT_OK &&
                      decodeBody("check", items, ioCapacity, wrong) == FLT_OK && wrong == 0;
      std::printf("%s, buffer %u: %s, %llu symbols in %zu bytes\n", mix->name, ioCapacity,
                  ok ? "ok" : "FAILED", static_cast<unsigned long long>(symbolCount(items)),
                  memory_kernel::file("check")->size());
      failures += ok ? 0 : 1;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return check();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// norv_bench: our save and load against libtiff's G4 and jbigkit's JBIG1 on the
// same pages, in one run, everything in memory; and libnorv's encode and
// decode (packed rows to memory and back) against the filter's save and load.
// After the Google Benchmark run it prints Markdown tables: compressed bytes,
// megapixels per second, and the ratio of our time to each peer's and of
// libnorv's to the filter's, per page and in total; then the peak memory of
// one save and one load, and of one libnorv encode and decode, at two heights
// of one width.
//
// Before anything is timed every page goes through each codec once and must
// come back with its own pixels.
//
//   norv_bench [--pages=DIR] [--page=NAME,...] [--smoke] [benchmark flags]
//   norv_bench --once=OP --page=NAME   one operation, untimed, for callgrind
//   norv_bench --alternate=N [--page=NAME,...]   N rounds of our save and load
//                                          and G4's encode and decode in turn
//
// OP is save, load, g4-encode, g4-decode, jbig-encode, jbig-decode,
// libnorv-encode or libnorv-decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench/page.h"
#include "bench/peers.h"
#include "support/memory_kernel.h"

#ifndef NORV_BENCH_CODEC
#define NORV_BENCH_CODEC 0
#endif
#if NORV_BENCH_CODEC
#include "bench/norv_host.h"
#include "norv.h"
#endif

namespace norv::bench {
namespace {

enum Op {
  kNorvSave,
  kNorvLoad,
  kG4Encode,
  kG4Decode,
  kJbigEncode,
  kJbigDecode,
  kLibnorvEncode,
  kLibnorvDecode,
  kOpCount
};
constexpr const char* kOpName[kOpCount] = {"norv_save",      "norv_load",     "g4_encode",
                                           "g4_decode",      "jbig_encode",   "jbig_decode",
                                           "libnorv_encode", "libnorv_decode"};
constexpr const char* kOnceName[kOpCount] = {"save",           "load",          "g4-encode",
                                             "g4-decode",      "jbig-encode",   "jbig-decode",
                                             "libnorv-encode", "libnorv-decode"};

// The operations of our codec: the filter's and libnorv's.
bool isOurs(Op op) { return op <= kNorvLoad || op >= kLibnorvEncode; }

// A page with its three compressed forms, made once before the timing.
struct Subject {
  Page page;
  std::string loadFile;                  // memory file our load reads
  std::string saveFile;                  // memory file our save writes
  std::vector<uint8_t> tiff, bie;        // what the peers decode
  std::vector<uint8_t> tiffOut, bieOut;  // what their encoders write while timed
  std::vector<uint8_t> decoded;          // where the decoders put the pixels
  std::vector<uint8_t> loadBytes;        // the memory file our load reads, for libnorv
  std::vector<uint8_t> libnorvOut;       // what libnorv's encoder writes while timed
  uint64_t bytes[3] = {0, 0, 0};         // norv file, G4 code, JBIG BIE
};

#if NORV_BENCH_CODEC
// libnorv's encoder writes into a buffer reused between iterations, as the
// peers' encoders do.
int appendTo(void* user, const void* data, size_t size) {
  auto& out = *static_cast<std::vector<uint8_t>*>(user);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
  return 0;
}

// The fields of the filter's save in norv_host.cpp.
norv_info libnorvFields(const Page& p) {
  norv_info fields{};
  fields.width = p.width;
  fields.height = p.height;
  fields.x_resolution = 300;
  fields.y_resolution = 300;
  fields.orientation = 1;
  fields.palette[0] = norv_color{0xFF, 0xFF, 0xFF};
  return fields;
}

bool libnorvEncode(const Page& p, std::vector<uint8_t>& out,
                   const norv_allocator* allocator = nullptr) {
  out.clear();
  norv_encoder* e = nullptr;
  if (norv_encoder_new(&e, allocator) != NORV_OK) return false;
  const norv_info fields = libnorvFields(p);
  norv_status status = norv_encoder_set_writer(e, appendTo, &out);
  if (status == NORV_OK) status = norv_encoder_start(e, &fields);
  if (status == NORV_OK) status = norv_encoder_push_rows(e, p.bits.data(), p.bytesPerRow, p.height);
  if (status == NORV_OK) status = norv_encoder_finish(e);
  norv_encoder_free(e);
  return status == NORV_OK;
}

bool libnorvDecode(const std::vector<uint8_t>& file, const Page& p, uint8_t* bits,
                   const norv_allocator* allocator = nullptr) {
  norv_decoder* d = nullptr;
  if (norv_decoder_new(&d, allocator) != NORV_OK) return false;
  norv_status status = norv_decoder_set_memory(d, file.data(), file.size());
  if (status == NORV_OK) status = norv_decoder_decode_image(d, bits, p.bytesPerRow, p.bits.size());
  norv_decoder_free(d);
  return status == NORV_OK;
}
#endif

bool haveCodec() { return NORV_BENCH_CODEC != 0; }

// Encodes the page with every codec, decodes each result and compares the
// pixels with the page's. Empty string when all agree.
std::string prepare(Subject& s) {
  const Page& p = s.page;
  s.decoded.assign(p.bits.size(), 0);
  s.loadFile = "load/" + p.name;
  s.saveFile = "save/" + p.name;
  uint32_t row = 0;
  auto mismatch = [&](const char* codec) {
    return p.name + ": " + codec + " gives other pixels, first in row " + std::to_string(row);
  };
#if NORV_BENCH_CODEC
  if (FltStatus st = norvSave(p, s.loadFile.c_str()); st != FLT_OK)
    return p.name + ": fltSave failed: " + fltStatusMessage(st) + " (status " + std::to_string(st) +
           ")";
  s.bytes[0] = memory_kernel::file(s.loadFile)->size();
  if (FltStatus st =
          norvLoad(s.loadFile.c_str(), p.width, p.height, s.decoded.data(), p.bytesPerRow);
      st != FLT_OK)
    return p.name + ": fltLoad failed: " + fltStatusMessage(st) + " (status " + std::to_string(st) +
           ")";
  if (!samePixels(p, s.decoded.data(), p.bytesPerRow, &row)) return mismatch("our load");
  if (memory_kernel::counters().liveBlocks != 0 || memory_kernel::counters().openHandles != 0)
    return p.name + ": blocks or files left open by our save and load";
  s.loadBytes = *memory_kernel::file(s.loadFile);
  if (!libnorvEncode(p, s.libnorvOut)) return p.name + ": libnorv's encode failed";
  if (s.libnorvOut != s.loadBytes) return p.name + ": libnorv's encode differs from fltSave's";
  std::fill(s.decoded.begin(), s.decoded.end(), 0);
  if (!libnorvDecode(s.loadBytes, p, s.decoded.data())) return p.name + ": libnorv's decode failed";
  if (!samePixels(p, s.decoded.data(), p.bytesPerRow, &row)) return mismatch("libnorv's decode");
#endif
  if (!g4Encode(p, s.tiff)) return p.name + ": G4 encode failed";
  s.bytes[1] = g4CodeBytes(s.tiff);
  std::fill(s.decoded.begin(), s.decoded.end(), 0);
  if (!g4Decode(s.tiff, s.decoded.data(), s.decoded.size())) return p.name + ": G4 decode failed";
  if (!samePixels(p, s.decoded.data(), p.bytesPerRow, &row)) return mismatch("G4");
  if (!jbigEncode(p, s.bie)) return p.name + ": JBIG encode failed";
  s.bytes[2] = s.bie.size();
  std::fill(s.decoded.begin(), s.decoded.end(), 0);
  if (!jbigDecode(s.bie, s.decoded.data(), s.decoded.size()))
    return p.name + ": JBIG decode failed";
  if (!samePixels(p, s.decoded.data(), p.bytesPerRow, &row)) return mismatch("JBIG");
  return {};
}

// One operation on one subject; false if the codec reported a failure.
bool runOp(Op op, Subject& s) {
  const Page& p = s.page;
  switch (op) {
#if NORV_BENCH_CODEC
    case kNorvSave: return norvSave(p, s.saveFile.c_str()) == FLT_OK;
    case kNorvLoad:
      return norvLoad(s.loadFile.c_str(), p.width, p.height, s.decoded.data(), p.bytesPerRow) ==
             FLT_OK;
    case kLibnorvEncode: return libnorvEncode(p, s.libnorvOut);
    case kLibnorvDecode: return libnorvDecode(s.loadBytes, p, s.decoded.data());
#else
    case kNorvSave:
    case kNorvLoad:
    case kLibnorvEncode:
    case kLibnorvDecode: return false;
#endif
    case kG4Encode: return g4Encode(p, s.tiffOut);
    case kG4Decode: return g4Decode(s.tiff, s.decoded.data(), s.decoded.size());
    case kJbigEncode: return jbigEncode(p, s.bieOut);
    case kJbigDecode: return jbigDecode(s.bie, nullptr, 0);
    case kOpCount: break;
  }
  return false;
}

// The one call that profile.sh has callgrind count (--toggle-collect).
[[gnu::noinline]] bool profiledOp(Op op, Subject& s) { return runOp(op, s); }

uint64_t opBytes(Op op, const Subject& s) {
  return s.bytes[isOurs(op) ? 0 : op <= kG4Decode ? 1 : 2];
}

// Keeps the fastest CPU time per iteration of every benchmark as it reports
// (the median when only aggregates are reported).
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a custom reporter does not see --benchmark_color.
  Recorder() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) {
        auto [it, fresh] = best_.emplace(name, seconds);
        if (!fresh) it->second = std::min(it->second, seconds);
      } else if (run.aggregate_name == "median") {
        median_[name] = seconds;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, or 0 if the benchmark did not run.
  double seconds(Op op, const std::string& page) const {
    std::string name = std::string(kOpName[op]) + "/" + page;
    if (auto it = best_.find(name); it != best_.end()) return it->second;
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, double> median_;
};

void registerBenchmarks(std::vector<std::unique_ptr<Subject>>& subjects, bool once) {
  for (auto& owned : subjects) {
    Subject* s = owned.get();
    for (int o = 0; o < kOpCount; ++o) {
      Op op = static_cast<Op>(o);
      if (isOurs(op) && !haveCodec()) continue;
      std::string name = std::string(kOpName[op]) + "/" + s->page.name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), [s, op](benchmark::State& state) {
        for (auto _ : state) {
          if (!runOp(op, *s)) {
            state.SkipWithError("the codec reported a failure");
            break;
          }
        }
        state.counters["Mpix"] =
            benchmark::Counter(s->page.megapixels(), benchmark::Counter::kIsIterationInvariantRate);
        state.counters["bytes"] = double(opBytes(op, *s));
      });
      b->Unit(benchmark::kMillisecond);
      if (once) b->Iterations(1);
    }
  }
}

// Groups that the totals add up: name prefix and title.
struct Group {
  const char* prefix;
  const char* title;
};
constexpr Group kGroups[] = {
    {"ccitt", "**CCITT set**"}, {"text-300", "**text 300 dpi**"}, {"", "**all pages**"}};

// The groups that the pages make up, with their members: a group of one page
// is that page's own row, so only the whole set is shown for one.
std::vector<std::pair<std::string, std::vector<const Subject*>>> groupsOf(
    const std::vector<std::unique_ptr<Subject>>& subjects) {
  std::vector<std::pair<std::string, std::vector<const Subject*>>> groups;
  for (const Group& g : kGroups) {
    std::vector<const Subject*> members;
    for (const auto& s : subjects)
      if (s->page.name.rfind(g.prefix, 0) == 0) members.push_back(s.get());
    if (!members.empty() && (members.size() > 1 || *g.prefix == 0))
      groups.emplace_back(g.title, std::move(members));
  }
  return groups;
}

struct Sums {
  double megapixels = 0;
  double seconds[kOpCount] = {};
  uint64_t bytes[3] = {};
};

Sums sumsOf(const std::vector<const Subject*>& members, const Recorder& rec) {
  Sums sums;
  for (const Subject* s : members) {
    sums.megapixels += s->page.megapixels();
    for (int o = 0; o < kOpCount; ++o) sums.seconds[o] += rec.seconds(Op(o), s->page.name);
    for (int c = 0; c < 3; ++c) sums.bytes[c] += s->bytes[c];
  }
  return sums;
}

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}
std::string rate(double megapixels, double seconds) {
  return seconds > 0 ? fixed(megapixels / seconds, 1) : "—";
}
std::string ratio(double ours, double theirs) {
  return ours > 0 && theirs > 0 ? fixed(ours / theirs, 2) : "—";
}
std::string count(uint64_t v) { return v ? std::to_string(v) : "—"; }

void printSummary(const std::vector<std::unique_ptr<Subject>>& subjects, const Recorder& rec) {
  std::vector<std::pair<std::string, Sums>> rows;
  for (const auto& s : subjects) rows.emplace_back(s->page.name, sumsOf({s.get()}, rec));
  for (const auto& [title, members] : groupsOf(subjects))
    rows.emplace_back(title, sumsOf(members, rec));
  std::map<std::string, const Page*> pageOf;
  for (const auto& s : subjects) pageOf[s->page.name] = &s->page;

  std::printf("\n### Compressed bytes\n\n");
  std::printf("| page | pixels | norv | G4 | JBIG1 | norv/G4 | norv/JBIG1 |\n");
  std::printf("|---|---|--:|--:|--:|--:|--:|\n");
  for (const auto& [name, m] : rows) {
    auto it = pageOf.find(name);
    std::string size = it != pageOf.end() ? std::to_string(it->second->width) + "×" +
                                                std::to_string(it->second->height)
                                          : fixed(m.megapixels, 1) + " MP";
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", name.c_str(), size.c_str(),
                count(m.bytes[0]).c_str(), count(m.bytes[1]).c_str(), count(m.bytes[2]).c_str(),
                ratio(double(m.bytes[0]), double(m.bytes[1])).c_str(),
                ratio(double(m.bytes[0]), double(m.bytes[2])).c_str());
  }

  std::printf("\n### Megapixels per second (CPU time, fastest run)\n\n");
  std::printf(
      "| page | norv save | norv load | G4 encode | G4 decode | JBIG1 encode | JBIG1 decode "
      "| libnorv encode | libnorv decode |\n");
  std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const auto& [name, m] : rows) {
    std::printf("| %s", name.c_str());
    for (int o = 0; o < kOpCount; ++o)
      std::printf(" | %s", rate(m.megapixels, m.seconds[o]).c_str());
    std::printf(" |\n");
  }

  std::printf("\n### Our time / peer's time (below 1: we are faster)\n\n");
  std::printf(
      "| page | save / G4 encode | load / G4 decode | save / JBIG1 encode | load / JBIG1 decode "
      "|\n");
  std::printf("|---|--:|--:|--:|--:|\n");
  for (const auto& [name, m] : rows)
    std::printf("| %s | %s | %s | %s | %s |\n", name.c_str(),
                ratio(m.seconds[kNorvSave], m.seconds[kG4Encode]).c_str(),
                ratio(m.seconds[kNorvLoad], m.seconds[kG4Decode]).c_str(),
                ratio(m.seconds[kNorvSave], m.seconds[kJbigEncode]).c_str(),
                ratio(m.seconds[kNorvLoad], m.seconds[kJbigDecode]).c_str());

  std::printf("\n### libnorv's time / the filter's time (below 1: libnorv is faster)\n\n");
  std::printf("| page | libnorv encode / save | libnorv decode / load |\n");
  std::printf("|---|--:|--:|\n");
  for (const auto& [name, m] : rows)
    std::printf("| %s | %s | %s |\n", name.c_str(),
                ratio(m.seconds[kLibnorvEncode], m.seconds[kNorvSave]).c_str(),
                ratio(m.seconds[kLibnorvDecode], m.seconds[kNorvLoad]).c_str());
}

#if NORV_BENCH_CODEC
// libnorv's allocator, counting the bytes live like the memory kernel.
struct PeakCounter {
  std::map<void*, size_t> sizes;
  uint64_t live = 0, peak = 0;
};
void* countedAlloc(void* user, size_t size) {
  auto& c = *static_cast<PeakCounter*>(user);
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  c.sizes[block] = size;
  c.live += size;
  c.peak = std::max(c.peak, c.live);
  return block;
}
void countedFree(void* user, void* block) {
  auto& c = *static_cast<PeakCounter*>(user);
  c.live -= c.sizes[block];
  c.sizes.erase(block);
  std::free(block);
}

// Peak bytes in libnorv's allocator during one encode and one decode.
bool measureLibnorvMemory(const Page& page, uint64_t& encodePeak, uint64_t& decodePeak) {
  PeakCounter encoder, decoder;
  const norv_allocator encodeHooks{countedAlloc, countedFree, &encoder};
  const norv_allocator decodeHooks{countedAlloc, countedFree, &decoder};
  std::vector<uint8_t> file;
  std::vector<uint8_t> out(page.bits.size());
  if (!libnorvEncode(page, file, &encodeHooks)) return false;
  if (!libnorvDecode(file, page, out.data(), &decodeHooks)) return false;
  encodePeak = encoder.peak;
  decodePeak = decoder.peak;
  return samePixels(page, out.data(), page.bytesPerRow);
}

// Peak bytes live in krnAlloc during one save and one load of the page.
bool measureMemory(const Page& page, uint64_t& savePeak, uint64_t& loadPeak) {
  std::vector<uint8_t> out(page.bits.size());
  uint64_t base = memory_kernel::counters().liveBytes;
  memory_kernel::resetCounters();
  if (norvSave(page, "memory") != FLT_OK) return false;
  savePeak = memory_kernel::counters().peakBytes - base;
  memory_kernel::resetCounters();
  if (norvLoad("memory", page.width, page.height, out.data(), page.bytesPerRow) != FLT_OK)
    return false;
  loadPeak = memory_kernel::counters().peakBytes - base;
  return samePixels(page, out.data(), page.bytesPerRow);
}

bool printMemory(const std::vector<std::unique_ptr<Subject>>& subjects) {
  const Page* base = &subjects.front()->page;
  for (const auto& s : subjects)
    if (s->page.name == "text-300-dot") base = &s->page;
  std::printf("\n### Peak memory in krnAlloc, bytes (%s, load buffer %u bytes)\n\n",
              base->name.c_str(), kLoadBufferSize);
  std::printf(
      "| width | height | save | load | libnorv encode | libnorv decode |\n"
      "|--:|--:|--:|--:|--:|--:|\n");
  for (uint32_t factor : {1u, 4u}) {
    Page page = tallerPage(*base, base->height * factor);
    uint64_t save = 0, load = 0, encode = 0, decode = 0;
    if (!measureMemory(page, save, load) || !measureLibnorvMemory(page, encode, decode)) {
      std::fprintf(stderr, "memory: save or load of %s at height %u failed\n", base->name.c_str(),
                   page.height);
      return false;
    }
    std::printf("| %u | %u | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " |\n", page.width,
                page.height, save, load, encode, decode);
  }
  return true;
}
#endif

#if NORV_BENCH_CODEC
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Our save and load and G4's encode and decode of each page in turn, for
// `rounds` rounds, keeping the fastest time of each: the two sides of a ratio
// are timed a few milliseconds apart, so that a machine whose speed drifts
// over seconds moves both alike, and one round's interruption is not kept.
bool alternate(const std::vector<std::unique_ptr<Subject>>& subjects, int rounds) {
  constexpr Op kOps[] = {kNorvSave, kG4Encode, kNorvLoad, kG4Decode};
  std::map<std::string, std::map<Op, double>> best;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : subjects) {
      for (Op op : kOps) {
        const double start = threadSeconds();
        if (!runOp(op, *s)) {
          std::fprintf(stderr, "%s: %s failed\n", s->page.name.c_str(), kOpName[op]);
          return false;
        }
        const double seconds = threadSeconds() - start;
        auto [it, fresh] = best[s->page.name].emplace(op, seconds);
        if (!fresh) it->second = std::min(it->second, seconds);
      }
    }
  }
  std::printf("\n### Our time / G4's time, alternated (fastest of %d rounds)\n\n", rounds);
  std::printf(
      "| page | save / G4 encode | load / G4 decode | save ms | G4 encode ms | load ms "
      "| G4 decode ms |\n");
  std::printf("|---|--:|--:|--:|--:|--:|--:|\n");
  auto row = [&](const std::string& title, const std::vector<const Subject*>& members) {
    std::map<Op, double> sum;
    for (const Subject* s : members)
      for (Op op : kOps) sum[op] += best[s->page.name][op];
    std::printf("| %s | %s | %s | %.3f | %.3f | %.3f | %.3f |\n", title.c_str(),
                ratio(sum[kNorvSave], sum[kG4Encode]).c_str(),
                ratio(sum[kNorvLoad], sum[kG4Decode]).c_str(), 1e3 * sum[kNorvSave],
                1e3 * sum[kG4Encode], 1e3 * sum[kNorvLoad], 1e3 * sum[kG4Decode]);
  };
  for (const auto& s : subjects) row(s->page.name, {s.get()});
  for (const auto& [title, members] : groupsOf(subjects)) row(title, members);
  return true;
}
#endif

struct Options {
  std::string pagesDir;
  std::vector<std::string> only;
  bool smoke = false;
  int once = -1;
  int alternate = 0;
};

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Takes our own flags out of argv and leaves Google Benchmark's.
bool parseOptions(int& argc, char** argv, Options& options) {
  const char* env = std::getenv("NORV_BENCH_PAGES");
  const char* home = std::getenv("HOME");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  options.pagesDir = env     ? env
                     : cache ? std::string(cache) + "/norv-bench/pages"
                             : std::string(home ? home : ".") + "/.cache/norv-bench/pages";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* flag) -> const char* {
      size_t n = std::strlen(flag);
      return arg.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--pages=")) {
      options.pagesDir = v;
    } else if (const char* v2 = value("--page=")) {
      options.only = splitCommas(v2);
    } else if (arg == "--smoke") {
      options.smoke = true;
    } else if (const char* v4 = value("--alternate=")) {
      options.alternate = std::atoi(v4);
      if (options.alternate <= 0) {
        std::fprintf(stderr, "--alternate takes a number of rounds\n");
        return false;
      }
    } else if (const char* v3 = value("--once=")) {
      for (int o = 0; o < kOpCount; ++o)
        if (std::strcmp(v3, kOnceName[o]) == 0) options.once = o;
      if (options.once < 0) {
        std::fprintf(stderr, "unknown operation %s\n", v3);
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return true;
}

int run(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) return 2;
  quietPeers();

  std::vector<Page> pages;
  if (options.smoke) {
    pages.push_back(syntheticPage(203, 48));
  } else {
    std::string error = loadPages(options.pagesDir, pages);
    if (!error.empty() || pages.empty()) {
      std::fprintf(stderr, "%s\nno pages in %s: run bench/setup.sh first\n", error.c_str(),
                   options.pagesDir.c_str());
      return 2;
    }
  }
  if (!options.only.empty()) {
    std::erase_if(pages, [&](const Page& p) {
      return std::find(options.only.begin(), options.only.end(), p.name) == options.only.end();
    });
    if (pages.empty()) {
      std::fprintf(stderr, "none of the pages asked for is in %s\n", options.pagesDir.c_str());
      return 2;
    }
  }

  std::vector<std::unique_ptr<Subject>> subjects;
  for (Page& p : pages) {
    auto s = std::make_unique<Subject>();
    s->page = std::move(p);
    std::string error = prepare(*s);
    if (!error.empty()) {
      std::fprintf(stderr, "check failed: %s\n", error.c_str());
      return 1;
    }
    subjects.push_back(std::move(s));
  }
  std::printf("checked: %zu pages come back with their own pixels from %s\n", subjects.size(),
              haveCodec() ? "our load, G4 and JBIG1" : "G4 and JBIG1 (our codec not built in)");

  if (options.once >= 0) {
    Op op = static_cast<Op>(options.once);
    if (isOurs(op) && !haveCodec()) {
      std::fprintf(stderr, "our codec is not built in\n");
      return 2;
    }
    for (auto& s : subjects)
      if (!profiledOp(op, *s)) return 1;
    return 0;
  }

#if NORV_BENCH_CODEC
  if (options.alternate > 0) return alternate(subjects, options.alternate) ? 0 : 1;
#endif

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  registerBenchmarks(subjects, options.smoke);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  printSummary(subjects, recorder);
#if NORV_BENCH_CODEC
  if (!printMemory(subjects)) return 1;
#endif
  return 0;
}

}  // namespace
}  // namespace norv::bench

int main(int argc, char** argv) { return norv::bench::run(argc, argv); }

// SPDX-License-Identifier: Apache-2.0
// Hostile and corrupt input to the load: whatever the body holds, every row is
// well formed (its runs add up to the width), the load delivers all rows or
// fails with FLT_ERR_READ, gives back every block and closes the file, reads
// no more than the file, and takes memory that depends on the width and the
// buffer, never on the height. Inputs that once broke a fuzzer stand here too
// (their files are in fuzz/crashers/).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter_api.h"
#include "support/fault_kernel.h"
#include "tests/damaged_bodies.h"
#include "tests/test_host.h"

using namespace test_host;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kShortHeader = 28;

// Glyph-like blocks on text lines, the same pattern every 24 rows.
Image textPage(uint32_t width, uint32_t height) {
  Image image = blankImage(width, height);
  std::mt19937 mt(7);
  auto rng = [&mt] { return static_cast<uint32_t>(mt()); };
  std::vector<std::pair<uint32_t, uint32_t>> glyphs;  // x, width on a line
  for (uint32_t x = 10; x + 12 < width;) {
    const uint32_t w = 1 + rng() % 9;
    glyphs.push_back({x, w});
    x += w + 1 + rng() % 6;
  }
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t inLine = y % 24;
    if (inLine < 4 || inLine > 16) continue;
    for (auto [x, w] : glyphs)
      if ((x + inLine) % 5 != 0)
        for (uint32_t i = x; i < x + w; ++i) image.set(i, y, true);
  }
  return image;
}

uint64_t bytesRead() {
  uint64_t n = 0;
  for (const fault_kernel::Call& c : fault_kernel::calls())
    if (c.op == fault_kernel::Op::Read && c.result > 0) n += static_cast<uint64_t>(c.result);
  return n;
}

// Runs alternate, a run of 0-bits first. A run of 1-bits may be empty (an
// empty run that the body codes, or the 0 of a split); a run of 0-bits only
// at either end of the row or as the 0 of a split, since the runs of 1-bits
// stand apart. So a row holds at most 2 * width + 3 entries.
void expectCompactRuns(const LoadResult& r, uint32_t width) {
  for (const LoadedRow& row : r.rows) {
    const size_t n = row.runs.size();
    ASSERT_LE(n, 2 * size_t{width} + 3) << "row " << row.index;
    for (size_t i = 2; i + 1 < n; i += 2) {
      ASSERT_TRUE(row.runs[i] != 0 || row.runs[i - 1] == 65535)
          << "row " << row.index << ": run " << i << " of " << n << " is an empty run of 0-bits";
    }
  }
}

// The promises of any load of any bytes; `height` is the bitmap's.
void expectSaneLoad(const LoadResult& r, uint64_t height, size_t fileSize, uint32_t bufferSize,
                    const std::string& what) {
  SCOPED_TRACE(what);
  expectCompactRuns(r, r.bitmap.width);
  EXPECT_TRUE(r.status == FLT_OK || r.status == FLT_ERR_READ) << "status " << r.status;
  if (r.status == FLT_OK) {
    EXPECT_EQ(r.rows.size(), height);
  } else if (r.status == FLT_ERR_READ) {
    EXPECT_LT(r.rows.size(), height);
  }
  EXPECT_TRUE(r.wellFormed);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (r.rows[i].index != i) {
      ADD_FAILURE() << "row " << i << " came as " << r.rows[i].index;
      break;
    }
  }
  EXPECT_EQ(fault_kernel::problems(), "");
  // The probe's 34 bytes at most, the header, the body; a long header's skip
  // may step back by up to 7 bytes.
  EXPECT_LE(bytesRead(), 34 + fileSize + 8);
  const uint64_t perRead = bufferSize == 0 ? 1 : bufferSize;
  EXPECT_LE(fault_kernel::counters().reads, 6 + (fileSize + 8) / perRead + 1);
}

// Loads `file` as it is, without the probe, into a bitmap of this geometry.
LoadResult loadRaw(const Bytes& file, uint32_t width, uint32_t height, uint32_t bufferSize) {
  fault_kernel::putFile("raw.qxr", file);
  LoadOptions options;
  options.width = width;
  options.height = height;
  options.bufferSize = bufferSize;
  // The probe would reject an unknown magic: hand the load a record of our own.
  const bool probed =
      file.size() >= 18 && (std::memcmp(file.data(), "QXRI", 4) == 0 ||
                            (file.size() >= 34 && std::memcmp(file.data(), "QXRi", 4) == 0));
  if (!probed) {
    FltFileInfo info{};
    info.orientation = 1;
    options.info = info;
  }
  fault_kernel::reset();
  return load("raw.qxr", options);
}

Bytes savedFile(const Image& image) {
  fault_kernel::reset();
  SaveResult saved = save(image);
  EXPECT_EQ(saved.status, FLT_OK);
  return saved.file;
}

// The body of a short-header file behind a long header with this headerSize;
// from 48 on the body stands where the load looks for it, at headerSize - 4.
Bytes behindLongHeader(const Bytes& shortFile, uint32_t headerSize) {
  Bytes f(44, 0);
  std::memcpy(f.data(), "QXRi", 4);
  for (size_t i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(headerSize >> (8 * i));
  f[8] = 1;
  f[12] = 1;
  for (size_t v = 0; v < 4; ++v) {
    f[14 + 4 * v] = shortFile[10 + 2 * v];
    f[15 + 4 * v] = shortFile[11 + 2 * v];
  }
  f[34] = 2;
  std::memcpy(f.data() + 36, shortFile.data() + 20, 8);
  if (headerSize >= 48 && headerSize < 4096) f.resize(headerSize - 4, 0xEE);
  f.insert(f.end(), shortFile.begin() + kShortHeader, shortFile.end());
  return f;
}

}  // namespace

// The load keeps only the previous row: the same page 10 and 10000 rows tall
// takes the same memory at its peak, and reads its file once, in blocks of the
// buffer size: the work grows with the bits read, not with anything kept.
TEST(HostileLoad, MemoryDoesNotGrowWithHeightAndTheFileIsReadOnce) {
  constexpr uint32_t kWidth = 1728, kBuffer = 512;
  uint64_t peak[2] = {};
  int k = 0;
  for (uint32_t height : {10u, 10000u}) {
    SCOPED_TRACE(height);
    const Image image = textPage(kWidth, height);
    const Bytes file = savedFile(image);
    LoadOptions options;
    options.bufferSize = kBuffer;
    fault_kernel::putFile("tall.qxr", file);
    fault_kernel::reset();
    const LoadResult r = load("tall.qxr", options);
    ASSERT_EQ(r.status, FLT_OK);
    ASSERT_EQ(r.rows.size(), height);
    EXPECT_EQ(paint(r, kWidth).bits, image.bits);
    EXPECT_EQ(fault_kernel::problems(), "");
    peak[k++] = fault_kernel::counters().peakBytes;
    // The probe's 18 bytes and the load's header, then the body block by block.
    const uint64_t body = file.size() - kShortHeader;
    EXPECT_LE(bytesRead(), 18 + file.size());
    EXPECT_LE(fault_kernel::counters().reads, 2 + 1 + (body + kBuffer - 1) / kBuffer);
  }
  EXPECT_EQ(peak[0], peak[1]);
  EXPECT_LT(peak[1], uint64_t{1} << 20);
}

// Damage to a real page (the first CCITT chart): single flipped bytes, a body
// zeroed or set to ones from some point on, random bytes, a cut. Every load
// gives well-formed rows, all of them or FLT_ERR_READ, with tiny and large
// buffers.
TEST(HostileLoad, DamagedPageGivesWellFormedRowsOrFailsRead) {
  const Bytes sample = readFile(std::string(NORV_TEST_DATA) + "/sample.qxr");
  ASSERT_GT(sample.size(), 1000u);
  struct Damage {
    const char* name;
    void (*apply)(Bytes&);
  };
  // clang-format off
  const Damage damages[] = {
      {"first body byte flipped", [](Bytes& f) { f[28] ^= 0xFF; }},
      {"one bit at 100", [](Bytes& f) { f[100] ^= 0x10; }},
      {"middle byte flipped", [](Bytes& f) { f[f.size() / 2] ^= 0xA5; }},
      {"last byte flipped", [](Bytes& f) { f.back() ^= 0xFF; }},
      {"zeros from 200", [](Bytes& f) { std::fill(f.begin() + 200, f.end(), 0); }},
      {"ones from 29", [](Bytes& f) { std::fill(f.begin() + 29, f.end(), 0xFF); }},
      {"alternating bits", [](Bytes& f) { std::fill(f.begin() + 28, f.end(), 0x55); }},
      {"random body", [](Bytes& f) {
         std::mt19937 rng(11);
         for (size_t i = 28; i < f.size(); ++i) f[i] = static_cast<uint8_t>(rng());
       }},
      {"cut in half", [](Bytes& f) { f.resize(f.size() / 2); }},
      {"cut after 30 bytes", [](Bytes& f) { f.resize(30); }},
  };
  // clang-format on
  for (const Damage& d : damages) {
    for (uint32_t buffer : {1u, 4096u}) {
      Bytes file = sample;
      d.apply(file);
      fault_kernel::putFile("damaged.qxr", file);
      fault_kernel::reset();
      LoadOptions options;
      options.bufferSize = buffer;
      const LoadResult r = load("damaged.qxr", options);
      expectSaneLoad(r, 2376, file.size(), buffer,
                     std::string(d.name) + ", buffer " + std::to_string(buffer));
    }
  }
}

// Random bodies, noise and mostly 0-bits, under bitmaps from 0 pixels to
// beyond the rows that a default transition list holds, through buffers of
// one byte to many.
TEST(HostileLoad, RandomBodiesUnderAnyWidth) {
  for (uint32_t width : {0u, 1u, 7u, 8u, 9u, 64u, 100u, 1728u, 1999u, 40000u, 70000u}) {
    const Bytes header = savedFile(blankImage(width, 1));
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      Bytes file(header.begin(), header.begin() + (width <= 0xFFFF ? 28 : 44));
      std::mt19937 rng(seed * 1000 + width);
      const size_t body = 64u << (seed % 5);
      for (size_t i = 0; i < body; ++i)
        file.push_back(static_cast<uint8_t>(seed % 3 == 0 ? rng() & rng() : rng()));
      const uint32_t buffer = seed == 1 ? 1 : seed == 2 ? 7 : 1 + seed * 37;
      const LoadResult r = loadRaw(file, width, 50, buffer);
      expectSaneLoad(r, 50, file.size(), buffer,
                     "width " + std::to_string(width) + ", seed " + std::to_string(seed));
    }
  }
}

// Long headers with every kind of headerSize: a short file's body behind a
// long header, and a file written with a long header (wider than 65535).
// Up to 40 the body sits at 44, from 48 on at headerSize - 4, and there it
// must load exactly; between, and for sizes beyond the file, the load still
// ends well.
TEST(HostileLoad, HeaderSizesOfTheLongHeader) {
  struct Source {
    Image image;
    Bytes file;
  };
  std::vector<Source> sources;
  sources.push_back({textPage(300, 40), {}});
  sources.push_back({noiseImage(66000, 2, 9, 2), {}});
  for (Source& source : sources) source.file = savedFile(source.image);
  for (uint32_t headerSize : {0u, 12u, 40u, 41u, 44u, 47u, 48u, 49u, 60u, 64u, 1000u, 0x7FFFFFFFu,
                              0x80000000u, 0xFFFFFFFFu}) {
    for (const Source& source : sources) {
      const uint32_t width = source.image.width, height = source.image.height;
      Bytes file;
      if (width <= 0xFFFF) {
        file = behindLongHeader(source.file, headerSize);
      } else {
        file = source.file;
        for (size_t i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(headerSize >> (8 * i));
        if (headerSize >= 48 && headerSize < 4096) {
          file.insert(file.begin() + 44, headerSize - 48, 0xEE);
        }
      }
      for (uint32_t buffer : {3u, 32768u}) {
        const std::string what =
            "headerSize " + std::to_string(headerSize) + ", width " + std::to_string(width);
        const LoadResult r = loadRaw(file, width, height, buffer);
        expectSaneLoad(r, height, file.size(), buffer, what);
        if (headerSize <= 40 || (headerSize >= 48 && headerSize <= 1000)) {
          EXPECT_EQ(r.status, FLT_OK) << what;
          EXPECT_EQ(paint(r, width).bits, source.image.bits) << what;
        }
      }
    }
  }
}

// Geometry that no row list can serve fails at once, before anything the
// width would size is allocated; an absurd height alone costs nothing until
// rows are decoded, and a body that ends stops them.
TEST(HostileLoad, AbsurdGeometryFailsFastOrStopsAtTheBodysEnd) {
  const Bytes file = savedFile(blankImage(8, 1));
  for (uint32_t width : {0x10000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    const LoadResult r = loadRaw(file, width, 0xFFFFFFFFu, 32768);
    EXPECT_EQ(r.status, FLT_ERR_NO_MEMORY) << width;
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(fault_kernel::problems(), "");
    EXPECT_LT(fault_kernel::counters().peakBytes, uint64_t{1} << 20);
  }
  const LoadResult tall = loadRaw(file, 8, 0xFFFFFFFFu, 32768);
  EXPECT_EQ(tall.status, FLT_ERR_READ);
  EXPECT_GE(tall.rows.size(), 1u);
  EXPECT_TRUE(tall.wellFormed);
  EXPECT_EQ(fault_kernel::problems(), "");
  EXPECT_EQ(fault_kernel::counters().reads, 4u);  // probe, header, body, end of file
}

// Found by fuzz_load (fuzz/crashers/load/width2-empty-pair-at-width): a
// corrupt body under a bitmap 2 pixels wide that once gave a row of five
// entries, one more than 2 * width + 8 bytes would hold. The filter sizes its
// run row for the most a row holds (an empty run at every pixel, below); the
// rows are well formed.
TEST(HostileLoad, FuzzedBodyUnderWidthTwoEndsWithAnEmptyPair) {
  const Bytes input = {0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0xff, 0x2a, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x2a, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                       0xff, 0xc8, 0x31, 0x00, 0xc8, 0x00, 0x02, 0x00, 0x00};
  // The fuzzer's prefix: width 1 + 1, height 1 + 8, buffer 1 + 1; then the file.
  const Bytes file(input.begin() + 5, input.end());
  const LoadResult r = loadRaw(file, 2, 9, 2);
  expectSaneLoad(r, 9, file.size(), 2, "fuzzed body, width 2");
}

// Bodies no writer makes, read by the format's rules: make-up symbols beyond
// the width all count before the run is clipped, modes may leave a0 where it
// is, and a body of ones runs out before its rows do. Through buffers of one
// byte and of many.
TEST(HostileLoad, BodiesNoWriterMakesLoadByTheFormatsRules) {
  for (const damaged_bodies::Case& c : damaged_bodies::cases()) {
    const Bytes file = damaged_bodies::fileOf(c);
    for (uint32_t buffer : {1u, 32768u}) {
      const std::string what = c.name + ", buffer " + std::to_string(buffer);
      const LoadResult r = loadRaw(file, c.width, c.height, buffer);
      expectSaneLoad(r, c.height, file.size(), buffer, what);
      if (c.runs.empty()) {
        EXPECT_EQ(r.status, FLT_ERR_READ) << what;
        continue;
      }
      ASSERT_EQ(r.status, FLT_OK) << what;
      ASSERT_EQ(r.rows.size(), c.runs.size()) << what;
      for (size_t y = 0; y < c.runs.size(); ++y) EXPECT_EQ(r.rows[y].runs, c.runs[y]) << what;
    }
  }
}

// The filter keeps nothing between calls and shares nothing between them:
// eight threads, each saving and loading its own page at the same time, get
// exactly the bytes and rows that one call at a time gives. The pages are the
// CCITT charts when the set-up made them, else generated ones. (The fuzz tree
// runs the same under ThreadSanitizer: fuzz/threads.cpp.)
TEST(HostileLoad, EightThreadsGiveTheBytesAndRowsOfOneCallAtATime) {
  constexpr int kThreads = 8;
  const char* charts = std::getenv("NORV_CHARTS_DIR");
  struct Page {
    Image image;
    Bytes file;
    std::vector<LoadedRow> rows;
  };
  std::vector<Page> pages(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    Page& page = pages[static_cast<size_t>(i)];
    const std::string chart =
        std::string(charts != nullptr ? charts : "") + "/ccitt" + std::to_string(i + 1) + ".pbm";
    if (charts == nullptr || !readPbm(chart, page.image))
      page.image = textPage(900 + 97 * static_cast<uint32_t>(i), 300);
    const std::string name = "alone" + std::to_string(i) + ".qxr";
    fault_kernel::reset();
    SaveResult saved = save(page.image, SaveOptions{}, name);
    ASSERT_EQ(saved.status, FLT_OK);
    page.file = saved.file;
    LoadResult loaded = load(name);
    ASSERT_EQ(loaded.status, FLT_OK);
    ASSERT_EQ(paint(loaded, page.image.width).bits, page.image.bits);
    page.rows = loaded.rows;
  }
  fault_kernel::reset();
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&pages, &mismatches, i] {
      const Page& page = pages[static_cast<size_t>(i)];
      const std::string name = "thread" + std::to_string(i) + ".qxr";
      SaveResult saved = save(page.image, SaveOptions{}, name);
      if (saved.status != FLT_OK || saved.file != page.file) ++mismatches[static_cast<size_t>(i)];
      LoadOptions options;
      options.bufferSize = 1u + 4093u * static_cast<uint32_t>(i);
      LoadResult loaded = load(name, options);
      if (loaded.status != FLT_OK || loaded.rows.size() != page.rows.size()) {
        ++mismatches[static_cast<size_t>(i)];
        return;
      }
      for (size_t y = 0; y < page.rows.size(); ++y) {
        if (loaded.rows[y].runs != page.rows[y].runs ||
            loaded.rows[y].flags != page.rows[y].flags) {
          ++mismatches[static_cast<size_t>(i)];
          break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(mismatches[static_cast<size_t>(i)], 0) << "thread " << i;
  EXPECT_EQ(fault_kernel::problems(), "");
}

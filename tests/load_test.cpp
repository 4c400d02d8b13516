// SPDX-License-Identifier: Apache-2.0
// fltLoad: every path of the driver, each allocation and each read failed in
// turn at three buffer sizes, the row callback with every argument, the
// palette and the bitmap's fields, list and run-row sizes from the width,
// and corrupt input that must give well-formed rows and nothing leaked.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/fault_kernel.h"
#include "support/memory_host.h"
#include "tests/row_test_support.h"
#include "tests/test_host.h"

using namespace test_host;
using row_test::Bytes;

namespace {

class LoadTest : public row_test::KernelTest {};

using fault_kernel::Op;

Bytes savedFile(const Image& image, const SaveOptions& options = {}) {
  const SaveResult saved = save(image, options, "saved.qxr");
  EXPECT_EQ(saved.status, FLT_OK);
  return saved.file;
}

size_t countOf(Op op) {
  size_t n = 0;
  for (const fault_kernel::Call& c : fault_kernel::calls()) n += c.op == op ? 1 : 0;
  return n;
}

// Index in the call log of the first call of `op` at or after `from`.
size_t findCall(Op op, size_t from = 0) {
  const auto& calls = fault_kernel::calls();
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].op == op) return i;
  }
  return calls.size();
}

// The promises of every load that got past the open: one close, nothing
// left allocated, no service misused.
void expectClosedAndFreed() {
  EXPECT_EQ(fault_kernel::counters().opens, 1u);
  EXPECT_EQ(fault_kernel::counters().closes, 1u);
  EXPECT_EQ(fault_kernel::calls().back().op, Op::Close);
  EXPECT_EQ(fault_kernel::problems(), "");
}

LoadOptions withPlan(const fault_kernel::Plan& plan, uint32_t bufferSize = 32768) {
  LoadOptions options;
  options.plan = plan;
  options.bufferSize = bufferSize;
  return options;
}

TEST_F(LoadTest, OneRowOfWidth8) {
  // The save's one row of 0-bits: body 78 00 00.
  const Bytes file = savedFile(blankImage(8, 1));
  ASSERT_EQ(Bytes(file.begin() + 28, file.end()), (Bytes{0x78, 0x00, 0x00}));
  const LoadResult loaded = loadBytes(file, withPlan({}));
  ASSERT_EQ(loaded.status, FLT_OK);
  ASSERT_EQ(loaded.rows.size(), 1u);
  EXPECT_EQ(loaded.rows[0].flags, 0x1Fu);
  EXPECT_EQ(loaded.rows[0].index, 0u);
  EXPECT_EQ(loaded.rows[0].runs, std::vector<uint16_t>{8});
  expectClosedAndFreed();
}

// A body that no save writes but that stays within its rows: an empty run
// of 1-bits at 0, then 1-bits at 2 to 4; the second row, coded against the
// first, finds the empty run's changes as its b1 and b2. The run rows keep
// the empty run; the pixels are 00111000 and 01111000.
TEST_F(LoadTest, EmptyRunInsideARowIsTheNextRowsReference) {
  using namespace row_test;
  Bytes file = savedFile(blankImage(8, 2));
  file.resize(28);
  const Bytes body =
      bodyOfSymbols({M(0), Z(0), O(0), M(0), Z(2), O(3), M(4), /* row 1 */ M(3), M(4), M(4)});
  file.insert(file.end(), body.begin(), body.end());
  const LoadResult loaded = loadBytes(file, withPlan({}));
  ASSERT_EQ(loaded.status, FLT_OK);
  ASSERT_EQ(loaded.rows.size(), 2u);
  EXPECT_EQ(loaded.rows[0].runs, (std::vector<uint16_t>{0, 0, 2, 3, 3}));
  EXPECT_EQ(loaded.rows[1].runs, (std::vector<uint16_t>{1, 4, 3}));
  const Image pixels = paint(loaded, 8);
  EXPECT_EQ(pixels.bits, (Bytes{0x38, 0x78}));
  expectClosedAndFreed();
}

TEST_F(LoadTest, RowFlags) {
  struct Case {
    uint32_t height;
    std::vector<uint32_t> flags;
  };
  const Case cases[] = {{1, {0x1F}}, {2, {0x17, 0x1B}}, {5, {0x17, 0x13, 0x13, 0x13, 0x1B}}};
  for (const Case& c : cases) {
    const LoadResult loaded = loadBytes(savedFile(noiseImage(13, c.height, c.height)));
    ASSERT_EQ(loaded.status, FLT_OK);
    std::vector<uint32_t> flags, indices, expectedIndices;
    for (const LoadedRow& row : loaded.rows) {
      flags.push_back(row.flags);
      indices.push_back(row.index);
    }
    for (uint32_t y = 0; y < c.height; ++y) expectedIndices.push_back(y);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(indices, expectedIndices);
  }
}

TEST_F(LoadTest, HeightIsReadAnewForEveryRow) {
  // The host shortens its bitmap during the load: the row that is then the
  // last gets the last-row flag, and no row follows it.
  LoadOptions options;
  options.onRow = [](FltBitmap& bitmap, uint32_t row) {
    if (row == 1) bitmap.height = 3;
  };
  const LoadResult loaded = loadBytes(savedFile(noiseImage(16, 6, 1)), options);
  ASSERT_EQ(loaded.status, FLT_OK);
  ASSERT_EQ(loaded.rows.size(), 3u);
  EXPECT_EQ(loaded.rows[2].flags, 0x1Bu);
}

TEST_F(LoadTest, Paths) {
  const Bytes file = savedFile(noiseImage(40, 6, 2));
  FltFileInfo info{};
  fault_kernel::putFile("good.qxr", file);
  ASSERT_EQ(probe("good.qxr", info), FLT_OK);

  {
    SCOPED_TRACE("file name null");
    LoadOptions options = withPlan({});
    options.nullFileName = true;
    EXPECT_EQ(load("good.qxr", options).status, FLT_ERR_NO_FILENAME);
    EXPECT_TRUE(fault_kernel::calls().empty());
  }
  {
    SCOPED_TRACE("open fails");
    LoadOptions options = withPlan({});
    options.info = info;
    const LoadResult r = load("missing.qxr", options);
    EXPECT_EQ(r.status, FLT_ERR_OPEN_READ);
    ASSERT_EQ(fault_kernel::calls().size(), 1u);
    EXPECT_EQ(fault_kernel::calls()[0].op, Op::Open);
    EXPECT_EQ(fault_kernel::problems(), "");
    EXPECT_EQ(load("good.qxr", withPlan(fault_kernel::Plan{.failOpenAt = 1})).status,
              FLT_ERR_OPEN_READ);
  }
  for (size_t size : {0u, 18u, 27u}) {
    SCOPED_TRACE(testing::Message() << "header of " << size << " bytes");
    LoadOptions options = withPlan({});
    options.info = info;
    const LoadResult r =
        loadBytes(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)), options);
    EXPECT_EQ(r.status, FLT_ERR_READ);
    EXPECT_EQ(fault_kernel::counters().allocs, 0u);
    EXPECT_TRUE(r.rows.empty());
    expectClosedAndFreed();
  }
  {
    SCOPED_TRACE("long header of 40 bytes");
    const Bytes wide = savedFile(blankImage(70000, 1));
    const LoadResult r = loadBytes(Bytes(wide.begin(), wide.begin() + 40), withPlan({}));
    EXPECT_EQ(r.status, FLT_ERR_READ);
    EXPECT_EQ(fault_kernel::counters().allocs, 0u);
    expectClosedAndFreed();
  }
  {
    SCOPED_TRACE("body cut after two bytes");
    const LoadResult r = loadBytes(Bytes(file.begin(), file.begin() + 30), withPlan({}));
    EXPECT_EQ(r.status, FLT_ERR_READ);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(countOf(Op::SetPalette), 0u);
    expectClosedAndFreed();
  }
  {
    SCOPED_TRACE("height 0");
    const LoadResult r = loadBytes(savedFile(blankImage(40, 0)), withPlan({}));
    EXPECT_EQ(r.status, FLT_OK);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(countOf(Op::SetPalette), 1u);
    expectClosedAndFreed();
  }
  for (uint32_t stopRow : {0u, 2u, 5u}) {
    for (FltStatus stop : {0, -99, 2}) {
      SCOPED_TRACE(testing::Message() << "row callback returns " << stop << " on row " << stopRow);
      LoadOptions options = withPlan({});
      options.stopAtRow = stopRow;
      options.stopStatus = stop;
      const LoadResult r = load("good.qxr", options);
      EXPECT_EQ(r.status, stop);
      ASSERT_EQ(r.rows.size(), stopRow + 1);
      EXPECT_EQ(r.rows.back().index, stopRow);
      expectClosedAndFreed();
    }
  }
  {
    SCOPED_TRACE("success");
    const LoadResult r = load("good.qxr", withPlan({}));
    EXPECT_EQ(r.status, FLT_OK);
    EXPECT_EQ(r.rows.size(), 6u);
    EXPECT_TRUE(r.wellFormed);
    expectClosedAndFreed();
  }
}

// A clean load and the points of its call log that the fault loops need.
struct CleanLoad {
  LoadResult result;
  uint32_t allocs = 0, reads = 0;
  uint32_t readsBeforePalette = 0;
};

CleanLoad cleanLoad(const std::string& name, uint32_t bufferSize) {
  CleanLoad clean;
  clean.result = load(name, withPlan({}, bufferSize));
  EXPECT_EQ(clean.result.status, FLT_OK);
  clean.allocs = fault_kernel::counters().allocs;
  clean.reads = fault_kernel::counters().reads;
  const size_t palette = findCall(Op::SetPalette);
  for (size_t i = 0; i < palette; ++i)
    clean.readsBeforePalette += fault_kernel::calls()[i].op == Op::Read;
  return clean;
}

// A small file for the small buffers, one of more than one 32768-byte block
// for the large buffer, so that a read fails in the middle of the rows.
std::string faultFile(uint32_t bufferSize) {
  const std::string name = bufferSize < 1000 ? "small.qxr" : "large.qxr";
  if (!fault_kernel::fileExists(name)) {
    const Image image = bufferSize < 1000 ? noiseImage(40, 6, 3) : noiseImage(1000, 400, 4);
    fault_kernel::putFile(name, savedFile(image));
  }
  return name;
}

TEST_F(LoadTest, EveryAllocationFailedInTurn) {
  for (uint32_t bufferSize : {1u, 7u, 32768u}) {
    const std::string name = faultFile(bufferSize);
    const CleanLoad clean = cleanLoad(name, bufferSize);
    ASSERT_GT(clean.allocs, 4u);
    for (uint32_t n = 1; n <= clean.allocs; ++n) {
      SCOPED_TRACE(testing::Message()
                   << "buffer " << bufferSize << ", allocation " << n << " of " << clean.allocs);
      const LoadResult r = load(name, withPlan(fault_kernel::Plan{.failAllocAt = n}, bufferSize));
      EXPECT_EQ(r.status, FLT_ERR_NO_MEMORY);
      EXPECT_TRUE(r.rows.empty());
      // Every allocation comes before the palette and the first row.
      EXPECT_EQ(countOf(Op::SetPalette), 0u);
      EXPECT_EQ(fault_kernel::counters().allocs, n);
      expectClosedAndFreed();
    }
  }
}

TEST_F(LoadTest, EveryReadFailedInTurn) {
  for (uint32_t bufferSize : {1u, 7u, 32768u}) {
    const std::string name = faultFile(bufferSize);
    const CleanLoad clean = cleanLoad(name, bufferSize);
    ASSERT_GE(clean.reads, 3u);
    for (uint32_t n = 1; n <= clean.reads; ++n) {
      for (bool end : {false, true}) {
        SCOPED_TRACE(testing::Message() << "buffer " << bufferSize << ", read " << n << " of "
                                        << clean.reads << (end ? " at the end" : " fails"));
        fault_kernel::Plan plan;
        (end ? plan.endReadAt : plan.failReadAt) = n;
        const LoadResult r = load(name, withPlan(plan, bufferSize));
        EXPECT_EQ(r.status, FLT_ERR_READ);
        EXPECT_EQ(fault_kernel::counters().reads, n);  // nothing read after it
        // Before the decoder is primed: no palette, no row. After: the rows
        // before the failure, as the clean load delivered them.
        EXPECT_EQ(countOf(Op::SetPalette), n <= clean.readsBeforePalette ? 0u : 1u);
        if (n <= clean.readsBeforePalette) {
          EXPECT_TRUE(r.rows.empty());
        }
        EXPECT_LT(r.rows.size(), clean.result.rows.size());
        for (size_t y = 0; y < r.rows.size(); ++y) {
          EXPECT_EQ(r.rows[y].runs, clean.result.rows[y].runs) << "row " << y;
          EXPECT_EQ(r.rows[y].flags, clean.result.rows[y].flags) << "row " << y;
        }
        expectClosedAndFreed();
      }
    }
    // A read in the middle of the rows was among them.
    EXPECT_GT(clean.reads, clean.readsBeforePalette) << "buffer " << bufferSize;
  }
}

TEST_F(LoadTest, ReadAnswersOutsideTheCountAskedFail) {
  const std::string name = faultFile(7);
  const CleanLoad clean = cleanLoad(name, 7);
  // The header read (28 bytes asked) and a body read (7 asked).
  for (uint32_t n : {1u, 2u, clean.reads}) {
    const int32_t asked = n == 1 ? 28 : 7;
    for (int32_t answer : {asked + 1, 0x7FFFFFFF, -2, INT32_MIN}) {
      SCOPED_TRACE(testing::Message() << "read " << n << " answers " << answer);
      const LoadResult r =
          load(name, withPlan(fault_kernel::Plan{.oddReadAt = n, .oddReadResult = answer}, 7));
      EXPECT_EQ(r.status, FLT_ERR_READ);
      EXPECT_TRUE(r.wellFormed);
      expectClosedAndFreed();
    }
  }
}

TEST_F(LoadTest, BufferSizeZeroFailsRead) {
  const std::string name = faultFile(7);
  const LoadResult r = load(name, withPlan({}, 0));
  EXPECT_EQ(r.status, FLT_ERR_READ);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(fault_kernel::counters().reads, 2u);  // the header, then one of 0 bytes
  EXPECT_EQ(fault_kernel::calls()[findCall(Op::Read, 2)].arg1, 0);
  expectClosedAndFreed();
}

TEST_F(LoadTest, ShortReadsOfTheBodyAreTakenAsTheyCome) {
  // Pieces of at most 5 bytes: the header read of 28 then fails, as the
  // format asks; the body alone in pieces loads whole.
  const std::string name = faultFile(32768);
  const CleanLoad clean = cleanLoad(name, 32768);
  const LoadResult header = load(name, withPlan(fault_kernel::Plan{.readPiece = 5}));
  EXPECT_EQ(header.status, FLT_ERR_READ);
  expectClosedAndFreed();
  const LoadResult pieces = load(name, withPlan(fault_kernel::Plan{.readPiece = 28}));
  ASSERT_EQ(pieces.status, FLT_OK);
  ASSERT_EQ(pieces.rows.size(), clean.result.rows.size());
  for (size_t y = 0; y < pieces.rows.size(); ++y)
    ASSERT_EQ(pieces.rows[y].runs, clean.result.rows[y].runs);
  expectClosedAndFreed();
}

TEST_F(LoadTest, CallOrderAndEveryArgument) {
  fault_kernel::putFile("order.qxr", savedFile(noiseImage(20, 3, 5)));
  const LoadResult r = load("order.qxr", withPlan({}, 1000));
  ASSERT_EQ(r.status, FLT_OK);
  ASSERT_EQ(r.rows.size(), 3u);
  const auto& calls = fault_kernel::calls();

  // Open read-only with read permission, then the 28-byte header.
  EXPECT_EQ(calls[0].op, Op::Open);
  EXPECT_EQ(calls[0].arg1, 0);
  EXPECT_EQ(calls[0].arg2, 0x100);
  EXPECT_EQ(calls[1].op, Op::Read);
  EXPECT_EQ(calls[1].arg1, 28);
  // The coder state with its buffer of the request's size, the two lists,
  // the priming read, the run row, the palette.
  const size_t priming = findCall(Op::Read, 2);
  ASSERT_LT(priming, calls.size());
  EXPECT_EQ(calls[priming].arg1, 1000);
  bool ioBuffer = false;
  for (size_t i = 2; i < priming; ++i) {
    ASSERT_EQ(calls[i].op, Op::Alloc);
    ioBuffer = ioBuffer || calls[i].arg1 == 1000;
  }
  EXPECT_TRUE(ioBuffer);
  EXPECT_EQ(calls[priming - 2].arg1, 0x20000);
  EXPECT_EQ(calls[priming - 1].arg1, 0x20000);
  ASSERT_EQ(calls[priming + 1].op, Op::Alloc);
  EXPECT_EQ(calls[priming + 1].arg1, 4 + 2 * (2 * 20 + 3));
  ASSERT_EQ(calls[priming + 2].op, Op::SetPalette);
  EXPECT_EQ(static_cast<FltWord>(calls[priming + 2].arg1), r.paletteWord);
  EXPECT_EQ(r.rows[0].kernelCallsBefore, priming + 3);
  // After the last row: the run row first, then the rest; the close last.
  const size_t firstFree = findCall(Op::Free);
  EXPECT_EQ(r.rows[2].kernelCallsBefore, firstFree);
  EXPECT_EQ(calls[firstFree].arg1, 4 + 2 * (2 * 20 + 3));
  EXPECT_EQ(countOf(Op::Free), countOf(Op::Alloc));
  EXPECT_EQ(countOf(Op::Read), 2u);
  expectClosedAndFreed();

  // The row callback: fileInfo, bitmap, the run row (one buffer for every
  // row), flags, index, 1, userData; the bitmap's fields already set.
  for (uint32_t y = 0; y < 3; ++y) {
    const LoadedRow& row = r.rows[y];
    EXPECT_EQ(row.fileInfo, r.fileInfoAddress);
    EXPECT_EQ(row.bitmap, r.bitmapAddress);
    EXPECT_EQ(row.runRow, r.rows[0].runRow);
    EXPECT_EQ(row.index, y);
    EXPECT_EQ(row.one, 1);
    EXPECT_EQ(row.userData, r.userData);
  }
}

TEST_F(LoadTest, BitmapFieldsComeFromTheFileInfoAndThePaletteFromTheHeader) {
  for (uint32_t width : {30u, 70000u}) {
    SCOPED_TRACE(width);
    SaveOptions saveOptions;
    saveOptions.orientation = 1;
    saveOptions.xResolution = 300;
    saveOptions.yResolution = 300;
    Bytes file = savedFile(noiseImage(width, 2, 6, 5), saveOptions);
    // Colour bytes that show their order, and fourth bytes that are not 0.
    const size_t at = width > 65535 ? 36 : 20;
    const uint8_t entries[8] = {0x11, 0x22, 0x33, 0x7F, 0x44, 0x55, 0x66, 0xEE};
    std::memcpy(file.data() + at, entries, 8);
    FltFileInfo info{};
    fault_kernel::putFile("fields.qxr", file);
    ASSERT_EQ(probe("fields.qxr", info), FLT_OK);
    // The host's record, not the header, gives orientation and resolutions.
    info.orientation = 4;
    info.xResolution = 123;
    info.yResolution = 456;
    LoadOptions options = withPlan({});
    options.info = info;
    const LoadResult r = load("fields.qxr", options);
    ASSERT_EQ(r.status, FLT_OK);
    EXPECT_EQ(r.bitmap.orientation, 4u);
    EXPECT_EQ(r.bitmap.xResolution, 123u);
    EXPECT_EQ(r.bitmap.yResolution, 456u);
    for (const LoadedRow& row : r.rows) {
      EXPECT_EQ(row.orientation, 4u);
      EXPECT_EQ(row.xResolution, 123u);
      EXPECT_EQ(row.yResolution, 456u);
    }
    EXPECT_EQ(Bytes(r.palette, r.palette + 8), (Bytes{0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66, 0}));
    expectClosedAndFreed();
  }
}

TEST_F(LoadTest, UnknownMagicIsReadAsAShortHeader) {
  const Image image = noiseImage(50, 5, 7, 20);
  Bytes file = savedFile(image);
  const LoadResult original = loadBytes(file);
  ASSERT_EQ(original.status, FLT_OK);
  std::memcpy(file.data(), "ABCD", 4);
  file[20] = 0x12;
  file[24] = 0x34;
  LoadOptions options = withPlan({});
  options.info = original.info;
  const LoadResult r = loadBytes(file, options);
  ASSERT_EQ(r.status, FLT_OK);
  ASSERT_EQ(r.rows.size(), original.rows.size());
  for (size_t y = 0; y < r.rows.size(); ++y) EXPECT_EQ(r.rows[y].runs, original.rows[y].runs);
  // The palette from bytes 20 to 22 and 24 to 26, the bytes that were read.
  EXPECT_EQ(Bytes(r.palette, r.palette + 8),
            (Bytes{0x12, file[21], file[22], 0, 0x34, file[25], file[26], 0}));
  expectClosedAndFreed();

  // A long header under an unknown magic: its last 16 bytes are taken as
  // body. Wrong rows, but rows.
  Bytes wide = savedFile(noiseImage(70000, 2, 8, 1));
  std::memcpy(wide.data(), "QXRL", 4);
  LoadOptions wideOptions = withPlan({});
  FltFileInfo info{};
  info.width = 70000;
  info.height = 2;
  info.orientation = 1;
  wideOptions.info = info;
  const LoadResult garbled = loadBytes(wide, wideOptions);
  EXPECT_TRUE(garbled.status == FLT_OK || garbled.status == FLT_ERR_READ) << garbled.status;
  EXPECT_TRUE(garbled.wellFormed);
  expectClosedAndFreed();
}

// The load takes its two lists and its run row in the sizes that the row
// decoder gives for the width (rows/row_decoder.h), which
// RowDecoderTest.AnEmptyRunAtEveryPixelFillsTheBuffers holds to what the
// fullest row needs.
TEST_F(LoadTest, ListsAndRunRowSizedFromTheWidth) {
  for (uint32_t width : {1u, 1728u, 16380u, 16381u, 40000u, 70000u}) {
    SCOPED_TRACE(width);
    fault_kernel::putFile("sized.qxr", savedFile(blankImage(width, 1)));
    const LoadResult r = load("sized.qxr", withPlan({}));
    ASSERT_EQ(r.status, FLT_OK);
    const auto& calls = fault_kernel::calls();
    // The first body read: after one header read, or two for the long header.
    const size_t priming = findCall(Op::Read, findCall(Op::Read) + (width > 65535 ? 2 : 1));
    ASSERT_EQ(calls[priming].arg1, 32768);
    const int64_t list = 4 * int64_t{norv::transitionEntriesFor(width)};
    EXPECT_EQ(calls[priming - 2].arg1, list);
    EXPECT_EQ(calls[priming - 1].arg1, list);
    EXPECT_EQ(calls[priming + 1].arg1, norv::runRowBytesFor(width));
    expectClosedAndFreed();
  }
}

TEST_F(LoadTest, WidthsThatCannotBeServedFailBeforeAnyAllocation) {
  const Bytes file = savedFile(blankImage(8, 1));
  for (uint32_t width : {0x10000000u, 0x10000001u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(width);
    LoadOptions options = withPlan({});
    options.width = width;
    const LoadResult r = loadBytes(file, options);
    EXPECT_EQ(r.status, FLT_ERR_NO_MEMORY);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(fault_kernel::counters().allocs, 0u);
    expectClosedAndFreed();
  }
}

TEST_F(LoadTest, WidestWidthAsksForListsWithoutOverflow) {
  // Width 0x0FFFFFFF, the widest served: fail the first list so that
  // nothing that large is taken, and look at what was asked.
  const Bytes file = savedFile(blankImage(8, 1));
  fault_kernel::putFile("widest.qxr", file);
  const CleanLoad clean = cleanLoad("widest.qxr", 32768);
  uint32_t firstList = 0;
  for (const fault_kernel::Call& c : fault_kernel::calls()) {
    if (c.op != Op::Alloc) continue;
    ++firstList;
    if (c.arg1 == 0x20000) break;
  }
  LoadOptions options = withPlan(fault_kernel::Plan{.failAllocAt = firstList});
  options.width = 0x0FFFFFFF;
  const LoadResult r = load("widest.qxr", options);
  EXPECT_EQ(r.status, FLT_ERR_NO_MEMORY);
  int64_t asked = 0;
  for (const fault_kernel::Call& c : fault_kernel::calls()) {
    if (c.op == Op::Alloc) asked = c.arg1;
  }
  EXPECT_EQ(asked, int64_t{4} * norv::transitionEntriesFor(0x0FFFFFFF));
  expectClosedAndFreed();
}

TEST_F(LoadTest, BitmapWidthOtherThanTheFilesGivesWellFormedRows) {
  const Bytes file = savedFile(noiseImage(200, 30, 10, 15));
  for (uint32_t width : {1u, 8u, 199u, 201u, 1000u}) {
    SCOPED_TRACE(width);
    LoadOptions options = withPlan({}, 7);
    options.width = width;
    const LoadResult r = loadBytes(file, options);
    EXPECT_TRUE(r.status == FLT_OK || r.status == FLT_ERR_READ) << r.status;
    EXPECT_TRUE(r.wellFormed);
    expectClosedAndFreed();
  }
}

// The memory host's painter against painting pixel by pixel: runs short of
// the width, past it, split at 65535, empty, at word and 4096-pixel block
// edges, rows that end in 1-bits, and rows with no change before the width.
TEST(PaintRunRow, SameBitsAsPaintingPixelByPixel) {
  struct Case {
    uint32_t width;
    std::vector<uint16_t> runs;
  };
  const Case cases[] = {{1, {}},
                        {1, {0, 1}},
                        {7, {3}},
                        {9, {0, 9}},
                        {9, {2, 3, 1}},
                        {64, {63, 1}},
                        {65, {64, 1}},
                        {64, {0, 64}},
                        {100, {10, 0, 0, 5, 20}},
                        {100, {40, 80}},
                        {100, {200}},
                        {100, {99, 1}},
                        {100, {100, 20}},
                        {33, {1, 1, 1, 1, 1, 1}},
                        {4096, {4095, 1}},
                        {4097, {4096, 1}},
                        {4097, {0, 4097}},
                        {9000, {4000, 200, 4500, 300}},
                        {70000, {65535, 0, 4465}},
                        {70000, {0, 65535, 0, 4465}},
                        {70001, {10, 65535, 0, 4000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " pixels, " << c.runs.size() << " runs");
    std::vector<uint8_t> runRow(4 + 2 * c.runs.size());
    const auto count = static_cast<int32_t>(c.runs.size());
    std::memcpy(runRow.data(), &count, 4);
    if (!c.runs.empty()) std::memcpy(runRow.data() + 4, c.runs.data(), 2 * c.runs.size());

    const size_t bytes = (c.width + 7) / 8;
    std::vector<uint8_t> want(bytes + 1, 0xA5);  // the byte after the row stays as it was
    std::fill(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
    uint32_t x = 0;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      for (uint32_t k = 0; k < c.runs[i] && x < c.width; ++k, ++x) {
        if (i % 2 == 1) want[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
    std::vector<uint8_t> got(bytes + 1, 0xA5);
    memory_host::paintRunRow(runRow.data(), got.data(), c.width);
    EXPECT_EQ(got, want);
  }
}

}  // namespace

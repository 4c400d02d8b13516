// SPDX-License-Identifier: Apache-2.0
// fltSave: golden files, the header in both variants, every path of the
// driver with each allocation and each write failed in turn, and the three
// callbacks with every argument they receive, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/fault_kernel.h"
#include "tests/row_test_support.h"
#include "tests/test_host.h"

using namespace test_host;
using row_test::Bytes;
using row_test::M;

namespace {

class SaveTest : public row_test::KernelTest {};

Image imageOfRows(uint32_t width, const std::vector<Bytes>& rows) {
  Image image = blankImage(width, static_cast<uint32_t>(rows.size()));
  for (uint32_t y = 0; y < rows.size(); ++y)
    std::memcpy(image.row(y), rows[y].data(), image.stride());
  return image;
}

uint32_t get16(const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); }
uint32_t get32(const Bytes& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

Bytes tail(const Bytes& file, size_t from) {
  return from <= file.size() ? Bytes(file.begin() + static_cast<std::ptrdiff_t>(from), file.end())
                             : Bytes{};
}

size_t countOf(fault_kernel::Op op) {
  size_t n = 0;
  for (const fault_kernel::Call& c : fault_kernel::calls()) n += c.op == op ? 1 : 0;
  return n;
}

// The promises of every save that got past the open.
void expectCleanEnd(const SaveResult& saved) {
  EXPECT_EQ(saved.prepareCalls, 1);
  EXPECT_EQ(saved.finishCalls, 1);
  EXPECT_EQ(fault_kernel::counters().opens, 1u);
  EXPECT_EQ(fault_kernel::counters().closes, 1u);
  EXPECT_EQ(fault_kernel::problems(), "");
  ASSERT_FALSE(saved.callbacks.empty());
  EXPECT_EQ(saved.callbacks.back().kind, SaveCallback::Finish);
  // The finish callback comes after the close, the last kernel service.
  EXPECT_EQ(saved.callbacks.back().kernelCallsBefore, fault_kernel::calls().size());
  EXPECT_EQ(fault_kernel::calls().back().op, fault_kernel::Op::Close);
}

struct GoldenCase {
  const char* name;
  uint32_t width;
  std::vector<Bytes> rows;
  Bytes body;
};

TEST_F(SaveTest, GoldenBodies) {
  // clang-format off
  const GoldenCase cases[] = {
      {"height 0", 8, {}, {0x40, 0x00, 0x00}},
      {"one row of 0-bits", 8, {{0x00}}, {0x78, 0x00, 0x00}},
      {"two rows of 0-bits", 8, {{0x00}, {0x00}}, {0x8A, 0x00, 0x00}},
      {"one row 0x0F", 8, {{0x0F}}, {0xFE, 0xE4, 0xC0, 0x00, 0x00}},
      {"two rows 0x0F", 8, {{0x0F}, {0x0F}}, {0xFE, 0xE4, 0xD8, 0x00, 0x00}},
      {"row FF 00 of width 16", 16, {{0xFF, 0x00}}, {0xFF, 0xFA, 0x40, 0x00, 0x00}},
  };
  // clang-format on
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    fault_kernel::reset();
    const SaveResult saved = save(imageOfRows(c.width, c.rows));
    ASSERT_EQ(saved.status, FLT_OK);
    ASSERT_EQ(saved.file.size(), 28 + c.body.size());
    EXPECT_EQ(tail(saved.file, 28), c.body);
    expectCleanEnd(saved);
    // The header with its own write, then the body with one more.
    ASSERT_EQ(countOf(fault_kernel::Op::Write), 2u);
    EXPECT_EQ(fault_kernel::calls()[1].op, fault_kernel::Op::Write);
    EXPECT_EQ(fault_kernel::calls()[1].arg1, 28);
  }
}

TEST_F(SaveTest, ShortHeaderBytes) {
  SaveOptions options;
  options.xResolution = 300;
  options.yResolution = 200;
  const SaveResult saved = save(blankImage(8, 1), options);
  ASSERT_EQ(saved.status, FLT_OK);
  const Bytes header(saved.file.begin(), saved.file.begin() + 28);
  const Bytes expected = {'Q',  'X',  'R',  'I',  1, 0, 0,    0,    1,    0, 8, 0, 1, 0,
                          0x2C, 0x01, 0xC8, 0x00, 2, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
  EXPECT_EQ(header, expected);
}

TEST_F(SaveTest, LongHeaderBytes) {
  SaveOptions options;
  options.orientation = 4;
  options.xResolution = 70000;
  options.yResolution = 0x12345678;
  const SaveResult saved = save(blankImage(65536, 1), options);
  ASSERT_EQ(saved.status, FLT_OK);
  ASSERT_GE(saved.file.size(), 44u);
  const Bytes header(saved.file.begin(), saved.file.begin() + 44);
  const Bytes expected = {'Q',  'X',  'R',  'i',  40, 0, 0,    0,    0x41, 0, 0, 0, 1, 0,
                          0x00, 0x00, 0x01, 0x00,  // width 65536
                          0x01, 0x00, 0x00, 0x00,  // height 1
                          0x70, 0x11, 0x01, 0x00,  // 70000
                          0x78, 0x56, 0x34, 0x12,  // y resolution
                          0,    0,    0,    0,    2,  0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
  EXPECT_EQ(header, expected);
  // The body is that of one row of 0-bits: the single symbol 4.
  EXPECT_EQ(tail(saved.file, 44), (Bytes{0x78, 0x00, 0x00}));
  expectCleanEnd(saved);
}

TEST_F(SaveTest, HeaderVariantFollowsTheGeometry) {
  struct Case {
    uint32_t width, height;
    bool isLong;
  };
  const Case cases[] = {{65535, 65535, false}, {65535, 1, false}, {1, 65535, false},
                        {65536, 1, true},      {1, 65536, true},  {65536, 65536, true},
                        {0, 0, false},         {0, 70000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    // The bitmap has the geometry; the fetch of row 0 fails, so the file is
    // the header alone and no big image is needed.
    fault_kernel::reset();
    SaveOptions options;
    options.bitmapWidth = c.width;
    options.bitmapHeight = c.height;
    options.failFetchAtRow = 0;
    options.fetchStatus = -99;
    const SaveResult saved = save(blankImage(8, 1), options);
    EXPECT_EQ(saved.status, c.height == 0 ? FLT_OK : -99);
    if (c.height == 0) {
      ASSERT_EQ(saved.file.size(), (c.isLong ? 44u : 28u) + 3);
    } else {
      ASSERT_EQ(saved.file.size(), c.isLong ? 44u : 28u);
    }
    EXPECT_EQ(saved.file[3], c.isLong ? 'i' : 'I');
    if (c.isLong) {
      EXPECT_EQ(get32(saved.file, 14), c.width);
      EXPECT_EQ(get32(saved.file, 18), c.height);
    } else {
      EXPECT_EQ(get16(saved.file, 10), c.width);
      EXPECT_EQ(get16(saved.file, 12), c.height);
    }
    expectCleanEnd(saved);
  }
}

TEST_F(SaveTest, TallAndWideImagesSaveWhole) {
  for (auto [width, height] : {std::pair<uint32_t, uint32_t>{65536, 1}, {1, 65536}}) {
    fault_kernel::reset();
    Image image = blankImage(width, height);
    image.set(width - 1, height - 1, true);
    const SaveResult saved = save(image);
    ASSERT_EQ(saved.status, FLT_OK);
    EXPECT_EQ(saved.file[3], 'i');
    EXPECT_EQ(saved.fetchedRows.size(), height);
    expectCleanEnd(saved);
    LoadResult loaded = load("out.qxr");
    ASSERT_EQ(loaded.status, FLT_OK);
    ASSERT_EQ(loaded.rows.size(), height);
    EXPECT_EQ(loaded.rows.back().runs,
              (std::vector<uint16_t>{static_cast<uint16_t>(width - 1), 1, 0}));
  }
}

TEST_F(SaveTest, ResolutionsInTheShortHeaderKeepTheirLow16Bits) {
  SaveOptions options;
  options.xResolution = 70000;
  options.yResolution = 65536 + 300;
  const SaveResult saved = save(blankImage(100, 1), options);
  ASSERT_EQ(saved.status, FLT_OK);
  EXPECT_EQ(saved.file[3], 'I');  // the resolutions play no part in the choice
  EXPECT_EQ(get16(saved.file, 14), 4464u);
  EXPECT_EQ(get16(saved.file, 16), 300u);
  FltFileInfo info{};
  ASSERT_EQ(probe("out.qxr", info), FLT_OK);
  EXPECT_EQ(info.xResolution, 4464u);
}

TEST_F(SaveTest, FlagWordForEachOrientation) {
  struct Case {
    uint32_t orientation, flags, readBack;
  };
  const Case cases[] = {{1, 1, 1},  {2, 65, 4}, {4, 65, 4},
                        {0, 65, 4}, {3, 65, 4}, {0xFFFFFFFF, 65, 4}};
  for (const Case& c : cases) {
    for (uint32_t width : {8u, 70000u}) {
      SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " width " << width);
      fault_kernel::reset();
      SaveOptions options;
      options.orientation = c.orientation;
      const SaveResult saved = save(blankImage(width, 1), options);
      ASSERT_EQ(saved.status, FLT_OK);
      EXPECT_EQ(get32(saved.file, width > 65535 ? 8 : 4), c.flags);
      FltFileInfo info{};
      ASSERT_EQ(probe("out.qxr", info), FLT_OK);
      EXPECT_EQ(info.orientation, c.readBack);
    }
  }
}

TEST_F(SaveTest, PaletteFromBytes8To10And12To14) {
  struct Case {
    uint8_t block[16];
    Bytes entries;
  };
  // clang-format off
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F},
       {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00}},
      // Bytes 0 to 7 and the fourth byte of each entry are not read.
      {{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
       {0x11, 0x22, 0x33, 0x00, 0x55, 0x66, 0x77, 0x00}},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (uint32_t width : {8u, 70000u}) {
      fault_kernel::reset();
      SaveOptions options;
      std::memcpy(options.paletteBlock, c.block, 16);
      const SaveResult saved = save(blankImage(width, 1), options);
      ASSERT_EQ(saved.status, FLT_OK);
      const size_t at = width > 65535 ? 36 : 20;
      EXPECT_EQ(Bytes(saved.file.begin() + static_cast<std::ptrdiff_t>(at),
                      saved.file.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                c.entries)
          << "width " << width;
      EXPECT_EQ(get16(saved.file, at - 2), 2u);  // paletteCount
    }
  }
}

TEST_F(SaveTest, BitsBeyondTheWidthNeverChangeTheFile) {
  std::mt19937 rng(9);
  for (uint32_t width : {1u, 6u, 9u, 13u, 31u, 1727u, 70001u}) {
    const uint32_t height = width > 10000 ? 3 : 24;
    const Image clean = noiseImage(width, height, width, 20);
    Image dirty = clean;
    const uint32_t used = width % 8;
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t& last = dirty.row(y)[clean.stride() - 1];
      last = static_cast<uint8_t>(last | ((0xFF >> used) & (y % 2 == 0 ? 0xFF : rng())));
    }
    fault_kernel::reset();
    const Bytes a = save(clean, {}, "clean.qxr").file;
    const Bytes b = save(dirty, {}, "dirty.qxr").file;
    EXPECT_EQ(a, b) << "width " << width;
  }
}

TEST_F(SaveTest, WidthZeroIsAccepted) {
  // One symbol 4 per row, as for rows of 0-bits of any width.
  const SaveResult saved = save(blankImage(0, 3));
  ASSERT_EQ(saved.status, FLT_OK);
  EXPECT_EQ(get16(saved.file, 10), 0u);
  EXPECT_EQ(get16(saved.file, 12), 3u);
  EXPECT_EQ(tail(saved.file, 28), row_test::bodyOfSymbols({M(4), M(4), M(4)}));
  EXPECT_EQ(tail(saved.file, 28), tail(save(blankImage(8, 3), {}, "eight.qxr").file, 28));
  EXPECT_EQ(saved.fetchedRows, (std::vector<uint32_t>{0, 1, 2}));
  LoadResult loaded = load("out.qxr");
  ASSERT_EQ(loaded.status, FLT_OK);
  ASSERT_EQ(loaded.rows.size(), 3u);
  for (const LoadedRow& row : loaded.rows) EXPECT_EQ(row.runs, std::vector<uint16_t>{0});
}

TEST_F(SaveTest, BitsPerPixelOtherThanOneOpensNothing) {
  for (int32_t bits : {0, 2, 4, 8, 24, -1, 0x101}) {
    fault_kernel::reset();
    SaveOptions options;
    options.bitsPerPixel = bits;
    const SaveResult saved = save(blankImage(8, 2), options);
    EXPECT_EQ(saved.status, FLT_ERR_BITS_PER_PIXEL) << bits;
    EXPECT_TRUE(saved.callbacks.empty());
    EXPECT_TRUE(fault_kernel::calls().empty());
    EXPECT_FALSE(fault_kernel::fileExists("out.qxr"));
  }
}

TEST_F(SaveTest, FailedOpenCallsNoCallback) {
  fault_kernel::reset(fault_kernel::Plan{.failOpenAt = 1});
  const SaveResult saved = save(blankImage(8, 2));
  EXPECT_EQ(saved.status, FLT_ERR_OPEN_WRITE);
  EXPECT_TRUE(saved.callbacks.empty());
  ASSERT_EQ(fault_kernel::calls().size(), 1u);
  EXPECT_EQ(fault_kernel::calls()[0].op, fault_kernel::Op::Open);
}

TEST_F(SaveTest, FailedPrepareEndsTheSaveWithItsStatus) {
  for (FltStatus status : {0, -3, 7, -5}) {
    fault_kernel::reset();
    SaveOptions options;
    options.prepareStatus = status;
    const SaveResult saved = save(blankImage(8, 2), options);
    EXPECT_EQ(saved.status, status);
    // The copy of userData goes back to the request even so.
    EXPECT_EQ(saved.userDataAfter, saved.userDataFromPrepare);
    EXPECT_TRUE(saved.fetchedRows.empty());
    EXPECT_TRUE(saved.file.empty());
    EXPECT_EQ(fault_kernel::counters().allocs, 0u);
    EXPECT_EQ(fault_kernel::counters().writes, 0u);
    expectCleanEnd(saved);
  }
}

TEST_F(SaveTest, HeaderWriteShortOrFailed) {
  for (bool shortWrite : {true, false}) {
    fault_kernel::Plan plan;
    (shortWrite ? plan.shortWriteAt : plan.failWriteAt) = 1;
    fault_kernel::reset(plan);
    const SaveResult saved = save(blankImage(8, 2));
    EXPECT_EQ(saved.status, FLT_ERR_WRITE);
    EXPECT_TRUE(saved.fetchedRows.empty());
    EXPECT_EQ(fault_kernel::counters().allocs, 0u);  // no coder state yet
    EXPECT_EQ(fault_kernel::counters().writes, 1u);
    EXPECT_EQ(saved.file.size(), shortWrite ? 27u : 0u);
    expectCleanEnd(saved);
  }
}

TEST_F(SaveTest, EveryAllocationFailedInTurn) {
  const Image image = noiseImage(50, 6, 1);
  fault_kernel::reset();
  const SaveResult clean = save(image);
  ASSERT_EQ(clean.status, FLT_OK);
  const uint32_t allocs = fault_kernel::counters().allocs;
  ASSERT_GT(allocs, 3u);
  // The last allocation is the reference block: the 0 byte and the row of
  // (50 + 7) / 8 bytes, aligned to 4, then two lists of 50 + 5 entries.
  std::vector<int64_t> sizes;
  for (const fault_kernel::Call& c : fault_kernel::calls()) {
    if (c.op == fault_kernel::Op::Alloc) sizes.push_back(c.arg1);
  }
  EXPECT_EQ(sizes.back(), 8 + 2 * 4 * 55);
  for (uint32_t n = 1; n <= allocs; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocs);
    fault_kernel::reset(fault_kernel::Plan{.failAllocAt = n});
    const SaveResult saved = save(image);
    EXPECT_EQ(saved.status, FLT_ERR_NO_MEMORY);
    EXPECT_TRUE(saved.fetchedRows.empty());
    EXPECT_EQ(fault_kernel::counters().allocs, n);  // nothing tried after the failure
    EXPECT_EQ(saved.file, Bytes(clean.file.begin(), clean.file.begin() + 28));
    expectCleanEnd(saved);
  }
}

TEST_F(SaveTest, EveryWriteFailedInTurn) {
  // A body of more than one full buffer: a write while coding rows, and the
  // last one in finishEncoding.
  const Image image = noiseImage(1000, 300, 2);
  fault_kernel::reset();
  const SaveResult clean = save(image);
  ASSERT_EQ(clean.status, FLT_OK);
  std::vector<size_t> writeAt;  // call-log index of each write
  std::vector<int64_t> writeSizes;
  for (size_t i = 0; i < fault_kernel::calls().size(); ++i) {
    const fault_kernel::Call& c = fault_kernel::calls()[i];
    if (c.op == fault_kernel::Op::Write) {
      writeAt.push_back(i);
      writeSizes.push_back(c.arg1);
    }
  }
  ASSERT_GE(writeSizes.size(), 3u);
  EXPECT_EQ(writeSizes.front(), 28);
  for (size_t k = 1; k + 1 < writeSizes.size(); ++k) EXPECT_EQ(writeSizes[k], 32768);
  EXPECT_EQ(clean.file.size(),
            28 + 32768 * (writeSizes.size() - 2) + static_cast<size_t>(writeSizes.back()));
  // The row whose coding made each write: the fetches before it.
  std::vector<size_t> rowsBefore;
  for (size_t at : writeAt) {
    size_t rows = 0;
    for (const SaveCallback& cb : clean.callbacks)
      rows += cb.kind == SaveCallback::Fetch && cb.kernelCallsBefore <= at;
    rowsBefore.push_back(rows);
  }
  EXPECT_LT(rowsBefore[1], 300u);      // a full buffer went out while rows were coded
  EXPECT_EQ(rowsBefore.back(), 300u);  // the last write comes after the last row

  for (uint32_t n = 1; n <= writeSizes.size(); ++n) {
    for (bool shortWrite : {false, true}) {
      SCOPED_TRACE(testing::Message() << (shortWrite ? "short " : "failed ") << "write " << n);
      fault_kernel::Plan plan;
      (shortWrite ? plan.shortWriteAt : plan.failWriteAt) = n;
      fault_kernel::reset(plan);
      const SaveResult saved = save(image);
      EXPECT_EQ(saved.status, FLT_ERR_WRITE);
      EXPECT_EQ(fault_kernel::counters().writes, n);
      // Rows stop at the one being coded when the write failed.
      EXPECT_EQ(saved.fetchedRows.size(), rowsBefore[n - 1]);
      // The file holds what the writes before stored, and what a short
      // write stored of its own.
      size_t stored = 0;
      for (uint32_t k = 1; k < n; ++k) stored += static_cast<size_t>(writeSizes[k - 1]);
      if (shortWrite) stored += static_cast<size_t>(writeSizes[n - 1]) - 1;
      ASSERT_EQ(saved.file.size(), stored);
      EXPECT_TRUE(std::equal(saved.file.begin(), saved.file.end(), clean.file.begin()));
      expectCleanEnd(saved);
    }
  }
}

TEST_F(SaveTest, FailedFetchEndsTheSaveWithItsStatus) {
  for (FltStatus status : {-99, 0, 2}) {
    fault_kernel::reset();
    SaveOptions options;
    options.failFetchAtRow = 5;
    options.fetchStatus = status;
    const SaveResult saved = save(noiseImage(64, 10, 4), options);
    EXPECT_EQ(saved.status, status);
    EXPECT_EQ(saved.fetchedRows, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(saved.file.size(), 28u);  // rows 0 to 4 are coded, but held in the buffer
    expectCleanEnd(saved);
  }
}

TEST_F(SaveTest, CallbacksInOrderWithEveryArgument) {
  const Image image = noiseImage(20, 3, 8);
  const SaveResult saved = save(image);
  ASSERT_EQ(saved.status, FLT_OK);  // the finish callback's -77 is ignored
  ASSERT_EQ(saved.callbacks.size(), 5u);
  const SaveCallback& prepare = saved.callbacks[0];
  const SaveCallback& finish = saved.callbacks[4];
  ASSERT_EQ(prepare.kind, SaveCallback::Prepare);
  ASSERT_EQ(finish.kind, SaveCallback::Finish);

  // prepare: bitmap, &saveContext, bitsPerPixel, &userData copy, &rowBuffer,
  // 1, userParamA, userParamB, &paletteBlock.
  ASSERT_EQ(prepare.args.size(), 9u);
  EXPECT_EQ(prepare.args[0], saved.bitmap);
  EXPECT_NE(prepare.args[1], 0u);
  EXPECT_EQ(prepare.args[2], 1u);
  EXPECT_NE(prepare.args[3], 0u);
  EXPECT_EQ(prepare.slotValues[0], saved.userDataBefore);  // the copy holds the request's word
  EXPECT_NE(prepare.args[4], 0u);
  EXPECT_EQ(prepare.args[5], 1u);
  EXPECT_EQ(prepare.args[6], saved.userParamA);
  EXPECT_EQ(prepare.args[7], saved.userParamB);
  EXPECT_NE(prepare.args[8], 0u);
  // Four distinct slots.
  EXPECT_NE(prepare.args[1], prepare.args[3]);
  EXPECT_NE(prepare.args[1], prepare.args[4]);
  EXPECT_NE(prepare.args[1], prepare.args[8]);
  EXPECT_NE(prepare.args[3], prepare.args[4]);
  EXPECT_NE(prepare.args[3], prepare.args[8]);
  EXPECT_NE(prepare.args[4], prepare.args[8]);

  // fetch-row: bitmap, saveContext, rowBuffer, index, 1, userData (as stored
  // back after prepare), userParamA, userParamB, paletteBlock.
  for (uint32_t y = 0; y < 3; ++y) {
    const SaveCallback& fetch = saved.callbacks[1 + y];
    ASSERT_EQ(fetch.kind, SaveCallback::Fetch);
    const std::vector<FltWord> expected = {
        saved.bitmap,     saved.saveContext, saved.rowBuffer,   y, 1, saved.userDataFromPrepare,
        saved.userParamA, saved.userParamB,  saved.paletteBlock};
    EXPECT_EQ(fetch.args, expected) << "row " << y;
  }

  // finish: bitmap and the addresses of the four slots prepare was given,
  // holding what prepare left there.
  const std::vector<FltWord> finishArgs = {saved.bitmap, prepare.args[1], prepare.args[3],
                                           prepare.args[4], prepare.args[8]};
  EXPECT_EQ(finish.args, finishArgs);
  const std::vector<FltWord> slots = {saved.saveContext, saved.userDataFromPrepare, saved.rowBuffer,
                                      saved.paletteBlock};
  EXPECT_EQ(finish.slotValues, slots);
  EXPECT_EQ(saved.userDataAfter, saved.userDataFromPrepare);

  // Against the kernel services: open (create, read and write; write
  // permission), prepare, the header write, the coder state and reference
  // row, the rows, the body, the frees, the close, finish.
  const std::vector<fault_kernel::Call>& calls = fault_kernel::calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, fault_kernel::Op::Open);
  EXPECT_EQ(calls[0].arg1, 0x102);
  EXPECT_EQ(calls[0].arg2, 0x80);
  EXPECT_EQ(prepare.kernelCallsBefore, 1u);
  EXPECT_EQ(calls[1].op, fault_kernel::Op::Write);
  EXPECT_EQ(calls[1].arg1, 28);
  size_t lastAlloc = 0, firstFree = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == fault_kernel::Op::Alloc) lastAlloc = i;
    if (calls[i].op == fault_kernel::Op::Free && firstFree == calls.size()) firstFree = i;
  }
  // The reference block: the 0 byte and the row of (20 + 7) / 8 bytes, then
  // two lists of 20 + 5 entries.
  EXPECT_EQ(calls[lastAlloc].arg1, 4 + 2 * 4 * 25);
  EXPECT_GT(saved.callbacks[1].kernelCallsBefore, lastAlloc);
  // The body goes out in one write after the last row, before the frees.
  const size_t bodyWrite = firstFree - 1;
  EXPECT_EQ(calls[bodyWrite].op, fault_kernel::Op::Write);
  EXPECT_LE(saved.callbacks[3].kernelCallsBefore, bodyWrite);
  EXPECT_EQ(countOf(fault_kernel::Op::Write), 2u);
  EXPECT_EQ(countOf(fault_kernel::Op::Free), countOf(fault_kernel::Op::Alloc));
  expectCleanEnd(saved);
}

TEST_F(SaveTest, RequestIsReadAnewForEveryRow) {
  // The host changes userData, userParamB, the bitmap's height and the
  // bitmap itself during the save: each fetch sees the request as it stands.
  FltBitmap other{};
  SaveOptions options;
  options.onFetch = [&other](FltSaveRequest& request, uint32_t row) {
    if (row == 0) request.userData = 0xAB;
    if (row == 1) request.userParamB = 0xCD;
    if (row == 2) request.bitmap->height = 5;
    if (row == 3) {
      other = *request.bitmap;
      other.height = 4;
      request.bitmap = &other;
    }
  };
  const SaveResult saved = save(noiseImage(30, 8, 6), options);
  ASSERT_EQ(saved.status, FLT_OK);
  EXPECT_EQ(saved.fetchedRows, (std::vector<uint32_t>{0, 1, 2, 3}));
  ASSERT_EQ(saved.callbacks.size(), 6u);
  EXPECT_EQ(saved.callbacks[1].args[5], saved.userDataFromPrepare);
  EXPECT_EQ(saved.callbacks[2].args[5], 0xABu);
  EXPECT_EQ(saved.callbacks[2].args[7], saved.userParamB);
  EXPECT_EQ(saved.callbacks[3].args[7], 0xCDu);
  EXPECT_EQ(saved.callbacks[4].args[0], saved.bitmap);
  EXPECT_EQ(saved.callbacks[5].args[0], reinterpret_cast<FltWord>(&other));  // finish too
  // The request's userData stays what the last fetch saw: finish's write
  // into the copy is not taken back.
  EXPECT_EQ(saved.userDataAfter, 0xABu);
  EXPECT_EQ(get16(saved.file, 12), 8u);  // the header was written before
  // The file holds the four rows that were coded.
  LoadOptions four;
  four.height = 4;
  LoadResult loaded = load("out.qxr", four);
  ASSERT_EQ(loaded.status, FLT_OK);
  const Image original = noiseImage(30, 8, 6);
  const Image painted = paint(loaded, 30);
  EXPECT_TRUE(std::equal(painted.bits.begin(), painted.bits.end(), original.bits.begin()));
}

TEST_F(SaveTest, HeaderIsBuiltFromTheBitmapAsPrepareLeftIt) {
  SaveOptions options;
  options.onPrepare = [](FltBitmap& bitmap) {
    bitmap.orientation = 4;
    bitmap.xResolution = 150;
    bitmap.height = 2;
  };
  const SaveResult saved = save(blankImage(8, 5), options);
  ASSERT_EQ(saved.status, FLT_OK);
  EXPECT_EQ(get32(saved.file, 4), 65u);
  EXPECT_EQ(get16(saved.file, 12), 2u);
  EXPECT_EQ(get16(saved.file, 14), 150u);
  EXPECT_EQ(saved.fetchedRows, (std::vector<uint32_t>{0, 1}));
}

TEST_F(SaveTest, WidthBeyondTheSignedRangeFailsBeforeAnyRow) {
  for (uint32_t width : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(width);
    fault_kernel::reset();
    SaveOptions options;
    options.bitmapWidth = width;
    const SaveResult saved = save(blankImage(8, 2), options);
    EXPECT_EQ(saved.status, FLT_ERR_NO_MEMORY);
    EXPECT_TRUE(saved.fetchedRows.empty());
    EXPECT_EQ(fault_kernel::counters().allocs, 0u);
    ASSERT_EQ(saved.file.size(), 44u);  // the long header went out first
    EXPECT_EQ(get32(saved.file, 14), width);
    expectCleanEnd(saved);
  }
}

TEST_F(SaveTest, ReferenceRowOfTheWidestWidthIsSizedWithoutOverflow) {
  // Width 0x7FFFFFFF: bytesPerRow 0x10000000, a reference row of one more
  // byte. Fail that allocation so that nothing that large is taken.
  SaveOptions options;
  options.bitmapWidth = 0x7FFFFFFF;
  fault_kernel::reset();
  const SaveResult probeRun = save(blankImage(8, 1), {});
  ASSERT_EQ(probeRun.status, FLT_OK);
  const uint32_t refRowAlloc = fault_kernel::counters().allocs;  // the last one
  fault_kernel::reset(fault_kernel::Plan{.failAllocAt = refRowAlloc});
  const SaveResult saved = save(blankImage(8, 1), options);
  EXPECT_EQ(saved.status, FLT_ERR_NO_MEMORY);
  EXPECT_TRUE(saved.fetchedRows.empty());
  int64_t asked = 0;
  for (const fault_kernel::Call& c : fault_kernel::calls()) {
    if (c.op == fault_kernel::Op::Alloc) asked = c.arg1;
  }
  EXPECT_EQ(asked, 0x10000001);
  expectCleanEnd(saved);
}

TEST_F(SaveTest, TransitionListsStopAtTheirWidth) {
  // Up to 65536 pixels the reference block carries two lists beside the row;
  // wider rows are coded from their bytes and the block is the row alone.
  struct Case {
    uint32_t width;
    int64_t block;
  };
  for (const Case& c : {Case{65536, 8196 + 2 * 4 * 65541}, Case{65537, 8194}}) {
    fault_kernel::reset();
    const SaveResult saved = save(noiseImage(c.width, 3, 4, 2));
    EXPECT_EQ(saved.status, FLT_OK);
    int64_t asked = 0;
    for (const fault_kernel::Call& call : fault_kernel::calls()) {
      if (call.op == fault_kernel::Op::Alloc) asked = call.arg1;
    }
    EXPECT_EQ(asked, c.block) << "width " << c.width;
    expectCleanEnd(saved);
  }
}

TEST_F(SaveTest, MemoryDoesNotGrowWithTheHeight) {
  fault_kernel::reset();
  ASSERT_EQ(save(noiseImage(1728, 4, 3, 10)).status, FLT_OK);
  const uint64_t small = fault_kernel::counters().peakBytes;
  fault_kernel::reset();
  ASSERT_EQ(save(noiseImage(1728, 400, 3, 10)).status, FLT_OK);
  EXPECT_EQ(fault_kernel::counters().peakBytes, small);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// fltSave then fltLoad: the pixels painted from the run rows equal the
// image saved, for random images of every kind at widths from 1 to beyond
// 70000, for a real page, and for the run rows the format gives exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "support/fault_kernel.h"
#include "tests/row_test_support.h"
#include "tests/test_host.h"

using namespace test_host;

namespace {

// Generates bitmaps, saves and loads them on the test host, and compares what comes back. A Kind
// makes an image from a seeded generator, and expectRoundTrip resets the kernel, saves to out.qxr,
// loads that file and paints the run rows for a comparison of pixels. The later tests check header
// fields, palettes and exact run rows, or run the row coders directly without a save. A test
// passes one generator through its images, so adding or reordering a case changes the random
// images after it. out.qxr holds the latest save, and a load must come before the next one.
class RoundTripTest : public row_test::KernelTest {};

using Pattern = std::function<bool(uint32_t x, uint32_t y, std::mt19937& rng)>;

struct Kind {
  const char* name;
  // The generator goes in by reference, so successive images continue one random sequence.
  std::function<Image(uint32_t width, uint32_t height, std::mt19937& rng)> make;
};

// Asks the pattern once for each pixel, row by row from the left, so a pattern that draws random
// numbers gives the same image for the same seed.
Image fromPattern(uint32_t width, uint32_t height, std::mt19937& rng, const Pattern& on) {
  Image image = blankImage(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (on(x, y, rng)) image.set(x, y, true);
    }
  }
  return image;
}

// Width and height must not be 0, since both are used as divisors for the random corners.
Image rectangles(uint32_t width, uint32_t height, std::mt19937& rng) {
  Image image = blankImage(width, height);
  auto next = [&rng] { return static_cast<uint32_t>(rng()); };
  const uint32_t count = 3 + next() % 20;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t x0 = next() % width, y0 = next() % height;
    // At least one pixel wide and capped at the right edge: for width 5 and x0 = 4 the draw gives
    // a length of 1 to 3, and x1 is 5 each time.
    const uint32_t x1 = std::min(width, x0 + 1 + next() % (width / 2 + 1));
    const uint32_t y1 = std::min(height, y0 + 1 + next() % (height / 2 + 1));
    // Three in four set their pixels. Later rectangles overwrite earlier ones, so a clearing one
    // cuts holes and notches.
    const bool fill = next() % 4 != 0;  // some rectangles are cleared again
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) image.set(x, y, fill);
    }
  }
  return image;
}

// Rows of runs of random lengths, some long enough for make-up symbols,
// each row following the one above with its edges moved.
Image pageLike(uint32_t width, uint32_t height, std::mt19937& rng) {
  Image image = blankImage(width, height);
  // An all-zero start value that no row uses as its reference, because row 0 is made by
  // randomRunsRow.
  row_test::Bytes ref(image.stride(), 0);
  const int32_t w = static_cast<int32_t>(width);
  for (uint32_t y = 0; y < height; ++y) {
    // Each fifth row starts afresh, and the four after it follow the row above. For wide rows the
    // last argument stops at 3000, so that a row gets many runs and not one or two huge ones.
    row_test::Bytes row = y % 5 == 0 ? row_test::randomRunsRow(rng, w, w > 3000 ? 3000 : w)
                                     : row_test::followRow(rng, w, ref);
    std::memcpy(image.row(y), row.data(), image.stride());
    // The next row must follow this one, not the row before it.
    ref = row;
  }
  return image;
}

// clang-format off
const Kind kKinds[] = {
    {"empty", [](uint32_t w, uint32_t h, std::mt19937&) { return blankImage(w, h); }},
    {"full", [](uint32_t w, uint32_t h, std::mt19937& rng) {
       return fromPattern(w, h, rng, [](uint32_t, uint32_t, std::mt19937&) { return true; });
     }},
    {"checkerboard", [](uint32_t w, uint32_t h, std::mt19937& rng) {
       return fromPattern(w, h, rng, [](uint32_t x, uint32_t y, std::mt19937&) { return (x + y) % 2 == 1; });
     }},
    {"single-pixel runs", [](uint32_t w, uint32_t h, std::mt19937& rng) {
       return fromPattern(w, h, rng, [](uint32_t x, uint32_t, std::mt19937&) { return x % 2 == 1; });
     }},
    {"alternate rows", [](uint32_t w, uint32_t h, std::mt19937& rng) {
       return fromPattern(w, h, rng, [](uint32_t, uint32_t y, std::mt19937&) { return y % 2 == 0; });
     }},
    {"diagonals", [](uint32_t w, uint32_t h, std::mt19937& rng) {
       return fromPattern(w, h, rng, [](uint32_t x, uint32_t y, std::mt19937&) { return (x + 3 * y) % 11 < 2; });
     }},
    {"noise", [](uint32_t w, uint32_t h, std::mt19937& rng) {
       return fromPattern(w, h, rng, [](uint32_t, uint32_t, std::mt19937& r) { return r() % 2 == 0; });
     }},
    {"sparse noise", [](uint32_t w, uint32_t h, std::mt19937& rng) {
       return fromPattern(w, h, rng, [](uint32_t, uint32_t, std::mt19937& r) { return r() % 40 == 0; });
     }},
    {"rectangles", rectangles},
    {"page-like", pageLike},
};
// clang-format on

const Kind& kind(const std::string& name) {
  for (const Kind& k : kKinds) {
    if (name == k.name) return k;
  }
  // The function returns a reference, and for a name that isn't in the table there is nothing to
  // refer to.
  std::abort();
}

// A failed ASSERT leaves just this function, so the calling test goes on with its next image, and
// the trace text tells which image failed.
void expectRoundTrip(const Image& image, const std::string& what, uint32_t bufferSize = 32768) {
  SCOPED_TRACE(what);
  fault_kernel::reset();
  const SaveResult saved = save(image);
  ASSERT_EQ(saved.status, FLT_OK);
  LoadOptions options;
  options.bufferSize = bufferSize;
  const LoadResult loaded = load("out.qxr", options);
  ASSERT_EQ(loaded.status, FLT_OK);
  ASSERT_EQ(loaded.info.width, image.width);
  ASSERT_EQ(loaded.info.height, image.height);
  // Checked before painting, so that a missing row is reported as a wrong count and not as wrong
  // pixels.
  ASSERT_EQ(loaded.rows.size(), image.height);
  EXPECT_TRUE(loaded.wellFormed);
  // Pixels are compared rather than run rows because a valid file can bring back an empty run at
  // the width, which paints nothing.
  const Image painted = paint(loaded, image.width);
  for (uint32_t y = 0; y < image.height; ++y) {
    // Compares whole strides, so the unused bits behind the last pixel of a row must agree too.
    ASSERT_EQ(std::memcmp(painted.row(y), image.row(y), image.stride()), 0) << "row " << y;
  }
  EXPECT_EQ(fault_kernel::problems(), "");
}

TEST_F(RoundTripTest, EveryKindAtNarrowWidths) {
  // Every width mod 8, twice, and the widths around a byte and a word.
  std::mt19937 rng(1);
  for (const Kind& k : kKinds) {
    for (uint32_t width : {1u,  2u,  3u,  4u,  5u,  6u,  7u,  8u,  9u,  10u, 11u, 12u,
                           13u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u}) {
      expectRoundTrip(k.make(width, 24, rng),
                      std::string(k.name) + " width " + std::to_string(width));
    }
  }
}

TEST_F(RoundTripTest, EveryKindAtPageWidths) {
  std::mt19937 rng(2);
  for (const Kind& k : kKinds) {
    // 2623 is 2560 + 63, which one make-up symbol and a terminating one can code as a single run.
    // 2625 leaves 65 after 2560 and needs a further make-up symbol.
    for (uint32_t width : {127u, 1728u, 2623u, 2625u}) {
      expectRoundTrip(k.make(width, 12, rng),
                      std::string(k.name) + " width " + std::to_string(width));
    }
  }
}

TEST_F(RoundTripTest, WideImages) {
  // Around the short header's limit, the run row's 65535 split and beyond.
  std::mt19937 rng(3);
  // 65535 is the last width that fits 16 bits. In an all-0 row 70001 splits once, and 140003
  // twice, as 65535 + 65535 + 8933.
  for (uint32_t width : {65535u, 65536u, 65537u, 70001u, 140003u}) {
    for (const char* name : {"empty", "full", "rectangles", "page-like", "sparse noise"}) {
      expectRoundTrip(kind(name).make(width, 3, rng),
                      std::string(name) + " width " + std::to_string(width));
    }
  }
  expectRoundTrip(kind("noise").make(70001, 2, rng), "noise width 70001");
}

TEST_F(RoundTripTest, MoreThan16382RunsOfOneBitsInARow) {
  // Width 40000, alternating pixels: 20000 runs of 1-bits in every row, more
  // than a list of 32768 entries holds.
  std::mt19937 rng(4);
  const Image image = kind("single-pixel runs").make(40000, 3, rng);
  expectRoundTrip(image, "alternating pixels, width 40000");
  // Loads the file that expectRoundTrip has just saved, to compare the run rows themselves and not
  // just the pixels. It must come before the checkerboard below overwrites out.qxr.
  const LoadResult loaded = load("out.qxr");
  ASSERT_EQ(loaded.status, FLT_OK);
  for (uint32_t y = 0; y < 3; ++y)
    EXPECT_EQ(loaded.rows[y].runs, expectedRuns(image, y)) << "row " << y;
  // At an odd width the second row begins and ends with a 1-bit and so has 20001 runs of them, one
  // more than in the rows above.
  expectRoundTrip(kind("checkerboard").make(40001, 3, rng), "checkerboard, width 40001");
}

// The two builds of the row coders: the same body from each, on both paths
// of the encoder, and each reads the other's body into the image's rows. On
// a processor without the extended instructions both take the baseline build.
TEST_F(RoundTripTest, BothInstructionSetsWriteAndReadTheSameBytes) {
  using norv::InstructionSet;
  std::mt19937 rng(7);
  struct Case {
    const char* kind;
    uint32_t width, height;
  };
  const Case cases[] = {{"page-like", 1728, 40},    {"noise", 301, 30},
                        {"rectangles", 2625, 30},   {"checkerboard", 64, 20},
                        {"sparse noise", 70001, 3}, {"page-like", 70001, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " width " + std::to_string(c.width));
    const Image image = kind(c.kind).make(c.width, c.height, rng);
    const int32_t width = static_cast<int32_t>(c.width);
    std::vector<row_test::Bytes> rows;
    for (uint32_t y = 0; y < c.height; ++y)
      rows.emplace_back(image.row(y), image.row(y) + image.stride());
    // Indexed by the numeric value of the instruction set, so the two builds must have the values
    // 0 and 1.
    row_test::Bytes bodies[2];
    for (InstructionSet set : row_test::BUILDS) {
      const int k = static_cast<int>(set);
      bodies[k] = row_test::bodyOfRows(width, rows, {}, row_test::RowPath::Lists, set);
      // An empty body would mean that coding failed, and two empty bodies would pass the
      // comparisons that follow.
      ASSERT_FALSE(bodies[k].empty());
      EXPECT_EQ(row_test::bodyOfRows(width, rows, {}, row_test::RowPath::Packed, set), bodies[k]);
    }
    ASSERT_EQ(bodies[0], bodies[1]);
    for (InstructionSet set : row_test::BUILDS) {
      // 1 minus the index picks the body that the other build wrote.
      row_test::RowReader reader("other.body", bodies[1 - static_cast<int>(set)], width, 32768, {},
                                 set);
      ASSERT_TRUE(reader.ok());
      for (uint32_t y = 0; y < c.height; ++y) {
        row_test::Runs got;
        ASSERT_EQ(reader.row(got), FLT_OK) << "row " << y;
        // The one empty run that a save writes stands at the width.
        if (!got.empty() && got.back() == std::pair<int32_t, int32_t>{width, width}) got.pop_back();
        // Every row is checked in order, since each decoded row is the reference for the next.
        ASSERT_EQ(got, row_test::runsOf(rows[y], width)) << "row " << y;
      }
    }
  }
}

TEST_F(RoundTripTest, SmallBuffers) {
  std::mt19937 rng(5);
  const Image image = kind("page-like").make(300, 20, rng);
  // The image stays the same, so a difference can come from the buffer size alone. It ranges from
  // one byte to 1 MiB, far more than 20 rows of 300 pixels can take.
  for (uint32_t bufferSize : {1u, 7u, 32768u, 1u << 20}) {
    expectRoundTrip(image, "buffer " + std::to_string(bufferSize), bufferSize);
  }
}

TEST_F(RoundTripTest, TallImage) {
  std::mt19937 rng(6);
  // The short header has 16 bits for the height as well, so 70000 rows can't be described by it
  // even though the width is 5.
  expectRoundTrip(kind("rectangles").make(5, 70000, rng), "5 x 70000");
}

TEST_F(RoundTripTest, RealPage) {
  const char* dir = std::getenv("NORV_CHARTS_DIR");
  // A missing directory fails the test instead of skipping it, so the real pages can't go untested
  // unnoticed.
  ASSERT_NE(dir, nullptr) << "NORV_CHARTS_DIR must name the converted CCITT charts";
  for (const char* chart : {"ccitt1", "ccitt5"}) {
    Image page;
    ASSERT_TRUE(readPbm(std::string(dir) + "/" + chart + ".pbm", page)) << chart;
    expectRoundTrip(page, chart);
  }
}

TEST_F(RoundTripTest, HeaderFieldsAndPalette) {
  struct Case {
    uint32_t width, orientation, xResolution, yResolution;
    // What the load must report, which differs from what was saved where the header can't hold it:
    // 70000 cut to 16 bits is 4464, and orientation 2 comes back as 4 because a load tells just 1
    // and 4 apart.
    uint32_t readOrientation, readX, readY;
  };
  // clang-format off
  const Case cases[] = {
      {100, 1, 300, 200, 1, 300, 200},
      {100, 4, 70000, 65536 + 72, 4, 4464, 72},  // the short header keeps 16 bits
      {70000, 2, 70000, 0xFFFFFFFF, 4, 70000, 0xFFFFFFFF},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    SaveOptions options;
    options.orientation = c.orientation;
    options.xResolution = c.xResolution;
    options.yResolution = c.yResolution;
    // The first eight bytes are 9 so that they would stand out in the loaded palette. The other
    // eight are its two entries, and the fourth byte of each, 0x40 and 0xD0, comes back as 0.
    const uint8_t block[16] = {9,    9,    9,    9,    9,    9,    9,    9,
                               0x10, 0x20, 0x30, 0x40, 0xA0, 0xB0, 0xC0, 0xD0};
    std::memcpy(options.paletteBlock, block, 16);
    fault_kernel::reset();
    ASSERT_EQ(save(blankImage(c.width, 2), options).status, FLT_OK);
    const LoadResult loaded = load("out.qxr");
    ASSERT_EQ(loaded.status, FLT_OK);
    EXPECT_EQ(loaded.bitmap.orientation, c.readOrientation);
    EXPECT_EQ(loaded.bitmap.xResolution, c.readX);
    EXPECT_EQ(loaded.bitmap.yResolution, c.readY);
    EXPECT_EQ(std::vector<uint8_t>(loaded.palette, loaded.palette + 8),
              (std::vector<uint8_t>{0x10, 0x20, 0x30, 0, 0xA0, 0xB0, 0xC0, 0}));
    EXPECT_EQ(fault_kernel::problems(), "");
  }
}

// Images whose rows come back as the exact run rows the format gives.
TEST_F(RoundTripTest, RunRowsOfTheFormat) {
  using Runs = std::vector<uint16_t>;
  struct Case {
    const char* name;
    uint32_t width;
    std::vector<row_test::Runs> rows;
    // Lengths alternate from 0-bits to 1-bits, starting with 0-bits even when that run is empty. A
    // run above 65535 goes on after an empty run of the other colour: 70000 0-bits give 65535, 0,
    // 4465.
    std::vector<Runs> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"all 0", 1728, {{}}, {{1728}}},
      {"width 100, 1-bits 0 to 9", 100, {{{0, 10}}}, {{0, 10, 90}}},
      {"pass example", 20, {{{2, 5}}, {{10, 13}}}, {{2, 3, 15}, {10, 3, 7}}},
      {"all 1", 16, {{{0, 16}}}, {{0, 16, 0}}},
      {"70000 1-bits", 70000, {{{0, 70000}}}, {{0, 65535, 0, 4465, 0}}},
      {"70000 0-bits", 70000, {{}}, {{65535, 0, 4465}}},
      {"1-bits from 1 to 65536", 70000, {{{1, 65537}}}, {{1, 65535, 0, 1, 4463}}},
      // The row of 0-bits under a row that ends in 1-bits codes as a
      // horizontal mode with an empty run at the width, and comes back with
      // it; the row after decodes as coded.
      {"empty run at the width", 16, {{{8, 16}}, {}, {{3, 9}}}, {{8, 8, 0}, {16, 0, 0}, {3, 6, 7}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = blankImage(c.width, static_cast<uint32_t>(c.rows.size()));
    for (uint32_t y = 0; y < c.rows.size(); ++y) {
      // Turns the pairs, whose ends are exclusive, into packed pixels: {0, 10} sets pixels 0 to 9.
      const row_test::Bytes row = row_test::packedRow(static_cast<int32_t>(c.width), c.rows[y]);
      std::memcpy(image.row(y), row.data(), image.stride());
    }
    fault_kernel::reset();
    ASSERT_EQ(save(image).status, FLT_OK);
    const LoadResult loaded = load("out.qxr");
    ASSERT_EQ(loaded.status, FLT_OK);
    // Asserted because the loop below indexes the loaded rows by the expected count.
    ASSERT_EQ(loaded.rows.size(), c.expected.size());
    for (size_t y = 0; y < c.expected.size(); ++y)
      EXPECT_EQ(loaded.rows[y].runs, c.expected[y]) << "row " << y;
    EXPECT_EQ(fault_kernel::problems(), "");
  }
}

}  // namespace

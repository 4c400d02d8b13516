// SPDX-License-Identifier: Apache-2.0
// The row encoder: run measurement in packed bytes, and the mode and run
// symbols of a row against its reference row. A symbol sequence is checked by
// coding the row with encodeRow into one body and the expected symbols with
// encodeMode / encodeRun into a second, fresh one: the two bodies must be equal.
#include <gtest/gtest.h>

#include <random>

#include "tests/row_test_support.h"

using namespace row_test;

namespace {

// Every row-encoder case runs on both ways of finding the changing elements.
class RowEncoderTest : public KernelTest, public testing::WithParamInterface<RowPath> {};

// Consecutive bits of one value from `start`, counted bit by bit.
int32_t naiveRunLength(const Bytes& row, int32_t start, int32_t end, bool bit) {
  int32_t n = 0;
  while (start + n < end && bitOf(row, start + n) == bit) ++n;
  return n;
}

TEST(RunLength, CasesOnE3FF80) {
  // 11100011 11111111 10000000
  const uint8_t bytes[3] = {0xE3, 0xFF, 0x80};
  struct Case {
    int32_t start, end;
    uint32_t bit;
    int32_t expected;
  };
  // clang-format off
  const Case cases[] = {
      {3, 24, 0, 6}, {6, 24, 1, 17}, {6, 12, 1, 12}, {0, 24, 1, 3},
      {17, 24, 0, 24}, {17, 20, 0, 20}, {0, 24, 0, 0}, {16, 24, 1, 17},
      {8, 16, 1, 16}, {8, 24, 1, 17}, {3, 5, 0, 5}, {23, 24, 0, 24},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(norv::runEnd(bytes, c.start, c.end, c.bit), c.expected)
        << "from " << c.start << " to " << c.end << " bit " << c.bit;
  }
  // runLength itself takes the byte that holds `start`.
  EXPECT_EQ(norv::runLength(bytes + 2, 17, 24, norv::zeroPrefixTable), 7);
  EXPECT_EQ(norv::runLength(bytes, 0, 24, norv::onePrefixTable), 3);
  EXPECT_EQ(norv::runLength(bytes + 1, 8, 24, norv::onePrefixTable), 9);
}

TEST(RunLength, EmptyRangeReadsNothing) {
  // A null pointer: reading any byte would crash.
  EXPECT_EQ(norv::runLength(nullptr, 5, 5, norv::zeroPrefixTable), 0);
  EXPECT_EQ(norv::runLength(nullptr, 9, 3, norv::onePrefixTable), 0);
  EXPECT_EQ(norv::runEnd(nullptr, 7, 7, 1), 7);
  EXPECT_EQ(norv::runEnd(nullptr, 12, 4, 0), 12);
}

// Every start and end over rows in buffers of exactly their size (a read past
// the last byte that holds a bit of the range shows under the sanitizers and
// valgrind), against a bit-by-bit count.
TEST(RunLength, AgreesWithBitByBitCountInExactBuffers) {
  std::mt19937 rng(11);
  for (int32_t width : {1, 7, 8, 9, 63, 64, 65, 130, 200}) {
    for (int kind = 0; kind < 4; ++kind) {
      // Long runs of both colours, noise, all 0, all 1.
      Bytes row = kind == 0 ? randomRunsRow(rng, width, 90) : Bytes(bytesFor(width), 0);
      if (kind == 1) {
        for (uint8_t& b : row) b = static_cast<uint8_t>(rng());
      }
      if (kind == 3) {
        for (uint8_t& b : row) b = 0xFF;
      }
      for (int32_t start = 0; start < width; ++start) {
        for (int32_t end = start; end <= width; end += 1 + (end % 5)) {
          for (uint32_t bit : {0u, 1u}) {
            const size_t first = static_cast<size_t>(start / 8);
            const size_t last = static_cast<size_t>(end > start ? (end - 1) / 8 : start / 8);
            // Only the bytes that hold the range, at the end of a heap block.
            std::vector<uint8_t> exact(row.begin() + static_cast<std::ptrdiff_t>(first),
                                       row.begin() + static_cast<std::ptrdiff_t>(last) + 1);
            const int32_t got = norv::runLength(
                exact.data(), start, end, bit != 0 ? norv::onePrefixTable : norv::zeroPrefixTable);
            ASSERT_EQ(got, naiveRunLength(row, start, end, bit != 0))
                << "width " << width << " kind " << kind << " from " << start << " to " << end
                << " bit " << bit;
          }
        }
      }
    }
  }
}

// The transition list of a row, pixel by pixel, with the row encoder's end
// sentinels: the width.
std::vector<int32_t> naiveRowList(const Bytes& row, int32_t width) {
  std::vector<int32_t> list = transitionList(runsOf(row, width));
  std::fill(list.end() - 3, list.end(), width);
  return list;
}

TEST(RowList, AgreesWithThePixelsInExactBuffers) {
  std::mt19937 rng(17);
  for (int32_t width : {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 200, 1728}) {
    for (int kind = 0; kind < 5; ++kind) {
      // Long runs, noise, all 0, all 1, alternating pixels: one change at
      // every pixel and one at the width.
      Bytes row(bytesFor(width), kind == 3 ? 0xFF : (kind == 4 ? 0xAA : 0x00));
      if (kind == 0) row = randomRunsRow(rng, width, 90);
      if (kind == 1) {
        for (uint8_t& b : row) b = static_cast<uint8_t>(rng());
      }
      const std::vector<int32_t> expected = naiveRowList(row, width);
      // Bits beyond the width are set, and the row ends its heap block.
      if (width % 8 != 0) row.back() = static_cast<uint8_t>(row.back() | (0xFF >> (width % 8)));
      std::vector<uint8_t> exact(row);
      std::vector<int32_t> list(norv::rowListEntriesFor(width), -1);
      norv::buildRowList(exact.data(), width, list.data());
      ASSERT_LE(expected.size(), list.size());
      EXPECT_EQ(std::vector<int32_t>(list.begin(),
                                     list.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                expected)
          << "width " << width << " kind " << kind;
    }
  }
}

struct SequenceCase {
  const char* name;
  int32_t width;
  Runs ref, row;
  Symbols expected;
};

// The symbol sequences the format gives, and the offsets at the edges of
// vertical mode.
// clang-format off
const SequenceCase kSequences[] = {
    {"all 0 under all 0", 8, {}, {}, {M(4)}},
    {"width 100, 1-bits 0 to 9", 100, {}, {{0, 10}}, {M(0), Z(0), O(10), M(4)}},
    {"pass example", 20, {{2, 5}}, {{10, 13}}, {M(8), M(0), Z(5), O(3), M(4)}},
    {"w16 ref 4-5, 1-bit at 6", 16, {{4, 6}}, {{6, 7}}, {M(2), M(0), O(1), Z(9)}},
    {"w16 ref 4-5, 1-bit at 7", 16, {{4, 6}}, {{7, 8}}, {M(8), M(0), Z(1), O(1), M(4)}},
    {"w16 ref 4-5, 1-bit at 0", 16, {{4, 6}}, {{0, 1}}, {M(0), Z(0), O(1), M(8), M(4)}},
    {"w16 ref 0, row 0", 16, {{0, 1}}, {{0, 1}}, {M(4), M(4), M(4)}},
    {"w16 empty ref, 1-bit at 15", 16, {}, {{15, 16}}, {M(5), M(4)}},
    {"w16 ref 9, all 1-bits", 16, {{9, 10}}, {{0, 16}}, {M(0), Z(0), O(16)}},
    {"row equal to its reference", 32, {{3, 7}, {10, 20}}, {{3, 7}, {10, 20}},
     {M(4), M(4), M(4), M(4), M(4)}},
    {"offset -3 twice", 32, {{8, 12}}, {{11, 15}}, {M(1), M(1), M(4)}},
    {"offset +3 twice", 32, {{8, 12}}, {{5, 9}}, {M(7), M(7), M(4)}},
    {"offset -4 is horizontal", 32, {{8, 12}}, {{12, 16}}, {M(0), Z(12), O(4), M(4)}},
    {"offset +4 is horizontal", 32, {{8, 12}}, {{4, 8}}, {M(0), Z(4), O(4), M(4)}},
    {"offsets -2, -1, +1, +2", 40, {{10, 20}, {30, 32}}, {{12, 21}, {29, 30}},
     {M(2), M(3), M(5), M(6), M(4)}},
    {"pass in a run of 1-bits", 32, {{2, 4}, {6, 8}}, {{2, 20}},
     {M(4), M(8), M(0), O(14), Z(12)}},
    {"empty run of 1-bits at the width", 16, {{8, 16}}, {}, {M(0), Z(16), O(0)}},
    {"first 1-bit at 0 under a reference at 0", 24, {{0, 3}}, {{0, 9}}, {M(4), M(0), O(9), Z(15)}},
    {"row ends in a 1-bit", 12, {}, {{4, 12}}, {M(0), Z(4), O(8)}},
    // 10000 = 103, 103, 103, 99, 16 under the run rule.
    {"run of 10000", 10000, {}, {{0, 10000}},
     {M(0), Zraw(0), Oraw(103), Oraw(103), Oraw(103), Oraw(99), Oraw(16)}},
    {"runs of 2623 and 2624", 6000, {}, {{2623, 5247}},
     {M(0), Zraw(103), Zraw(63), Oraw(103), Oraw(64), Oraw(0), M(4)}},
};
// clang-format on

// The same sequence with its first symbol changed: a body it must not equal.
Symbols wrongSequence(Symbols s) {
  Sym& first = s.front();
  first.value = first.kind == Sym::Mode ? (first.value + 1) % 9 : first.value + 1;
  return s;
}

TEST_P(RowEncoderTest, SymbolSequences) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(c.name);
    const Bytes ref = packedRow(c.width, c.ref);
    const Bytes row = packedRow(c.width, c.row);
    // The literal chooser agrees with the format's examples, so that it can
    // judge random rows below.
    Symbols literal = literalSymbols(c.width, ref, row);
    const Bytes expected = bodyOfSymbols(c.expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(bodyOfSymbols(literal), expected);
    const Bytes coded = bodyOfRows(c.width, {row}, ref, GetParam());
    EXPECT_EQ(coded, expected);
    EXPECT_NE(bodyOfSymbols(wrongSequence(c.expected)), expected);
  }
}

TEST_P(RowEncoderTest, RowBecomesTheReferenceOfTheNext) {
  // The pass example's two rows as an image: the second row is coded
  // against the first, and the mode history runs on from the first row.
  const Bytes first = packedRow(20, {{2, 5}});
  const Bytes second = packedRow(20, {{10, 13}});
  const Symbols both = {M(0), Z(2), O(3), M(4), /* next row */ M(8), M(0), Z(5), O(3), M(4)};
  EXPECT_EQ(bodyOfRows(20, {first, second}, {}, GetParam()), bodyOfSymbols(both));

  // The same symbols with the history restarted at the second row give
  // another body: the first mode of a row is coded in the context of the
  // last two modes of the row before.
  RowWriter restarted("restarted.body", 20);
  ASSERT_EQ(restarted.symbols({M(0), Z(2), O(3), M(4)}), FLT_OK);
  restarted.state().lastMode = 4;
  restarted.state().prevMode = 4;
  ASSERT_EQ(restarted.symbols({M(8), M(0), Z(5), O(3), M(4)}), FLT_OK);
  EXPECT_NE(restarted.finish(), bodyOfSymbols(both));
}

TEST_P(RowEncoderTest, RandomRowsAgreeWithTheLiteralChooser) {
  std::mt19937 rng(2024);
  const int32_t widths[] = {1,  2,  3,  5,  7,  8,   9,   12,  15,  16,   17,   23,  31,
                            32, 33, 63, 64, 65, 100, 127, 128, 129, 1728, 2625, 5000};
  for (int32_t width : widths) {
    for (int image = 0; image < 3; ++image) {
      // Rows that follow each other like a page, with an unrelated row now
      // and then; the sequence of the image is the rows' sequences in turn.
      std::vector<Bytes> rows;
      Symbols all;
      Bytes ref(bytesFor(width), 0);
      const int32_t longest = image == 0 ? 12 : (image == 1 ? 200 : 3000);
      for (int y = 0; y < 6; ++y) {
        Bytes row = y % 3 == 0 ? randomRunsRow(rng, width, longest) : followRow(rng, width, ref);
        const Symbols s = literalSymbols(width, ref, row);
        all.insert(all.end(), s.begin(), s.end());
        rows.push_back(row);
        ref = row;
      }
      ASSERT_EQ(bodyOfRows(width, rows, {}, GetParam()), bodyOfSymbols(all))
          << "width " << width << " image " << image;
    }
  }
}

TEST_P(RowEncoderTest, WidthZeroIsOneSymbolFourPerRow) {
  EXPECT_EQ(bodyOfRows(0, {Bytes{}, Bytes{}, Bytes{}}, {}, GetParam()),
            bodyOfSymbols({M(4), M(4), M(4)}));
}

TEST_P(RowEncoderTest, BitsBeyondTheWidthChangeNothing) {
  std::mt19937 rng(5);
  for (int32_t width : {1, 3, 7, 9, 14, 15, 17, 100, 1727}) {
    std::vector<Bytes> clean, dirty;
    Bytes ref(bytesFor(width), 0);
    for (int y = 0; y < 5; ++y) {
      Bytes row = y % 2 == 0 ? randomRunsRow(rng, width, 20) : followRow(rng, width, ref);
      ref = row;
      clean.push_back(row);
      // The bits of the last byte beyond the width hold 1-bits or noise.
      const int32_t used = width % 8;
      if (used != 0) {
        const uint8_t spare = static_cast<uint8_t>(0xFF >> used);
        row.back() = static_cast<uint8_t>(row.back() | (y % 2 == 0 ? spare : (rng() & spare)));
      }
      dirty.push_back(row);
    }
    EXPECT_EQ(bodyOfRows(width, dirty, {}, GetParam()), bodyOfRows(width, clean, {}, GetParam()))
        << "width " << width;
  }
}

TEST_P(RowEncoderTest, FailedWriteInARowLeavesTheReferenceRow) {
  // A row of noise that fills a 16-byte buffer many times over.
  const int32_t width = 2000;
  std::mt19937 rng(3);
  Bytes noise(bytesFor(width));
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  const Bytes ref = packedRow(width, {{100, 200}});
  RowWriter writer("fail.body", width, ref, 16, GetParam());
  ASSERT_TRUE(writer.ok());
  fault_kernel::reset(fault_kernel::Plan{.failWriteAt = 1});
  EXPECT_EQ(writer.row(noise), FLT_ERR_WRITE);
  EXPECT_EQ(fault_kernel::counters().writes, 1u);
  EXPECT_EQ(Bytes(writer.state().refRow, writer.state().refRow + bytesFor(width)), ref);
}

INSTANTIATE_TEST_SUITE_P(Paths, RowEncoderTest, testing::Values(RowPath::Lists, RowPath::Packed),
                         [](const testing::TestParamInfo<RowPath>& p) { return nameOf(p.param); });

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The row decoder: the searches over a transition list, appending runs,
// rows rebuilt from symbol sequences (valid ones, ones the writer never
// writes, and corrupt ones), and the run rows built from lists.
#include <gtest/gtest.h>

#include <random>

#include "tests/row_test_support.h"

using namespace row_test;

namespace {

class RowDecoderTest : public KernelTest {};

// The run row of a list of pairs as the format builds it, and, for a list
// that decodeRow could have built, the load's run row from it in a buffer of
// exactly runRowBytesFor(width) bytes, which must agree.
std::vector<uint16_t> runRowOf(const Runs& pairs, int32_t width) {
  const std::vector<int32_t> list = transitionList(pairs);
  const std::vector<uint16_t> entries = literalRunRow(list, width);
  // decodeRow's lists lie within the row, and a change to 1-bits (odd index)
  // stands beyond the change before it.
  bool decodable = true;
  for (size_t i = 1; i + 3 < list.size(); ++i) {
    decodable = decodable && list[i] <= width && (i == 1 ? list[i] >= 0 : list[i] >= list[i - 1]) &&
                (i == 1 || i % 2 == 0 || list[i] > list[i - 1]);
  }
  if (decodable) {
    std::vector<uint8_t> buffer(norv::runRowBytesFor(static_cast<uint32_t>(width)), 0xAA);
    const int32_t n =
        norv::runRowFromDecodedRow(list.data(), changesOf(list.data()), buffer.data(), width);
    std::vector<uint16_t> decoded;
    for (int32_t i = 0; i < n; ++i) decoded.push_back(fltRunRowEntry(buffer.data(), i));
    EXPECT_EQ(fltRunRowCount(buffer.data()), n);
    EXPECT_EQ(decoded, entries);
  }
  return entries;
}

std::vector<uint16_t> ones(size_t count) { return std::vector<uint16_t>(count, 1); }

TEST(RunRow, FromTransitionLists) {
  struct Case {
    const char* name;
    int32_t width;
    Runs pairs;
    std::vector<uint16_t> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"all 0", 100, {}, {100}},
      {"width 100, 1-bits 0 to 9", 100, {{0, 10}}, {0, 10, 90}},
      {"pass example", 20, {{10, 13}}, {10, 3, 7}},
      {"all 1", 16, {{0, 16}}, {0, 16, 0}},
      {"empty run at the width", 16, {{3, 5}, {16, 16}}, {3, 2, 11, 0, 0}},
      {"70000 1-bits", 70000, {{0, 70000}}, {0, 65535, 0, 4465, 0}},
      {"70000 0-bits", 70000, {}, {65535, 0, 4465}},
      {"65535 is one entry", 65535, {{0, 65535}}, {0, 65535, 0}},
      {"65536 0-bits", 65536, {}, {65535, 0, 1}},
      {"131070 0-bits", 131070, {}, {65535, 0, 65535}},
      {"131071 0-bits", 131071, {}, {65535, 0, 65535, 0, 1}},
      {"a long run in the middle", 140000, {{5, 5 + 131071}}, {5, 65535, 0, 65535, 0, 1, 140000 - 131076}},
      // Values beyond the width are capped, the start of a run included.
      {"run past the width", 20, {{5, 30}}, {5, 15, 0}},
      {"run beyond the width", 20, {{25, 30}}, {20, 0, 0}},
      {"runs past and beyond", 20, {{5, 8}, {12, 30}, {40, 50}}, {5, 3, 4, 8, 0, 0, 0}},
      {"width 0", 0, {}, {0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runRowOf(c.pairs, c.width), c.expected);
  }
}

TEST(RunRow, AlternatingPixelsTakeAnEntryEach) {
  for (int32_t width : {1, 2, 3, 40000, 40001, 131071}) {
    Runs pairs;
    for (int32_t x = 1; x < width; x += 2) pairs.push_back({x, x + 1});
    std::vector<uint16_t> expected = ones(static_cast<size_t>(width));
    if (width % 2 == 0) expected.push_back(0);  // ends with a 1-bit
    EXPECT_EQ(runRowOf(pairs, width), expected) << width;
  }
}

TEST(RunRow, WidthsAtTheEndSentinelCannotBeServed) {
  for (uint32_t width : {0x10000000u, 0x7FFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
    EXPECT_EQ(norv::runRowBytesFor(width), 0u) << width;
    EXPECT_EQ(norv::transitionEntriesFor(width), 0u) << width;
  }
  // The widest row that can be served: its list's bytes fit the 32-bit size
  // the kernel takes.
  EXPECT_LT(uint64_t{4} * norv::transitionEntriesFor(0x0FFFFFFF), uint64_t{1} << 32);
  EXPECT_LT(uint64_t{norv::runRowBytesFor(0x0FFFFFFF)}, uint64_t{1} << 32);
}

TEST(FindChanges, WalksFromTheCursorEitherWay) {
  // Reference row of width 20 with 1-bits at 2 to 4 and 10 to 12.
  const std::vector<int32_t> list = transitionList({{2, 5}, {10, 13}});
  struct Case {
    int32_t cursor, a0, colour, b1, b1Cursor, b2, b2Cursor;
  };
  // clang-format off
  const Case cases[] = {
      {1, -1, 1, 2, 1, 5, 2},    // the first 1-bit, from the imaginary element
      {1, 2, 0, 5, 2, 10, 3},    // a0 on a 1-bit: the next change to 0
      {1, 2, 1, 10, 3, 13, 4},   // a0 on a 1-bit, looking for a change to 1
      {1, 11, 0, 13, 4, 20, 5},
      {1, 13, 1, 20, 5, 20, 6},  // past the last change: the width
      {1, 13, 0, 20, 6, 20, 7},  // two entries past the first end sentinel
      {4, 3, 1, 10, 3, 13, 4},   // the cursor steps back
      {5, -1, 1, 2, 1, 5, 2},    // back to the start
      {2, 4, 0, 5, 2, 10, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "cursor " << c.cursor << " a0 " << c.a0 << " colour " << c.colour);
    int32_t cursor = c.cursor;
    EXPECT_EQ(norv::findB1(list.data(), cursor, c.a0, 20, c.colour), c.b1);
    EXPECT_EQ(cursor, c.b1Cursor);
    cursor = c.cursor;
    EXPECT_EQ(norv::findB2(list.data(), cursor, c.a0, 20, c.colour), c.b2);
    EXPECT_EQ(cursor, c.b2Cursor);
  }
  // Values beyond the width are capped.
  int32_t cursor = 1;
  EXPECT_EQ(norv::findB1(list.data(), cursor, 5, 8, 1), 8);
  // An empty row: the width.
  const std::vector<int32_t> empty = transitionList({});
  cursor = 1;
  EXPECT_EQ(norv::findB1(empty.data(), cursor, -1, 20, 1), 20);
  cursor = 1;
  EXPECT_EQ(norv::findB2(empty.data(), cursor, -1, 20, 1), 20);
}

struct DecodeCase {
  const char* name;
  int32_t width;
  Runs ref;
  Symbols symbols;
  std::vector<Runs> rows;  // the pairs of each row decoded in turn
  bool writerWrites;       // the row encoder writes these very symbols for these rows
};

Symbols cat(std::initializer_list<Symbols> parts) {
  Symbols all;
  for (const Symbols& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The symbols of `row` under `ref` as the format defines them.
Symbols coded(int32_t width, const Runs& ref, const Runs& row) {
  return literalSymbols(width, packedRow(width, ref), packedRow(width, row));
}

void expectRows(const DecodeCase& c, uint32_t bufferSize) {
  SCOPED_TRACE(testing::Message() << c.name << ", buffer " << bufferSize);
  const Bytes body = bodyOfSymbols(c.symbols);
  ASSERT_FALSE(body.empty());
  if (c.writerWrites) {
    std::vector<Bytes> rows;
    for (const Runs& r : c.rows) rows.push_back(packedRow(c.width, r));
    EXPECT_EQ(bodyOfRows(c.width, rows, packedRow(c.width, c.ref)), body);
  }
  RowReader reader("decode.body", body, c.width, bufferSize, c.ref);
  ASSERT_TRUE(reader.ok());
  for (size_t y = 0; y < c.rows.size(); ++y) {
    Runs got;
    ASSERT_EQ(reader.row(got), FLT_OK) << "row " << y;
    EXPECT_EQ(got, c.rows[y]) << "row " << y;
    // Three end sentinels close every list.
    const std::vector<int32_t> list = reader.lastList();
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list.front(), norv::TRANSITION_START);
    EXPECT_EQ(std::vector<int32_t>(list.end() - 3, list.end()),
              std::vector<int32_t>(3, norv::TRANSITION_END));
  }
}

TEST_F(RowDecoderTest, RowsFromSymbols) {
  // clang-format off
  const DecodeCase cases[] = {
      {"all 0", 8, {}, {M(4)}, {{}}, true},
      {"width 100, 1-bits 0 to 9", 100, {}, {M(0), Z(0), O(10), M(4)}, {{{0, 10}}}, true},
      {"pass example", 20, {{2, 5}}, {M(8), M(0), Z(5), O(3), M(4)}, {{{10, 13}}}, true},
      {"all 1", 16, {}, {M(0), Z(0), O(16)}, {{{0, 16}}}, true},
      // The list holds the empty run at the width, and the row after it
      // decodes as coded.
      {"empty run at the width", 16, {{8, 16}},
       cat({{M(0), Z(16), O(0)}, coded(16, {}, {{3, 9}})}), {{{16, 16}}, {{3, 9}}}, false},
      {"pass in a run of 1-bits merges", 32, {{2, 4}, {6, 8}}, {M(4), M(8), M(0), O(14), Z(12)},
       {{{2, 20}}}, true},
      {"the width-16 examples", 16, {{4, 6}},
       {M(2), M(0), O(1), Z(9), /* under 6 */ M(3), M(0), O(1), Z(8), /* under 7 */ M(0), Z(0), O(1),
        M(8), M(4)},
       {{{6, 7}}, {{7, 8}}, {{0, 1}}}, true},
      {"offsets of 3", 32, {{8, 12}}, {M(1), M(1), M(4), /* under 11-14 */ M(7), M(7), M(4)},
       {{{11, 15}}, {{8, 12}}}, true},
      // Make-up symbols in sequences the writer never writes add up all the same.
      {"64, 64, 0 and 103, 1", 3000, {}, {M(0), Zraw(64), Zraw(64), Zraw(0), Oraw(103), Oraw(1), M(4)},
       {{{128, 2689}}}, false},
      // Rows that end in 1-bits: the last run ends at the width after a
      // vertical mode, and after a horizontal mode in a run of 1-bits whose
      // run of 0-bits reaches the width.
      {"ends in 1-bits after a vertical mode", 16, {{4, 16}}, {M(4), M(4)}, {{{4, 16}}}, true},
      {"ends after a horizontal mode in 1-bits", 32, {{2, 20}}, {M(4), M(0), O(28), Z(2)}, {{{2, 30}}}, true},
      // An empty run of 1-bits inside a row stays in its list, and the next
      // row finds its two changes: a1 = b1 + 1 = 1 under the empty run at 0,
      // then b1 = 5 past a0 = 1, then the width. 00111000 / 01111000.
      {"empty run inside a row", 8, {},
       {M(0), Z(0), O(0), M(0), Z(2), O(3), M(4), /* row 1 */ M(3), M(4), M(4)},
       {{{0, 0}, {2, 5}}, {{1, 5}}}, false},
      // The same in 1-bits: a horizontal mode whose run of 1-bits is empty
      // right after a vertical mode went to 1-bits. Under it a0 = 4 is past
      // both changes at 4, and b1 is the change to 0-bits at 16.
      {"empty run after a vertical mode", 16, {{4, 16}},
       {M(4), M(0), O(0), Z(3), M(4), /* row 1 */ M(4), M(4)},
       {{{4, 4}, {7, 16}}, {{4, 16}}}, false},
      {"rows in turn", 20, {},
       {M(0), Z(2), O(3), M(4), M(4), M(4), M(4), M(0), Z(1), O(1), M(4)},
       {{{2, 5}}, {{2, 5}}, {{1, 2}}}, false},
  };
  // clang-format on
  for (const DecodeCase& c : cases) {
    for (uint32_t bufferSize : {1u, 7u, 32768u}) expectRows(c, bufferSize);
  }
}

// Bodies that no writer makes, read by the format's rules: a run of make-up
// symbols adds them all up and only then is clipped to the row, so the
// stream stays in step and the rows after it decode as coded; a horizontal
// mode with two empty runs, and a vertical mode with a1 = a0, leave a0 where
// it is.
TEST_F(RowDecoderTest, BodiesNoWriterMakesDecodeByTheFormatsRules) {
  Symbols makeUps(900000, Zraw(103));  // their sum passes 2^31
  // clang-format off
  const DecodeCase cases[] = {
      // A run of 1-bits of 133 in a row of 16: three symbols, all read.
      {"run past the width", 16, {},
       cat({{M(0), Z(3), Oraw(64), Oraw(64), Oraw(5)}, coded(16, {{3, 16}}, {{2, 9}})}),
       {{{3, 16}}, {{2, 9}}}, false},
      {"make-ups past the width", 100, {},
       cat({{M(0), Zraw(103), Zraw(103), Zraw(0), O(5)}, coded(100, {{100, 100}}, {}),
            coded(100, {}, {{3, 5}})}),
       {{{100, 100}}, {}, {{3, 5}}}, false},
      {"make-ups past the width in a run of 1-bits", 100, {},
       // The row after it ends with an empty run at the width, as coded.
       cat({{M(0), Z(10), Oraw(103), Oraw(64), Oraw(0)}, coded(100, {{10, 100}}, {{1, 2}})}),
       {{{10, 100}}, {{1, 2}, {100, 100}}}, false},
      {"a sum that saturates", 16, {},
       cat({{M(0)}, makeUps, {Zraw(5), O(3)}, coded(16, {{16, 16}}, {{4, 6}})}),
       {{{16, 16}}, {{4, 6}}}, false},
      // Runs 0, 0, 8: the first mode takes a0 from before the row to 0 and
      // records the empty run there; the others leave it.
      {"H(0,0) again and again", 8, {},
       cat({{M(0), Z(0), O(0), M(0), Z(0), O(0), M(0), Z(0), O(0), M(0), Z(0), O(0), M(4)},
            coded(8, {{0, 0}}, {{2, 5}})}),
       {{{0, 0}}, {{2, 5}}}, false},
      // In 1-bits: after a vertical mode to 4, the empty runs of 1-bits join
      // the run that goes on to 8.
      {"H(0,0) in 1-bits", 16, {{4, 8}},
       cat({{M(4), M(0), O(0), Z(0), M(0), O(0), Z(0), M(4), M(4)}, coded(16, {{4, 8}}, {{9, 12}})}),
       {{{4, 8}}, {{9, 12}}}, false},
      // After the empty run at 3, a1 = b1 - 1 = 3 is a0 itself: the run of
      // 1-bits that starts there joins the empty one.
      {"vertical to a0", 16, {{4, 8}},
       cat({{M(0), Z(3), O(0), M(5), M(4), M(4)}, coded(16, {{3, 8}}, {{10, 11}})}),
       {{{3, 8}}, {{10, 11}}}, false},
      {"pass with nothing to pass", 10, {}, {M(8), M(4)}, {{}, {}}, false},
      // A pass in a run of 1-bits to the width ends the row in 1-bits.
      {"pass to the width in 1-bits", 10, {{2, 4}}, cat({{M(4), M(8)}, coded(10, {{2, 10}}, {{5, 6}})}),
       {{{2, 10}}, {{5, 6}}}, false},
  };
  // clang-format on
  for (const DecodeCase& c : cases) {
    for (uint32_t bufferSize : {1u, 32768u}) expectRows(c, bufferSize);
  }
}

// Where the format leaves the row open, the decoder's choices: a vertical a1
// beyond the width stops there; one behind a0 stays at a0, and in 1-bits at
// 0 at least, so that the list stays sorted. The stream stays in step, so
// that the rows after a corrupt one decode as written.
TEST_F(RowDecoderTest, CorruptRowsStayWithinTheRow) {
  // clang-format off
  const DecodeCase cases[] = {
      // a1 = b1 - 3 = 8 would stand behind a0 = 10: the run of 1-bits that
      // ended at 10 goes on, up to b1 = 13.
      {"vertical behind a0", 20, {{11, 13}},
       cat({{M(0), Z(5), O(5), M(7), M(4), M(4)}, coded(20, {{5, 13}}, {{1, 4}})}),
       {{{5, 13}}, {{1, 4}}}, false},
      // In 1-bits from 2 to a0 = 8, a1 = b1 - 3 = 7 would end the run of
      // 1-bits behind a0: it ends at a0.
      {"vertical behind a0 in 1-bits", 20, {{2, 10}},
       cat({{M(4), M(0), O(6), Z(0), M(7), M(4)}, coded(20, {{2, 8}}, {{1, 4}})}),
       {{{2, 8}}, {{1, 4}}}, false},
      // b1 + 3 = 13 lies beyond the width.
      {"vertical beyond the width", 10, {}, {M(1), M(0), Z(3), O(2), M(4)}, {{}, {{3, 5}}}, false},
      // b1 - 3 = -3 lies before the row: a0 stays before it, and the run of
      // 1-bits starts at 0.
      {"vertical before the row", 10, {{0, 2}}, cat({{M(7), M(4), M(4)}, coded(10, {{0, 2}}, {{6, 7}})}),
       {{{0, 2}}, {{6, 7}}}, false},
      // Then in 1-bits a1 = 2 - 3 ends that run at 0: an empty run.
      {"vertical before the row in 1-bits", 10, {{0, 2}},
       cat({{M(5), M(7), M(4)}, coded(10, {{0, 0}}, {{6, 7}})}),
       {{{0, 0}}, {{6, 7}}}, false},
      {"runs beyond the width", 10, {}, cat({{M(0), Z(7), O(7)}, coded(10, {{7, 10}}, {})}),
       {{{7, 10}}, {}}, false},
  };
  // clang-format on
  for (const DecodeCase& c : cases) {
    for (uint32_t bufferSize : {1u, 32768u}) expectRows(c, bufferSize);
  }
}

// A row takes as many modes that leave a0 where it is as it can hold
// changes, 2 * width + 2; one more fails it with FLT_ERR_READ. Under a
// reference row with 1-bits at 5 and 7, a vertical mode takes a0 to 5 in
// 1-bits, where horizontal modes with empty runs leave it, and so do pairs
// of vertical modes (a1 = b1 - 1 = 5, then a1 = b1 - 2 = 5). Then vertical
// modes of offset 0 end the row as the reference row, and the next row
// follows.
TEST_F(RowDecoderTest, ModesThatStandStillAreBoundedPerRow) {
  const Runs ref{{5, 6}, {7, 8}};
  const Runs next{{1, 2}};
  struct Still {
    const char* name;
    Symbols symbols;  // modes that leave a0 at 5 in 1-bits
  };
  const Still stills[] = {{"horizontal", {M(0), O(0), Z(0)}}, {"vertical", {M(5), M(6)}}};
  for (int32_t width : {8, 70000}) {
    const size_t bound = 2 * static_cast<size_t>(width) + 2;
    for (const Still& still : stills) {
      const size_t modes = still.symbols.size() == 2 ? 2 : 1;
      for (bool over : {false, true}) {
        SCOPED_TRACE(testing::Message() << still.name << ", width " << width
                                        << (over ? ", one more" : ", as many as allowed"));
        Symbols symbols{M(4)};
        for (size_t n = 0; n < bound / modes; ++n)
          symbols.insert(symbols.end(), still.symbols.begin(), still.symbols.end());
        if (over) {
          symbols.insert(symbols.end(), still.symbols.begin(),
                         still.symbols.begin() + (modes == 2 ? 1 : 3));
        }
        const Symbols rest = coded(width, ref, ref);  // vertical modes, offset 0
        symbols.insert(symbols.end(), rest.begin() + 1, rest.end());
        symbols = cat({symbols, coded(width, ref, next)});
        RowReader reader("still.body", bodyOfSymbols(symbols), width, 32768, ref);
        ASSERT_TRUE(reader.ok());
        Runs got;
        if (over) {
          EXPECT_EQ(reader.row(got), FLT_ERR_READ);
          continue;
        }
        ASSERT_EQ(reader.row(got), FLT_OK);
        EXPECT_EQ(got, ref);
        ASSERT_EQ(reader.row(got), FLT_OK);
        // The one empty run a valid body makes stands at the width.
        if (got.back() == std::pair<int32_t, int32_t>{width, width}) got.pop_back();
        EXPECT_EQ(got, next);
      }
    }
  }
}

TEST_F(RowDecoderTest, BodyThatEndsEarlyFailsRead) {
  // Rows of random symbols, the body cut at every length: the rows before
  // the cut decode as written, the one cut fails with FLT_ERR_READ.
  std::mt19937 rng(17);
  const int32_t width = 300;
  std::vector<Bytes> rows;
  Bytes ref(bytesFor(width), 0);
  for (int y = 0; y < 8; ++y) {
    rows.push_back(y % 2 == 0 ? randomRunsRow(rng, width, 40) : followRow(rng, width, ref));
    ref = rows.back();
  }
  const Bytes body = bodyOfRows(width, rows);
  ASSERT_GT(body.size(), 40u);
  for (size_t cut = 0; cut < body.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << body.size());
    RowReader reader(
        "cut.body", Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut)), width, 7);
    if (cut < 3) {
      EXPECT_FALSE(reader.ok());  // 17 bits to prime
      continue;
    }
    ASSERT_TRUE(reader.ok());
    FltStatus status = FLT_OK;
    size_t y = 0;
    for (; y < rows.size(); ++y) {
      Runs got;
      status = reader.row(got);
      if (status != FLT_OK) break;
      EXPECT_EQ(got, runsOf(rows[y], width)) << "row " << y;
    }
    if (status != FLT_OK) {
      EXPECT_EQ(status, FLT_ERR_READ);
    }
    // The reader needs 17 bits beyond the last symbol's, the writer leaves
    // 22 zero bits in whole bytes: a cut of one byte may go unnoticed, a cut
    // of two never.
    if (cut + 2 <= body.size()) {
      EXPECT_EQ(status, FLT_ERR_READ);
    }
  }
}

// The run row of a list that decodeRow built, in a buffer of exactly
// runRowBytesFor(width) bytes.
std::vector<uint16_t> decodedRunRow(const std::vector<int32_t>& list, int32_t width) {
  std::vector<uint8_t> buffer(norv::runRowBytesFor(static_cast<uint32_t>(width)));
  const int32_t n =
      norv::runRowFromDecodedRow(list.data(), changesOf(list.data()), buffer.data(), width);
  std::vector<uint16_t> entries;
  for (int32_t i = 0; i < n; ++i) entries.push_back(fltRunRowEntry(buffer.data(), i));
  EXPECT_EQ(fltRunRowCount(buffer.data()), n);
  return entries;
}

// Lists rebuilt from a random body: sorted, within the row, runs of 1-bits
// apart (an empty one anywhere), within the list's capacity, and a run row
// from them that adds up to the width in its exact buffer.
void expectWellFormed(const std::vector<int32_t>& list, int32_t width, uint32_t capacity) {
  ASSERT_LE(list.size(), capacity);
  int32_t previousEnd = -1;
  for (size_t i = 1; i + 3 < list.size(); i += 2) {
    const int32_t start = list[i], end = list[i + 1];
    ASSERT_GT(start, previousEnd) << "pair " << i;
    ASSERT_GE(start, 0);
    ASSERT_LE(end, width);
    ASSERT_LE(start, end);
    previousEnd = end;
  }
  const std::vector<uint16_t> runs = decodedRunRow(list, width);
  int64_t sum = 0;
  for (uint16_t run : runs) sum += run;
  ASSERT_EQ(sum, width);
  ASSERT_EQ(runs, literalRunRow(list, width));
}

TEST_F(RowDecoderTest, RandomBodiesGiveWellFormedRows) {
  std::mt19937 rng(99);
  for (int32_t width : {0, 1, 2, 7, 8, 9, 16, 100, 1000, 40000}) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(testing::Message() << "width " << width << " trial " << trial);
      Bytes body(width > 10000 ? 3000 : 800);
      // Noise, mostly 0-bits, mostly 1-bits.
      for (uint8_t& b : body) {
        b = static_cast<uint8_t>(rng());
        if (trial == 1) b &= static_cast<uint8_t>(rng());
        if (trial == 2) b |= static_cast<uint8_t>(rng());
      }
      RowReader reader("random.body", body, width, 7);
      ASSERT_TRUE(reader.ok());
      const uint32_t capacity = norv::transitionEntriesFor(static_cast<uint32_t>(width));
      for (int y = 0; y < 20000; ++y) {
        Runs got;
        const FltStatus status = reader.row(got);
        if (status != FLT_OK) {
          ASSERT_EQ(status, FLT_ERR_READ);
          break;
        }
        expectWellFormed(reader.lastList(), width, capacity);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(RowDecoderTest, RandomRowsDecodeAsCoded) {
  std::mt19937 rng(31);
  for (int32_t width : {1, 3, 8, 13, 64, 333, 1728, 40000}) {
    std::vector<Bytes> rows;
    Bytes ref(bytesFor(width), 0);
    for (int y = 0; y < 8; ++y) {
      rows.push_back(y % 4 == 0 ? randomRunsRow(rng, width, width > 1000 ? 3000 : 30)
                                : followRow(rng, width, ref));
      ref = rows.back();
    }
    // A row of alternating pixels: 20000 runs of 1-bits at width 40000.
    Bytes alternating(bytesFor(width), 0x55);
    rows.push_back(alternating);
    rows.push_back(Bytes(bytesFor(width), 0));
    RowReader reader("valid.body", bodyOfRows(width, rows), width, 32768);
    ASSERT_TRUE(reader.ok());
    for (size_t y = 0; y < rows.size(); ++y) {
      Runs got;
      ASSERT_EQ(reader.row(got), FLT_OK) << "width " << width << " row " << y;
      // The one empty run a valid body makes stands at the width.
      if (!got.empty() && got.back() == std::pair<int32_t, int32_t>{width, width}) got.pop_back();
      EXPECT_EQ(got, runsOf(rows[y], width)) << "width " << width << " row " << y;
    }
  }
}

// Random modes with runs of 0 to 63, empty ones often and now and then one
// of make-up symbols, past the width too, as the format defines them: every
// list and run row as the literal decoder has them.
TEST_F(RowDecoderTest, RandomModesDecodeAsTheFormatDefines) {
  std::mt19937 rng(14);
  for (int32_t width : {1, 2, 3, 8, 13, 64, 300, 70000}) {
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(testing::Message() << "width " << width << " trial " << trial);
      LiteralRowDecoder literal(width, transitionList({}));
      Symbols symbols;
      const size_t rows = width > 1000 ? 6 : 40;
      while (literal.rows().size() < rows && !literal.failed()) {
        const uint32_t pick = static_cast<uint32_t>(rng() % 12);
        const int32_t mode = pick < 4 ? 0 : pick < 10 ? 1 + static_cast<int32_t>(rng() % 7) : 8;
        symbols.push_back(M(mode));
        if (mode != 0) {
          literal.mode(mode);
          continue;
        }
        auto run = [&rng] {
          const uint32_t kind = static_cast<uint32_t>(rng() % 16);
          if (kind == 0) return static_cast<int32_t>(rng() % 6000);  // make-up symbols
          return kind < 6 ? 0 : static_cast<int32_t>(rng() % 64);
        };
        const int32_t r1 = run(), r2 = run();
        symbols.push_back(literal.colour() == 0 ? Z(r1) : O(r1));
        symbols.push_back(literal.colour() == 0 ? O(r2) : Z(r2));
        literal.mode(mode, r1, r2);
      }
      RowReader reader("random.body", bodyOfSymbols(symbols), width, 7);
      ASSERT_TRUE(reader.ok());
      for (size_t y = 0; y < rows; ++y) {
        Runs got;
        if (y == literal.rows().size()) {
          // A row of more modes that leave a0 in place than it can hold changes.
          ASSERT_TRUE(literal.failed());
          ASSERT_EQ(reader.row(got), FLT_ERR_READ) << "row " << y;
          break;
        }
        ASSERT_EQ(reader.row(got), FLT_OK) << "row " << y;
        const std::vector<int32_t>& want = literal.rows()[y];
        ASSERT_EQ(reader.lastList(), want) << "row " << y;
        ASSERT_EQ(decodedRunRow(want, width), literalRunRow(want, width)) << "row " << y;
      }
    }
  }
}

// The most changes a row can hold: an empty run of 1-bits at every pixel
// and at the width, from a horizontal mode with runs 0 and 0 and then ones
// with runs 1 and 0. Its list fits the capacity and its run row, 2 * width
// + 3 entries, fills runRowBytesFor(width) to the byte.
TEST_F(RowDecoderTest, AnEmptyRunAtEveryPixelFillsTheBuffers) {
  for (int32_t width : {1, 2, 7, 16381, 70000}) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    Symbols symbols{M(0), Z(0), O(0)};
    for (int32_t x = 0; x < width; ++x) symbols.insert(symbols.end(), {M(0), Z(1), O(0)});
    RowReader reader("every.body", bodyOfSymbols(symbols), width);
    ASSERT_TRUE(reader.ok());
    Runs got;
    ASSERT_EQ(reader.row(got), FLT_OK);
    Runs want;
    for (int32_t x = 0; x <= width; ++x) want.push_back({x, x});
    ASSERT_EQ(got, want);
    const std::vector<int32_t> list = reader.lastList();
    EXPECT_LE(list.size(), norv::transitionEntriesFor(static_cast<uint32_t>(width)));
    const std::vector<uint16_t> runRow = decodedRunRow(list, width);
    EXPECT_EQ(4 + 2 * runRow.size(), norv::runRowBytesFor(static_cast<uint32_t>(width)));
    std::vector<uint16_t> expected{0};
    for (int32_t x = 0; x < width; ++x) expected.insert(expected.end(), {0, 1});
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(runRow, expected);
  }
}

}  // namespace

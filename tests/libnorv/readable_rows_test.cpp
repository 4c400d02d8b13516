// SPDX-License-Identifier: Apache-2.0
// Rows with more runs of 1-bits than the format's readers hold are refused
// by the encoder, and a row at the bound is written as the filter writes it
// and read back by every decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/libnorv/libnorv_support.h"

using namespace libnorv_test;

namespace {

// Three rows: row 1 has `runs` runs of one 1-bit at the even pixels from 0,
// under a row 0 black from past them to the end, so that row 1, which ends in
// 0-bits, ends with a horizontal mode whose run of 1-bits is empty: a
// reader's list of a row of 16381 such runs is exactly its 32768 entries.
// Row 2 is white.
Image busyImage(uint32_t width, uint32_t runs) {
  Image image = test_host::blankImage(width, 3);
  for (uint32_t x = (2 * runs + width) / 2; x < width; ++x) image.set(x, 0, true);
  for (uint32_t i = 0; i < runs; ++i) image.set(2 * i, 1, true);
  return image;
}

norv_info fieldsFor(const Image& image) { return referenceFields(image.width, image.height); }

struct BusyRow {
  const char* name;
  uint32_t width;
  uint32_t runs;
};

TEST(LibnorvReadableRows, ARowWithMoreRunsThanAReaderHoldsIsRefusedUncoded) {
  const BusyRow cases[] = {
      {"every other pixel of 70000", 70000, 35000},
      {"one run over the bound", 70000, NORV_MAX_ONE_RUNS_PER_ROW + 1},
      {"the narrowest row over the bound", 2 * NORV_MAX_ONE_RUNS_PER_ROW + 1,
       NORV_MAX_ONE_RUNS_PER_ROW + 1},
      {"a long header's width", 1u << 20, 1u << 19},
  };
  for (const BusyRow& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = busyImage(c.width, c.runs);
    CollectingWriter writer;
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    ASSERT_EQ(norv_encoder_set_writer(e, CollectingWriter::write, &writer), NORV_OK);
    const norv_info fields = fieldsFor(image);
    ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
    ASSERT_EQ(norv_encoder_push_row(e, image.row(0), image.stride()), NORV_OK);
    EXPECT_EQ(norv_encoder_push_row(e, image.row(1), image.stride()), NORV_ERR_ARGUMENT);
    EXPECT_EQ(norv_encoder_message(e),
              "row 1 has " + std::to_string(c.runs) +
                  " runs of 1-bits, more than the 16381 that a reader of the format holds");
    EXPECT_EQ(norv_encoder_os_error(e), 0);
    // Not kept, and not coded: the encoder goes on as if the row had not
    // come, and a readable row in its place makes the filter's file.
    EXPECT_EQ(norv_encoder_status(e), NORV_OK);
    EXPECT_EQ(norv_encoder_rows_done(e), 1u);
    const std::vector<uint8_t> white(image.stride(), 0);
    ASSERT_EQ(norv_encoder_push_row(e, white.data(), white.size()), NORV_OK);
    ASSERT_EQ(norv_encoder_push_row(e, image.row(2), image.stride()), NORV_OK);
    ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
    norv_encoder_free(e);
    Image instead = image;
    std::memset(instead.row(1), 0, instead.stride());
    EXPECT_TRUE(writer.bytes == filterSave(instead, fields));
  }
}

TEST(LibnorvReadableRows, EveryWayOfPushingRefusesTheRow) {
  const Image image = busyImage(70000, NORV_MAX_ONE_RUNS_PER_ROW + 1);
  const norv_info fields = fieldsFor(image);
  // All rows at once: the rows before the busy one are coded.
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  EXPECT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), 3), NORV_ERR_ARGUMENT);
  EXPECT_EQ(norv_encoder_rows_done(e), 1u);
  EXPECT_STREQ(norv_encoder_message(e),
               "row 1 has 16382 runs of 1-bits, more than the 16381 that a reader of the format "
               "holds");
  norv_encoder_free(e);
  // The one-call encoder hands back nothing.
  void* data = &e;
  size_t size = 1;
  EXPECT_EQ(norv_encode_memory(&fields, image.bits.data(), image.stride(), &data, &size),
            NORV_ERR_ARGUMENT);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  // A file output leaves nothing behind once the encoder is freed.
  const std::string dir = freshDirectory("dir");
  const std::string path = dir + "/busy.qxr";
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_file(e, path.c_str()), NORV_OK);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  EXPECT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), 3), NORV_ERR_ARGUMENT);
  norv_encoder_free(e);
  EXPECT_TRUE(namesIn(dir).empty());
}

// Rows at the bound, and rows that only look over it, are written as the
// filter writes them and come back from the decoder's every form and from
// the filter's load.
TEST(LibnorvReadableRows, RowsAtTheBoundAreWrittenAndReadBack) {
  struct Case {
    BusyRow row;
    uint8_t padding;  // or-ed into the last byte of row 1
  };
  const Case cases[] = {
      {{"at the bound, ending with an empty run", 70000, NORV_MAX_ONE_RUNS_PER_ROW}, 0},
      {{"every other pixel of the widest row never counted", 2 * NORV_MAX_ONE_RUNS_PER_ROW,
        NORV_MAX_ONE_RUNS_PER_ROW},
       0},
      // 32765 pixels leave three bits of padding, which would be two runs more.
      {{"at the bound, with 1-bits in the padding", 2 * NORV_MAX_ONE_RUNS_PER_ROW + 3,
        NORV_MAX_ONE_RUNS_PER_ROW},
       0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    Image image = busyImage(c.row.width, c.row.runs);
    Image pushed = image;
    pushed.row(1)[pushed.stride() - 1] |= c.padding;
    const norv_info fields = fieldsFor(image);
    norv_status status = NORV_OK;
    const std::vector<uint8_t> file = encodeRows(pushed, fields, &status);
    ASSERT_EQ(status, NORV_OK) << norv_strerror(status);
    EXPECT_TRUE(file == filterSave(image, fields));

    const Decoded back = decodeRows(file);
    ASSERT_EQ(back.status, NORV_OK) << norv_strerror(back.status);
    EXPECT_TRUE(back.image.bits == image.bits);
    const FilterRows filter = filterLoad(file);
    ASSERT_EQ(filter.status, FLT_OK);
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
    ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
    for (uint32_t y = 0; y < image.height; ++y) {
      const uint16_t* runs = nullptr;
      size_t count = 0;
      ASSERT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_OK);
      EXPECT_TRUE(std::vector<uint16_t>(runs, runs + count) == filter.runs[y]) << "row " << y;
    }
    norv_decoder_free(d);
  }
}

// The file the other doors' tests read: the row at the bound, as both
// encoders write it.
TEST(LibnorvReadableRows, TheFixtureAtTheBoundIsWhatTheEncoderWrites) {
  const Image image = busyImage(70000, NORV_MAX_ONE_RUNS_PER_ROW);
  norv_status status = NORV_OK;
  const std::vector<uint8_t> file = encodeRows(image, fieldsFor(image), &status);
  ASSERT_EQ(status, NORV_OK);
  EXPECT_TRUE(file == test_host::readFile(std::string(NORV_TEST_DATA) + "/row-at-bound.qxr"));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// libnorv's encoder: the reference charts byte for byte through every output
// and every way of pushing rows, the filter's save byte for byte on random
// images and fields, and the fields it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/libnorv/libnorv_support.h"

using namespace libnorv_test;

namespace {

// Index of the first byte that differs. If one vector is a prefix of the other, it is the shorter
// length, so {1,2} against {1,2,3} gives 2. A result of expected.size() therefore proves equality
// just when the sizes are known to match, which is why the callers assert the sizes first.
size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// The parameter is a chart number. It picks both the picture and the reference file the encoded
// bytes must equal.
class LibnorvEncodeChart : public ::testing::TestWithParam<int> {};

TEST_P(LibnorvEncodeChart, RowByRowToMemoryIsTheReferenceFile) {
  const Image image = chart(GetParam());
  const std::vector<uint8_t> expected = referenceFile(GetParam());
  norv_status status = NORV_OK;
  // Without an error the status stays NORV_OK. The assertion below then stops the test before an
  // empty or partial vector is compared.
  const std::vector<uint8_t> file =
      encodeRows(image, referenceFields(image.width, image.height), &status);
  ASSERT_EQ(status, NORV_OK) << norv_strerror(status);
  // Must come before the next check: a file with extra bytes after a correct prefix would also
  // give expected.size() there.
  ASSERT_EQ(file.size(), expected.size());
  EXPECT_EQ(firstDifference(file, expected), expected.size());
}

// Splits the image over two pushes with different strides, so the row count and the coding state
// have to carry over from one call to the next.
TEST_P(LibnorvEncodeChart, AllRowsToAFileIsTheReferenceFile) {
  const Image image = chart(GetParam());
  const std::string path = scratchPath("out.qxr");
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_file(e, path.c_str()), NORV_OK);
  const norv_info fields = referenceFields(image.width, image.height);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  // In two parts, the second with a wider stride.
  const uint32_t first = image.height / 3;
  ASSERT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), first), NORV_OK);
  const size_t stride = image.stride() + 5;
  // The five extra bytes after each row stay 0xFF. An encoder that advanced by the packed row
  // length, or read into the gap, would pick them up and the file would no longer match.
  std::vector<uint8_t> rest(stride * (image.height - first), 0xFF);
  for (uint32_t y = first; y < image.height; ++y) {
    // Row `first` of the image goes to offset 0 of `rest`, because the second push starts with its
    // own first row.
    std::memcpy(rest.data() + (y - first) * stride, image.row(y), image.stride());
  }
  ASSERT_EQ(norv_encoder_push_rows(e, rest.data(), stride, image.height - first), NORV_OK);
  // The count runs over both pushes: height / 3 rows from the first and the remainder from the
  // second.
  EXPECT_EQ(norv_encoder_rows_done(e), image.height);
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  const void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_ERR_STATE) << "not a memory output";
  norv_encoder_free(e);
  EXPECT_TRUE(test_host::readFile(path) == referenceFile(GetParam()));
}

// Checks two more ways out, a callback that collects the bytes and the single call that returns a
// block, against the same reference file.
TEST_P(LibnorvEncodeChart, ThroughAWriterAndAtOnceIsTheReferenceFile) {
  const Image image = chart(GetParam());
  const std::vector<uint8_t> expected = referenceFile(GetParam());
  const norv_info fields = referenceFields(image.width, image.height);

  CollectingWriter writer;
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_writer(e, CollectingWriter::write, &writer), NORV_OK);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  ASSERT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), image.height), NORV_OK);
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  norv_encoder_free(e);
  EXPECT_TRUE(writer.bytes == expected);
  // The header has its own write, as in the filter, and the body goes in
  // blocks of 32768 bytes.
  EXPECT_EQ(writer.calls, 1 + (expected.size() - 28 + 32767) / 32768);

  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(norv_encode_memory(&fields, image.bits.data(), image.stride(), &data, &size), NORV_OK);
  // Also guards the memcmp below, which reads `size` bytes from `expected`.
  ASSERT_EQ(size, expected.size());
  EXPECT_EQ(std::memcmp(data, expected.data(), size), 0);
  // The block from norv_encode_memory belongs to the caller and goes back through norv_free,
  // unlike the memory of norv_encoder_get_memory, which the tests leave to the encoder.
  norv_free(data);
}

// Range leaves out its end, so this runs charts 1 to 8.
INSTANTIATE_TEST_SUITE_P(Ccitt, LibnorvEncodeChart, ::testing::Range(1, 9),
                         [](const ::testing::TestParamInfo<int>& p) {
                           // Replaces the plain index in the test name, so that a failure on chart
                           // 3 ends in "ccitt3". GoogleTest wants such names unique and made of
                           // letters, digits and underscores.
                           return "ccitt" + std::to_string(p.param);
                         });

// Random images with random fields, both header kinds: the filter's save and
// libnorv's encoder write the same bytes, and libnorv reads them back.
// Rows of every width within the runs a reader holds (readable_rows_test.cpp
// goes beyond them): noise at 50 % has some 16,384 runs in 65535 pixels.
TEST(LibnorvEncode, SameBytesAsTheFiltersSave) {
  struct Case {
    uint32_t width, height, percent;
  };
  // Sizes at the edges: no rows, a single pixel, widths 7, 8 and 9 around a byte boundary, and
  // 65535 against 65536 in either direction, where the header kind changes. The wide rows use 0,
  // 1, 25 or 100 percent noise, which keeps their runs few enough for the decoder used below.
  const Case cases[] = {{8, 0, 0},     {1, 1, 100},    {7, 13, 50},     {8, 8, 50},
                        {9, 2, 97},    {100, 50, 3},   {1728, 20, 8},   {65535, 2, 25},
                        {65536, 1, 0}, {1, 65536, 50}, {70000, 3, 100}, {140001, 2, 1}};
  // A fixed seed: std::mt19937 gives the same sequence on every platform, so a failing case comes
  // back with the same fields. The images have their own seed, which goes up by one per case.
  std::mt19937 rng(42);
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Image image = test_host::noiseImage(c.width, c.height, seed++, c.percent);
    norv_info fields{};
    fields.width = c.width;
    fields.height = c.height;
    // 65535 is the largest value 16 bits hold, so 65535 x 2 still gets the short header, while
    // 65536 x 1 and 1 x 65536 both need the long one.
    const bool longHeader = c.width > 65535 || c.height > 65535;
    // The range follows the header: 0 to 65535 for the short one, where a larger value would be
    // refused, and 0 to 0xFFFFFFFE for the long one. The y resolution stays within 16 bits for
    // both.
    fields.x_resolution = static_cast<uint32_t>(rng() % (longHeader ? 0xFFFFFFFFu : 65536u));
    fields.y_resolution = static_cast<uint32_t>(rng() % 65536u);
    // Just the values 1 and 4 are drawn; the test of refused fields shows 0, 2 and 8 being turned
    // down.
    fields.orientation = rng() % 2 == 0 ? 1 : 4;
    for (norv_color& colour : fields.palette) {
      // Inside braces the calls are evaluated from left to right, so red, green and blue take
      // their draws in a fixed order. Function arguments would not guarantee that.
      colour = norv_color{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                          static_cast<uint8_t>(rng())};
    }
    const std::vector<uint8_t> expected = filterSave(image, fields);
    norv_status status = NORV_OK;
    const std::vector<uint8_t> file = encodeRows(image, fields, &status);
    ASSERT_EQ(status, NORV_OK) << norv_strerror(status);
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_EQ(firstDifference(file, expected), expected.size());

    // Equal bytes show agreement with the filter; decoding them again shows that the pixels and
    // fields also survive libnorv's own reader.
    const Decoded back = decodeRows(file);
    ASSERT_EQ(back.status, NORV_OK) << norv_strerror(back.status);
    EXPECT_TRUE(back.image.bits == image.bits);
    EXPECT_EQ(back.info.orientation, fields.orientation);
    EXPECT_EQ(back.info.x_resolution, fields.x_resolution);
    EXPECT_EQ(back.info.y_resolution, fields.y_resolution);
    // `fields` leaves header_kind at zero for both kinds of image, so what the decoder reports
    // here has to follow from the width and height.
    EXPECT_EQ(back.info.header_kind, longHeader ? NORV_HEADER_LONG : NORV_HEADER_SHORT);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(back.info.palette[i].red, fields.palette[i].red);
      EXPECT_EQ(back.info.palette[i].green, fields.palette[i].green);
      EXPECT_EQ(back.info.palette[i].blue, fields.palette[i].blue);
    }
  }
}

// Bits after the last pixel play no part, and the row is the encoder's own
// copy once pushed.
TEST(LibnorvEncode, PaddingBitsAndReusedRowBuffersChangeNothing) {
  const Image image = test_host::noiseImage(21, 30, 9, 40);
  const norv_info fields = referenceFields(21, 30);
  const std::vector<uint8_t> expected = encodeRows(image, fields);
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  // 21 pixels take 3 bytes, or 24 bits: two full bytes and the upper five bits of the third. That
  // leaves the mask 0x07 for the spare bits set below.
  std::vector<uint8_t> row(image.stride());
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(row.data(), image.row(y), row.size());
    row.back() |= 0x07;  // the three bits after pixel 20
    ASSERT_EQ(norv_encoder_push_row(e, row.data(), row.size()), NORV_OK);
    // Overwritten as soon as the push returns, the last row included. An encoder that kept the
    // pointer, to compare with the next row or to code at the finish, would now see 0xA5 and give
    // other bytes.
    std::memset(row.data(), 0xA5, row.size());
  }
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
  // Copied out while the encoder is still alive, since `data` points to memory that the test does
  // not free itself.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(data),
                                 static_cast<const uint8_t*>(data) + size),
            expected);
  norv_encoder_free(e);
}

// Fields the header cannot hold as given are refused before anything is
// written; the refusal is not kept.
TEST(LibnorvEncode, FieldsTheHeaderCannotHoldAreRefused) {
  struct Case {
    const char* name;
    norv_info fields;
  };
  // Starts from fields that are accepted and changes one of them, so a refusal can have no other
  // cause. At 100 x 100 the header is the short one, which is what makes the large resolutions
  // below invalid.
  auto with = [](auto change) {
    norv_info f = referenceFields(100, 100);
    change(f);
    return f;
  };
  const Case cases[] = {
      {"orientation 0", with([](norv_info& f) { f.orientation = 0; })},
      {"orientation 2", with([](norv_info& f) { f.orientation = 2; })},
      {"orientation 8", with([](norv_info& f) { f.orientation = 8; })},
      {"x resolution 65536 in a short header", with([](norv_info& f) { f.x_resolution = 65536; })},
      {"y resolution 70000 in a short header", with([](norv_info& f) { f.y_resolution = 70000; })},
      {"width above NORV_MAX_WIDTH", with([](norv_info& f) { f.width = NORV_MAX_WIDTH + 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingWriter writer;
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    ASSERT_EQ(norv_encoder_set_writer(e, CollectingWriter::write, &writer), NORV_OK);
    EXPECT_EQ(norv_encoder_start(e, &c.fields), NORV_ERR_ARGUMENT);
    // No call at all means the refusal comes before the header is written, so the receiver is not
    // left with the start of a file.
    EXPECT_EQ(writer.calls, 0u);
    EXPECT_EQ(norv_encoder_status(e), NORV_OK);
    const norv_info good = referenceFields(100, 100);
    // The same encoder with its output still set accepts good fields: a refused start leaves it as
    // it was before the call.
    EXPECT_EQ(norv_encoder_start(e, &good), NORV_OK);
    norv_encoder_free(e);
  }
  // A long header holds 32-bit resolutions.
  norv_info wide = referenceFields(65536, 1);
  // The same size of value that a short header refuses. The width of 65536 alone brings in the
  // long header.
  wide.x_resolution = 70000;
  const std::vector<uint8_t> row(8192, 0);
  Image image = test_host::blankImage(65536, 1);
  norv_status status = NORV_OK;
  EXPECT_FALSE(encodeRows(image, wide, &status).empty());
  EXPECT_EQ(status, NORV_OK);
}

// Walks one encoder through its states: no output, output set, started, rows pending, rows
// complete, finished. At each stage the calls that do not fit are refused without being kept, so
// the next fitting call still succeeds on the same encoder.
TEST(LibnorvEncode, CallsOutOfOrder) {
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  const norv_info fields = referenceFields(10, 2);
  // Ten set pixels: eight in the first byte and two in the top of the second, with six spare bits
  // at zero.
  const uint8_t row[2] = {0xFF, 0xC0};
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_STATE) << "no output";
  EXPECT_EQ(norv_encoder_push_row(e, row, 2), NORV_ERR_STATE);
  EXPECT_EQ(norv_encoder_finish(e), NORV_ERR_STATE);
  ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
  // An output can be set once. A second choice is refused whether it is of the same kind or
  // another.
  EXPECT_EQ(norv_encoder_set_memory(e), NORV_ERR_STATE);
  EXPECT_EQ(norv_encoder_set_file(e, scratchPath("never.qxr").c_str()), NORV_ERR_STATE);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_STATE);
  // Width 10 needs (10 + 7) / 8 = 2 bytes, so a length of 1 is a wrong argument and not a wrong
  // state. The row does not count as pushed.
  EXPECT_EQ(norv_encoder_push_row(e, row, 1), NORV_ERR_ARGUMENT) << "shorter than a row";
  ASSERT_EQ(norv_encoder_push_row(e, row, 2), NORV_OK);
  // Refused with one of two rows in, yet the encoder stays open and takes the missing row below.
  EXPECT_EQ(norv_encoder_finish(e), NORV_ERR_STATE) << "a row is missing";
  // One row is left and two are offered. The call is refused as a whole and takes neither, or the
  // single push after it would fail. `row` holds just one row, so the refusal must also come
  // before a second is read.
  EXPECT_EQ(norv_encoder_push_rows(e, row, 2, 2), NORV_ERR_STATE) << "one row too many";
  ASSERT_EQ(norv_encoder_push_row(e, row, 2), NORV_OK);
  EXPECT_EQ(norv_encoder_push_row(e, row, 2), NORV_ERR_STATE) << "after the last row";
  const void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_ERR_STATE) << "before the finish";
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  // The second finish is an error, but it does not spoil the result: the memory can still be
  // fetched afterwards.
  EXPECT_EQ(norv_encoder_finish(e), NORV_ERR_STATE);
  ASSERT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
  Image image = test_host::blankImage(10, 2);
  for (uint32_t y = 0; y < 2; ++y) std::memcpy(image.row(y), row, 2);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The refused calls must have left no trace in the output, so the bytes equal those of a plain
  // two-row image.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), filterSave(image, fields));
  // After all the refusals above, the kept status is still NORV_OK; wrong calls are reported by
  // their return value alone.
  EXPECT_EQ(norv_encoder_status(e), NORV_OK);
  norv_encoder_free(e);
  // Freeing null has to be harmless, as with free().
  norv_encoder_free(nullptr);
}

TEST(LibnorvEncode, OutputErrors) {
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  // The parent directory is missing, so the output cannot be created. This failure is kept, unlike
  // the wrong calls in the test before.
  EXPECT_EQ(norv_encoder_set_file(e, (scratchPath("no-such-dir") + "/out.qxr").c_str()),
            NORV_ERR_CREATE);
  // The null callback is reported as such even though a failure is already kept: here the argument
  // check comes first. The valid writer below gets the kept status instead.
  EXPECT_EQ(norv_encoder_set_writer(e, nullptr, nullptr), NORV_ERR_ARGUMENT);
  // Kept, as any failure of the output.
  CollectingWriter writer;
  EXPECT_EQ(norv_encoder_set_writer(e, CollectingWriter::write, &writer), NORV_ERR_CREATE);
  const norv_info one = referenceFields(8, 1);
  EXPECT_EQ(norv_encoder_start(e, &one), NORV_ERR_CREATE);
  EXPECT_EQ(norv_encoder_status(e), NORV_ERR_CREATE);
  norv_encoder_free(e);

#ifdef __linux__
  // A full device: the body's write fails, and the failure is kept.
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  // Opening /dev/full succeeds and writing to it fails with ENOSPC. The device is particular to
  // Linux, hence the #ifdef.
  ASSERT_EQ(norv_encoder_set_file(e, "/dev/full"), NORV_OK);
  const norv_info fields = referenceFields(8, 1);
  // The write failure comes back from the start, before a row is pushed. The push, the finish and
  // the status then repeat the same code.
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_WRITE);
  const uint8_t row[1] = {0};
  EXPECT_EQ(norv_encoder_push_row(e, row, 1), NORV_ERR_WRITE);
  EXPECT_EQ(norv_encoder_finish(e), NORV_ERR_WRITE);
  EXPECT_EQ(norv_encoder_status(e), NORV_ERR_WRITE);
  norv_encoder_free(e);
#endif
}

}  // namespace

namespace {

// Width 0: rows without bytes, which may come as null, both ways.
TEST(LibnorvEncode, RowsOfWidthZeroRoundTrip) {
  // Height 0 skips the push loop altogether, while 1 and 3 push null rows of length 0 that must
  // still be counted.
  for (uint32_t height : {0u, 1u, 3u}) {
    SCOPED_TRACE("height " + std::to_string(height));
    const norv_info fields = referenceFields(0, height);
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
    ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
    for (uint32_t y = 0; y < height; ++y) ASSERT_EQ(norv_encoder_push_row(e, nullptr, 0), NORV_OK);
    ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
    // The decoder reads the encoder's own memory, so the encoder has to outlive it; that is why
    // `d` is freed before `e`.
    ASSERT_EQ(norv_decoder_set_memory(d, data, size), NORV_OK);
    // With no bytes per row, a null buffer with stride 0 and size 0 is large enough.
    EXPECT_EQ(norv_decoder_decode_image(d, nullptr, 0, 0), NORV_OK);
    EXPECT_EQ(norv_decoder_rows_done(d), height);
    norv_decoder_free(d);
    norv_encoder_free(e);
  }
}

}  // namespace

namespace {

// Strides whose rows cannot lie in one block: refused before any row is read
// (ASan sees a read before the rows otherwise), not kept, by every call that
// takes a stride.
TEST(LibnorvEncode, StridesPastTheAddressSpaceAreRefused) {
  struct Case {
    const char* name;
    size_t stride;
    uint32_t rows;
  };
  // Rows are 8 bytes, and the span is stride * (rows - 1) + 8. With a 64-bit size_t, SIZE_MAX / 2
  // + 1 is 2^63, and twice that wraps to 0, putting the third row on the first. SIZE_MAX / 2 - 1
  // doubled is 2^64 - 4: the product still fits, and adding the 8 bytes of the last row goes past
  // the end. A check of the product alone would miss that case.
  const Case cases[] = {
      {"SIZE_MAX, two rows: the second would be one byte before the first", SIZE_MAX, 2},
      {"SIZE_MAX / 2 + 1, three rows: the span wraps", SIZE_MAX / 2 + 1, 3},
      {"PTRDIFF_MAX, two rows: larger than any block", static_cast<size_t>(PTRDIFF_MAX), 2},
      {"half the address space, three rows: past its end", SIZE_MAX / 2 - 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = test_host::noiseImage(64, c.rows, 5, 50);
    const norv_info fields = referenceFields(64, c.rows);
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
    ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
    EXPECT_EQ(norv_encoder_push_rows(e, image.bits.data(), c.stride, c.rows), NORV_ERR_ARGUMENT);
    EXPECT_EQ(norv_encoder_rows_done(e), 0u);
    EXPECT_EQ(norv_encoder_status(e), NORV_OK) << "a wrong call is not kept";
    // The right stride works on the same encoder afterwards, so the refused call took no rows and
    // left no error behind.
    EXPECT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), c.rows), NORV_OK);
    EXPECT_EQ(norv_encoder_finish(e), NORV_OK);
    norv_encoder_free(e);

    void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(norv_encode_memory(&fields, image.bits.data(), c.stride, &data, &size),
              NORV_ERR_ARGUMENT);
    // On failure the caller gets no block, so there is nothing to free.
    EXPECT_EQ(data, nullptr);

    const std::vector<uint8_t> file = encodeRows(image, fields);
    std::vector<uint8_t> pixels(image.bits.size());
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
    ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
    // The buffer size is given as SIZE_MAX, so a plain comparison with the size could not be the
    // reason for refusing; the stride itself has to be checked.
    EXPECT_EQ(norv_decoder_decode_image(d, pixels.data(), c.stride, SIZE_MAX), NORV_ERR_ARGUMENT);
    EXPECT_EQ(norv_decoder_rows_done(d), 0u);
    norv_decoder_free(d);
  }
  // One row has no span beyond itself: any stride will do.
  const Image image = test_host::noiseImage(64, 1, 5, 50);
  const norv_info one = referenceFields(64, 1);
  void* data = nullptr;
  size_t size = 0;
  // With one row the span is SIZE_MAX * 0 + 8 = 8 bytes, so the stride plays no part.
  EXPECT_EQ(norv_encode_memory(&one, image.bits.data(), SIZE_MAX, &data, &size), NORV_OK);
  norv_free(data);
}

// ---- a file output appears whole, or the path keeps what it held ------------

const std::vector<uint8_t> kOldBytes = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// Encodes `image` to `path`, stopping where `stop` says; the status of the
// first failing call.
enum class Stop { Never, BeforeFinish, FinishTooEarly, BadFields };

// Each step runs only while the status is still NORV_OK, so the first failure is what comes back.
// Once the encoder exists, every path reaches the free, which has to clean up an output that was
// not finished.
norv_status encodeToFile(const std::string& path, const Image& image, Stop stop) {
  norv_encoder* e = nullptr;
  norv_status status = norv_encoder_new(&e, nullptr);
  if (status != NORV_OK) return status;
  status = norv_encoder_set_file(e, path.c_str());
  norv_info fields = referenceFields(image.width, image.height);
  // The start refuses this after the output has been set, so the refusal comes when there may
  // already be something to clean up.
  if (stop == Stop::BadFields) fields.orientation = 2;
  if (status == NORV_OK) status = norv_encoder_start(e, &fields);
  // Half the rows for the early stops: 20 of 40. With BeforeFinish the finish is skipped; with
  // FinishTooEarly it is called and fails for the missing rows.
  const uint32_t rows = stop == Stop::Never ? image.height : image.height / 2;
  if (status == NORV_OK)
    status = norv_encoder_push_rows(e, image.bits.data(), image.stride(), rows);
  if (status == NORV_OK && stop != Stop::BeforeFinish) status = norv_encoder_finish(e);
  norv_encoder_free(e);
  // With BeforeFinish no call fails, so NORV_ERR_STATE is returned in place of NORV_OK to tell the
  // caller that no file was completed. An earlier real failure keeps its own code.
  return status == NORV_OK && stop == Stop::BeforeFinish ? NORV_ERR_STATE : status;
}

TEST(LibnorvFileOutput, AFailureLeavesTheFileAsItWasAndNothingBeside) {
  const Image image = test_host::noiseImage(300, 40, 8, 20);
  struct Case {
    const char* name;
    Stop stop;
    norv_status status;
  };
  const Case cases[] = {
      {"freed before the finish", Stop::BeforeFinish, NORV_ERR_STATE},
      {"finished with too few rows", Stop::FinishTooEarly, NORV_ERR_STATE},
      {"fields refused", Stop::BadFields, NORV_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = freshDirectory("dir");
    const std::string path = dir + "/page.qxr";
    writeFile(path, kOldBytes);
    EXPECT_EQ(encodeToFile(path, image, c.stop), c.status);
    EXPECT_EQ(test_host::readFile(path), kOldBytes);
    // The whole listing is compared, so a leftover under whatever name would show.
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"page.qxr"}) << "a temporary file left";
    // A new path stays new.
    const std::string fresh = dir + "/new.qxr";
    // With no old file to keep, a failure must not leave an empty or partial one at the path
    // either.
    EXPECT_EQ(encodeToFile(fresh, image, c.stop), c.status);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"page.qxr"});
  }
}

TEST(LibnorvFileOutput, TheFinishPutsTheWholeFileInPlace) {
  const Image image = test_host::noiseImage(300, 40, 8, 20);
  const std::vector<uint8_t> expected = encodeRows(image, referenceFields(300, 40));
  const std::string dir = freshDirectory("dir");
  const std::string path = dir + "/page.qxr";
  writeFile(path, kOldBytes);
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_file(e, path.c_str()), NORV_OK);
  const norv_info fields = referenceFields(300, 40);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  ASSERT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), 40), NORV_OK);
  // Every row is coded, and the path still names the old file.
  EXPECT_EQ(test_host::readFile(path), kOldBytes);
  // Two names while encoding: the old file and the temporary one beside it. The temporary name
  // comes first because '.' sorts before 'p'.
  const std::vector<std::string> during = namesIn(dir);
  ASSERT_EQ(during.size(), 2u);
  // rfind with position 0 looks at the start alone, so a result of 0 means the name begins with
  // this prefix.
  EXPECT_EQ(during[0].rfind(".page.qxr.norv-", 0), 0u) << during[0];
  // Six characters follow the prefix.
  EXPECT_EQ(during[0].size(), std::string(".page.qxr.norv-").size() + 6);
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  // Checked before the free: the finish by itself puts the new file in place and removes the
  // temporary name.
  EXPECT_EQ(test_host::readFile(path), expected);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"page.qxr"});
  norv_encoder_free(e);
  EXPECT_EQ(test_host::readFile(path), expected) << "the free after a finish removes nothing";
  // And into a new path.
  const std::string fresh = dir + "/new.qxr";
  EXPECT_EQ(encodeToFile(fresh, image, Stop::Never), NORV_OK);
  EXPECT_EQ(test_host::readFile(fresh), expected);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"new.qxr", "page.qxr"}));
}

TEST(LibnorvFileOutput, WhatCannotBeCreatedIsRefusedAndKept) {
  const std::string dir = freshDirectory("dir");
  const Image image = test_host::noiseImage(30, 4, 8, 20);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"a directory", dir},
      {"in a missing directory", dir + "/missing/page.qxr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    EXPECT_EQ(norv_encoder_set_file(e, c.path.c_str()), NORV_ERR_CREATE);
    EXPECT_EQ(norv_encoder_status(e), NORV_ERR_CREATE);
    // Setting a memory output would normally succeed. Once creating the file has failed, the
    // encoder returns that failure instead and cannot be switched to another output.
    EXPECT_EQ(norv_encoder_set_memory(e), NORV_ERR_CREATE) << "kept";
    norv_encoder_free(e);
    EXPECT_TRUE(namesIn(dir).empty());
  }
}

}  // namespace

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>

namespace {

// With followLinks false, lstat describes the link itself rather than the file it leads to. A
// failed call is recorded as a test failure and gives back a zeroed struct. The word `struct` is
// needed because stat also names a function.
struct stat statOf(const std::string& path, bool followLinks = true) {
  struct stat st {};
  EXPECT_EQ(followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A write that fails mid-file, kept: the old file stays and the temporary
// one goes at once, before the free.
TEST(LibnorvFileOutput, AFailingWriteLeavesTheFileAsItWas) {
  // The image must encode to more than the 4096 bytes allowed below, or no write would fail.
  const Image image = test_host::noiseImage(1000, 600, 77, 12);
  const std::string dir = freshDirectory("dir");
  const std::string path = dir + "/page.qxr";
  writeFile(path, kOldBytes);
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_file(e, path.c_str()), NORV_OK);
  // Writes past 4 KiB fail with EFBIG rather than kill the process.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process, so it is ignored before the limit is lowered
  // and put back after the limit is raised again.
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Just the soft limit is lowered. With the hard limit untouched, an unprivileged process may
  // raise it again.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const norv_info fields = referenceFields(image.width, image.height);
  norv_status status = norv_encoder_start(e, &fields);
  // The encoder gathers bytes before it writes, so the failure may show some rows later or not
  // until the finish. The loop ends at the first error and the finish is skipped then.
  for (uint32_t y = 0; y < image.height && status == NORV_OK; ++y) {
    status = norv_encoder_push_row(e, image.row(y), image.stride());
  }
  if (status == NORV_OK) status = norv_encoder_finish(e);
  // Both settings hold for the whole process. They are restored before the checks, and nothing
  // between lowering the limit and this point can leave the test early.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(status, NORV_ERR_WRITE);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"page.qxr"}) << "removed at the failure";
  norv_encoder_free(e);
  EXPECT_EQ(test_host::readFile(path), kOldBytes);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"page.qxr"});
}

// The replaced file's inode is never written: a reader that has it open
// keeps the old bytes. Its mode carries over; a new file's comes from the
// umask.
TEST(LibnorvFileOutput, ReplacesByRenameKeepingTheMode) {
  const Image image = test_host::noiseImage(100, 20, 3, 30);
  const std::vector<uint8_t> expected = encodeRows(image, referenceFields(100, 20));
  const std::string dir = freshDirectory("dir");
  const std::string path = dir + "/page.qxr";
  writeFile(path, kOldBytes);
  // A mode that 0666 does not give under the masks tried below (0644, 0640 and 0600), so finding
  // it on the new file points to a copy from the old one.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  const ino_t oldInode = statOf(path).st_ino;
  // Opened before the replacement. The open descriptor also keeps the old inode in use, so its
  // number cannot be given to the new file and the comparison below is reliable.
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(encodeToFile(path, image, Stop::Never), NORV_OK);
  EXPECT_EQ(test_host::readFile(path), expected);
  EXPECT_NE(statOf(path).st_ino, oldInode);
  // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
  // sticky.
  EXPECT_EQ(statOf(path).st_mode & 07777, 0604u);
  std::vector<uint8_t> old(64);
  // The buffer is larger than the 8 old bytes, so a longer new content would show up in the count.
  const ssize_t n = read(reader, old.data(), old.size());
  close(reader);
  ASSERT_EQ(n, static_cast<ssize_t>(kOldBytes.size()));
  old.resize(static_cast<size_t>(n));
  EXPECT_EQ(old, kOldBytes);

  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    // The number in the name is decimal: mask 022 gives "new18.qxr". Each mask gets a new path,
    // since an existing file would pass on its mode instead.
    const std::string fresh = dir + "/new" + std::to_string(mask) + ".qxr";
    const mode_t before = umask(mask);
    const norv_status status = encodeToFile(fresh, image, Stop::Never);
    // The umask belongs to the process, so it is restored before an assertion can leave the test.
    umask(before);
    ASSERT_EQ(status, NORV_OK);
    EXPECT_EQ(statOf(fresh).st_mode & 07777, 0666u & ~mask) << "umask " << mask;
  }
}

// A link is followed: the file it leads to is replaced, the link stays; a
// failure changes neither.
TEST(LibnorvFileOutput, ALinkStaysAndItsTargetIsReplaced) {
  const Image image = test_host::noiseImage(100, 20, 3, 30);
  const std::vector<uint8_t> expected = encodeRows(image, referenceFields(100, 20));
  const std::string dir = freshDirectory("dir");
  const std::string sub = freshDirectory("dir/sub");
  writeFile(sub + "/target.qxr", kOldBytes);
  // A relative link to a relative link: each resolved from its own directory.
  ASSERT_EQ(symlink("sub/inner.qxr", (dir + "/link.qxr").c_str()), 0);
  // The chain is dir/link.qxr to sub/inner.qxr to sub/target.qxr. The second link's text is just
  // "target.qxr", which is right from `sub` and would name another file if taken from `dir`.
  ASSERT_EQ(symlink("target.qxr", (sub + "/inner.qxr").c_str()), 0);
  for (Stop stop : {Stop::BeforeFinish, Stop::FinishTooEarly, Stop::BadFields}) {
    EXPECT_NE(encodeToFile(dir + "/link.qxr", image, stop), NORV_OK);
    EXPECT_EQ(test_host::readFile(sub + "/target.qxr"), kOldBytes);
    EXPECT_TRUE(S_ISLNK(statOf(dir + "/link.qxr", false).st_mode));
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"link.qxr", "sub"}));
    // Both directories are listed, because a temporary file could be left beside the link or
    // beside the target.
    EXPECT_EQ(namesIn(sub), (std::vector<std::string>{"inner.qxr", "target.qxr"}));
  }
  ASSERT_EQ(encodeToFile(dir + "/link.qxr", image, Stop::Never), NORV_OK);
  EXPECT_TRUE(S_ISLNK(statOf(dir + "/link.qxr", false).st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(sub + "/inner.qxr", false).st_mode));
  EXPECT_EQ(test_host::readFile(sub + "/target.qxr"), expected);
  // The same two names as before: the target was replaced under its own name, and inner.qxr is
  // still a link.
  EXPECT_EQ(namesIn(sub), (std::vector<std::string>{"inner.qxr", "target.qxr"}));
  // A dangling link names the file to create.
  ASSERT_EQ(symlink("sub/made.qxr", (dir + "/dangling.qxr").c_str()), 0);
  // made.qxr does not exist yet, so there is no old file whose place it takes; it has to appear in
  // `sub`, where the link points, and not over the link.
  ASSERT_EQ(encodeToFile(dir + "/dangling.qxr", image, Stop::Never), NORV_OK);
  EXPECT_TRUE(S_ISLNK(statOf(dir + "/dangling.qxr", false).st_mode));
  EXPECT_EQ(test_host::readFile(sub + "/made.qxr"), expected);
  // A loop is refused.
  ASSERT_EQ(symlink("loop.qxr", (dir + "/loop.qxr").c_str()), 0);
  // The link names itself, so following it has no end. The refusal must come back as an error, and
  // the link must survive it.
  EXPECT_EQ(encodeToFile(dir + "/loop.qxr", image, Stop::Never), NORV_ERR_CREATE);
  EXPECT_TRUE(S_ISLNK(statOf(dir + "/loop.qxr", false).st_mode));
}

// A FIFO and a device are written in place: the bytes go through, and no
// failure removes or replaces the node.
TEST(LibnorvFileOutput, FifosAndDevicesAreWrittenInPlaceAndNeverRemoved) {
  const Image image = test_host::noiseImage(100, 20, 3, 30);
  const std::vector<uint8_t> expected = encodeRows(image, referenceFields(100, 20));
  const std::string dir = freshDirectory("dir");
  const std::string fifo = dir + "/pipe.qxr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (Stop stop : {Stop::Never, Stop::BeforeFinish, Stop::FinishTooEarly, Stop::BadFields}) {
    // The read end is opened first and without blocking: a plain open would wait for a writer, and
    // the encoder's open would wait for a reader. Both ends are used in one thread, so the encoded
    // file must also fit in the pipe's buffer.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const norv_status status = encodeToFile(fifo, image, stop);
    std::vector<uint8_t> got(expected.size() + 100);
    // The encoder has closed its end by now, so the read returns what is waiting, or 0 if nothing
    // was written. The 100 spare bytes in the buffer let surplus output show.
    const ssize_t n = read(reader, got.data(), got.size());
    close(reader);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (stop == Stop::Never) {
      EXPECT_EQ(status, NORV_OK);
      EXPECT_EQ(got, expected);
    } else {
      // What arrived is not compared here: bytes written in place cannot be taken back, so part of
      // a file may already have gone through.
      EXPECT_NE(status, NORV_OK);
    }
    EXPECT_TRUE(S_ISFIFO(statOf(fifo, false).st_mode));
    // No temporary file beside the pipe, as there is with a regular file during encoding.
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"pipe.qxr"});
  }

  // A full device of our own (as root), then the system's: the header's
  // write fails, and the node stays.
  std::vector<std::string> devices = {"/dev/full"};
  const std::string own = dir + "/full";
  // Making a device node needs privileges. Without them mknod fails and the loop runs with
  // /dev/full alone.
  if (mknod(own.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) devices.insert(devices.begin(), own);
  for (const std::string& device : devices) {
    SCOPED_TRACE(device);
    // Noted before the encoding, so that the check afterwards can tell this device from another
    // node put under the same name.
    const dev_t rdev = statOf(device).st_rdev;
    EXPECT_EQ(encodeToFile(device, image, Stop::Never), NORV_ERR_WRITE);
    // Looked at without following links, so a link put in the node's place would be noticed as
    // well.
    const struct stat after = statOf(device, false);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, rdev);
  }
}

}  // namespace
#endif

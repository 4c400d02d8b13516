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

// Returns the index of the first differing byte, or the shorter length when one vector is a prefix
// of the other. The callers assert equal sizes first, so a result of expected.size() means the
// files are equal, and a failure prints an offset instead of two whole files.
size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// The parameter is the chart number, passed to both chart() and referenceFile(), so each test runs
// on a picture and the file that belongs to it.
class LibnorvEncodeChart : public ::testing::TestWithParam<int> {};

TEST_P(LibnorvEncodeChart, RowByRowToMemoryIsTheReferenceFile) {
  const Image image = chart(GetParam());
  const std::vector<uint8_t> expected = referenceFile(GetParam());
  norv_status status = NORV_OK;
  const std::vector<uint8_t> file =
      encodeRows(image, referenceFields(image.width, image.height), &status);
  ASSERT_EQ(status, NORV_OK) << norv_strerror(status);
  // The sizes must match before the next check: firstDifference() also returns expected.size()
  // when the file is the reference with extra bytes after it.
  ASSERT_EQ(file.size(), expected.size());
  EXPECT_EQ(firstDifference(file, expected), expected.size());
}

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
  // The first part is a third of the height rounded down, and the second push takes image.height -
  // first, so the two add up to the full height for any chart.
  ASSERT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), first), NORV_OK);
  const size_t stride = image.stride() + 5;
  // The five spare bytes of each row stay 0xFF. An encoder that stepped by the packed row length,
  // or read beyond a row's own bytes, would take them for pixels and the file would differ.
  std::vector<uint8_t> rest(stride * (image.height - first), 0xFF);
  for (uint32_t y = first; y < image.height; ++y) {
    std::memcpy(rest.data() + (y - first) * stride, image.row(y), image.stride());
  }
  ASSERT_EQ(norv_encoder_push_rows(e, rest.data(), stride, image.height - first), NORV_OK);
  EXPECT_EQ(norv_encoder_rows_done(e), image.height);
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  const void* data = nullptr;
  size_t size = 0;
  // The request is refused even after a successful finish, because the output chosen for this
  // encoder was a file.
  EXPECT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_ERR_STATE) << "not a memory output";
  norv_encoder_free(e);
  // The file is read back only once the encoder is freed, so the comparison does not depend on
  // which of the two calls closes it.
  EXPECT_TRUE(test_host::readFile(path) == referenceFile(GetParam()));
}

TEST_P(LibnorvEncodeChart, ThroughAWriterAndAtOnceIsTheReferenceFile) {
  const Image image = chart(GetParam());
  const std::vector<uint8_t> expected = referenceFile(GetParam());
  const norv_info fields = referenceFields(image.width, image.height);

  // The writer keeps the bytes and counts its calls, and both are checked below. The expected
  // count rounds the body up to whole blocks: a body of 40000 bytes would give 1 + (40000 + 32767)
  // / 32768 = 3 calls.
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

  // The one-call encoder gets the same fields and pixels. It hands back a buffer that the caller
  // owns and returns through norv_free.
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(norv_encode_memory(&fields, image.bits.data(), image.stride(), &data, &size), NORV_OK);
  // The size is asserted first, since the memcmp below reads that many bytes from both buffers.
  ASSERT_EQ(size, expected.size());
  EXPECT_EQ(std::memcmp(data, expected.data(), size), 0);
  norv_free(data);
}

// Range leaves out its end, so this makes charts 1 to 8, and the generator names them ccitt1 to
// ccitt8 in the test output.
INSTANTIATE_TEST_SUITE_P(Ccitt, LibnorvEncodeChart, ::testing::Range(1, 9),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "ccitt" + std::to_string(info.param);
                         });

// Random images with random fields, both header kinds: the filter's save and
// libnorv's encoder write the same bytes, and libnorv reads them back.
TEST(LibnorvEncode, SameBytesAsTheFiltersSave) {
  struct Case {
    uint32_t width, height, percent;
  };
  // The sizes sit on the edges: no rows at all, one pixel, widths just below, at and above a whole
  // byte (7, 8, 9), and 65535 against 65536 in either dimension, where the header kind changes.
  const Case cases[] = {{8, 0, 0},     {1, 1, 100},    {7, 13, 50},     {8, 8, 50},
                        {9, 2, 97},    {100, 50, 3},   {1728, 20, 8},   {65535, 2, 50},
                        {65536, 1, 0}, {1, 65536, 50}, {70000, 3, 100}, {140001, 2, 1}};
  // Both seeds are fixed, so every run draws the same fields and pictures. Adding a case in the
  // middle changes the draws of the cases after it.
  std::mt19937 rng(42);
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Image image = test_host::noiseImage(c.width, c.height, seed++, c.percent);
    norv_info fields{};
    fields.width = c.width;
    fields.height = c.height;
    // One dimension above 16 bits is enough for the long header: 65535 x 2 stays short, while
    // 65536 x 1 and 1 x 65536 are both long.
    const bool longHeader = c.width > 65535 || c.height > 65535;
    // The remainder keeps the value within what the header can hold: at most 65535 in a short one,
    // nearly the full 32 bits in a long one. The y resolution stays within 16 bits for both kinds.
    fields.x_resolution = static_cast<uint32_t>(rng() % (longHeader ? 0xFFFFFFFFu : 65536u));
    fields.y_resolution = static_cast<uint32_t>(rng() % 65536u);
    // Only 1 and 4 are drawn, because the encoder refuses other orientations, as the test of
    // refused fields shows for 0, 2 and 8.
    fields.orientation = rng() % 2 == 0 ? 1 : 4;
    for (norv_color& colour : fields.palette) {
      // A braced list is evaluated from left to right, so the three draws reach red, green and
      // blue in a fixed order.
      colour = norv_color{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                          static_cast<uint8_t>(rng())};
    }
    const std::vector<uint8_t> expected = filterSave(image, fields);
    norv_status status = NORV_OK;
    const std::vector<uint8_t> file = encodeRows(image, fields, &status);
    ASSERT_EQ(status, NORV_OK) << norv_strerror(status);
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_EQ(firstDifference(file, expected), expected.size());

    const Decoded back = decodeRows(file);
    // A failed decode ends the test here, before its picture and fields are compared.
    ASSERT_EQ(back.status, NORV_OK) << norv_strerror(back.status);
    EXPECT_TRUE(back.image.bits == image.bits);
    EXPECT_EQ(back.info.orientation, fields.orientation);
    EXPECT_EQ(back.info.x_resolution, fields.x_resolution);
    EXPECT_EQ(back.info.y_resolution, fields.y_resolution);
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
  // A width of 21 needs 3 bytes, or 24 bits, which leaves the three low bits of the last byte
  // unused. The mask 0x07 below sets exactly those.
  const Image image = test_host::noiseImage(21, 30, 9, 40);
  const norv_info fields = referenceFields(21, 30);
  const std::vector<uint8_t> expected = encodeRows(image, fields);
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  std::vector<uint8_t> row(image.stride());
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(row.data(), image.row(y), row.size());
    row.back() |= 0x07;  // the three bits after pixel 20
    ASSERT_EQ(norv_encoder_push_row(e, row.data(), row.size()), NORV_OK);
    // The buffer is overwritten straight after the push. If the encoder still read the row through
    // the caller's pointer, for instance while coding the next one, it would see 0xA5 bytes and
    // the file would change.
    std::memset(row.data(), 0xA5, row.size());
  }
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
  // The bytes are compared before the encoder is freed, because the pointer leads into memory that
  // the encoder owns.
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
  // Starts from valid fields for 100 x 100 and changes one of them, so a refusal can only be due
  // to that one field.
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
    // The writer is here to count calls: zero after the refusal shows that not even the header
    // went out.
    ASSERT_EQ(norv_encoder_set_writer(e, CollectingWriter::write, &writer), NORV_OK);
    EXPECT_EQ(norv_encoder_start(e, &c.fields), NORV_ERR_ARGUMENT);
    EXPECT_EQ(writer.calls, 0u);
    EXPECT_EQ(norv_encoder_status(e), NORV_OK);
    const norv_info good = referenceFields(100, 100);
    // The same encoder then accepts valid fields, so a refused start leaves it ready to be started
    // again with its output still set.
    EXPECT_EQ(norv_encoder_start(e, &good), NORV_OK);
    norv_encoder_free(e);
  }
  // A long header holds 32-bit resolutions.
  norv_info wide = referenceFields(65536, 1);
  // The width of 65536 forces the long header, so a resolution above 65535 is accepted here
  // although the short header refuses it.
  wide.x_resolution = 70000;
  const std::vector<uint8_t> row(8192, 0);
  Image image = test_host::blankImage(65536, 1);
  norv_status status = NORV_OK;
  EXPECT_FALSE(encodeRows(image, wide, &status).empty());
  EXPECT_EQ(status, NORV_OK);
}

// One encoder goes through its whole life, with wrong calls between the right ones. The comparison
// with the filter's file at the end shows that no refused call changed what was written.
TEST(LibnorvEncode, CallsOutOfOrder) {
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  const norv_info fields = referenceFields(10, 2);
  // Ten pixels take two bytes. 0xFF and 0xC0 set the top ten bits, so the row is all ones and its
  // six padding bits are zero.
  const uint8_t row[2] = {0xFF, 0xC0};
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_STATE) << "no output";
  EXPECT_EQ(norv_encoder_push_row(e, row, 2), NORV_ERR_STATE);
  EXPECT_EQ(norv_encoder_finish(e), NORV_ERR_STATE);
  ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
  // An encoder takes one output. A second choice is refused whether it is of the same kind or
  // another.
  EXPECT_EQ(norv_encoder_set_memory(e), NORV_ERR_STATE);
  EXPECT_EQ(norv_encoder_set_file(e, scratchPath("never.qxr").c_str()), NORV_ERR_STATE);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_STATE);
  EXPECT_EQ(norv_encoder_push_row(e, row, 1), NORV_ERR_ARGUMENT) << "shorter than a row";
  ASSERT_EQ(norv_encoder_push_row(e, row, 2), NORV_OK);
  EXPECT_EQ(norv_encoder_finish(e), NORV_ERR_STATE) << "a row is missing";
  // One of two rows is done, so two more would make three. The call is refused as a whole: the
  // single push after it still succeeds, so neither row was taken.
  EXPECT_EQ(norv_encoder_push_rows(e, row, 2, 2), NORV_ERR_STATE) << "one row too many";
  ASSERT_EQ(norv_encoder_push_row(e, row, 2), NORV_OK);
  EXPECT_EQ(norv_encoder_push_row(e, row, 2), NORV_ERR_STATE) << "after the last row";
  const void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_ERR_STATE) << "before the finish";
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  EXPECT_EQ(norv_encoder_finish(e), NORV_ERR_STATE);
  ASSERT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
  Image image = test_host::blankImage(10, 2);
  for (uint32_t y = 0; y < 2; ++y) std::memcpy(image.row(y), row, 2);
  const auto* bytes = static_cast<const uint8_t*>(data);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), filterSave(image, fields));
  // Misuse is reported by the call itself and not kept in the encoder, unlike the write failure in
  // the next test.
  EXPECT_EQ(norv_encoder_status(e), NORV_OK);
  norv_encoder_free(e);
  norv_encoder_free(nullptr);
}

TEST(LibnorvEncode, OutputErrors) {
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  EXPECT_EQ(norv_encoder_set_file(e, (scratchPath("no-such-dir") + "/out.qxr").c_str()),
            NORV_ERR_CREATE);
  EXPECT_EQ(norv_encoder_set_writer(e, nullptr, nullptr), NORV_ERR_ARGUMENT);
  norv_encoder_free(e);

#ifdef __linux__
  // A full device: the body's write fails, and the failure is kept.
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  // Opening /dev/full succeeds and only writing to it fails, so the error first shows when start
  // writes the header.
  ASSERT_EQ(norv_encoder_set_file(e, "/dev/full"), NORV_OK);
  const norv_info fields = referenceFields(8, 1);
  EXPECT_EQ(norv_encoder_start(e, &fields), NORV_ERR_WRITE);
  const uint8_t row[1] = {0};
  // Later calls return the stored write error rather than a state error, so a caller may check
  // only the last one and still learn the cause.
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
  for (uint32_t height : {0u, 1u, 3u}) {
    SCOPED_TRACE("height " + std::to_string(height));
    const norv_info fields = referenceFields(0, height);
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
    ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
    ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
    // A row of width 0 has no bytes, so a null pointer with length 0 is a valid row. At height 0
    // the loop does nothing and finish directly follows start.
    for (uint32_t y = 0; y < height; ++y) ASSERT_EQ(norv_encoder_push_row(e, nullptr, 0), NORV_OK);
    ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
    ASSERT_EQ(norv_decoder_set_memory(d, data, size), NORV_OK);
    EXPECT_EQ(norv_decoder_decode_image(d, nullptr, 0, 0), NORV_OK);
    // Rows without bytes are still counted, so the count reaches the height although nothing was
    // stored.
    EXPECT_EQ(norv_decoder_rows_done(d), height);
    // The decoder's input is the encoder's own memory, so the decoder is freed first.
    norv_decoder_free(d);
    norv_encoder_free(e);
  }
}

}  // namespace

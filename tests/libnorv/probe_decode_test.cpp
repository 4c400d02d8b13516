// SPDX-License-Identifier: Apache-2.0
// libnorv's probe and decoder: the header as the filter's probe reads it, and
// the rows as the filter's load delivers them, in every form (packed rows,
// run rows, the whole image) from every input (memory, a file, a read
// callback in small pieces).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fault_kernel.h"
#include "tests/damaged_bodies.h"
#include "tests/libnorv/libnorv_support.h"

using namespace libnorv_test;

// Takes a plain int, so a test can ask about a number that is no status. Casting such a number to
// the enum in C++ can be undefined behaviour.
extern "C" const char* norvTestStrerrorOfNumber(int number);  // unknown_status.c

namespace {

// The palette bytes are all different, so a swapped channel or a swapped entry shows in the
// comparison. The fourth byte of each entry, 0x77 and 0x88 here, must not turn up in any colour.
std::vector<uint8_t> shortHeader(uint32_t flags, uint32_t bpp, uint32_t w, uint32_t h, uint32_t xr,
                                 uint32_t yr) {
  return test_host::shortHeader(
      {flags, bpp, w, h, xr, yr, 40, {0x10, 0x20, 0x30, 0x77, 0xA0, 0xB0, 0xC0, 0x88}});
}

// The header size can be chosen, for the cases in which the size field says more than the usual
// 40.
std::vector<uint8_t> longHeader(uint32_t flags, uint32_t bpp, uint32_t w, uint32_t h, uint32_t xr,
                                uint32_t yr, uint32_t headerSize = 40) {
  return test_host::longHeader(
      {flags, bpp, w, h, xr, yr, headerSize, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}});
}

// Works on its own copy, so the header passed in can be cut again to another length. n is meant to
// be below the size: a larger one would add zero bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

// For a refused header the info stays empty and is not compared. What is checked then is that
// norv_probe left the caller's struct alone.
struct ProbeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  norv_status status;
  norv_info info;  // when the status is NORV_OK
};

norv_info infoOf(uint32_t w, uint32_t h, uint32_t xr, uint32_t yr, uint32_t orientation,
                 norv_color c0, norv_color c1, uint32_t bpp, norv_header_kind kind) {
  norv_info i{};
  i.width = w;
  i.height = h;
  i.x_resolution = xr;
  i.y_resolution = yr;
  i.orientation = orientation;
  i.palette[0] = c0;
  i.palette[1] = c1;
  i.bits_per_pixel = bpp;
  i.header_kind = kind;
  return i;
}

// Entries are stored blue, green, red.
const norv_color SHORT0{0x30, 0x20, 0x10}, SHORT1{0xC0, 0xB0, 0xA0};
const norv_color LONG0{0x33, 0x22, 0x11}, LONG1{0x77, 0x66, 0x55};

std::vector<ProbeCase> probeCases() {
  const auto shortH = shortHeader(1, 1, 1728, 2376, 200, 100);
  // 70000 is more than 16 bits hold, and the flags 0x41 give orientation 4. Together with the
  // cases below: 0x10, 0x41 and 0x80 each set a bit within 0xF0 and mean 4, while 0x01 and 0x10F
  // set none there and mean 1.
  const auto longH = longHeader(0x41, 1, 70000, 3, 1200, 600);
  return {
      {"short", shortH, NORV_OK,
       infoOf(1728, 2376, 200, 100, 1, SHORT0, SHORT1, 1, NORV_HEADER_SHORT)},
      {"short with a body after it",
       [&] {
         // Whatever follows the header must not change the answer, so the 0xAB bytes up to length
         // 100 are to be ignored.
         auto b = shortH;
         b.resize(100, 0xAB);
         return b;
       }(),
       NORV_OK, infoOf(1728, 2376, 200, 100, 1, SHORT0, SHORT1, 1, NORV_HEADER_SHORT)},
      {"long", longH, NORV_OK, infoOf(70000, 3, 1200, 600, 4, LONG0, LONG1, 1, NORV_HEADER_LONG)},
      {"long of a longer size", longHeader(1, 1, 5, 6, 7, 8, 60), NORV_OK,
       infoOf(5, 6, 7, 8, 1, LONG0, LONG1, 1, NORV_HEADER_LONG)},
      {"flag 0x10 is orientation 4", shortHeader(0x10, 1, 8, 1, 0, 0), NORV_OK,
       infoOf(8, 1, 0, 0, 4, SHORT0, SHORT1, 1, NORV_HEADER_SHORT)},
      {"flag 0x80 is orientation 4", shortHeader(0x80, 1, 8, 1, 0, 0), NORV_OK,
       infoOf(8, 1, 0, 0, 4, SHORT0, SHORT1, 1, NORV_HEADER_SHORT)},
      {"flag 0x10F is orientation 1", shortHeader(0x10F, 1, 8, 1, 0, 0), NORV_OK,
       infoOf(8, 1, 0, 0, 1, SHORT0, SHORT1, 1, NORV_HEADER_SHORT)},
      {"bits per pixel reported as stored", shortHeader(1, 8, 0, 0, 0, 0), NORV_OK,
       infoOf(0, 0, 0, 0, 1, SHORT0, SHORT1, 8, NORV_HEADER_SHORT)},
      {"long geometry at its extremes", longHeader(1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1),
       NORV_OK,
       infoOf(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1, LONG0, LONG1, 1, NORV_HEADER_LONG)},
      {"empty", {}, NORV_ERR_HEADER_TRUNCATED, {}},
      {"Q", {'Q'}, NORV_ERR_HEADER_TRUNCATED, {}},
      {"QXR", {'Q', 'X', 'R'}, NORV_ERR_HEADER_TRUNCATED, {}},
      {"short magic only", cut(shortH, 4), NORV_ERR_HEADER_TRUNCATED, {}},
      {"short of 18 bytes (the filter's probe takes it)",
       cut(shortH, 18),
       NORV_ERR_HEADER_TRUNCATED,
       {}},
      {"short of 27 bytes", cut(shortH, 27), NORV_ERR_HEADER_TRUNCATED, {}},
      {"long of 28 bytes", cut(longH, 28), NORV_ERR_HEADER_TRUNCATED, {}},
      {"long of 43 bytes", cut(longH, 43), NORV_ERR_HEADER_TRUNCATED, {}},
      {"P", {'P'}, NORV_ERR_NOT_NORV, {}},
      {"QXRX",
       [&] {
         // Only the fourth letter is wrong here, though the header is whole. The short inputs draw
         // the same line: a start that still agrees with the magic, such as "Q" or "QXR", is
         // truncated, while "QXQ" can no longer become one and is not a NORV file, even with 3
         // bytes.
         auto b = shortH;
         b[3] = 'X';
         return b;
       }(),
       NORV_ERR_NOT_NORV,
       {}},
      {"qxri",
       [&] {
         auto b = shortH;
         b[0] = 'q';
         return b;
       }(),
       NORV_ERR_NOT_NORV,
       {}},
      {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, NORV_ERR_NOT_NORV, {}},
      {"QXRi on 3 bytes of another magic", {'Q', 'X', 'Q'}, NORV_ERR_NOT_NORV, {}},
  };
}

// EXPECT and not ASSERT, so one run lists each field that differs. As fields are compared one by
// one, padding bytes do not matter.
void expectSameInfo(const norv_info& got, const norv_info& want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.x_resolution, want.x_resolution);
  EXPECT_EQ(got.y_resolution, want.y_resolution);
  EXPECT_EQ(got.orientation, want.orientation);
  EXPECT_EQ(got.bits_per_pixel, want.bits_per_pixel);
  EXPECT_EQ(got.header_kind, want.header_kind);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got.palette[i].red, want.palette[i].red) << "entry " << i;
    EXPECT_EQ(got.palette[i].green, want.palette[i].green) << "entry " << i;
    EXPECT_EQ(got.palette[i].blue, want.palette[i].blue) << "entry " << i;
  }
}

// Each header goes through norv_probe and then through a decoder, once from memory and once from a
// stream, and the three answers have to agree except where the decoder's own width bound steps in.
TEST(LibnorvProbe, TableOfHeaders) {
  for (const ProbeCase& c : probeCases()) {
    SCOPED_TRACE(c.name);
    // Exactly the bytes of the case on the heap: a read past them shows
    // under the sanitizers and valgrind.
    std::vector<uint8_t> bytes(c.bytes);
    norv_info info{};
    // With a known pattern in the struct, any write to it by a failing probe shows in the memcmp
    // below.
    std::memset(&info, 0xEE, sizeof info);
    const norv_info before = info;
    // An empty case is passed as a null pointer with size 0, which counts as an empty file and not
    // as a wrong argument.
    ASSERT_EQ(norv_probe(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &info), c.status)
        << norv_strerror(norv_probe(bytes.data(), bytes.size(), &info));
    if (c.status == NORV_OK) {
      expectSameInfo(info, c.info);
    } else {
      EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "info written on failure";
    }

    // A decoder's header says the same from memory and from a stream.
    for (int stream = 0; stream < 2; ++stream) {
      ChunkReader reader;
      // In pieces of 5 bytes neither the 28-byte short header nor the 44-byte long one arrives in
      // a single read, so the decoder has to put it together from several.
      reader.piece = 5;
      norv_decoder* d = nullptr;
      ASSERT_EQ(openDecoder(&d, bytes, stream != 0 ? &reader : nullptr), NORV_OK);
      // The limits are raised as far as they go, so that the decoder's default limits do not
      // refuse the cases with extreme sizes.
      norv_limits unlimited{0xFFFFFFFF, 0xFFFFFFFF, UINT64_MAX};
      ASSERT_EQ(norv_decoder_set_limits(d, &unlimited), NORV_OK);
      norv_info fromDecoder{};
      const norv_status status = norv_decoder_read_header(d, &fromDecoder);
      // NORV_MAX_WIDTH holds even with the limits wide open: the case 0xFFFFFFFF wide passes the
      // probe but not the decoder. The fields are compared all the same, so read_header fills them
      // in even when it answers NORV_ERR_WIDTH_LIMIT.
      if (c.status == NORV_OK && c.info.width > NORV_MAX_WIDTH) {
        EXPECT_EQ(status, NORV_ERR_WIDTH_LIMIT);
      } else {
        EXPECT_EQ(status, c.status) << (stream ? "stream" : "memory");
      }
      if (c.status == NORV_OK) expectSameInfo(fromDecoder, c.info);
      norv_decoder_free(d);
    }
  }
}

// Where the filter's probe recognises a whole header, it reads the same fields.
TEST(LibnorvProbe, SameFieldsAsTheFilter) {
  for (const ProbeCase& c : probeCases()) {
    // Refused headers are left out because the two probes differ there: the filter's takes a short
    // header of 18 bytes, which libnorv calls truncated.
    if (c.status != NORV_OK) continue;
    SCOPED_TRACE(c.name);
    // Each case starts with a clean file system, as they all use the same file name.
    fault_kernel::reset();
    fault_kernel::putFile("probe.qxr", c.bytes);
    FltFileInfo filter{};
    ASSERT_EQ(test_host::probe("probe.qxr", filter), FLT_OK);
    norv_info info{};
    ASSERT_EQ(norv_probe(c.bytes.data(), c.bytes.size(), &info), NORV_OK);
    // These are the fields compared with the filter. The palette and the header kind are checked
    // by the table test alone.
    EXPECT_EQ(info.width, filter.width);
    EXPECT_EQ(info.height, filter.height);
    EXPECT_EQ(info.bits_per_pixel, filter.bitsPerPixel);
    EXPECT_EQ(info.x_resolution, filter.xResolution);
    EXPECT_EQ(info.y_resolution, filter.yResolution);
    EXPECT_EQ(info.orientation, filter.orientation);
  }
}

TEST(LibnorvProbe, NullArguments) {
  norv_info info{};
  // The four bytes are a valid magic, so the second call below is refused for the null info and
  // nothing else.
  const uint8_t b[4] = {'Q', 'X', 'R', 'I'};
  EXPECT_EQ(norv_probe(nullptr, 4, &info), NORV_ERR_ARGUMENT);
  EXPECT_EQ(norv_probe(b, 4, nullptr), NORV_ERR_ARGUMENT);
  // Null is an error only together with a size above 0. With size 0 it is an empty input, and so
  // truncated.
  EXPECT_EQ(norv_probe(nullptr, 0, &info), NORV_ERR_HEADER_TRUNCATED);
}

// The charts in every form and from every input against the filter's
// recorded rows and the charts' pixels.
class LibnorvChart : public ::testing::TestWithParam<int> {};

TEST_P(LibnorvChart, RunRowsFromMemoryAreTheFiltersRows) {
  const std::vector<uint8_t> file = referenceFile(GetParam());
  const auto expected = referenceRuns(GetParam());
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
  norv_info info{};
  ASSERT_EQ(norv_decoder_read_header(d, &info), NORV_OK);
  // Has to hold before the loop, which uses the row number as an index into the expected rows.
  ASSERT_EQ(info.height, expected.size());
  for (uint32_t y = 0; y < info.height; ++y) {
    const uint16_t* runs = nullptr;
    size_t count = 0;
    // The decoder hands out a pointer to its run row and does not fill a buffer of the caller's.
    // The row is compared before the next call is made.
    ASSERT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_OK) << "row " << y;
    ASSERT_EQ(std::vector<uint16_t>(runs, runs + count), expected[y]) << "row " << y;
  }
  const uint16_t* runs = nullptr;
  size_t count = 0;
  // One call after the last row is a call out of order. It is answered with NORV_ERR_STATE, but
  // the decoder's status still says the image decoded well.
  EXPECT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_ERR_STATE);
  EXPECT_EQ(norv_decoder_status(d), NORV_OK) << "a call out of order is not kept";
  norv_decoder_free(d);
}

TEST_P(LibnorvChart, PackedRowsFromAFileAreThePixels) {
  const Image pixels = chart(GetParam());
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  const std::string path = referenceDir() + "/ccitt" + std::to_string(GetParam()) + ".qxr";
  ASSERT_EQ(norv_decoder_set_file(d, path.c_str()), NORV_OK);
  norv_info info{};
  ASSERT_EQ(norv_decoder_read_header(d, &info), NORV_OK);
  ASSERT_EQ(info.width, pixels.width);
  ASSERT_EQ(info.height, pixels.height);
  // The header values the charts are known to have: 300 for the resolution, entry 0 white and
  // entry 1 black.
  EXPECT_EQ(info.x_resolution, 300u);
  EXPECT_EQ(info.palette[0].red, 0xFF);
  EXPECT_EQ(info.palette[1].red, 0);
  // Exactly one row of room: a write past it shows under the sanitizers.
  std::vector<uint8_t> row(pixels.stride());
  for (uint32_t y = 0; y < info.height; ++y) {
    ASSERT_EQ(norv_decoder_next_row(d, row.data(), row.size()), NORV_OK) << "row " << y;
    ASSERT_EQ(std::memcmp(row.data(), pixels.row(y), row.size()), 0) << "row " << y;
  }
  EXPECT_EQ(norv_decoder_rows_done(d), info.height);
  norv_decoder_free(d);
}

TEST_P(LibnorvChart, WholeImageFromAReaderInSmallPiecesIsThePixels) {
  const Image pixels = chart(GetParam());
  const std::vector<uint8_t> file = referenceFile(GetParam());
  ChunkReader reader;
  reader.bytes = &file;
  // Pieces of 1000 bytes end wherever they happen to in the body, so the decoder has to carry its
  // position over from one read to the next.
  reader.piece = 1000;
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  ASSERT_EQ(norv_decoder_set_reader(d, ChunkReader::read, &reader), NORV_OK);
  // A stride wider than the row: the gap stays as it was.
  const size_t stride = pixels.stride() + 3;
  // The last row gets no gap: the buffer is stride * (height - 1) plus one bare row. That is the
  // least the call may ask for, and writing a gap after the last row would run past the end.
  std::vector<uint8_t> image(stride * (pixels.height - 1) + pixels.stride(), 0xCD);
  // No read_header comes before this, so decode_image reads the header itself.
  ASSERT_EQ(norv_decoder_decode_image(d, image.data(), stride, image.size()), NORV_OK);
  for (uint32_t y = 0; y < pixels.height; ++y) {
    ASSERT_EQ(std::memcmp(image.data() + y * stride, pixels.row(y), pixels.stride()), 0)
        << "row " << y;
    // The first gap byte must still be 0xCD. The last row is left out because the buffer ends
    // right behind it.
    if (y + 1 < pixels.height) {
      EXPECT_EQ(image[y * stride + pixels.stride()], 0xCD);
    }
  }
  norv_decoder_free(d);
}

TEST_P(LibnorvChart, DecodeMemoryIsThePixels) {
  const Image pixels = chart(GetParam());
  const std::vector<uint8_t> file = referenceFile(GetParam());
  std::vector<uint8_t> image(pixels.bits.size());
  norv_info info{};
  ASSERT_EQ(norv_decode_memory(file.data(), file.size(), image.data(), pixels.stride(),
                               image.size(), &info),
            NORV_OK);
  EXPECT_EQ(info.width, pixels.width);
  EXPECT_TRUE(image == pixels.bits);
  // One byte less than the image needs is refused as a wrong argument, and not answered with a
  // shortened image.
  EXPECT_EQ(norv_decode_memory(file.data(), file.size(), image.data(), pixels.stride(),
                               image.size() - 1, nullptr),
            NORV_ERR_ARGUMENT);
}

// Range leaves out its end, so this runs charts 1 to 8, named ccitt1 to ccitt8.
INSTANTIATE_TEST_SUITE_P(Ccitt, LibnorvChart, ::testing::Range(1, 9),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "ccitt" + std::to_string(p.param);
                         });

// Random images saved by the filter, at widths around the byte, the word
// and the 4096 pixels that packed rows are made in, the run row's 16-bit
// entries and the long header: libnorv's run rows are the filter's load's,
// and its packed rows the image.
TEST(LibnorvDecode, RandomImagesAsTheFilterLoadsThem) {
  struct Case {
    uint32_t width, height, percent;
  };
  // Most cases vary the width. The last, 3 x 70000, goes past 65535 by its height instead, and
  // 65535 next to 65536 stands on either side of what one 16-bit run entry can hold.
  const Case cases[] = {{1, 5, 50},    {7, 9, 50},      {8, 3, 10},    {9, 17, 90},
                        {31, 20, 50},  {32, 20, 97},    {33, 20, 50},  {63, 40, 50},
                        {64, 40, 3},   {65, 40, 97},    {128, 9, 100}, {1728, 30, 5},
                        {4095, 6, 50}, {4096, 6, 97},   {4097, 6, 50}, {8193, 4, 100},
                        {65535, 2, 0}, {65536, 2, 100}, {70001, 3, 1}, {140000, 2, 100},
                        {3, 70000, 50}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // The seed goes up with each case, so the images differ from one another but are the same in
    // every run.
    const Image image = test_host::noiseImage(c.width, c.height, seed++, c.percent);
    const std::vector<uint8_t> file = filterSave(image, referenceFields(c.width, c.height));
    const FilterRows filter = filterLoad(file);
    ASSERT_EQ(filter.status, FLT_OK);

    const Decoded packed = decodeRows(file);
    ASSERT_EQ(packed.status, NORV_OK) << norv_strerror(packed.status);
    EXPECT_TRUE(packed.image.bits == image.bits);

    // decodeRows has gone through the file with a decoder of its own. The run rows need a new one,
    // which starts again at the first row.
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
    ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
    for (uint32_t y = 0; y < c.height; ++y) {
      const uint16_t* runs = nullptr;
      size_t count = 0;
      // The first call here comes without read_header, so taking a row reads the header when that
      // has not been done yet.
      ASSERT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_OK);
      ASSERT_EQ(std::vector<uint16_t>(runs, runs + count), filter.runs[y]) << "row " << y;
    }
    norv_decoder_free(d);
  }
}

// Rows may be taken packed and as runs by turns.
TEST(LibnorvDecode, FormsMixRowByRow) {
  const Image image = test_host::noiseImage(100, 20, 7, 30);
  const std::vector<uint8_t> file = filterSave(image, referenceFields(100, 20));
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
  for (uint32_t y = 0; y < 20; ++y) {
    // Even rows are taken packed and odd rows as runs. Both forms have to move the same row
    // position, or a row would be repeated or skipped at each change.
    if (y % 2 == 0) {
      std::vector<uint8_t> row(image.stride());
      ASSERT_EQ(norv_decoder_next_row(d, row.data(), row.size()), NORV_OK);
      EXPECT_EQ(std::memcmp(row.data(), image.row(y), row.size()), 0) << "row " << y;
    } else {
      const uint16_t* runs = nullptr;
      size_t count = 0;
      ASSERT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_OK);
      EXPECT_EQ(std::vector<uint16_t>(runs, runs + count), test_host::expectedRuns(image, y));
    }
  }
  // The whole image only before any row.
  std::vector<uint8_t> all(image.bits.size());
  // Twenty rows have been taken by now, so the whole-image call is out of order, although its
  // buffer and stride are right.
  EXPECT_EQ(norv_decoder_decode_image(d, all.data(), image.stride(), all.size()), NORV_ERR_STATE);
  norv_decoder_free(d);
}

// A cut body: the rows before the cut as the filter delivers them, then
// NORV_ERR_BODY_TRUNCATED where the filter fails with its read error.
TEST(LibnorvDecode, CutBodiesFailWhereTheFiltersLoadFails) {
  const Image image = test_host::noiseImage(300, 40, 11, 20);
  const std::vector<uint8_t> whole = filterSave(image, referenceFields(300, 40));
  // 28 bytes are the short header alone, and 29 to 31 add one to three bytes of body. The others
  // cut inside the body and just before its end.
  for (size_t size : {size_t{28}, size_t{29}, size_t{30}, size_t{31}, whole.size() / 3,
                      whole.size() / 2, whole.size() - 3, whole.size() - 1}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::vector<uint8_t> file(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
    const FilterRows filter = filterLoad(file);
    const Decoded decoded = decodeRows(file);
    // The filter decides what to expect, not the size: a cut close to the end may still leave
    // enough for every row, and then both have to succeed.
    if (filter.status == FLT_OK) {
      EXPECT_EQ(decoded.status, NORV_OK);
    } else {
      EXPECT_EQ(filter.status, FLT_ERR_READ);
      EXPECT_EQ(decoded.status, NORV_ERR_BODY_TRUNCATED);
    }
    // Both must have stopped after the same number of rows. It also keeps the index into the
    // filter's rows within range below.
    ASSERT_EQ(decoded.rows, filter.runs.size());
    for (uint32_t y = 0; y < decoded.rows; ++y) {
      // The decoder gave packed rows and the filter gave runs, so the packed row is turned into
      // runs before the two are compared.
      EXPECT_EQ(test_host::expectedRuns(decoded.image, y), filter.runs[y]) << "row " << y;
    }
  }
}

// Bodies no writer makes (tests/damaged_bodies.h) give the run rows of the
// format's rules, or end before the last row, through a reader in pieces of
// one byte as from memory.
TEST(LibnorvDecode, BodiesNoWriterMakesDecodeByTheFormatsRules) {
  for (const damaged_bodies::Case& c : damaged_bodies::cases()) {
    const std::vector<uint8_t> file = damaged_bodies::fileOf(c);
    // 0 means from memory and 1 means through the reader, one byte at a time.
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + (piece == 0 ? ", memory" : ", pieces of 1"));
      ChunkReader reader;
      reader.piece = 1;
      norv_decoder* d = nullptr;
      ASSERT_EQ(openDecoder(&d, file, piece == 0 ? nullptr : &reader), NORV_OK);
      norv_info info{};
      ASSERT_EQ(norv_decoder_read_header(d, &info), NORV_OK);
      ASSERT_EQ(info.height, c.height);
      norv_status status = NORV_OK;
      damaged_bodies::RunRows got;
      // Stops at the first failure and keeps the rows before it, since those have to match the
      // filter's as well.
      for (uint32_t y = 0; y < info.height && status == NORV_OK; ++y) {
        const uint16_t* runs = nullptr;
        size_t count = 0;
        status = norv_decoder_next_runs(d, &runs, &count);
        if (status == NORV_OK) got.emplace_back(runs, runs + count);
      }
      norv_decoder_free(d);
      // A case without expected runs is a body that ends too early: it must fail as truncated,
      // with fewer rows than the header promises.
      if (c.runs.empty()) {
        EXPECT_EQ(status, NORV_ERR_BODY_TRUNCATED);
        EXPECT_LT(got.size(), c.height);
      } else {
        EXPECT_EQ(status, NORV_OK);
        EXPECT_EQ(got, c.runs);
      }
      // The filter's load, from the same bytes, gives the same rows.
      EXPECT_EQ(filterLoad(file).runs, got);
    }
  }
}

// A long header whose size field says more than 40: the body starts where
// the filter's load moves to, back into the header or forward, from memory
// and from a stream alike.
TEST(LibnorvDecode, LongerLongHeadersMoveAsTheFiltersLoad) {
  const Image image = test_host::noiseImage(70000, 3, 5, 2);
  const std::vector<uint8_t> saved = filterSave(image, referenceFields(70000, 3));
  // Makes sure the filter wrote the long header, which has the size field at bytes 4 to 7. In a
  // short header the bytes overwritten below would be something else.
  ASSERT_EQ(saved[0], 'Q');
  ASSERT_EQ(saved[3], 'i');
  // The sizes lie around 44, the length of the magic and the usual 40 bytes together, then go well
  // beyond it. The last two point far past the end of the file, and 0x80000030 has its top bit
  // set, so it is negative when read as a signed 32-bit number.
  for (uint32_t headerSize : {41u, 44u, 47u, 48u, 49u, 60u, 1000u, 0x7FFFFFFFu, 0x80000030u}) {
    SCOPED_TRACE("header size " + std::to_string(headerSize));
    std::vector<uint8_t> file = saved;
    // The size is stored lowest byte first: 60 becomes 3C 00 00 00, and 0x80000030 becomes 30 00
    // 00 80.
    for (size_t i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(headerSize >> (8 * i));
    // Padding where a longer header would be, for the moves forward.
    if (headerSize > 44 && headerSize < 2000) {
      // A size of 60 puts 16 zero bytes at offset 44, and 1000 puts 956. Sizes up to 44 get none,
      // and neither do the two huge ones, for which no such file could be built.
      file.insert(file.begin() + 44, headerSize - 44, 0x00);
    }
    const FilterRows filter = filterLoad(file);
    for (int stream = 0; stream < 2; ++stream) {
      ChunkReader reader;
      reader.piece = 7;
      norv_decoder* d = nullptr;
      ASSERT_EQ(openDecoder(&d, file, stream != 0 ? &reader : nullptr), NORV_OK);
      std::vector<std::vector<uint16_t>> rows;
      norv_status status = NORV_OK;
      for (uint32_t y = 0; y < 3 && status == NORV_OK; ++y) {
        const uint16_t* runs = nullptr;
        size_t count = 0;
        status = norv_decoder_next_runs(d, &runs, &count);
        if (status == NORV_OK) rows.emplace_back(runs, runs + count);
      }
      // Only success or failure is compared, because the two have different error codes. The rows
      // delivered up to that point must be equal either way.
      EXPECT_EQ(status == NORV_OK, filter.status == FLT_OK) << norv_strerror(status);
      EXPECT_EQ(rows, filter.runs) << (stream ? "stream" : "memory");
      norv_decoder_free(d);
    }
  }
}

TEST(LibnorvDecode, InputErrors) {
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  norv_info info{};
  EXPECT_EQ(norv_decoder_read_header(d, &info), NORV_ERR_STATE) << "no input yet";
  EXPECT_EQ(norv_decoder_set_file(d, nullptr), NORV_ERR_ARGUMENT);
  const uint8_t bytes[1] = {0};
  // Empty memory is accepted as an input. It turns out to be too short only when the header is
  // read.
  ASSERT_EQ(norv_decoder_set_memory(d, bytes, 0), NORV_OK);
  // A decoder takes one input. A second is refused as out of order and the first stays in place,
  // as the truncated header below shows.
  EXPECT_EQ(norv_decoder_set_memory(d, bytes, 1), NORV_ERR_STATE);
  EXPECT_EQ(norv_decoder_set_reader(d, ChunkReader::read, nullptr), NORV_ERR_STATE);
  EXPECT_EQ(norv_decoder_read_header(d, &info), NORV_ERR_HEADER_TRUNCATED);
  std::vector<uint8_t> row(8);
  // Unlike the refusals above, this failure came from the input itself, so it is kept and each
  // later call returns it.
  EXPECT_EQ(norv_decoder_next_row(d, row.data(), row.size()), NORV_ERR_HEADER_TRUNCATED) << "kept";
  EXPECT_EQ(norv_decoder_status(d), NORV_ERR_HEADER_TRUNCATED);
  norv_decoder_free(d);
  // Freeing null has to do nothing.
  norv_decoder_free(nullptr);

  norv_allocator incomplete{nullptr, nullptr, nullptr};
  EXPECT_EQ(norv_decoder_new(&d, &incomplete), NORV_ERR_ARGUMENT);
  // d still held the freed decoder's address before the failed call, so null here shows that
  // norv_decoder_new clears the pointer when it refuses.
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(norv_decoder_new(nullptr, nullptr), NORV_ERR_ARGUMENT);
}

// A file that cannot be opened is a failure of the input like any other:
// kept, and said again by every later call, another input included.
TEST(LibnorvDecode, AFileThatCannotBeOpenedIsKept) {
  const std::vector<uint8_t> file =
      filterSave(test_host::noiseImage(9, 2, 3, 50), referenceFields(9, 2));
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  EXPECT_EQ(norv_decoder_set_file(d, scratchPath("missing.qxr").c_str()), NORV_ERR_OPEN);
  EXPECT_EQ(norv_decoder_status(d), NORV_ERR_OPEN);
  EXPECT_EQ(norv_decoder_set_file(d, nullptr), NORV_ERR_ARGUMENT)
      << "a wrong call is refused first";
  // Without the kept failure this memory would be a good input. The earlier NORV_ERR_OPEN is
  // returned in its place, so a decoder whose file did not open cannot be given another input, and
  // a new one is needed.
  EXPECT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_ERR_OPEN);
  EXPECT_EQ(norv_decoder_set_reader(d, ChunkReader::read, nullptr), NORV_ERR_OPEN);
  EXPECT_EQ(norv_decoder_set_file(d, scratchPath("missing.qxr").c_str()), NORV_ERR_OPEN);
  norv_info info{};
  EXPECT_EQ(norv_decoder_read_header(d, &info), NORV_ERR_OPEN);
  // 9 pixels take 2 bytes, and two such rows take 4. The buffers here and below have the right
  // sizes, so the kept failure is the only reason left for each call to fail.
  std::vector<uint8_t> row(2);
  EXPECT_EQ(norv_decoder_next_row(d, row.data(), row.size()), NORV_ERR_OPEN);
  const uint16_t* runs = nullptr;
  size_t count = 0;
  EXPECT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_ERR_OPEN);
  std::vector<uint8_t> pixels(4);
  EXPECT_EQ(norv_decoder_decode_image(d, pixels.data(), 2, pixels.size()), NORV_ERR_OPEN);
  EXPECT_EQ(norv_decoder_status(d), NORV_ERR_OPEN);
  norv_decoder_free(d);
}

TEST(LibnorvDecode, RowBufferShorterThanARowIsRefused) {
  const Image image = test_host::noiseImage(17, 2, 3, 50);
  const std::vector<uint8_t> file = filterSave(image, referenceFields(17, 2));
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, nullptr), NORV_OK);
  ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
  std::vector<uint8_t> row(3);
  // 17 pixels need 3 bytes. The refusal uses up no row: the count stays at 0, and the next call,
  // with enough room, still gets row 0.
  EXPECT_EQ(norv_decoder_next_row(d, row.data(), 2), NORV_ERR_ARGUMENT);
  EXPECT_EQ(norv_decoder_rows_done(d), 0u);
  ASSERT_EQ(norv_decoder_next_row(d, row.data(), 3), NORV_OK);
  EXPECT_EQ(std::memcmp(row.data(), image.row(0), 3), 0);
  // Sixteen pixels fill two bytes and the seventeenth is the top bit of the third, so the mask
  // 0x7F covers the seven bits left over.
  EXPECT_EQ(row[2] & 0x7F, 0) << "bits after the last pixel are 0";
  std::vector<uint8_t> all(6);
  norv_decoder_free(d);
}

// The status messages, one per status.
TEST(LibnorvStatus, EveryStatusHasItsOwnMessage) {
  std::vector<std::string> seen;
  // Goes through the numbers from NORV_OK to NORV_ERR_PIXEL_LIMIT, so a status added after that
  // one is checked only if the end of the loop is moved.
  for (int s = NORV_OK; s <= NORV_ERR_PIXEL_LIMIT; ++s) {
    const std::string message = norv_strerror(static_cast<norv_status>(s));
    EXPECT_NE(message, "unknown status") << s;
    // Each message is compared with all the earlier ones, so two statuses that share a text are
    // found whatever their order.
    for (const std::string& other : seen) EXPECT_NE(message, other) << s;
    seen.push_back(message);
  }
  // A number outside the statuses still gets a printable text and not a null pointer. It is the
  // same text that the loop above rules out for real statuses.
  EXPECT_STREQ(norvTestStrerrorOfNumber(99), "unknown status");
  EXPECT_EQ(norv_version(), static_cast<uint32_t>(NORV_VERSION));
  EXPECT_STREQ(norv_version_string(), "1.0.0");
}

}  // namespace

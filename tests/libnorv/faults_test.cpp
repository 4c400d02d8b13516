// SPDX-License-Identifier: Apache-2.0
// libnorv under failure: every allocation, read and write failed in turn,
// each reported with its own status, kept, and nothing leaked; the limits
// refusing an image before anything is allocated for its rows; several
// threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/libnorv/libnorv_support.h"

using namespace libnorv_test;

namespace {

// Selects how the file reaches the decoder: straight from memory, for which decodeWith gets a null
// reader, or through a ChunkReader callback.
enum class Input { Memory, Reader };

// Decodes `file` whole with an allocator and reader of the caller's; the
// status of the first failing call.
norv_status decodeWith(const std::vector<uint8_t>& file, CountingAllocator& allocator,
                       ChunkReader* reader, Image* out = nullptr) {
  norv_allocator hooks = allocator.hooks();
  norv_decoder* d = nullptr;
  norv_status status = openDecoder(&d, file, reader, &hooks);
  // If the decoder itself could not be allocated there is no object to question or free. A failure
  // after that leaves d set and goes on to the checks and the free below.
  if (d == nullptr) return status;
  norv_info info{};
  if (status == NORV_OK) status = norv_decoder_read_header(d, &info);
  // The width is rounded up to whole bytes, so 1000 pixels take 125. If the header failed, the
  // loop below does not run, whatever info holds.
  std::vector<uint8_t> row((info.width + 7) / 8);
  for (uint32_t y = 0; y < info.height && status == NORV_OK; ++y) {
    // Even rows are read as pixels and odd rows as runs, so one decoder goes through both calls in
    // turn. Only the even rows reach `out`, which is why callers compare every second row.
    if (y % 2 == 0) {
      status = norv_decoder_next_row(d, row.data(), row.size());
      if (status == NORV_OK && out != nullptr) std::memcpy(out->row(y), row.data(), row.size());
    } else {
      const uint16_t* runs = nullptr;
      size_t count = 0;
      status = norv_decoder_next_runs(d, &runs, &count);
    }
  }
  if (status != NORV_OK) {
    // The failure is kept: the next call says it again.
    EXPECT_EQ(norv_decoder_status(d), status);
    EXPECT_EQ(norv_decoder_next_row(d, row.data(), row.size()), status);
  }
  norv_decoder_free(d);
  return status;
}

struct EncodeOutput {
  bool memory = false;
  CollectingWriter* writer = nullptr;
  const char* path = nullptr;  // a file output instead
};

norv_status encodeWith(const Image& image, CountingAllocator& allocator, EncodeOutput output,
                       std::vector<uint8_t>* file = nullptr) {
  norv_allocator hooks = allocator.hooks();
  norv_encoder* e = nullptr;
  norv_status status = norv_encoder_new(&e, &hooks);
  if (status != NORV_OK) return status;
  status = output.path != nullptr ? norv_encoder_set_file(e, output.path)
           : output.memory        ? norv_encoder_set_memory(e)
                           : norv_encoder_set_writer(e, CollectingWriter::write, output.writer);
  const norv_info fields = referenceFields(image.width, image.height);
  if (status == NORV_OK) status = norv_encoder_start(e, &fields);
  for (uint32_t y = 0; y < image.height && status == NORV_OK; ++y) {
    status = norv_encoder_push_row(e, image.row(y), image.stride());
  }
  if (status == NORV_OK) status = norv_encoder_finish(e);
  if (status == NORV_OK && file != nullptr && output.memory) {
    const void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
    file->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  }
  if (status != NORV_OK) {
    EXPECT_EQ(norv_encoder_status(e), status);
    EXPECT_EQ(norv_encoder_finish(e), status);
  }
  norv_encoder_free(e);
  return status;
}

// A page big enough that the body takes several 32 KiB buffers.
Image bigPage() { return test_host::noiseImage(1000, 600, 77, 12); }

// A clean run counts the allocations, then the decode is repeated once for each of them with that
// one failing. This works because the same file leads to the same allocations in the same order.
TEST(LibnorvFaults, EveryAllocationOfADecoderFailedInTurn) {
  const Image image = bigPage();
  const std::vector<uint8_t> file = filterSave(image, referenceFields(image.width, image.height));
  for (Input input : {Input::Memory, Input::Reader}) {
    CountingAllocator clean;
    ChunkReader reader;
    reader.bytes = &file;
    ASSERT_EQ(decodeWith(file, clean, input == Input::Reader ? &reader : nullptr), NORV_OK);
    ASSERT_EQ(clean.live, 0u);
    // The lower bound keeps the loop below meaningful: if the hooks were bypassed, the count would
    // be small and few failures would be tried.
    ASSERT_GT(clean.calls, 300u) << "the models' arrays are blocks of their own";
    for (uint64_t n = 1; n <= clean.calls; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      // Each round gets a fresh allocator and reader, because the call count and the position in
      // the file must start from the beginning.
      CountingAllocator failing;
      failing.failAt = n;
      ChunkReader again;
      again.bytes = &file;
      // Every failure has to surface as this status. It covers the first allocation, where no
      // decoder exists yet, as well as the ones made later in the decode.
      EXPECT_EQ(decodeWith(file, failing, input == Input::Reader ? &again : nullptr),
                NORV_ERR_NO_MEMORY);
      EXPECT_EQ(failing.live, 0u) << "leaked";
      EXPECT_FALSE(failing.misuse);
    }
  }
}

TEST(LibnorvFaults, EveryReadFailedOrEndedInTurn) {
  const Image image = bigPage();
  const std::vector<uint8_t> file = filterSave(image, referenceFields(image.width, image.height));
  CountingAllocator clean;
  ChunkReader reader;
  reader.bytes = &file;
  // The failing runs below use the same piece size, so their read number n falls at the same place
  // in the file as it did in this clean run.
  reader.piece = 4000;
  Image decoded = test_host::blankImage(image.width, image.height);
  ASSERT_EQ(decodeWith(file, clean, &reader, &decoded), NORV_OK);
  ASSERT_GT(reader.calls, 5u);
  for (uint64_t n = 1; n <= reader.calls; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    // Each read is tried twice: once reporting an error, once reporting the end of the input.
    for (bool end : {false, true}) {
      CountingAllocator allocator;
      ChunkReader failing;
      failing.bytes = &file;
      failing.piece = 4000;
      (end ? failing.endAt : failing.failAt) = n;
      const norv_status status = decodeWith(file, allocator, &failing);
      if (end) {
        // The header's read, then the body's; the last call found the end anyway.
        const norv_status want = n == 1              ? NORV_ERR_HEADER_TRUNCATED
                                 : n == reader.calls ? NORV_OK
                                                     : NORV_ERR_BODY_TRUNCATED;
        EXPECT_EQ(status, want);
      } else {
        // A read error is reported at every position, even at the last read, where an end would
        // have been harmless.
        EXPECT_EQ(status, NORV_ERR_READ);
      }
      EXPECT_EQ(allocator.live, 0u) << "leaked";
    }
  }
}

TEST(LibnorvFaults, EveryAllocationAndWriteOfAnEncoderFailedInTurn) {
  const Image image = bigPage();
  const std::vector<uint8_t> expected =
      filterSave(image, referenceFields(image.width, image.height));
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "writer");
    CountingAllocator clean;
    CollectingWriter writer;
    std::vector<uint8_t> file;
    // The writer is passed in both rounds but used only when memory is false. The check after it
    // therefore picks the bytes from the output that was really in use.
    ASSERT_EQ(encodeWith(image, clean, EncodeOutput{memory, &writer}, &file), NORV_OK);
    EXPECT_TRUE((memory ? file : writer.bytes) == expected);
    ASSERT_EQ(clean.live, 0u);
    for (uint64_t n = 1; n <= clean.calls; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      CountingAllocator failing;
      failing.failAt = n;
      CollectingWriter w;
      // The same holds for the encoder, whose memory output also draws its buffer from the hooks:
      // no failed allocation may end in a success or in another status.
      EXPECT_EQ(encodeWith(image, failing, EncodeOutput{memory, &w}), NORV_ERR_NO_MEMORY);
      EXPECT_EQ(failing.live, 0u) << "leaked";
      EXPECT_FALSE(failing.misuse);
    }
    // Memory output calls no writer, so there are no writes to fail in that round.
    if (memory) continue;
    // More than two calls means the header's write and at least two blocks of the body, so
    // failures early and late in the body are both tried.
    ASSERT_GT(writer.calls, 2u);
    for (uint64_t n = 1; n <= writer.calls; ++n) {
      SCOPED_TRACE("write " + std::to_string(n));
      CountingAllocator allocator;
      CollectingWriter failing;
      // At n = 1 it is the header's own write that fails, which happens in start before any row is
      // pushed. Larger values hit the blocks of the body.
      failing.failAt = n;
      EXPECT_EQ(encodeWith(image, allocator, EncodeOutput{false, &failing}), NORV_ERR_WRITE);
      EXPECT_EQ(allocator.live, 0u) << "leaked";
      // What was written before the failure is the start of the file.
      EXPECT_TRUE(std::equal(failing.bytes.begin(), failing.bytes.end(), expected.begin()));
    }
  }
}

// A file output under every allocation failed in turn, the path's own
// blocks included: the file it would replace stays as it was, and nothing is
// left beside it.
TEST(LibnorvFaults, EveryAllocationOfAFileEncoderFailedInTurn) {
  const Image image = bigPage();
  const std::vector<uint8_t> expected =
      filterSave(image, referenceFields(image.width, image.height));
  const std::vector<uint8_t> old = {'k', 'e', 'e', 'p'};
  const std::string dir = freshDirectory("dir");
  const std::string path = dir + "/page.qxr";
  CountingAllocator clean;
  writeFile(path, old);
  ASSERT_EQ(encodeWith(image, clean, EncodeOutput{false, nullptr, path.c_str()}), NORV_OK);
  ASSERT_TRUE(test_host::readFile(path) == expected);
  ASSERT_EQ(clean.live, 0u);
  for (uint64_t n = 1; n <= clean.calls; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    writeFile(path, old);
    CountingAllocator failing;
    failing.failAt = n;
    EXPECT_EQ(encodeWith(image, failing, EncodeOutput{false, nullptr, path.c_str()}),
              NORV_ERR_NO_MEMORY);
    EXPECT_EQ(failing.live, 0u) << "leaked";
    EXPECT_FALSE(failing.misuse);
    EXPECT_TRUE(test_host::readFile(path) == old);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"page.qxr"});
  }
}

TEST(LibnorvFaults, ObjectsFreedInEveryState) {
  const Image image = test_host::noiseImage(50, 10, 3, 50);
  const std::vector<uint8_t> file = filterSave(image, referenceFields(50, 10));
  for (int stop = 0; stop < 5; ++stop) {
    SCOPED_TRACE("stopped after step " + std::to_string(stop));
    CountingAllocator allocator;
    norv_allocator hooks = allocator.hooks();
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, &hooks), NORV_OK);
    std::vector<uint8_t> row(7);
    const uint16_t* runs = nullptr;
    size_t count = 0;
    if (stop > 0) {
      ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
    }
    norv_info info{};
    if (stop > 1) {
      ASSERT_EQ(norv_decoder_read_header(d, &info), NORV_OK);
    }
    if (stop > 2) {
      ASSERT_EQ(norv_decoder_next_row(d, row.data(), row.size()), NORV_OK);
    }
    if (stop > 3) {
      ASSERT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_OK);
    }
    norv_decoder_free(d);
    EXPECT_EQ(allocator.live, 0u);

    CountingAllocator encoderAllocator;
    hooks = encoderAllocator.hooks();
    norv_encoder* e = nullptr;
    ASSERT_EQ(norv_encoder_new(&e, &hooks), NORV_OK);
    if (stop > 0) {
      ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
    }
    const norv_info fields = referenceFields(50, 10);
    if (stop > 1) {
      ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
    }
    if (stop > 2) {
      ASSERT_EQ(norv_encoder_push_rows(e, image.bits.data(), image.stride(), 10), NORV_OK);
    }
    if (stop > 3) {
      ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
    }
    norv_encoder_free(e);
    EXPECT_EQ(encoderAllocator.live, 0u);
  }
}

// A header that claims a huge image: the width and height limits refuse it
// when the header is read, the pixel limit in the whole-image forms, with
// nothing allocated beyond the decoder itself, and described all the same.
// The pixel limit's refusal is not kept: the rows are still read.
TEST(LibnorvLimits, RefusedBeforeAnyLargeAllocation) {
  struct Case {
    const char* name;
    uint32_t width, height;
    norv_limits limits;
    norv_status header;  // of norv_decoder_read_header: the row forms too
    norv_status whole;   // of norv_decoder_image_size and _decode_image
  };
  const norv_limits defaults{NORV_DEFAULT_MAX_WIDTH, NORV_DEFAULT_MAX_HEIGHT,
                             NORV_DEFAULT_MAX_PIXELS};
  const norv_limits unlimited{0xFFFFFFFFu, 0xFFFFFFFFu, UINT64_MAX};
  // The span of 2^32 - 1 rows of one byte fits only a 64-bit size_t.
  const norv_status tallSpan = sizeof(size_t) >= 8 ? NORV_OK : NORV_ERR_ARGUMENT;
  const Case cases[] = {
      {"2^20 x 2 million, the 178-byte bomb", 1u << 20, 2000000, defaults, NORV_OK,
       NORV_ERR_PIXEL_LIMIT},
      {"2^20 + 1 wide", (1u << 20) + 1, 1, defaults, NORV_ERR_WIDTH_LIMIT, NORV_ERR_WIDTH_LIMIT},
      {"2^20 x 2^20", 1u << 20, 1u << 20, defaults, NORV_OK, NORV_ERR_PIXEL_LIMIT},
      {"2^20 x 4096 is 2^32 pixels", 1u << 20, 4096, defaults, NORV_OK, NORV_OK},
      {"16 x 2^32 - 1 rows by default", 16, 0xFFFFFFFFu, defaults, NORV_OK, NORV_ERR_PIXEL_LIMIT},
      {"101 wide", 101, 1, norv_limits{100, 100, 5000}, NORV_ERR_WIDTH_LIMIT, NORV_ERR_WIDTH_LIMIT},
      {"101 tall", 1, 101, norv_limits{100, 100, 5000}, NORV_ERR_HEIGHT_LIMIT,
       NORV_ERR_HEIGHT_LIMIT},
      {"71 x 71", 71, 71, norv_limits{100, 100, 5000}, NORV_OK, NORV_ERR_PIXEL_LIMIT},
      {"100 x 50 at the limits", 100, 50, norv_limits{100, 100, 5000}, NORV_OK, NORV_OK},
      {"wider than the decoder holds", NORV_MAX_WIDTH + 1, 1, unlimited, NORV_ERR_WIDTH_LIMIT,
       NORV_ERR_WIDTH_LIMIT},
      {"4 billion rows without limits", 1, 0xFFFFFFFFu, unlimited, NORV_OK, tallSpan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A real body of one row at this width: 0-bits code the same at any width.
    const Image row = test_host::blankImage(std::min(c.width, 200000u), 1);
    std::vector<uint8_t> file = filterSave(row, referenceFields(row.width, 1));
    norv_info header{};
    ASSERT_EQ(norv_probe(file.data(), file.size(), &header), NORV_OK);
    // The fields at their place in either header.
    std::vector<uint8_t> claim(44, 0);
    std::memcpy(claim.data(), "QXRi", 4);
    claim[4] = 40;
    claim[8] = 1;
    claim[12] = 1;
    std::memcpy(claim.data() + 14, &c.width, 4);
    std::memcpy(claim.data() + 18, &c.height, 4);
    file.erase(file.begin(), file.begin() + (header.header_kind == NORV_HEADER_LONG ? 44 : 28));
    file.insert(file.begin(), claim.begin(), claim.end());

    CountingAllocator allocator;
    norv_allocator hooks = allocator.hooks();
    norv_decoder* d = nullptr;
    ASSERT_EQ(norv_decoder_new(&d, &hooks), NORV_OK);
    ASSERT_EQ(norv_decoder_set_memory(d, file.data(), file.size()), NORV_OK);
    ASSERT_EQ(norv_decoder_set_limits(d, &c.limits), NORV_OK);
    norv_info info{};
    EXPECT_EQ(norv_decoder_read_header(d, &info), c.header);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(norv_decoder_set_limits(d, &c.limits), NORV_ERR_STATE) << "after the header";
    size_t size = 1;
    EXPECT_EQ(norv_decoder_image_size(d, 0, &size), c.whole);
    if (c.whole == NORV_OK) {
      EXPECT_EQ(size, (c.width + 7) / 8 * size_t{c.height - 1} + (c.width + 7) / 8);
    } else {
      EXPECT_EQ(size, 1u) << "untouched";
    }
    if (c.whole == NORV_ERR_PIXEL_LIMIT) {
      uint8_t pixels[16] = {};
      EXPECT_EQ(norv_decoder_decode_image(d, pixels, (c.width + 7) / 8, sizeof pixels),
                NORV_ERR_PIXEL_LIMIT)
          << "before the buffer's size";
      EXPECT_EQ(norv_decoder_status(d), NORV_OK) << "not kept";
    }
    EXPECT_EQ(allocator.calls, 1u) << "only the decoder itself";
    const uint16_t* runs = nullptr;
    size_t count = 0;
    if (c.header != NORV_OK) {
      EXPECT_EQ(norv_decoder_next_runs(d, &runs, &count), c.header) << "kept";
      EXPECT_EQ(allocator.calls, 1u);
    } else if (c.width <= 200000) {
      EXPECT_EQ(norv_decoder_next_runs(d, &runs, &count), NORV_OK);
    }
    norv_decoder_free(d);
    EXPECT_EQ(allocator.live, 0u);
  }
}

// The one-call decoder applies the default limits, and describes what it refused.
TEST(LibnorvLimits, TheOneCallDecoderHasTheDefaults) {
  std::vector<uint8_t> file =
      filterSave(test_host::blankImage(70000, 1), referenceFields(70000, 1));
  const uint32_t height = 70000;  // 4.9 billion pixels
  std::memcpy(file.data() + 18, &height, 4);
  norv_info info{};
  std::vector<uint8_t> pixels(8750);
  EXPECT_EQ(norv_decode_memory(file.data(), file.size(), pixels.data(), 8750, pixels.size(), &info),
            NORV_ERR_PIXEL_LIMIT);
  EXPECT_EQ(info.width, 70000u);
  EXPECT_EQ(info.height, height);
}

// Rows that differ from their neighbours: row y a hash of y.
std::vector<uint8_t> tallRow(uint32_t y) {
  const uint32_t v = (y + 1) * 2654435761u;
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16)};
}

// A page of width x height through a memory encoder into *file, one
// push_row per row, rowAt(y, row) making row y in a row of zeros.
void encodePage(uint32_t width, uint32_t height,
                const std::function<void(uint32_t, std::vector<uint8_t>&)>& rowAt,
                std::vector<uint8_t>* file) {
  norv_encoder* e = nullptr;
  ASSERT_EQ(norv_encoder_new(&e, nullptr), NORV_OK);
  ASSERT_EQ(norv_encoder_set_memory(e), NORV_OK);
  const norv_info fields = referenceFields(width, height);
  ASSERT_EQ(norv_encoder_start(e, &fields), NORV_OK);
  std::vector<uint8_t> row((width + 7) / 8, 0);
  for (uint32_t y = 0; y < height; ++y) {
    rowAt(y, row);
    ASSERT_EQ(norv_encoder_push_row(e, row.data(), row.size()), NORV_OK);
  }
  ASSERT_EQ(norv_encoder_finish(e), NORV_OK);
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(norv_encoder_get_memory(e, &data, &size), NORV_OK);
  file->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  norv_encoder_free(e);
}

// A page of 16 x 1,100,000, taller than 2^20 rows, with the default
// decoder: its packed rows and its run rows one at a time, and the whole
// image, within the pixel bound, at once.
TEST(LibnorvLimits, ATallPageReadsThroughEveryFormByDefault) {
  constexpr uint32_t width = 16, height = 1100000;
  std::vector<uint8_t> file;
  ASSERT_NO_FATAL_FAILURE(encodePage(
      width, height, [](uint32_t y, std::vector<uint8_t>& row) { row = tallRow(y); }, &file));

  norv_decoder* rows = nullptr;
  norv_decoder* runs = nullptr;
  ASSERT_EQ(openDecoder(&rows, file, nullptr), NORV_OK);
  ASSERT_EQ(openDecoder(&runs, file, nullptr), NORV_OK);
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t row[2] = {};
    ASSERT_EQ(norv_decoder_next_row(rows, row, sizeof row), NORV_OK) << "row " << y;
    const uint16_t* r = nullptr;
    size_t count = 0;
    ASSERT_EQ(norv_decoder_next_runs(runs, &r, &count), NORV_OK) << "row " << y;
    // The runs painted back into a packed row.
    uint32_t fromRuns = 0, x = 0;
    for (size_t i = 0; i < count; x += r[i], ++i) {
      if (i % 2 == 1) fromRuns |= ((1u << r[i]) - 1) << (width - x - r[i]);
    }
    const std::vector<uint8_t> want = tallRow(y);
    const uint32_t packed = (uint32_t{want[0]} << 8) | want[1];
    if ((row[0] != want[0] || row[1] != want[1] || fromRuns != packed || x != width) &&
        wrong++ < 5) {
      ADD_FAILURE() << "row " << y;
    }
  }
  EXPECT_EQ(norv_decoder_rows_done(rows), height);
  norv_decoder_free(rows);
  norv_decoder_free(runs);

  norv_decoder* whole = nullptr;
  ASSERT_EQ(openDecoder(&whole, file, nullptr), NORV_OK);
  size_t need = 0;
  ASSERT_EQ(norv_decoder_image_size(whole, 0, &need), NORV_OK);
  ASSERT_EQ(need, size_t{2} * height);
  std::vector<uint8_t> pixels(need);
  ASSERT_EQ(norv_decoder_decode_image(whole, pixels.data(), 2, pixels.size()), NORV_OK);
  norv_decoder_free(whole);
  for (uint32_t y = 0; y < height; y += 997) {
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + 2 * y, pixels.begin() + 2 * y + 2), tallRow(y));
  }
}

// A real page just over the default pixel bound (2^20 x 4097, blank): the
// whole-image forms refuse it, saying the size and the bound, and the same
// decoder then reads every row.
TEST(LibnorvLimits, APageOverThePixelBoundIsReadRowByRow) {
  constexpr uint32_t width = 1u << 20, height = 4097;
  const std::vector<uint8_t> blank(width / 8, 0);
  std::vector<uint8_t> file;
  ASSERT_NO_FATAL_FAILURE(encodePage(
      width, height, [](uint32_t, std::vector<uint8_t>&) {}, &file));

  std::vector<uint8_t> pixels(blank.size());
  EXPECT_EQ(norv_decode_memory(file.data(), file.size(), pixels.data(), pixels.size(),
                               pixels.size(), nullptr),
            NORV_ERR_PIXEL_LIMIT);
  norv_decoder* d = nullptr;
  ASSERT_EQ(openDecoder(&d, file, nullptr), NORV_OK);
  size_t need = 0;
  EXPECT_EQ(norv_decoder_image_size(d, 0, &need), NORV_ERR_PIXEL_LIMIT);
  EXPECT_STREQ(norv_decoder_message(d),
               "image with more pixels than the decoder's limit: 1048576 x 4097 pixels, "
               "the limit 4294967296 for a whole image");
  EXPECT_EQ(norv_decoder_decode_image(d, pixels.data(), pixels.size(), pixels.size()),
            NORV_ERR_PIXEL_LIMIT);
  std::vector<uint8_t> row(blank.size(), 0xFF);
  for (uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(norv_decoder_next_row(d, row.data(), row.size()), NORV_OK) << "row " << y;
  }
  EXPECT_EQ(row, blank);
  EXPECT_EQ(norv_decoder_rows_done(d), height);
  norv_decoder_free(d);
}

// Threads: each with its own decoder and encoder on its own chart, all at
// once; each gets the bytes and pixels of one call at a time.
TEST(LibnorvThreads, IndependentObjectsOnEightThreads) {
  // The charts and files are made before the first thread starts and are only read afterwards, so
  // the threads share them without a lock.
  std::vector<Image> charts;
  std::vector<std::vector<uint8_t>> references;
  for (int n = 1; n <= 8; ++n) {
    charts.push_back(chart(n));
    references.push_back(referenceFile(n));
  }
  // The vector has its full size from the start and each thread appends only to its own string, so
  // no lock is needed here either.
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // already running.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        // The index moves on by one each round: thread 7 takes index 7 and then 0. Every chart is
        // thus used by two different threads, whose rounds may overlap.
        const int n = (t + round) % 8;
        CountingAllocator allocator;
        ChunkReader reader;
        reader.bytes = &references[n];
        reader.piece = 3000;
        Image decoded = test_host::blankImage(charts[n].width, charts[n].height);
        // Every other row as runs: the rows in `decoded` are the even ones.
        if (decodeWith(references[n], allocator, &reader, &decoded) != NORV_OK) {
          failures[t] += "decode failed; ";
        }
        for (uint32_t y = 0; y < decoded.height; y += 2) {
          if (std::memcmp(decoded.row(y), charts[n].row(y), decoded.stride()) != 0) {
            failures[t] += "row " + std::to_string(y) + " differs; ";
            break;
          }
        }
        std::vector<uint8_t> file;
        if (encodeWith(charts[n], allocator, EncodeOutput{true, nullptr}, &file) != NORV_OK ||
            file != references[n]) {
          failures[t] += "encode differs; ";
        }
        // One allocator served both the decode and the encode, so a nonzero count means that one
        // of them left a block behind.
        if (allocator.live != 0) failures[t] += "leaked; ";
      }
    });
  }
  // All threads are joined before the strings are read, which makes their writes visible here.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// A read callback that decodes another file with another decoder on the same
// thread: each object keeps its own input and allocator.
TEST(LibnorvThreads, ACallbackMayUseAnotherObject) {
  const Image inner = test_host::noiseImage(40, 30, 4, 50);
  const std::vector<uint8_t> innerFile = filterSave(inner, referenceFields(40, 30));
  const Image outer = test_host::noiseImage(500, 200, 5, 20);
  const std::vector<uint8_t> outerFile = filterSave(outer, referenceFields(500, 200));
  // Everything the callback needs travels in this struct through the user pointer: the outer
  // file's reader, the inner file with its expected picture, and the results.
  struct Nested {
    ChunkReader reader;
    const std::vector<uint8_t>* innerFile;
    const Image* inner;
    CountingAllocator innerAllocator;
    int decoded = 0;
    bool ok = true;
  } nested;
  nested.reader.bytes = &outerFile;
  // Small pieces make the outer decoder call back often, so the inner decode runs at several
  // points of the outer one. The check for more than two calls confirms it.
  nested.reader.piece = 100;
  nested.innerFile = &innerFile;
  nested.inner = &inner;
  // The lambda captures nothing, so it converts to the plain function pointer that set_reader
  // takes.
  auto read = [](void* user, void* buffer, size_t size) -> ptrdiff_t {
    auto& n = *static_cast<Nested*>(user);
    Image got = test_host::blankImage(40, 30);
    if (decodeWith(*n.innerFile, n.innerAllocator, nullptr, &got) != NORV_OK) n.ok = false;
    for (uint32_t y = 0; y < 30; y += 2) {
      if (std::memcmp(got.row(y), n.inner->row(y), got.stride()) != 0) n.ok = false;
    }
    n.decoded += 1;
    // Only after the inner decode is complete is the outer request answered, from the outer file's
    // own reader.
    return ChunkReader::read(&n.reader, buffer, size);
  };
  CountingAllocator allocator;
  norv_allocator hooks = allocator.hooks();
  norv_decoder* d = nullptr;
  ASSERT_EQ(norv_decoder_new(&d, &hooks), NORV_OK);
  ASSERT_EQ(norv_decoder_set_reader(d, read, &nested), NORV_OK);
  std::vector<uint8_t> image(outer.bits.size());
  ASSERT_EQ(norv_decoder_decode_image(d, image.data(), outer.stride(), image.size()), NORV_OK);
  norv_decoder_free(d);
  EXPECT_TRUE(image == outer.bits);
  EXPECT_GT(nested.decoded, 2);
  EXPECT_TRUE(nested.ok);
  EXPECT_EQ(allocator.live, 0u);
  // Each allocator has to balance by itself. A block taken from one and returned to the other
  // would leave the counts uneven.
  EXPECT_EQ(nested.innerAllocator.live, 0u);
}

}  // namespace

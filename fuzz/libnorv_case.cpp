// SPDX-License-Identifier: Apache-2.0
// The fuzz case of libnorv's entry points on one input: the first byte picks
// the limits, the input form and the piece size of a reader; the rest is the
// file. It relies on norv.h alone and aborts with a line on standard error at
// the first broken promise:
// - norv_probe describes exactly the header the bytes hold, or says why not;
// - a decoder reads the same header, refuses an image above its width or
//   height limit, and the whole image above its pixel limit, with nothing
//   allocated beyond itself, and otherwise decodes until the last row or a
//   failure, never past it;
// - packed rows, run rows and the whole image, from memory or from a reader in
//   pieces, give the same pixels and fail at the same row with the same status;
//   each run row adds up to the width;
// - memory stays within a bound of the width, and every block is given back;
// - what decodes encodes again, and decodes to the same pixels, unless a row
//   has more runs of 1-bits than the encoder takes, which it refuses.
#include "fuzz/libnorv_case.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/fail.h"
#include "norv.h"

namespace norv::fuzz {
namespace {

struct Counted {
  std::map<void*, size_t> blocks;
  size_t live = 0;
  size_t peak = 0;
  uint64_t calls = 0;
};

void* countedAlloc(void* user, size_t size) {
  auto& c = *static_cast<Counted*>(user);
  c.calls += 1;
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  c.blocks[block] = size;
  c.live += size;
  if (c.live > c.peak) c.peak = c.live;
  return block;
}

void countedFree(void* user, void* block) {
  auto& c = *static_cast<Counted*>(user);
  auto it = c.blocks.find(block);
  if (it == c.blocks.end()) fail("free of a block never given: %p", block);
  c.live -= it->second;
  c.blocks.erase(it);
  std::free(block);
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t position;
  size_t piece;
};

ptrdiff_t readPieces(void* user, void* buffer, size_t size) {
  auto& r = *static_cast<Reader*>(user);
  size_t n = r.size - r.position;
  if (n > size) n = size;
  if (n > r.piece) n = r.piece;
  if (n > 0) std::memcpy(buffer, r.data + r.position, n);
  r.position += n;
  return static_cast<ptrdiff_t>(n);
}

// Limits small enough that every input decodes in well under a second.
const norv_limits kLimits[4] = {
    {2048, 128, 1u << 18},  // pages in miniature
    {70000, 4, 1u << 19},   // rows with runs above 65535
    {16, 4096, 1u << 16},   // narrow and tall
    {1u << 20, 1u << 20, 1u << 20},
};
const size_t kPieces[8] = {1, 2, 3, 7, 28, 100, 4096, 1u << 20};

uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

void checkProbe(const uint8_t* file, size_t size, norv_status status, const norv_info& info) {
  const bool shortMagic = size >= 4 && std::memcmp(file, "QXRI", 4) == 0;
  const bool longMagic = size >= 4 && std::memcmp(file, "QXRi", 4) == 0;
  const bool prefix =
      size == 0 ||
      (size < 4 && (std::memcmp(file, "QXRI", size) == 0 || std::memcmp(file, "QXRi", size) == 0));
  norv_status want = NORV_ERR_NOT_NORV;
  if (shortMagic) want = size >= 28 ? NORV_OK : NORV_ERR_HEADER_TRUNCATED;
  if (longMagic) want = size >= 44 ? NORV_OK : NORV_ERR_HEADER_TRUNCATED;
  if (prefix) want = NORV_ERR_HEADER_TRUNCATED;
  if (status != want) fail("probe of %zu bytes: status %d, want %d", size, status, want);
  if (status != NORV_OK) return;
  const uint32_t width = shortMagic ? le16(file + 10) : le32(file + 14);
  const uint32_t height = shortMagic ? le16(file + 12) : le32(file + 18);
  const uint32_t flags = shortMagic ? le32(file + 4) : le32(file + 8);
  const uint8_t* palette = file + (shortMagic ? 20 : 36);
  if (info.width != width || info.height != height)
    fail("probe: geometry %u x %u", info.width, info.height);
  if (info.orientation != ((flags & 0xF0) != 0 ? 4u : 1u))
    fail("probe: orientation %u", info.orientation);
  if (info.header_kind != (shortMagic ? NORV_HEADER_SHORT : NORV_HEADER_LONG))
    fail("probe: header kind");
  for (int i = 0; i < 2; ++i) {
    const norv_color& c = info.palette[i];
    if (c.blue != palette[4 * i] || c.green != palette[4 * i + 1] || c.red != palette[4 * i + 2]) {
      fail("probe: palette entry %d", i);
    }
  }
}

// A decode in one form: the pixels of the rows it delivered, and how it ended.
struct Result {
  norv_status header = NORV_OK;
  norv_status status = NORV_OK;
  norv_info info{};
  uint32_t rows = 0;
  std::vector<uint8_t> pixels;
};

enum class Form { Packed, Runs, Whole, Mixed };

void paintRuns(const uint16_t* runs, size_t count, uint32_t width, uint8_t* row) {
  uint64_t x = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i % 2 == 1) {
      for (uint64_t p = x; p < x + runs[i] && p < width; ++p)
        row[p / 8] |= static_cast<uint8_t>(0x80u >> (p % 8));
    }
    x += runs[i];
  }
  if (x != width)
    fail("run row of %zu runs adds up to %llu, width %u", count, static_cast<unsigned long long>(x),
         width);
}

Result decode(const uint8_t* file, size_t size, const norv_limits& limits, Form form,
              size_t piece) {
  Result r;
  Counted counted;
  norv_allocator hooks{countedAlloc, countedFree, &counted};
  norv_decoder* d = nullptr;
  if (norv_decoder_new(&d, &hooks) != NORV_OK) fail("decoder_new failed");
  Reader reader{file, size, 0, piece};
  norv_status set = piece == 0 ? norv_decoder_set_memory(d, file, size)
                               : norv_decoder_set_reader(d, readPieces, &reader);
  if (set != NORV_OK) fail("setting the input: %d", set);
  if (norv_decoder_set_limits(d, &limits) != NORV_OK) fail("set_limits before the header");
  r.header = norv_decoder_read_header(d, &r.info);
  if (r.header == NORV_OK) {
    // The pixel limit is the whole-image forms'; the case holds every form to
    // it, so that rows of a huge header are not decoded.
    size_t need = 0;
    const norv_status whole = norv_decoder_image_size(d, 0, &need);
    const size_t span = (static_cast<size_t>(r.info.width) + 7) / 8 * r.info.height;
    if (whole == NORV_ERR_PIXEL_LIMIT) {
      if (norv_decoder_status(d) != NORV_OK) fail("the pixel limit is kept");
      r.header = whole;
    } else if (whole != NORV_OK || need != span) {
      fail("image size: status %d, %zu bytes for %u x %u", whole, need, r.info.width,
           r.info.height);
    }
  }
  const bool limited = r.header == NORV_ERR_WIDTH_LIMIT || r.header == NORV_ERR_HEIGHT_LIMIT ||
                       r.header == NORV_ERR_PIXEL_LIMIT;
  if (limited) {
    if (counted.calls != 1)
      fail("a refused header cost %llu allocations",
           static_cast<unsigned long long>(counted.calls));
    const uint64_t pixels = uint64_t{r.info.width} * r.info.height;
    if (r.info.width <= limits.max_width && r.info.width <= NORV_MAX_WIDTH &&
        r.info.height <= limits.max_height && pixels <= limits.max_pixels) {
      fail("%u x %u refused under limits %u, %u, %llu", r.info.width, r.info.height,
           limits.max_width, limits.max_height, static_cast<unsigned long long>(limits.max_pixels));
    }
  }
  r.status = r.header;
  const size_t stride = (static_cast<size_t>(r.info.width) + 7) / 8;
  if (r.header == NORV_OK) {
    r.pixels.assign(stride * r.info.height, 0);
    std::vector<uint8_t> row(stride + 1);
    if (form == Form::Whole) {
      r.status = norv_decoder_decode_image(d, r.pixels.data(), stride, r.pixels.size());
    }
    for (uint32_t y = 0; y < r.info.height && r.status == NORV_OK && form != Form::Whole; ++y) {
      const bool runs = form == Form::Runs || (form == Form::Mixed && y % 2 == 1);
      if (runs) {
        const uint16_t* entries = nullptr;
        size_t count = 0;
        r.status = norv_decoder_next_runs(d, &entries, &count);
        if (r.status == NORV_OK)
          paintRuns(entries, count, r.info.width, r.pixels.data() + y * stride);
      } else {
        row[stride] = 0x5C;
        r.status = norv_decoder_next_row(d, row.data(), stride);
        if (row[stride] != 0x5C) fail("next_row wrote past the row");
        if (r.status == NORV_OK) {
          if (r.info.width % 8 != 0 && (row[stride - 1] & (0xFFu >> (r.info.width % 8))) != 0) {
            fail("bits after the last pixel are set in row %u", y);
          }
          if (stride > 0) std::memcpy(r.pixels.data() + y * stride, row.data(), stride);
        }
      }
    }
    r.rows = norv_decoder_rows_done(d);
    if (r.status == NORV_OK && r.rows != r.info.height)
      fail("%u rows of %u", r.rows, r.info.height);
    if (r.status != NORV_OK && r.status != NORV_ERR_BODY_TRUNCATED)
      fail("decode status %d", r.status);
    if (r.status != NORV_OK && norv_decoder_status(d) != r.status) fail("the failure is not kept");
    // Rows after the one that failed are not there.
    r.pixels.resize(stride * r.rows);
  }
  // The lists (2 * width + 8 entries each, since a row may hold an empty run
  // at every pixel), the run row, the coder's buffer and models.
  const size_t bound = 400000 + 24 * static_cast<size_t>(r.info.width);
  if (counted.peak > bound) fail("peak memory %zu for width %u", counted.peak, r.info.width);
  norv_decoder_free(d);
  if (!counted.blocks.empty()) fail("%zu block(s) not given back", counted.blocks.size());
  return r;
}

void sameResult(const Result& a, const Result& b, const char* what) {
  if (a.header != b.header) fail("%s: header status %d against %d", what, a.header, b.header);
  if (a.status != b.status) fail("%s: status %d against %d", what, a.status, b.status);
  if (a.rows != b.rows) fail("%s: %u rows against %u", what, a.rows, b.rows);
  if (a.pixels != b.pixels) fail("%s: other pixels", what);
}

// Whether a packed row has more runs of 1-bits than the encoder takes.
bool overRunBound(const uint8_t* row, uint32_t width) {
  uint32_t runs = 0;
  bool previous = false;
  for (uint32_t x = 0; x < width; ++x) {
    const bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
    if (bit && !previous) ++runs;
    previous = bit;
  }
  return runs > NORV_MAX_ONE_RUNS_PER_ROW;
}

void roundTrip(const Result& decoded) {
  const size_t stride = (static_cast<size_t>(decoded.info.width) + 7) / 8;
  void* data = nullptr;
  size_t size = 0;
  norv_info fields = decoded.info;
  const norv_status status =
      norv_encode_memory(&fields, decoded.pixels.data(), stride, &data, &size);
  bool overBound = false;
  for (uint32_t y = 0; y < decoded.info.height && !overBound; ++y)
    overBound = overRunBound(decoded.pixels.data() + y * stride, decoded.info.width);
  // A row that some readers cannot hold decodes here but is not written.
  if (overBound) {
    if (status != NORV_ERR_ARGUMENT || data != nullptr)
      fail("encoding a row over the run bound: %d", status);
    return;
  }
  if (status != NORV_OK) fail("encoding what decoded: %d", status);
  std::vector<uint8_t> again(decoded.pixels.size());
  norv_info info{};
  const norv_status back =
      norv_decode_memory(data, size, again.data(), stride, again.size(), &info);
  if (back != NORV_OK) fail("decoding what was encoded: %d", back);
  if (again != decoded.pixels) fail("the round trip changed the pixels");
  if (info.width != fields.width || info.height != fields.height ||
      info.orientation != fields.orientation || info.x_resolution != fields.x_resolution ||
      info.y_resolution != fields.y_resolution) {
    fail("the round trip changed the fields");
  }
  norv_free(data);
}

}  // namespace

void libnorvCase(const uint8_t* data, size_t size) {
  if (size < kLibnorvPrefix) return;
  const uint8_t options = data[0];
  const norv_limits& limits = kLimits[options & 3];
  const size_t piece = kPieces[(options >> 2) & 7];
  const uint8_t* file = data + kLibnorvPrefix;
  const size_t fileSize = size - kLibnorvPrefix;

  // Exactly the file's bytes on the heap, so that a read past them shows.
  std::vector<uint8_t> bytes(file, file + fileSize);
  norv_info info{};
  checkProbe(bytes.data(), bytes.size(),
             norv_probe(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &info), info);

  const Result packed = decode(bytes.data(), bytes.size(), limits, Form::Packed, 0);
  const bool limited = packed.header == NORV_ERR_WIDTH_LIMIT ||
                       packed.header == NORV_ERR_HEIGHT_LIMIT ||
                       packed.header == NORV_ERR_PIXEL_LIMIT;
  const norv_status probed = norv_probe(bytes.data(), bytes.size(), &info);
  if (limited ? probed != NORV_OK : packed.header != probed) {
    fail("the decoder's header says %d, the probe %d", packed.header, probed);
  }
  const Result runs = decode(bytes.data(), bytes.size(), limits, Form::Runs, 0);
  sameResult(packed, runs, "run rows");
  const Result streamed = decode(bytes.data(), bytes.size(), limits,
                                 (options & 0x20) != 0 ? Form::Whole : Form::Mixed, piece);
  sameResult(packed, streamed, "from a reader");
  // The fields go back into a header of the kind the geometry asks for.
  const norv_info& f = packed.info;
  const bool fits =
      f.width > 65535 || f.height > 65535 || (f.x_resolution <= 65535 && f.y_resolution <= 65535);
  if (packed.status == NORV_OK && fits) roundTrip(packed);
}

}  // namespace norv::fuzz

// SPDX-License-Identifier: Apache-2.0
// The decoder: the load's own steps (readHeader, createRowDecoder,
// decodeNextRow) pulled one row at a time, each row handed over packed or
// as the run row the filter delivers.
#include <cstring>

#include "coder/coder_state.h"
#include "coder/debug_check.h"
#include "filter/drivers.h"
#include "format/header.h"
#include "host/kernel_services.h"
#include "libnorv/context.h"
#include "libnorv/message.h"
#include "rows/packed_row.h"
#include "rows/row_decoder.h"

namespace {

using namespace norv;
using namespace norv::lib;

// The load's I/O buffer: the size the save writes its body in.
constexpr uint32_t DECODE_BUFFER_SIZE = 0x8000;

constexpr uint8_t SHORT_MAGIC[4] = {'Q', 'X', 'R', 'I'};
constexpr uint8_t LONG_MAGIC[4] = {'Q', 'X', 'R', 'i'};

enum class Phase { NoInput, Ready, HeaderRead };

// The widest row the header promises the caller is the widest the row
// decoder holds.
static_assert(NORV_MAX_WIDTH == MAX_DECODE_WIDTH);

size_t bytesPerRow(uint32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

// What the first `size` bytes of a file say: a header of either kind, the
// start of one, or something else.
norv_status classify(const uint8_t* bytes, size_t size, HeaderKind& kind) {
  if (size == 0) return NORV_ERR_HEADER_TRUNCATED;
  if (size < 4) {
    const bool prefix =
        std::memcmp(bytes, SHORT_MAGIC, size) == 0 || std::memcmp(bytes, LONG_MAGIC, size) == 0;
    return prefix ? NORV_ERR_HEADER_TRUNCATED : NORV_ERR_NOT_NORV;
  }
  kind = headerKind(bytes);
  if (kind == HeaderKind::Other) return NORV_ERR_NOT_NORV;
  const size_t need = kind == HeaderKind::Long ? LONG_HEADER_SIZE : SHORT_HEADER_SIZE;
  return size < need ? NORV_ERR_HEADER_TRUNCATED : NORV_OK;
}

// The fields of a whole header. The palette entries hold their colours in
// the order of the host's palette entries: blue, green, red.
norv_info describe(const uint8_t* header, HeaderKind kind) {
  const HeaderFields fields = readHeaderFields(kind, header);
  uint8_t palette[8];
  headerPalette(kind, header, palette);
  norv_info info{};
  info.width = fields.width;
  info.height = fields.height;
  info.x_resolution = fields.xResolution;
  info.y_resolution = fields.yResolution;
  info.orientation = orientationFromFlags(fields.flags);
  for (int i = 0; i < 2; ++i) {
    info.palette[i] = norv_color{palette[4 * i + 2], palette[4 * i + 1], palette[4 * i]};
  }
  info.bits_per_pixel = fields.bitsPerPixel;
  info.header_kind = kind == HeaderKind::Long ? NORV_HEADER_LONG : NORV_HEADER_SHORT;
  return info;
}

// A decoded list as a packed row: entries 2k + 1 and 2k + 2 bound a run of
// 1-bits, and an odd count leaves the last run open to the width. The
// decoder keeps every entry within 0..width, in order, and ends the list
// with sentinels beyond every width.
void packRow(const int32_t* list, [[maybe_unused]] int32_t changes, uint32_t width, uint8_t* row) {
  NORV_CHECK(list[changes + 1] == TRANSITION_END);
  int32_t i = 1;
  const auto first = static_cast<uint32_t>(list[1]);  // an end sentinel when there is none
  paintPackedRow(row, width, first, [list, &i](uint32_t end, auto turn) {
    int32_t k = i;  // in a register while the words are turned
    for (; static_cast<uint32_t>(list[k]) < end; ++k) turn(static_cast<uint32_t>(list[k]));
    i = k;
  });
}

}  // namespace

struct norv_decoder {
  Context context;
  Source source;
  norv_limits limits{NORV_DEFAULT_MAX_WIDTH, NORV_DEFAULT_MAX_HEIGHT, NORV_DEFAULT_MAX_PIXELS};
  Phase phase = Phase::NoInput;
  norv_status failure = NORV_OK;
  norv_status headerStatus = NORV_OK;  // what reading the header gave, for later calls
  Message kept;                        // says what `failure` is
  Message refused;                     // says what the last call refused (not kept) was
  bool refusedLast = false;            // which of the two the last failed call returned
  norv_info info{};
  CoderState* coder = nullptr;  // from the first row on
  uint8_t* runRow = nullptr;    // from the first run row on
  uint32_t rowsDone = 0;
};

namespace {

// A kept failure; a file's carries its errno, a limit's the numbers.
norv_status fail(norv_decoder& d, norv_status status) {
  if (d.failure == NORV_OK) {
    d.failure = status;
    const bool file = status == NORV_ERR_OPEN || status == NORV_ERR_READ;
    setOsMessage(d.kept, status, file ? d.source.osError : 0);
    const norv_info& i = d.info;
    if (status == NORV_ERR_WIDTH_LIMIT) {
      formatMessage(d.kept, "%s: %u pixels wide, the limit %u", norv_strerror(status), i.width,
                    d.limits.max_width < NORV_MAX_WIDTH ? d.limits.max_width : NORV_MAX_WIDTH);
    } else if (status == NORV_ERR_HEIGHT_LIMIT) {
      formatMessage(d.kept, "%s: %u rows, the limit %u", norv_strerror(status), i.height,
                    d.limits.max_height);
    }
  }
  d.refusedLast = false;
  return d.failure;
}

// The kept failure, or what reading the header gave, returned again.
norv_status again(norv_decoder& d, norv_status status) {
  if (status != NORV_OK) d.refusedLast = false;
  return status;
}

// A call made wrongly: nothing changes but the message.
norv_status refuse(norv_decoder& d, norv_status status) {
  setMessage(d.refused, status);
  d.refusedLast = true;
  return status;
}

// A codec failure as the caller should see it: a read that found the end is
// a truncated body, one that failed is the input's error.
norv_status codecFailure(const norv_decoder& d, FltStatus status) {
  if (status == FLT_ERR_NO_MEMORY) return NORV_ERR_NO_MEMORY;
  return d.source.failed ? NORV_ERR_READ : NORV_ERR_BODY_TRUNCATED;
}

norv_status checkLimits(const norv_decoder& d) {
  const norv_info& info = d.info;
  const uint32_t maxWidth =
      d.limits.max_width < NORV_MAX_WIDTH ? d.limits.max_width : NORV_MAX_WIDTH;
  if (info.width > maxWidth) return NORV_ERR_WIDTH_LIMIT;
  if (info.height > d.limits.max_height) return NORV_ERR_HEIGHT_LIMIT;
  return NORV_OK;
}

norv_status readHeaderOnce(norv_decoder& d) {
  // An input that could not be opened is the failure kept.
  if (d.phase == Phase::NoInput) {
    return d.failure != NORV_OK ? again(d, d.failure) : refuse(d, NORV_ERR_STATE);
  }
  if (d.phase != Phase::Ready) return again(d, d.headerStatus);
  uint8_t header[LONG_HEADER_SIZE] = {};
  HeaderKind kind = HeaderKind::Short;
  FltStatus read = FLT_OK;
  {
    Enter enter(d.context);
    read = readHeader(OBJECT_HANDLE, header, kind);
  }
  norv_status status = NORV_OK;
  if (read != FLT_OK && d.source.failed) {
    status = NORV_ERR_READ;
  } else {
    // A short read leaves in `header` every byte the input had, and moves
    // nothing; a complete one may have moved past a longer header.
    uint64_t got = LONG_HEADER_SIZE;
    if (read != FLT_OK && d.source.position < LONG_HEADER_SIZE) got = d.source.position;
    status = classify(header, static_cast<size_t>(got), kind);
    if (status == NORV_OK) {
      d.info = describe(header, kind);
      status = checkLimits(d);
    }
  }
  d.phase = Phase::HeaderRead;
  d.headerStatus = status;
  return status == NORV_OK ? NORV_OK : fail(d, status);
}

// Everything before a row: the header, the coder on the first row, and a
// row left to decode.
norv_status prepareRow(norv_decoder& d) {
  if (d.failure != NORV_OK) return again(d, d.failure);
  const norv_status header = readHeaderOnce(d);
  if (header != NORV_OK) return header;
  if (d.rowsDone >= d.info.height) return refuse(d, NORV_ERR_STATE);
  if (d.coder == nullptr) {
    Enter enter(d.context);
    const FltStatus status =
        createRowDecoder(&d.coder, OBJECT_HANDLE, d.info.width, DECODE_BUFFER_SIZE);
    if (status != FLT_OK) return fail(d, codecFailure(d, status));
  }
  return NORV_OK;
}

norv_status decodeInto(norv_decoder& d, uint8_t* row) {
  const int32_t* list = nullptr;
  int32_t changes = 0;
  FltStatus status = FLT_OK;
  {
    Enter enter(d.context);
    status = decodeNextRow(*d.coder, list, changes);
  }
  if (status != FLT_OK) return fail(d, codecFailure(d, status));
  packRow(list, changes, d.info.width, row);
  d.rowsDone += 1;
  return NORV_OK;
}

// What the whole-image forms check before a pixel is written: the pixel
// limit (refused, not kept: the rows can still be read one at a time), then
// the stride, and the span it gives.
norv_status checkImage(norv_decoder& d, const void* pixels, size_t stride, size_t& span) {
  const norv_info& i = d.info;
  if (static_cast<uint64_t>(i.width) * i.height > d.limits.max_pixels) {
    setMessage(d.refused, NORV_ERR_PIXEL_LIMIT);
    formatMessage(d.refused, "%s: %u x %u pixels, the limit %llu for a whole image",
                  norv_strerror(NORV_ERR_PIXEL_LIMIT), i.width, i.height,
                  static_cast<unsigned long long>(d.limits.max_pixels));
    d.refusedLast = true;
    return NORV_ERR_PIXEL_LIMIT;
  }
  const size_t rowBytes = bytesPerRow(i.width);
  if (stride < rowBytes) return refuse(d, NORV_ERR_ARGUMENT);
  if (!rowsFit(pixels, stride, rowBytes, i.height, span)) return refuse(d, NORV_ERR_ARGUMENT);
  return NORV_OK;
}

}  // namespace

extern "C" {

norv_status norv_probe(const void* data, size_t size, norv_info* info) {
  if ((data == nullptr && size != 0) || info == nullptr) return NORV_ERR_ARGUMENT;
  const auto* bytes = static_cast<const uint8_t*>(data);
  HeaderKind kind = HeaderKind::Short;
  const norv_status status =
      classify(bytes, size < LONG_HEADER_SIZE ? size : LONG_HEADER_SIZE, kind);
  if (status != NORV_OK) return status;
  *info = describe(bytes, kind);
  return NORV_OK;
}

norv_status norv_decoder_new(norv_decoder** decoder, const norv_allocator* allocator) {
  const norv_status status = createObject(decoder, allocator);
  if (status == NORV_OK) (*decoder)->context.source = &(*decoder)->source;
  return status;
}

void norv_decoder_free(norv_decoder* decoder) {
  if (decoder == nullptr) return;
  {
    Enter enter(decoder->context);
    if (decoder->runRow != nullptr) krnFree(decoder->runRow);
    if (decoder->coder != nullptr) coderRelease(decoder->coder);
  }
  closeSourceFile(decoder->source);
  destroyObject(decoder);
}

norv_status norv_decoder_set_memory(norv_decoder* decoder, const void* data, size_t size) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  if (data == nullptr && size != 0) return refuse(*decoder, NORV_ERR_ARGUMENT);
  if (decoder->failure != NORV_OK) return again(*decoder, decoder->failure);
  if (decoder->phase != Phase::NoInput) return refuse(*decoder, NORV_ERR_STATE);
  decoder->source.memory = true;
  decoder->source.data = static_cast<const uint8_t*>(data);
  decoder->source.size = size;
  decoder->phase = Phase::Ready;
  return NORV_OK;
}

norv_status norv_decoder_set_file(norv_decoder* decoder, const char* path) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  if (path == nullptr) return refuse(*decoder, NORV_ERR_ARGUMENT);
  if (decoder->failure != NORV_OK) return again(*decoder, decoder->failure);
  if (decoder->phase != Phase::NoInput) return refuse(*decoder, NORV_ERR_STATE);
  if (!openSourceFile(decoder->source, path)) return fail(*decoder, NORV_ERR_OPEN);
  decoder->phase = Phase::Ready;
  return NORV_OK;
}

norv_status norv_decoder_set_reader(norv_decoder* decoder, norv_read_fn read, void* user) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  if (read == nullptr) return refuse(*decoder, NORV_ERR_ARGUMENT);
  if (decoder->failure != NORV_OK) return again(*decoder, decoder->failure);
  if (decoder->phase != Phase::NoInput) return refuse(*decoder, NORV_ERR_STATE);
  decoder->source.read = read;
  decoder->source.user = user;
  decoder->phase = Phase::Ready;
  return NORV_OK;
}

norv_status norv_decoder_set_limits(norv_decoder* decoder, const norv_limits* limits) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  if (limits == nullptr) return refuse(*decoder, NORV_ERR_ARGUMENT);
  if (decoder->phase != Phase::NoInput && decoder->phase != Phase::Ready) {
    return refuse(*decoder, NORV_ERR_STATE);
  }
  decoder->limits = *limits;
  return NORV_OK;
}

norv_status norv_decoder_read_header(norv_decoder* decoder, norv_info* info) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  if (info == nullptr) return refuse(*decoder, NORV_ERR_ARGUMENT);
  const norv_status status = readHeaderOnce(*decoder);
  // A header refused for its size is still described.
  if (status == NORV_OK || status == NORV_ERR_WIDTH_LIMIT || status == NORV_ERR_HEIGHT_LIMIT ||
      status == NORV_ERR_PIXEL_LIMIT) {
    *info = decoder->info;
  }
  if (status != NORV_OK) return status;
  return again(*decoder, decoder->failure);
}

norv_status norv_decoder_next_row(norv_decoder* decoder, void* row, size_t size) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  norv_decoder& d = *decoder;
  const norv_status ready = prepareRow(d);
  if (ready != NORV_OK) return ready;
  const size_t rowBytes = bytesPerRow(d.info.width);
  if (size < rowBytes || (row == nullptr && rowBytes > 0)) return refuse(d, NORV_ERR_ARGUMENT);
  // A row of width 0 has no bytes, and may come as null.
  uint8_t noPixels = 0;
  return decodeInto(d, rowBytes > 0 ? static_cast<uint8_t*>(row) : &noPixels);
}

norv_status norv_decoder_next_runs(norv_decoder* decoder, const uint16_t** runs, size_t* count) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  if (runs == nullptr || count == nullptr) return refuse(*decoder, NORV_ERR_ARGUMENT);
  norv_decoder& d = *decoder;
  const norv_status ready = prepareRow(d);
  if (ready != NORV_OK) return ready;
  const int32_t* list = nullptr;
  int32_t changes = 0;
  FltStatus status = FLT_OK;
  {
    Enter enter(d.context);
    if (d.runRow == nullptr) {
      // prepareRow has made the coder, so the width is one the lists serve.
      d.runRow = static_cast<uint8_t*>(krnAlloc(runRowBytesFor(d.info.width)));
      if (d.runRow == nullptr) status = FLT_ERR_NO_MEMORY;
    }
    if (status == FLT_OK) status = decodeNextRow(*d.coder, list, changes);
  }
  if (status != FLT_OK) return fail(d, codecFailure(d, status));
  const int32_t n =
      runRowFromDecodedRow(list, changes, d.runRow, static_cast<int32_t>(d.info.width));
  // The entries start 4 bytes into a block aligned for any type.
  *runs = reinterpret_cast<const uint16_t*>(d.runRow + 4);
  *count = static_cast<size_t>(n);
  d.rowsDone += 1;
  return NORV_OK;
}

norv_status norv_decoder_decode_image(norv_decoder* decoder, void* pixels, size_t stride,
                                      size_t size) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  norv_decoder& d = *decoder;
  if (d.failure != NORV_OK) return again(d, d.failure);
  const norv_status header = readHeaderOnce(d);
  if (header != NORV_OK) return header;
  if (d.rowsDone != 0) return refuse(d, NORV_ERR_STATE);
  size_t span = 0;
  const norv_status fits = checkImage(d, pixels, stride, span);
  if (fits != NORV_OK) return fits;
  const size_t rowBytes = bytesPerRow(d.info.width);
  if (pixels == nullptr && rowBytes > 0 && d.info.height > 0) return refuse(d, NORV_ERR_ARGUMENT);
  if (size < span) return refuse(d, NORV_ERR_ARGUMENT);
  auto* out = static_cast<uint8_t*>(pixels);
  for (uint32_t y = 0; y < d.info.height; ++y) {
    const norv_status ready = prepareRow(d);
    if (ready != NORV_OK) return ready;
    uint8_t noPixels = 0;
    const norv_status status =
        decodeInto(d, rowBytes > 0 ? out + static_cast<size_t>(y) * stride : &noPixels);
    if (status != NORV_OK) return status;
  }
  return NORV_OK;
}

norv_status norv_decoder_image_size(norv_decoder* decoder, size_t stride, size_t* size) {
  if (decoder == nullptr) return NORV_ERR_ARGUMENT;
  norv_decoder& d = *decoder;
  if (size == nullptr) return refuse(d, NORV_ERR_ARGUMENT);
  if (d.failure != NORV_OK) return again(d, d.failure);
  const norv_status header = readHeaderOnce(d);
  if (header != NORV_OK) return header;
  size_t span = 0;
  const norv_status fits =
      checkImage(d, nullptr, stride == 0 ? bytesPerRow(d.info.width) : stride, span);
  if (fits == NORV_OK) *size = span;
  return fits;
}

uint32_t norv_decoder_rows_done(const norv_decoder* decoder) {
  return decoder != nullptr ? decoder->rowsDone : 0;
}

norv_status norv_decoder_status(const norv_decoder* decoder) {
  return decoder != nullptr ? decoder->failure : NORV_ERR_ARGUMENT;
}

const char* norv_decoder_message(const norv_decoder* decoder) {
  if (decoder == nullptr) return "";
  return decoder->refusedLast ? decoder->refused.text : decoder->kept.text;
}

int norv_decoder_os_error(const norv_decoder* decoder) {
  if (decoder == nullptr) return 0;
  return decoder->refusedLast ? decoder->refused.osError : decoder->kept.osError;
}

norv_status norv_decode_memory(const void* data, size_t size, void* pixels, size_t stride,
                               size_t pixels_size, norv_info* info) {
  norv_decoder* d = nullptr;
  norv_status status = norv_decoder_new(&d, nullptr);
  if (status != NORV_OK) return status;
  status = norv_decoder_set_memory(d, data, size);
  norv_info header{};
  if (status == NORV_OK) status = norv_decoder_read_header(d, &header);
  // Filled also when a limit refused the header.
  if (header.header_kind != 0 && info != nullptr) *info = header;
  if (status == NORV_OK) status = norv_decoder_decode_image(d, pixels, stride, pixels_size);
  norv_decoder_free(d);
  return status;
}

}  // extern "C"

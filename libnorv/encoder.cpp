// SPDX-License-Identifier: Apache-2.0
// The encoder: the save's own steps pushed one row at a time. The header is
// built from the fields as fltSave builds it from the host's bitmap and
// palette block, and the rows go through createRowEncoder, encodeRow and
// finishEncoding, so the bytes are those of fltSave for the same image.
#include <cstdlib>
#include <cstring>

#include "coder/coder_state.h"
#include "coder/encoder.h"
#include "filter/drivers.h"
#include "format/header.h"
#include "libnorv/context.h"
#include "libnorv/message.h"
#include "rows/readable_row.h"
#include "rows/row_encoder.h"

namespace {

using namespace norv;
using namespace norv::lib;

static_assert(NORV_MAX_ONE_RUNS_PER_ROW == MAX_ONE_RUNS_PER_ROW);

// Turns rows of packed 1-bit pixels into an encoded stream that goes to memory, a file or a
// caller's write function. One set call picks the sink, start sends the header and makes the
// coder, the push calls feed rows in order, and finish ends the stream once exactly the promised
// height has been pushed. The phase enforces that order, while the first codec or sink failure is
// kept and returned by the later start, push and finish calls. Codec calls run inside an Enter
// scope on the encoder's context, which points at its sink.
enum class Phase { NoOutput, Ready, Rows, Finished };

// Rounds up to whole bytes: a width of 17 gives 24 / 8 = 3, and a width of 0 gives 0.
size_t bytesPerRow(uint32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

bool fitsShortHeader(const norv_info& fields) {
  return fields.width <= SHORT_HEADER_MAX_DIMENSION && fields.height <= SHORT_HEADER_MAX_DIMENSION;
}

// The fields the header cannot hold as given are refused, not cut; the
// message names the first such field, its value and what it may be.
bool checkFields(const norv_info& fields, Message& message) {
  if (fields.orientation != 1 && fields.orientation != 4) {
    // 0 is what a norv_info that was only zeroed holds.
    formatMessage(
        message, "orientation must be 1 (the first row is the top) or 4 (the bottom), not %u%s",
        fields.orientation,
        fields.orientation == 0 ? ": NORV_INFO_INIT and norv_info_init give the defaults" : "");
    return false;
  }
  if (fields.width > NORV_MAX_WIDTH) {
    formatMessage(message, "width must be at most %u, not %u", NORV_MAX_WIDTH, fields.width);
    return false;
  }
  if (!fitsShortHeader(fields)) return true;
  const struct {
    const char* name;
    uint32_t value;
  } resolutions[] = {{"x_resolution", fields.x_resolution}, {"y_resolution", fields.y_resolution}};
  for (const auto& r : resolutions) {
    if (r.value > SHORT_HEADER_MAX_DIMENSION) {
      formatMessage(message, "%s must be at most %u in an image of at most %u x %u pixels, not %u",
                    r.name, SHORT_HEADER_MAX_DIMENSION, SHORT_HEADER_MAX_DIMENSION,
                    SHORT_HEADER_MAX_DIMENSION, r.value);
      return false;
    }
  }
  return true;
}

// The header, as fltSave makes it from a host's bitmap and palette block
// (entries at bytes 8 and 12, blue, green, red).
uint32_t headerFor(const norv_info& fields, uint8_t header[LONG_HEADER_SIZE]) {
  // The caller's bits_per_pixel and header_kind are not read here or in validFields, so they have
  // no effect on the header.
  FltBitmap bitmap{};
  bitmap.width = fields.width;
  bitmap.height = fields.height;
  bitmap.orientation = fields.orientation;
  bitmap.xResolution = fields.x_resolution;
  bitmap.yResolution = fields.y_resolution;
  uint8_t block[16] = {};
  for (int i = 0; i < 2; ++i) {
    // For i = 1 the colour lands at bytes 12, 13 and 14; byte 15, like byte 11 of the first entry,
    // stays zero.
    block[8 + 4 * i] = fields.palette[i].blue;
    block[9 + 4 * i] = fields.palette[i].green;
    block[10 + 4 * i] = fields.palette[i].red;
  }
  return buildHeader(bitmap, block, header);
}

}  // namespace

struct norv_encoder {
  Context context;
  Sink sink;
  Phase phase = Phase::NoOutput;
  norv_status failure = NORV_OK;
  Message kept;              // says what `failure` is
  Message refused;           // says what the last call refused (not kept) was
  bool refusedLast = false;  // which of the two the last failed call returned
  norv_info fields{};
  CoderState* coder = nullptr;
  uint32_t rowsDone = 0;
};

namespace {

// A kept failure: the encoder can never finish, so a file it was writing
// under a temporary name goes at once. A file's failure carries its errno.
norv_status fail(norv_encoder& e, norv_status status) {
  if (e.failure == NORV_OK) {
    e.failure = status;
    setOsMessage(e.kept, status, status == NORV_ERR_NO_MEMORY ? 0 : e.sink.osError);
  }
  e.refusedLast = false;
  abandonSinkFile(e.context, e.sink);
  return e.failure;
}

// The kept failure, returned again by a later call.
norv_status again(norv_encoder& e) {
  e.refusedLast = false;
  return e.failure;
}

// A call made wrongly: nothing changes but the message.
norv_status refuse(norv_encoder& e, norv_status status) {
  setMessage(e.refused, status);
  e.refusedLast = true;
  return status;
}

// The codec's failures are its allocations and its writes; a write failed
// for the reason the sink recorded.
norv_status codecFailure(const norv_encoder& e, FltStatus status) {
  if (status == FLT_ERR_NO_MEMORY) return NORV_ERR_NO_MEMORY;
  return e.sink.failure != NORV_OK ? e.sink.failure : NORV_ERR_WRITE;
}

// Both finish and free come through here; clearing the pointer makes the second call do nothing.
void releaseCoder(norv_encoder& e) {
  if (e.coder == nullptr) return;
  Enter enter(e.context);
  coderRelease(e.coder);
  e.coder = nullptr;
}

}  // namespace

extern "C" {

norv_status norv_encoder_new(norv_encoder** encoder, const norv_allocator* allocator) {
  const norv_status status = createObject(encoder, allocator);
  if (status == NORV_OK) (*encoder)->context.sink = &(*encoder)->sink;
  return status;
}

void norv_encoder_free(norv_encoder* encoder) {
  if (encoder == nullptr) return;
  releaseCoder(*encoder);
  abandonSinkFile(encoder->context, encoder->sink);
  if (encoder->sink.data != nullptr) release(encoder->context, encoder->sink.data);
  destroyObject(encoder);
}

norv_status norv_encoder_set_memory(norv_encoder* encoder) {
  if (encoder == nullptr) return NORV_ERR_ARGUMENT;
  if (encoder->failure != NORV_OK) return again(*encoder);
  if (encoder->phase != Phase::NoOutput) return refuse(*encoder, NORV_ERR_STATE);
  encoder->sink.memory = true;
  encoder->phase = Phase::Ready;
  return NORV_OK;
}

norv_status norv_encoder_set_file(norv_encoder* encoder, const char* path) {
  if (encoder == nullptr) return NORV_ERR_ARGUMENT;
  if (path == nullptr) return refuse(*encoder, NORV_ERR_ARGUMENT);
  if (encoder->failure != NORV_OK) return again(*encoder);
  if (encoder->phase != Phase::NoOutput) return refuse(*encoder, NORV_ERR_STATE);
  const norv_status status = createSinkFile(encoder->context, encoder->sink, path);
  if (status != NORV_OK) return fail(*encoder, status);
  encoder->phase = Phase::Ready;
  return NORV_OK;
}

norv_status norv_encoder_set_writer(norv_encoder* encoder, norv_write_fn write, void* user) {
  if (encoder == nullptr) return NORV_ERR_ARGUMENT;
  if (write == nullptr) return refuse(*encoder, NORV_ERR_ARGUMENT);
  if (encoder->failure != NORV_OK) return again(*encoder);
  if (encoder->phase != Phase::NoOutput) return refuse(*encoder, NORV_ERR_STATE);
  encoder->sink.write = write;
  encoder->sink.user = user;
  encoder->phase = Phase::Ready;
  return NORV_OK;
}

norv_status norv_encoder_start(norv_encoder* encoder, const norv_info* fields) {
  if (encoder == nullptr) return NORV_ERR_ARGUMENT;
  if (fields == nullptr) return refuse(*encoder, NORV_ERR_ARGUMENT);
  norv_encoder& e = *encoder;
  if (e.failure != NORV_OK) return again(e);
  if (e.phase != Phase::Ready) return refuse(e, NORV_ERR_STATE);
  if (!checkFields(*fields, e.refused)) {
    e.refusedLast = true;
    return NORV_ERR_ARGUMENT;
  }
  e.fields = *fields;
  e.phase = Phase::Rows;
  uint8_t header[LONG_HEADER_SIZE];
  const uint32_t size = headerFor(e.fields, header);
  if (!writeToSink(e.context, e.sink, header, size)) return fail(e, e.sink.failure);
  Enter enter(e.context);
  const FltStatus status = createRowEncoder(&e.coder, OBJECT_HANDLE, e.fields.width);
  if (status != FLT_OK) return fail(e, codecFailure(e, status));
  return NORV_OK;
}

norv_status norv_encoder_push_row(norv_encoder* encoder, const void* row, size_t size) {
  if (encoder == nullptr) return NORV_ERR_ARGUMENT;
  norv_encoder& e = *encoder;
  if (e.failure != NORV_OK) return again(e);
  if (e.phase != Phase::Rows || e.rowsDone >= e.fields.height) return refuse(e, NORV_ERR_STATE);
  const size_t rowBytes = bytesPerRow(e.fields.width);
  if (size < rowBytes || (row == nullptr && rowBytes > 0)) return refuse(e, NORV_ERR_ARGUMENT);
  // A row of width 0 has no bytes, and may come as null.
  static const uint8_t noPixels = 0;
  const auto* bytes = rowBytes > 0 ? static_cast<const uint8_t*>(row) : &noPixels;
  // Refused before it is coded, so that nothing changes.
  uint32_t oneRuns = 0;
  if (!rowIsReadable(bytes, e.fields.width, &oneRuns)) {
    formatMessage(e.refused,
                  "row %u has %u runs of 1-bits, more than the %u that a reader of the format "
                  "holds",
                  e.rowsDone, oneRuns, NORV_MAX_ONE_RUNS_PER_ROW);
    e.refusedLast = true;
    return NORV_ERR_ARGUMENT;
  }
  FltStatus status = FLT_OK;
  {
    Enter enter(e.context);
    status = encodeRow(*e.coder, bytes);
  }
  if (status != FLT_OK) return fail(e, codecFailure(e, status));
  e.rowsDone += 1;
  return NORV_OK;
}

norv_status norv_encoder_push_rows(norv_encoder* encoder, const void* rows, size_t stride,
                                   uint32_t count) {
  if (encoder == nullptr) return NORV_ERR_ARGUMENT;
  norv_encoder& e = *encoder;
  if (e.failure != NORV_OK) return again(e);
  if (e.phase != Phase::Rows || count > e.fields.height - e.rowsDone) {
    return refuse(e, NORV_ERR_STATE);
  }
  const size_t rowBytes = bytesPerRow(e.fields.width);
  if (stride < rowBytes || (rows == nullptr && rowBytes > 0 && count > 0)) {
    return refuse(e, NORV_ERR_ARGUMENT);
  }
  size_t span = 0;
  if (!rowsFit(rows, stride, rowBytes, count, span)) return refuse(e, NORV_ERR_ARGUMENT);
  const auto* bytes = static_cast<const uint8_t*>(rows);
  for (uint32_t i = 0; i < count; ++i) {
    const norv_status status =
        norv_encoder_push_row(encoder, bytes + static_cast<size_t>(i) * stride, stride);
    if (status != NORV_OK) return status;
  }
  return NORV_OK;
}

norv_status norv_encoder_finish(norv_encoder* encoder) {
  if (encoder == nullptr) return NORV_ERR_ARGUMENT;
  norv_encoder& e = *encoder;
  if (e.failure != NORV_OK) return again(e);
  if (e.phase != Phase::Rows || e.rowsDone != e.fields.height) return refuse(e, NORV_ERR_STATE);
  FltStatus status = FLT_OK;
  {
    Enter enter(e.context);
    status = finishEncoding(*e.coder);
  }
  releaseCoder(e);
  if (status != FLT_OK) return fail(e, codecFailure(e, status));
  // Only now may a file take the place of the one it replaces.
  const norv_status committed = commitSinkFile(e.context, e.sink);
  if (committed != NORV_OK) return fail(e, committed);
  e.phase = Phase::Finished;
  return NORV_OK;
}

// The block still belongs to the encoder and is valid only until norv_encoder_free; it must not be
// passed to norv_free.
norv_status norv_encoder_get_memory(const norv_encoder* encoder, const void** data, size_t* size) {
  if (encoder == nullptr || data == nullptr || size == nullptr) return NORV_ERR_ARGUMENT;
  if (encoder->phase != Phase::Finished || !encoder->sink.memory) return NORV_ERR_STATE;
  *data = encoder->sink.data;
  *size = encoder->sink.size;
  return NORV_OK;
}

uint32_t norv_encoder_rows_done(const norv_encoder* encoder) {
  return encoder != nullptr ? encoder->rowsDone : 0;
}

// Calls out of order and bad arguments are returned directly without going through fail, so they
// do not show up here.
norv_status norv_encoder_status(const norv_encoder* encoder) {
  return encoder != nullptr ? encoder->failure : NORV_ERR_ARGUMENT;
}

const char* norv_encoder_message(const norv_encoder* encoder) {
  if (encoder == nullptr) return "";
  return encoder->refusedLast ? encoder->refused.text : encoder->kept.text;
}

int norv_encoder_os_error(const norv_encoder* encoder) {
  if (encoder == nullptr) return 0;
  return encoder->refusedLast ? encoder->refused.osError : encoder->kept.osError;
}

void norv_info_init(norv_info* info) {
  if (info != nullptr) *info = norv_info NORV_INFO_INIT;
}

norv_status norv_encode_memory(const norv_info* fields, const void* pixels, size_t stride,
                               void** data, size_t* size) {
  // Both outputs are cleared before any work, so a later failure leaves the caller with null and
  // 0.
  if (data == nullptr || size == nullptr) return NORV_ERR_ARGUMENT;
  *data = nullptr;
  *size = 0;
  norv_encoder* e = nullptr;
  norv_status status = norv_encoder_new(&e, nullptr);
  if (status != NORV_OK) return status;
  status = norv_encoder_set_memory(e);
  if (status == NORV_OK) status = norv_encoder_start(e, fields);
  // Reading fields->height is allowed here because start has already refused null fields.
  if (status == NORV_OK) status = norv_encoder_push_rows(e, pixels, stride, fields->height);
  if (status == NORV_OK) status = norv_encoder_finish(e);
  if (status == NORV_OK) {
    // The block came from malloc: it goes to the caller, for norv_free.
    *data = e->sink.data;
    *size = e->sink.size;
    // Ownership has moved to the caller; without this, norv_encoder_free below would release the
    // block just handed out.
    e->sink.data = nullptr;
  }
  norv_encoder_free(e);
  return status;
}

// Null is accepted, as std::free ignores it.
void norv_free(void* data) { std::free(data); }

}  // extern "C"

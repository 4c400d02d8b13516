// SPDX-License-Identifier: Apache-2.0
#include "filter_host.h"

#include <cstring>
#include <vector>

#include "host/kernel_services.h"
#include "rows/readable_row.h"
#include "tool_limits.h"

namespace norv::tool {
namespace {

// Statuses our own callbacks return; the filter passes them up unchanged. They
// stay clear of the filter's codes, and the reason is kept in the job.
constexpr FltStatus kHostReadFailed = -1001;
constexpr FltStatus kHostWriteFailed = -1002;
// Used in both directions: a row with too many black runs when saving, or one whose runs do not
// fill the width when loading. Both callers report it as a fault of the input.
constexpr FltStatus kHostBadRow = -1003;

// Read buffer of a load: the filter's own block size.
constexpr uint32_t kLoadBufferSize = 32768;

// Palette entries are four bytes in the order blue, green, red, zero; entryAt() reads the same
// order back.
void storeEntry(uint8_t* at, Rgb c) {
  at[0] = c.b;
  at[1] = c.g;
  at[2] = c.r;
  at[3] = 0;
}

Rgb entryAt(const uint8_t* at) { return Rgb{at[2], at[1], at[0]}; }

// State of one save. It lives on saveQxr's stack, and the callbacks reach it through the address
// passed as userData, so it is valid just for the length of the fltSave call.
struct SaveJob {
  RowReader* reader = nullptr;
  uint32_t width = 0;
  std::vector<uint8_t> row;
  uint8_t paletteBlock[16] = {};  // entries at bytes 8 and 12, as the toolkit lays it out
  RowCounter* rowsDone = nullptr;
  std::string why;
};

// Passes the job on as the save context, which fetchRow gets back, and lends the filter the job's
// row buffer and palette block. The job keeps ownership of both.
FltStatus FLT_CALL prepare(FltBitmap*, FltWord* saveContext, int32_t, FltWord* userData,
                           FltWord* rowBuffer, int32_t, FltWord, FltWord, FltWord* paletteBlock) {
  auto* job = reinterpret_cast<SaveJob*>(*userData);
  *saveContext = *userData;
  *rowBuffer = reinterpret_cast<FltWord>(job->row.data());
  *paletteBlock = reinterpret_cast<FltWord>(job->paletteBlock);
  return FLT_OK;
}

FltStatus FLT_CALL fetchRow(FltBitmap*, FltWord saveContext, FltWord rowBuffer, uint32_t rowIndex,
                            int32_t, FltWord, FltWord, FltWord, FltWord) {
  auto* job = reinterpret_cast<SaveJob*>(saveContext);
  auto* row = reinterpret_cast<uint8_t*>(rowBuffer);
  std::string why;
  // The reader is sequential and takes no index, so the rows must be asked for once each and in
  // order; rowIndex serves just the message.
  if (!job->reader->readRow(row, why)) {
    job->why = why;
    return kHostReadFailed;
  }
  // The filter writes any row; a file of ours must be one every reader holds.
  uint32_t oneRuns = 0;
  if (!rowIsReadable(row, job->width, &oneRuns)) {
    job->why = "row " + std::to_string(rowIndex) + " has more than " +
               std::to_string(kMaxOneRunsPerRow) +
               " runs of black pixels, more than a reader of the format holds";
    return kHostBadRow;
  }
  // Counted after the row has passed its check. Relaxed order is enough, as no other data is
  // published through the counter.
  if (job->rowsDone) job->rowsDone->fetch_add(1, std::memory_order_relaxed);
  return FLT_OK;
}

// Nothing to release: the buffers lent in prepare() belong to the job.
FltStatus FLT_CALL finish(FltBitmap*, FltWord*, FltWord*, FltWord*, FltWord*) { return FLT_OK; }

struct LoadJob {
  const WriterFactory* makeWriter = nullptr;
  // Null until the first row arrives, which is also how loadQxr tells that a file had no rows.
  std::unique_ptr<RowWriter> writer;
  uint8_t palette[8] = {};  // filled by the palette service before the first row
  std::vector<uint8_t> row;
  RowCounter* rowsDone = nullptr;
  std::string why;
};

// Sets the 1-bits [start, start + length) of a cleared packed row.
void fillOnes(uint8_t* row, uint32_t start, uint32_t length) {
  // Single bits up to a byte boundary, whole bytes, then the remaining bits. For start 5 and
  // length 14, bits 5 to 7 are set one by one, byte 1 is filled whole, and bits 16 to 18 follow.
  uint32_t x = start;
  const uint32_t end = start + length;
  while (x < end && x % 8) {
    row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    ++x;
  }
  if (end - x >= 8) {
    std::memset(row + x / 8, 0xFF, (end - x) / 8);
    x += (end - x) / 8 * 8;
  }
  while (x < end) {
    row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    ++x;
  }
}

FltStatus FLT_CALL deliverRow(FltFileInfo*, FltBitmap* bitmap, const void* runRow, uint32_t,
                              uint32_t rowIndex, int32_t, FltWord userData) {
  auto* job = reinterpret_cast<LoadJob*>(userData);
  const uint32_t width = bitmap->width;
  // The writer is made here and not before the load because its description needs the palette,
  // resolution and orientation, which are taken from what the filter has filled in by the first
  // row.
  if (!job->writer) {
    ImageDescription desc;
    desc.width = width;
    desc.height = bitmap->height;
    desc.xResolution = bitmap->xResolution;
    desc.yResolution = bitmap->yResolution;
    // Both axes must be nonzero: 300 by 0 counts as no resolution.
    desc.hasResolution = desc.xResolution && desc.yResolution;
    desc.orientation = bitmap->orientation;
    desc.hasOrientation = true;
    desc.palette.entry[0] = entryAt(job->palette);
    desc.palette.entry[1] = entryAt(job->palette + 4);
    job->writer = (*job->makeWriter)(desc, job->why);
    if (!job->writer) return kHostWriteFailed;
    job->row.resize(bytesPerRow(width));
  }
  // fillOnes only sets bits, so what the previous row left must be cleared first.
  std::memset(job->row.data(), 0, job->row.size());
  const int32_t n = fltRunRowCount(runRow);
  uint64_t x = 0;
  // Runs alternate, starting with 0-bits, so the odd entries are the 1-bits. For width 20 and runs
  // 5, 3, 12, bits 5 to 7 are set, the first byte becomes 0x07 and x ends at 20.
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t run = fltRunRowEntry(runRow, i);
    // Tested before filling, so no run writes past the row buffer. x is 64 bits wide, so a huge
    // run cannot wrap the sum.
    if (x + run > width) break;
    if (i % 2 == 1) fillOnes(job->row.data(), static_cast<uint32_t>(x), run);
    x += run;
  }
  // Runs 5 and 3 in a row of width 20 leave x at 8 and are refused. A negative count skips the
  // loop and is caught by the first test.
  if (n < 0 || x != width) {
    job->why = "row " + std::to_string(rowIndex) + " came out of the decoder malformed";
    return kHostBadRow;
  }
  if (!job->writer->writeRow(job->row.data(), job->why)) return kHostWriteFailed;
  if (job->rowsDone) job->rowsDone->fetch_add(1, std::memory_order_relaxed);
  return FLT_OK;
}

// For messages and reports: reads at most `max` units, stopping early at a zero, and turns each
// unit outside ASCII into '?'.
std::string fromUtf16(const uint16_t* s, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && s[i]; ++i)
    out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}

}  // namespace

ProbeOutcome probeQxr(const std::string& path, QxrInfo& info) {
  const int32_t handle = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  if (handle == KRN_BAD_HANDLE) return ProbeOutcome::CannotOpen;
  FltFileInfo fileInfo{};
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &fileInfo;
  const FltStatus status = fltInfo(&request);
  // Closed before the status is looked at, so the handle is released whether or not the file is
  // recognised.
  krnClose(handle);
  if (status != FLT_OK) return ProbeOutcome::NotRecognised;
  info.width = fileInfo.width;
  info.height = fileInfo.height;
  info.bitsPerPixel = fileInfo.bitsPerPixel;
  info.xResolution = fileInfo.xResolution;
  info.yResolution = fileInfo.yResolution;
  info.orientation = fileInfo.orientation;
  info.imageSize = fileInfo.imageSize;
  info.formatName = fromUtf16(fileInfo.formatName, 20);
  // Kept whole because loadQxr hands it back to the filter; a load therefore needs a successful
  // probe first.
  info.raw = fileInfo;
  return ProbeOutcome::Recognised;
}

Fault saveQxr(const std::string& path, const ImageDescription& desc, RowReader& reader,
              RowCounter* rowsDone, std::string& why) {
  SaveJob job;
  job.reader = &reader;
  job.width = desc.width;
  job.row.assign(bytesPerRow(desc.width), 0);
  job.rowsDone = rowsDone;
  storeEntry(job.paletteBlock + 8, desc.palette.entry[0]);
  storeEntry(job.paletteBlock + 12, desc.palette.entry[1]);

  FltBitmap bitmap{};
  bitmap.width = desc.width;
  bitmap.height = desc.height;
  bitmap.orientation = desc.orientation;
  bitmap.xResolution = desc.xResolution;
  bitmap.yResolution = desc.yResolution;

  FltSaveRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.bitsPerPixel = 1;
  request.userData = reinterpret_cast<FltWord>(&job);
  request.prepareCallback = prepare;
  request.finishCallback = finish;
  request.fetchRowCallback = fetchRow;
  const FltStatus status = fltSave(&request);
  if (status == FLT_OK) return Fault::None;
  // A reason stored by a callback names the row or the read error, so it is preferred to the
  // general text for the status.
  why = job.why.empty() ? describeStatus(status) : job.why;
  // These two statuses come from fetchRow, where the source failed; any other failure is put down
  // to the output.
  return status == kHostReadFailed || status == kHostBadRow ? Fault::Input : Fault::Output;
}

Fault loadQxr(const std::string& path, const QxrInfo& info, const WriterFactory& makeWriter,
              RowCounter* rowsDone, std::string& why) {
  LoadJob job;
  job.makeWriter = &makeWriter;
  job.rowsDone = rowsDone;

  // A copy, since the request takes a pointer to mutable data and `info` is const.
  FltFileInfo fileInfo = info.raw;
  FltBitmap bitmap{};
  bitmap.width = info.width;
  bitmap.height = info.height;
  // Where the filter puts the two palette entries that deliverRow reads when it makes the writer.
  bitmap.paletteWord = reinterpret_cast<FltWord>(job.palette);

  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = deliverRow;
  request.userData = reinterpret_cast<FltWord>(&job);
  request.bufferSize = kLoadBufferSize;
  request.fileInfo = &fileInfo;
  const FltStatus status = fltLoad(&request);
  if (status != FLT_OK) {
    why = job.why.empty() ? describeStatus(status) : job.why;
    // The reverse of saveQxr: here our own callback writes the output, so just its write failure
    // is an output fault, and the rest lies with the file being read.
    return status == kHostWriteFailed ? Fault::Output : Fault::Input;
  }
  if (!job.writer) {
    why = "the file holds no rows";
    return Fault::Input;
  }
  // Reached only after a complete load. On the earlier returns the writer is destroyed with the
  // job, without finish().
  return job.writer->finish(why) ? Fault::None : Fault::Output;
}

std::string describeStatus(FltStatus status) { return fltStatusMessage(status); }

}  // namespace norv::tool

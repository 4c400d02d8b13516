#include "host/memory_host.h"

#include <cstring>
#include <vector>

namespace memory_host {
namespace {

// What the fetch-row callback answers for a row the picture does not have:
// none of the filter's statuses.
constexpr FltStatus ROW_OUT_OF_RANGE = -9001;

// The save's slots: prepare hands out the row buffer and the palette block,
// whose two entries (bit 0, bit 1) start 8 bytes in.
struct SaveJob {
  const Picture* picture;
  uint8_t* rowBuffer;
  uint8_t paletteBlock[16];
  SaveCalls* calls;
};

FltStatus FLT_CALL savePrepare(FltBitmap*, FltWord* saveContext, int32_t bitsPerPixel,
                               FltWord* userData, FltWord* rowBuffer, int32_t, FltWord, FltWord,
                               FltWord* paletteBlock) {
  auto* job = reinterpret_cast<SaveJob*>(*userData);
  job->calls->prepares += 1;
  job->calls->bitsPerPixel = bitsPerPixel;
  *saveContext = *userData;
  *rowBuffer = reinterpret_cast<FltWord>(job->rowBuffer);
  *paletteBlock = reinterpret_cast<FltWord>(job->paletteBlock);
  return FLT_OK;
}

FltStatus FLT_CALL saveFetchRow(FltBitmap*, FltWord saveContext, FltWord rowBuffer,
                                uint32_t rowIndex, int32_t, FltWord, FltWord, FltWord, FltWord) {
  auto* job = reinterpret_cast<SaveJob*>(saveContext);
  const Picture& picture = *job->picture;
  SaveCalls& calls = *job->calls;
  calls.inOrder = calls.inOrder && rowIndex == calls.fetched;
  calls.fetched += 1;
  if (rowIndex >= picture.height) return ROW_OUT_OF_RANGE;
  std::memcpy(reinterpret_cast<uint8_t*>(rowBuffer), picture.bits + rowIndex * picture.bytesPerRow,
              picture.bytesPerRow);
  return FLT_OK;
}

FltStatus FLT_CALL saveFinish(FltBitmap*, FltWord*, FltWord* userData, FltWord*, FltWord*) {
  reinterpret_cast<SaveJob*>(*userData)->calls->finishes += 1;
  return FLT_OK;
}

struct LoadJob {
  RowSink sink;
  void* context;
};

FltStatus FLT_CALL loadRow(FltFileInfo* fileInfo, FltBitmap* bitmap, const void* runRow,
                           uint32_t flags, uint32_t rowIndex, int32_t one, FltWord userData) {
  const auto* job = reinterpret_cast<const LoadJob*>(userData);
  return job->sink(job->context, fileInfo, bitmap, runRow, flags, rowIndex, one);
}

// A packed row written front to back: pixels gather in a 64-bit word, the
// first one as its top bit, that goes out as 8 bytes once full.
struct RowWriter {
  uint8_t* out;
  uint64_t word = 0;
  uint32_t used = 0;  // pixels in word, below 64

  // Most runs end inside the word they start in.
  void put(uint32_t length, bool ones) {
    if (length < 64 - used) {
      if (ones) word |= (~uint64_t{0} >> used) & ~(~uint64_t{0} >> (used + length));
      used += length;
      return;
    }
    putAcross(length, ones);
  }

  [[gnu::noinline]] void putAcross(uint32_t length, bool ones) {
    // Fill the word, then whole words, then start the next one.
    if (ones) word |= ~uint64_t{0} >> used;
    store();
    length -= 64 - used;
    const uint32_t words = length >> 6;
    if (words != 0) {
      std::memset(out, ones ? 0xFF : 0, 8 * size_t{words});
      out += 8 * size_t{words};
    }
    used = length & 63;
    word = ones && used != 0 ? ~(~uint64_t{0} >> used) : 0;
  }

  void store() {
    const uint64_t bytes = __builtin_bswap64(word);
    std::memcpy(out, &bytes, 8);
    out += 8;
  }

  // The last, partial word: only the bytes it reaches.
  void finish() {
    for (uint32_t k = 0; 8 * k < used; ++k) out[k] = static_cast<uint8_t>(word >> (56 - 8 * k));
  }
};

}  // namespace

FltStatus save(const Picture& picture, const char* fileName, SaveCalls* calls) {
  static thread_local std::vector<uint8_t> rowBuffer;
  rowBuffer.resize(picture.bytesPerRow + 1);
  SaveCalls ignored;
  SaveJob job{&picture, rowBuffer.data(), {}, calls != nullptr ? calls : &ignored};
  std::memcpy(job.paletteBlock, picture.paletteBlock, sizeof job.paletteBlock);

  FltBitmap bitmap{};
  bitmap.width = picture.width;
  bitmap.height = picture.height;
  bitmap.orientation = picture.orientation;
  bitmap.xResolution = picture.xResolution;
  bitmap.yResolution = picture.yResolution;

  FltSaveRequest request{};
  request.fileName = fileName;
  request.bitmap = &bitmap;
  request.bitsPerPixel = 1;
  request.userData = reinterpret_cast<FltWord>(&job);
  request.prepareCallback = savePrepare;
  request.finishCallback = saveFinish;
  request.fetchRowCallback = saveFetchRow;
  return fltSave(&request);
}

FltStatus load(const char* fileName, FltFileInfo& info, FltBitmap& bitmap, uint32_t bufferSize,
               RowSink sink, void* context) {
  LoadJob job{sink, context};
  FltLoadRequest request{};
  request.fileName = fileName;
  request.bitmap = &bitmap;
  request.rowCallback = loadRow;
  request.userData = reinterpret_cast<FltWord>(&job);
  request.bufferSize = bufferSize;
  request.fileInfo = &info;
  return fltLoad(&request);
}

// Runs alternate from 0-bits.
void paintRunRow(const void* runRow, uint8_t* row, uint32_t width) {
  const int32_t count = fltRunRowCount(runRow);
  RowWriter writer{row};
  uint32_t x = 0;
  int32_t i = 0;
  for (; i + 1 < count && x < width; i += 2) {
    uint32_t zeros = fltRunRowEntry(runRow, i);
    uint32_t ones = fltRunRowEntry(runRow, i + 1);
    if (zeros + ones > width - x) [[unlikely]] {
      zeros = zeros > width - x ? width - x : zeros;
      ones = ones > width - x - zeros ? width - x - zeros : ones;
    }
    writer.put(zeros, false);
    writer.put(ones, true);
    x += zeros + ones;
  }
  if (i < count && x < width) {
    const uint32_t zeros = fltRunRowEntry(runRow, i);
    const uint32_t zeroLength = zeros > width - x ? width - x : zeros;
    writer.put(zeroLength, false);
    x += zeroLength;
  }
  writer.put(width - x, false);
  writer.finish();
}

}  // namespace memory_host

#include "bench/norv_host.h"

#include <cstring>

namespace norv::bench {
namespace {

// Palette block as prepare supplies it: the two entries (bit 0 white, bit 1
// black) start 8 bytes in.
struct SaveHost {
  const Page* page;
  uint8_t* rowBuffer;
  uint8_t paletteBlock[16];
};

FltStatus FLT_CALL savePrepare(FltBitmap*, FltWord* saveContext, int32_t, FltWord* userData,
                               FltWord* rowBuffer, int32_t, FltWord, FltWord,
                               FltWord* paletteBlock) {
  auto* host = reinterpret_cast<SaveHost*>(*userData);
  *saveContext = *userData;
  *rowBuffer = reinterpret_cast<FltWord>(host->rowBuffer);
  *paletteBlock = reinterpret_cast<FltWord>(host->paletteBlock);
  return FLT_OK;
}

FltStatus FLT_CALL saveFetchRow(FltBitmap*, FltWord saveContext, FltWord rowBuffer,
                                uint32_t rowIndex, int32_t, FltWord, FltWord, FltWord, FltWord) {
  auto* host = reinterpret_cast<const SaveHost*>(saveContext);
  std::memcpy(reinterpret_cast<uint8_t*>(rowBuffer), host->page->row(rowIndex),
              host->page->bytesPerRow);
  return FLT_OK;
}

FltStatus FLT_CALL saveFinish(FltBitmap*, FltWord*, FltWord*, FltWord*, FltWord*) { return FLT_OK; }

struct LoadHost {
  uint8_t* bits;
  size_t bytesPerRow;
  uint32_t width;
  uint32_t height;
};

FltStatus FLT_CALL loadRow(FltFileInfo*, FltBitmap*, const void* runRow, uint32_t,
                           uint32_t rowIndex, int32_t, FltWord userData) {
  auto* host = reinterpret_cast<const LoadHost*>(userData);
  if (rowIndex >= host->height) return FLT_ERR_READ;
  paintRunRow(runRow, host->bits + rowIndex * host->bytesPerRow, host->width);
  return FLT_OK;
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

// Runs alternate from 0-bits; a run past the width is cut there, pixels that
// no run reaches stay 0.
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

FltStatus norvSave(const Page& page, const char* fileName) {
  static thread_local std::vector<uint8_t> rowBuffer;
  rowBuffer.resize(page.bytesPerRow);
  SaveHost host{&page, rowBuffer.data(), {}};
  std::memset(host.paletteBlock + 8, 0xFF, 3);  // entry 0: white; entry 1: black

  FltBitmap bitmap{};
  bitmap.width = page.width;
  bitmap.height = page.height;
  bitmap.orientation = 1;
  bitmap.xResolution = 300;
  bitmap.yResolution = 300;

  FltSaveRequest request{};
  request.fileName = fileName;
  request.bitmap = &bitmap;
  request.bitsPerPixel = 1;
  request.userData = reinterpret_cast<FltWord>(&host);
  request.prepareCallback = savePrepare;
  request.finishCallback = saveFinish;
  request.fetchRowCallback = saveFetchRow;
  return fltSave(&request);
}

FltStatus norvLoad(const char* fileName, uint32_t width, uint32_t height, uint8_t* bits,
                   size_t bytesPerRow) {
  LoadHost host{bits, bytesPerRow, width, height};

  FltFileInfo info{};
  info.format = FLT_FORMAT_CODE;
  info.width = width;
  info.height = height;
  info.bitsPerPixel = 1;
  info.orientation = 1;
  info.xResolution = 300;
  info.yResolution = 300;

  FltBitmap bitmap{};
  bitmap.width = width;
  bitmap.height = height;

  FltLoadRequest request{};
  request.fileName = fileName;
  request.bitmap = &bitmap;
  request.rowCallback = loadRow;
  request.userData = reinterpret_cast<FltWord>(&host);
  request.bufferSize = kLoadBufferSize;
  request.fileInfo = &info;
  return fltLoad(&request);
}

}  // namespace norv::bench

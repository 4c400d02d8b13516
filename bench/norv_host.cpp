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

FltStatus FLT_CALL saveFinish(FltBitmap*, FltWord*, FltWord*, FltWord*, FltWord*) {
  return FLT_OK;
}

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

// Sets pixels [begin, end) of a packed row to 1.
inline void paintOnes(uint8_t* row, uint32_t begin, uint32_t end) {
  uint32_t first = begin >> 3;
  uint32_t last = (end - 1) >> 3;
  uint8_t head = static_cast<uint8_t>(0xFFu >> (begin & 7));
  uint8_t tail = static_cast<uint8_t>(0xFF00u >> (((end - 1) & 7) + 1));
  if (first == last) {
    row[first] |= static_cast<uint8_t>(head & tail);
    return;
  }
  row[first] |= head;
  std::memset(row + first + 1, 0xFF, last - first - 1);
  row[last] |= tail;
}

}  // namespace

void paintRunRow(const void* runRow, uint8_t* row, uint32_t width) {
  std::memset(row, 0, (size_t(width) + 7) / 8);
  int32_t count = fltRunRowCount(runRow);
  uint32_t x = 0;
  for (int32_t i = 0; i < count && x < width; ++i) {
    uint32_t run = fltRunRowEntry(runRow, i);
    uint32_t end = run > width - x ? width : x + run;
    if ((i & 1) != 0 && end > x) paintOnes(row, x, end);
    x = end;
  }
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

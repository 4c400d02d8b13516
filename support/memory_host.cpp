// SPDX-License-Identifier: Apache-2.0
#include "support/memory_host.h"

#include <cstring>
#include <vector>

#include "rows/packed_row.h"

namespace memory_host {
namespace {

FltWord word(const void* p) { return reinterpret_cast<FltWord>(p); }
FltWord word(uint32_t v) { return v; }
FltWord word(int32_t v) { return static_cast<FltWord>(v); }

// One save: the request, the picture, and the row buffer that prepare hands
// out, which holds exactly one row (a read beyond it shows under the
// sanitizers and valgrind).
struct SaveJob {
  const Picture* picture;
  const SaveHooks* hooks;  // null: a plain host
  SaveRecord* record;      // null: nothing recorded
  FltSaveRequest* request;
  std::vector<uint8_t> rowBuffer;
};

// The save being run on this thread: finish cannot rely on saveContext,
// which a failed prepare leaves unset.
thread_local SaveJob* currentSave = nullptr;

void record(SaveRecord& record, SaveCallback::Kind kind, std::vector<FltWord> args,
            std::vector<FltWord> slotValues = {}) {
  const size_t before = record.kernelCalls != nullptr ? record.kernelCalls() : 0;
  record.callbacks.push_back(SaveCallback{kind, std::move(args), std::move(slotValues), before});
}

FltStatus FLT_CALL savePrepare(FltBitmap* bitmap, FltWord* saveContext, int32_t bitsPerPixel,
                               FltWord* userData, FltWord* rowBuffer, int32_t one,
                               FltWord userParamA, FltWord userParamB, FltWord* paletteBlock) {
  auto* job = reinterpret_cast<SaveJob*>(userParamA);
  if (job->record != nullptr) {
    job->record->prepareCalls += 1;
    record(*job->record, SaveCallback::Prepare,
           {word(bitmap), word(saveContext), word(bitsPerPixel), word(userData), word(rowBuffer),
            word(one), userParamA, userParamB, word(paletteBlock)},
           {*userData});
  }
  *userData = PREPARE_USER_DATA;
  if (job->hooks != nullptr) {
    if (job->hooks->onPrepare) job->hooks->onPrepare(*bitmap);
    if (job->hooks->prepareStatus != FLT_OK) return job->hooks->prepareStatus;
  }
  *saveContext = word(job);
  *rowBuffer = word(job->rowBuffer.data());
  *paletteBlock = word(job->picture->paletteBlock);
  return FLT_OK;
}

FltStatus FLT_CALL saveFetchRow(FltBitmap* bitmap, FltWord saveContext, FltWord rowBuffer,
                                uint32_t rowIndex, int32_t one, FltWord userData,
                                FltWord userParamA, FltWord userParamB, FltWord paletteBlock) {
  auto* job = reinterpret_cast<SaveJob*>(saveContext);
  if (job->record != nullptr) [[unlikely]] {
    job->record->fetchedRows.push_back(rowIndex);
    record(*job->record, SaveCallback::Fetch,
           {word(bitmap), saveContext, rowBuffer, word(rowIndex), word(one), userData, userParamA,
            userParamB, paletteBlock});
  }
  if (job->hooks != nullptr) [[unlikely]] {
    if (job->hooks->onFetch) job->hooks->onFetch(*job->request, rowIndex);
    if (static_cast<int64_t>(rowIndex) == job->hooks->failFetchAtRow)
      return job->hooks->fetchStatus;
  }
  const Picture& picture = *job->picture;
  if (rowIndex >= picture.height) return FETCH_BEYOND_IMAGE;
  // A zero-width picture has no bytes: its rows are null, and so may the buffer be.
  if (picture.bytesPerRow > 0) {
    std::memcpy(reinterpret_cast<uint8_t*>(rowBuffer),
                picture.bits + rowIndex * picture.bytesPerRow, picture.bytesPerRow);
  }
  return FLT_OK;
}

FltStatus FLT_CALL saveFinish(FltBitmap* bitmap, FltWord* saveContext, FltWord* userData,
                              FltWord* rowBuffer, FltWord* paletteBlock) {
  SaveRecord* saveRecord = currentSave->record;
  if (saveRecord != nullptr) {
    saveRecord->finishCalls += 1;
    record(*saveRecord, SaveCallback::Finish,
           {word(bitmap), word(saveContext), word(userData), word(rowBuffer), word(paletteBlock)},
           {*saveContext, *userData, *rowBuffer, *paletteBlock});
  }
  *userData = FINISH_USER_DATA;  // never copied back into the request
  return FINISH_STATUS;
}

struct LoadJob {
  RowSink sink;
  void* context;
  LoadRecord* record;
};

void recordRow(LoadRecord& record, FltFileInfo* fileInfo, FltBitmap* bitmap, const void* runRow,
               uint32_t flags, uint32_t rowIndex, int32_t one, FltWord userData) {
  LoadedRow row;
  row.flags = flags;
  row.index = rowIndex;
  row.fileInfo = word(fileInfo);
  row.bitmap = word(bitmap);
  row.runRow = word(runRow);
  row.one = one;
  row.userData = userData;
  row.orientation = bitmap->orientation;
  row.xResolution = bitmap->xResolution;
  row.yResolution = bitmap->yResolution;
  row.kernelCallsBefore = record.kernelCalls != nullptr ? record.kernelCalls() : 0;
  const int32_t n = fltRunRowCount(runRow);
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    row.runs.push_back(fltRunRowEntry(runRow, i));
    sum += row.runs.back();
  }
  if (n < 1 || sum != bitmap->width) record.wellFormed = false;
  record.rows.push_back(std::move(row));
}

FltStatus FLT_CALL loadRow(FltFileInfo* fileInfo, FltBitmap* bitmap, const void* runRow,
                           uint32_t flags, uint32_t rowIndex, int32_t one, FltWord userData) {
  const auto* job = reinterpret_cast<const LoadJob*>(userData);
  if (job->record != nullptr) [[unlikely]] {
    recordRow(*job->record, fileInfo, bitmap, runRow, flags, rowIndex, one, userData);
  }
  return job->sink(job->context, fileInfo, bitmap, runRow, flags, rowIndex, one);
}

}  // namespace

FltStatus save(const Picture& picture, const char* fileName, SaveRecord* record,
               const SaveHooks* hooks) {
  FltBitmap bitmap{};
  bitmap.width = hooks != nullptr ? hooks->bitmapWidth.value_or(picture.width) : picture.width;
  bitmap.height = hooks != nullptr ? hooks->bitmapHeight.value_or(picture.height) : picture.height;
  bitmap.orientation = picture.orientation;
  bitmap.xResolution = picture.xResolution;
  bitmap.yResolution = picture.yResolution;

  FltSaveRequest request{};
  SaveJob job{&picture, hooks, record, &request, std::vector<uint8_t>(picture.bytesPerRow, 0)};
  request.fileName = fileName;
  request.bitmap = &bitmap;
  request.bitsPerPixel = hooks != nullptr ? hooks->bitsPerPixel : 1;
  request.userData = SAVE_USER_DATA;
  request.userParamA = word(&job);
  request.userParamB = SAVE_USER_PARAM_B;
  request.prepareCallback = savePrepare;
  request.finishCallback = saveFinish;
  request.fetchRowCallback = saveFetchRow;
  if (record != nullptr) {
    record->bitmap = word(&bitmap);
    record->userDataBefore = request.userData;
    record->userDataFromPrepare = PREPARE_USER_DATA;
    record->userParamA = request.userParamA;
    record->userParamB = request.userParamB;
    record->saveContext = word(&job);
    record->rowBuffer = word(job.rowBuffer.data());
    record->paletteBlock = word(picture.paletteBlock);
  }
  SaveJob* const outer = currentSave;
  currentSave = &job;
  const FltStatus status = fltSave(&request);
  currentSave = outer;
  if (record != nullptr) record->userDataAfter = request.userData;
  return status;
}

FltStatus load(const char* fileName, FltFileInfo& info, FltBitmap& bitmap, uint32_t bufferSize,
               RowSink sink, void* context, LoadRecord* record) {
  LoadJob job{sink, context, record};
  FltLoadRequest request{};
  request.fileName = fileName;
  request.bitmap = &bitmap;
  request.rowCallback = loadRow;
  request.userData = word(&job);
  request.bufferSize = bufferSize;
  request.fileInfo = &info;
  if (record != nullptr) {
    record->userData = request.userData;
    record->fileInfoAddress = word(request.fileInfo);
    record->bitmapAddress = word(request.bitmap);
    record->paletteWord = bitmap.paletteWord;
  }
  return fltLoad(&request);
}

// Runs alternate from 0-bits. The end of each run turns the colour, but
// for the end of a last run of 0-bits, after which the row stays 0-bits as
// it does after a last run of 1-bits; runs beyond the width are cut there.
void paintRunRow(const void* runRow, uint8_t* row, uint32_t width) {
  const int32_t count = fltRunRowCount(runRow);
  const int32_t turns = count > 0 ? count - (count & 1) : 0;
  int32_t i = 0;
  uint32_t x = 0;  // where run i starts
  // x stays below the width, so x and two runs, each below 2^16, do not
  // wrap. The walk goes on in locals, which stay in registers while the
  // block's words are turned through memory.
  const uint32_t first = turns > 0 ? fltRunRowEntry(runRow, 0) : width;
  norv::paintPackedRow(row, width, first, [&](uint32_t end, auto turn) {
    int32_t k = i;
    uint32_t at = x;
    // Two runs a round: the second's end tells whether the first's also
    // falls in the block, runs being at least empty.
    for (; k + 2 <= turns; k += 2) {
      const uint32_t middle = at + fltRunRowEntry(runRow, k);
      const uint32_t next = middle + fltRunRowEntry(runRow, k + 1);
      if (next >= end) break;
      turn(middle);
      turn(next);
      at = next;
    }
    for (; k < turns; ++k) {
      const uint32_t next = at + fltRunRowEntry(runRow, k);
      if (next >= end) break;  // a later block's, or none before the width
      at = next;
      turn(at);
    }
    i = k;
    x = at;
  });
}

}  // namespace memory_host

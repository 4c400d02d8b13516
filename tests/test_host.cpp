#include "tests/test_host.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <type_traits>

#include "kernel/fault_kernel.h"

namespace test_host {
namespace {

struct SaveContext {
  const Image* image;
  const SaveOptions* options;
  SaveResult* result;
  std::vector<uint8_t> rowBuffer;
  FltSaveRequest* request;
};

FltWord word(const void* p) { return reinterpret_cast<FltWord>(p); }
template <typename T>
FltWord word(T v) requires std::is_integral_v<T> {
  return static_cast<FltWord>(v);
}

void record(SaveResult& result, SaveCallback::Kind kind, std::vector<FltWord> args,
            std::vector<FltWord> slotValues = {}) {
  result.callbacks.push_back(
      SaveCallback{kind, std::move(args), std::move(slotValues), fault_kernel::calls().size()});
}

FltStatus FLT_CALL prepare(FltBitmap* bitmap, FltWord* saveContext, int32_t bitsPerPixel,
                           FltWord* userData, FltWord* rowBuffer, int32_t one, FltWord userParamA,
                           FltWord userParamB, FltWord* paletteBlock) {
  auto* ctx = reinterpret_cast<SaveContext*>(userParamA);
  ctx->result->prepareCalls++;
  record(*ctx->result, SaveCallback::Prepare,
         {word(bitmap), word(saveContext), word(bitsPerPixel), word(userData), word(rowBuffer),
          word(one), userParamA, userParamB, word(paletteBlock)},
         {*userData});
  *userData = ctx->result->userDataFromPrepare;
  if (ctx->options->onPrepare) ctx->options->onPrepare(*bitmap);
  if (ctx->options->prepareStatus != FLT_OK) return ctx->options->prepareStatus;
  *saveContext = ctx->result->saveContext;
  *rowBuffer = ctx->result->rowBuffer;
  *paletteBlock = ctx->result->paletteBlock;
  return FLT_OK;
}

FltStatus FLT_CALL fetchRow(FltBitmap* bitmap, FltWord saveContext, FltWord rowBuffer,
                            uint32_t rowIndex, int32_t one, FltWord userData, FltWord userParamA,
                            FltWord userParamB, FltWord paletteBlock) {
  auto* ctx = reinterpret_cast<SaveContext*>(saveContext);
  ctx->result->fetchedRows.push_back(rowIndex);
  record(*ctx->result, SaveCallback::Fetch,
         {word(bitmap), saveContext, rowBuffer, word(rowIndex), word(one), userData, userParamA,
          userParamB, paletteBlock});
  if (ctx->options->onFetch) ctx->options->onFetch(*ctx->request, rowIndex);
  if (static_cast<int64_t>(rowIndex) == ctx->options->failFetchAtRow) {
    return ctx->options->fetchStatus;
  }
  if (rowIndex >= ctx->image->height) return FETCH_BEYOND_IMAGE;
  // A zero-width image has no bytes: its rows are null, and so may the buffer be.
  if (ctx->image->stride() > 0) {
    std::memcpy(reinterpret_cast<uint8_t*>(rowBuffer), ctx->image->row(rowIndex),
                ctx->image->stride());
  }
  return FLT_OK;
}

// The save being run on this thread: finish cannot rely on saveContext,
// which prepare may have left unset.
thread_local SaveResult* currentSave = nullptr;

FltStatus FLT_CALL finish(FltBitmap* bitmap, FltWord* saveContext, FltWord* userData,
                          FltWord* rowBuffer, FltWord* paletteBlock) {
  currentSave->finishCalls++;
  record(*currentSave, SaveCallback::Finish,
         {word(bitmap), word(saveContext), word(userData), word(rowBuffer), word(paletteBlock)},
         {*saveContext, *userData, *rowBuffer, *paletteBlock});
  *userData = 0xF1F1;  // never copied back into the request
  return -77;          // ignored by the filter
}

struct LoadContext {
  const LoadOptions* options;
  LoadResult* result;
  uint32_t width;
};

FltStatus FLT_CALL rowCallback(FltFileInfo* fileInfo, FltBitmap* bitmap, const void* runRow,
                               uint32_t flags, uint32_t rowIndex, int32_t one, FltWord userData) {
  auto* ctx = reinterpret_cast<LoadContext*>(userData);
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
  row.kernelCallsBefore = fault_kernel::calls().size();
  const int32_t n = fltRunRowCount(runRow);
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    row.runs.push_back(fltRunRowEntry(runRow, i));
    sum += row.runs.back();
  }
  if (n < 1 || sum != bitmap->width) ctx->result->wellFormed = false;
  ctx->result->rows.push_back(std::move(row));
  if (ctx->options->onRow) ctx->options->onRow(*bitmap, rowIndex);
  if (static_cast<int64_t>(rowIndex) == ctx->options->stopAtRow) return ctx->options->stopStatus;
  return FLT_OK;
}

}  // namespace

Image blankImage(uint32_t width, uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  image.bits.assign(image.stride() * height, 0);
  return image;
}

Image noiseImage(uint32_t width, uint32_t height, uint32_t seed, uint32_t percent) {
  std::mt19937 rng(seed);
  Image image = blankImage(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) image.set(x, y, rng() % 100 < percent);
  }
  return image;
}

SaveResult save(const Image& image, const SaveOptions& options, const std::string& name) {
  SaveResult result;
  // The row buffer holds exactly one row: a read beyond it shows under the
  // sanitizers and valgrind.
  SaveContext ctx{&image, &options, &result, std::vector<uint8_t>(image.stride(), 0), nullptr};
  FltBitmap bitmap{};
  bitmap.width = options.bitmapWidth.value_or(image.width);
  bitmap.height = options.bitmapHeight.value_or(image.height);
  bitmap.orientation = options.orientation;
  bitmap.xResolution = options.xResolution;
  bitmap.yResolution = options.yResolution;
  FltSaveRequest request{};
  ctx.request = &request;
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.bitsPerPixel = options.bitsPerPixel;
  request.userData = 0x1234;
  request.userParamA = reinterpret_cast<FltWord>(&ctx);
  request.userParamB = 0xB0B;
  request.prepareCallback = prepare;
  request.finishCallback = finish;
  request.fetchRowCallback = fetchRow;
  result.bitmap = word(&bitmap);
  result.userDataBefore = request.userData;
  result.userDataFromPrepare = 0x5EED;
  result.userParamA = request.userParamA;
  result.userParamB = request.userParamB;
  result.saveContext = word(&ctx);
  result.rowBuffer = word(ctx.rowBuffer.data());
  result.paletteBlock = word(options.paletteBlock);
  currentSave = &result;
  result.status = fltSave(&request);
  currentSave = nullptr;
  result.userDataAfter = request.userData;
  result.file = fault_kernel::fileBytes(name);
  return result;
}

FltStatus probe(const std::string& name, FltFileInfo& info, int64_t* positionAfter) {
  const int32_t handle = fault_kernel::hostOpen(name);
  if (handle < 0) return FLT_NOT_RECOGNIZED;
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &info;
  const FltStatus status = fltInfo(&request);
  if (positionAfter != nullptr) *positionAfter = fault_kernel::handlePosition(handle);
  fault_kernel::hostClose(handle);
  return status;
}

LoadResult load(const std::string& name, const LoadOptions& options) {
  LoadResult result;
  // A plan is the load's alone: the probe runs without faults.
  if (options.plan) fault_kernel::reset();
  if (options.info) {
    result.info = *options.info;
  } else if (probe(name, result.info) != FLT_OK) {
    result.status = FLT_NOT_RECOGNIZED;
    return result;
  }
  if (options.plan) fault_kernel::reset(*options.plan);
  result.bitmap.width = options.width != 0 ? options.width : result.info.width;
  result.bitmap.height = options.height != 0 ? options.height : result.info.height;
  result.bitmap.paletteWord = reinterpret_cast<FltWord>(result.palette);
  LoadContext ctx{&options, &result, result.bitmap.width};
  FltLoadRequest request{};
  request.fileName = options.nullFileName ? nullptr : name.c_str();
  request.bitmap = &result.bitmap;
  request.rowCallback = rowCallback;
  request.userData = reinterpret_cast<FltWord>(&ctx);
  request.bufferSize = options.bufferSize;
  request.fileInfo = &result.info;
  result.userData = request.userData;
  result.fileInfoAddress = word(request.fileInfo);
  result.bitmapAddress = word(request.bitmap);
  result.paletteWord = result.bitmap.paletteWord;
  result.status = fltLoad(&request);
  return result;
}

LoadResult loadBytes(const std::vector<uint8_t>& file, const LoadOptions& options) {
  fault_kernel::putFile("in.qxr", file);
  return load("in.qxr", options);
}

Image paint(const LoadResult& loaded, uint32_t width) {
  Image image = blankImage(width, static_cast<uint32_t>(loaded.rows.size()));
  for (uint32_t y = 0; y < loaded.rows.size(); ++y) {
    uint32_t x = 0;
    bool on = false;
    for (uint16_t run : loaded.rows[y].runs) {
      for (uint32_t i = 0; i < run && x < width; ++i, ++x) {
        if (on) image.set(x, y, true);
      }
      on = !on;
    }
  }
  return image;
}

std::vector<uint16_t> expectedRuns(const Image& image, uint32_t y) {
  std::vector<uint16_t> runs;
  auto emit = [&](uint32_t n) {
    while (n > 65535) {
      runs.push_back(65535);
      runs.push_back(0);
      n -= 65535;
    }
    runs.push_back(static_cast<uint16_t>(n));
  };
  bool colour = false;
  uint32_t length = 0;
  for (uint32_t x = 0; x < image.width; ++x) {
    if (image.pixel(x, y) != colour) {
      emit(length);
      length = 0;
      colour = !colour;
    }
    ++length;
  }
  emit(length);
  if (colour) emit(0);
  return runs;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool readPbm(const std::string& path, Image& image) {
  std::vector<uint8_t> bytes = readFile(path);
  std::string text(bytes.begin(), bytes.end());
  std::istringstream in(text);
  std::string magic;
  uint32_t w = 0, h = 0;
  in >> magic >> w >> h;
  if (magic != "P4" || !in) return false;
  const size_t at = static_cast<size_t>(in.tellg()) + 1;
  image = blankImage(w, h);
  if (bytes.size() < at + image.bits.size()) return false;
  std::memcpy(image.bits.data(), bytes.data() + at, image.bits.size());
  return true;
}

}  // namespace test_host

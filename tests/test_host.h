// A small host for the tests: saves packed images through fltSave and loads
// files through fltLoad, over the fault kernel's memory files, recording what
// the callbacks saw.
#ifndef NORV_TESTS_TEST_HOST_H
#define NORV_TESTS_TEST_HOST_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter_api.h"
#include "kernel/fault_kernel.h"

namespace test_host {

// A packed 1-bit image, rows of (width + 7) / 8 bytes, MSB first.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bits;
  size_t stride() const { return (static_cast<size_t>(width) + 7) / 8; }
  const uint8_t* row(uint32_t y) const { return bits.data() + y * stride(); }
  uint8_t* row(uint32_t y) { return bits.data() + y * stride(); }
  bool pixel(uint32_t x, uint32_t y) const { return (row(y)[x / 8] >> (7 - x % 8)) & 1; }
  void set(uint32_t x, uint32_t y, bool on) {
    uint8_t& b = row(y)[x / 8];
    const uint8_t m = static_cast<uint8_t>(0x80 >> (x % 8));
    b = static_cast<uint8_t>(on ? (b | m) : (b & ~m));
  }
};

Image blankImage(uint32_t width, uint32_t height);
// Each pixel a 1-bit with `percent` % chance, from a seeded generator.
Image noiseImage(uint32_t width, uint32_t height, uint32_t seed, uint32_t percent = 50);

struct SaveOptions {
  uint32_t orientation = 1;
  uint32_t xResolution = 300;
  uint32_t yResolution = 300;
  // Palette block as the host hands it: entries at bytes 8 and 12.
  uint8_t paletteBlock[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x7F};
  int32_t bitsPerPixel = 1;
  FltStatus prepareStatus = FLT_OK;
  int64_t failFetchAtRow = -1;  // the fetch of this row returns fetchStatus
  FltStatus fetchStatus = -99;
  // Geometry of the bitmap when it differs from the image's: rows beyond the
  // image are never delivered (their fetch fails with FETCH_BEYOND_IMAGE).
  std::optional<uint32_t> bitmapWidth, bitmapHeight;
  // Runs at the start of each fetch, with the request and the row index.
  std::function<void(FltSaveRequest&, uint32_t)> onFetch;
  // Runs in prepare, before it fills the slots.
  std::function<void(FltBitmap&)> onPrepare;
};

inline constexpr FltStatus FETCH_BEYOND_IMAGE = -98;

// One callback call of a save: its arguments in the order of the parameter
// list, and how many kernel services had been called before it.
struct SaveCallback {
  enum Kind { Prepare, Fetch, Finish } kind;
  std::vector<FltWord> args;
  // Prepare: the value behind its userData argument on entry. Finish: the
  // values behind its four slot arguments (saveContext, userData, rowBuffer,
  // paletteBlock).
  std::vector<FltWord> slotValues;
  size_t kernelCallsBefore = 0;
};

struct SaveResult {
  FltStatus status = 0;
  std::vector<uint8_t> file;
  int prepareCalls = 0, finishCalls = 0;
  std::vector<uint32_t> fetchedRows;
  FltWord userDataAfter = 0;
  std::vector<SaveCallback> callbacks;
  // What the host put into the request and what its prepare handed back.
  FltWord bitmap = 0, userDataBefore = 0, userDataFromPrepare = 0, userParamA = 0, userParamB = 0;
  FltWord saveContext = 0, rowBuffer = 0, paletteBlock = 0;
};

SaveResult save(const Image& image, const SaveOptions& options = {},
                const std::string& name = "out.qxr");

// One row as the load callback received it.
struct LoadedRow {
  uint32_t flags = 0;
  uint32_t index = 0;
  std::vector<uint16_t> runs;
  // The other arguments, in the order of the parameter list.
  FltWord fileInfo = 0, bitmap = 0, runRow = 0;
  int32_t one = 0;
  FltWord userData = 0;
  // The bitmap's fields at the time of the call, and how many kernel
  // services had been called before it.
  uint32_t orientation = 0, xResolution = 0, yResolution = 0;
  size_t kernelCallsBefore = 0;
};

struct LoadOptions {
  uint32_t bufferSize = 32768;
  int64_t stopAtRow = -1;  // the callback returns stopStatus on this row
  FltStatus stopStatus = 0;
  // Geometry of the bitmap; 0 takes it from the probe.
  uint32_t width = 0, height = 0;
  // Installed with fault_kernel::reset() after the probe (which runs on a
  // kernel reset without faults), right before fltLoad, so that its counts,
  // the call log and the counters are the load's.
  std::optional<fault_kernel::Plan> plan;
  // Skips the probe: the load gets this record (the host's own description).
  std::optional<FltFileInfo> info;
  bool nullFileName = false;
  // Runs in each row callback, after the row has been recorded.
  std::function<void(FltBitmap&, uint32_t)> onRow;
};

struct LoadResult {
  FltStatus status = 0;
  FltFileInfo info{};
  FltBitmap bitmap{};
  uint8_t palette[8] = {};
  std::vector<LoadedRow> rows;
  bool wellFormed = true;  // every run row added up to the width
  // What the request carried.
  FltWord userData = 0, fileInfoAddress = 0, bitmapAddress = 0, paletteWord = 0;
};

// Probes a memory file through a handle the host opens and closes itself.
// `positionAfter` gets where the probe left the handle.
FltStatus probe(const std::string& name, FltFileInfo& info, int64_t* positionAfter = nullptr);

// Probes the memory file (through a host handle) and loads it.
LoadResult load(const std::string& name, const LoadOptions& options = {});
LoadResult loadBytes(const std::vector<uint8_t>& file, const LoadOptions& options = {});

// Paints run rows into a packed image.
Image paint(const LoadResult& loaded, uint32_t width);

// Reads a P4 PBM file from disk.
bool readPbm(const std::string& path, Image& image);
// Reads a whole file from disk.
std::vector<uint8_t> readFile(const std::string& path);

// The runs of an image's row as a load must deliver them.
std::vector<uint16_t> expectedRuns(const Image& image, uint32_t y);

}  // namespace test_host

#endif  // NORV_TESTS_TEST_HOST_H

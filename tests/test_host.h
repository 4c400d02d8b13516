// SPDX-License-Identifier: Apache-2.0
// The in-process host (support/memory_host.h) as the tests drive it: over the
// fault kernel's memory files, every save and load recorded, and the images,
// files and runs the tests compare with.
#ifndef NORV_TESTS_TEST_HOST_H
#define NORV_TESTS_TEST_HOST_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter_api.h"
#include "support/fault_kernel.h"
#include "support/memory_host.h"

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

using memory_host::FETCH_BEYOND_IMAGE;
using memory_host::LoadedRow;
using memory_host::SaveCallback;

struct SaveOptions : memory_host::SaveHooks {
  uint32_t orientation = 1;
  uint32_t xResolution = 300;
  uint32_t yResolution = 300;
  // Palette block as the host hands it: entries at bytes 8 and 12.
  uint8_t paletteBlock[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x7F};
};

struct SaveResult : memory_host::SaveRecord {
  FltStatus status = 0;
  std::vector<uint8_t> file;
};

SaveResult save(const Image& image, const SaveOptions& options = {},
                const std::string& name = "out.qxr");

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

struct LoadResult : memory_host::LoadRecord {
  FltStatus status = 0;
  FltFileInfo info{};
  FltBitmap bitmap{};
  uint8_t palette[8] = {};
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

// The fields of a made-up header, for probes of files no save wrote; the
// palette as the file stores it, blue, green and red of each entry and a
// fourth byte.
struct HeaderFields {
  uint32_t flags = 1, bitsPerPixel = 1, width = 0, height = 0, xResolution = 0, yResolution = 0;
  uint32_t headerSize = 40;  // the long header's size field
  uint8_t palette[8] = {};
};
// The short header (28 bytes: 16-bit fields) and the long one (44 bytes:
// 32-bit geometry and resolutions), as the format lays them out.
std::vector<uint8_t> shortHeader(const HeaderFields& fields);
std::vector<uint8_t> longHeader(const HeaderFields& fields);

// The CCITT charts as PBM files (NORV_CHARTS_DIR), and what an independent
// implementation made of each (tests/data/reference): the file it saved and
// the rows its load delivered.
std::string chartsDir();
std::string referenceDir();

// One recorded row of a load ("row I flags 0xF N=n: e1 e2 ...").
struct ReferenceRow {
  uint32_t index = 0;
  uint32_t flags = 0;
  std::vector<uint16_t> runs;
};
// The recorded rows of chart n (1 to 8); false when they cannot be read.
bool readReferenceRows(int chart, std::vector<ReferenceRow>& rows);

}  // namespace test_host

#endif  // NORV_TESTS_TEST_HOST_H

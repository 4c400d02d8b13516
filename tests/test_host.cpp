// SPDX-License-Identifier: Apache-2.0
#include "tests/test_host.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <zlib.h>

#include "support/fault_kernel.h"

namespace test_host {
namespace {

// Drives the filter over in-memory kernel files and builds the data that results are compared
// with. A save hands a packed image to the in-process host and picks up the resulting file bytes;
// a load probes the file first, then lets the host record each row as runs. The painting and
// run-splitting helpers convert between those runs and pixels in opposite directions, so a round
// trip can be checked either way. Hand-built headers feed the probe directly, while PBM and
// gzipped run files supply outside references.
size_t kernelCalls() { return fault_kernel::calls().size(); }

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Low half first, giving little-endian order: 0x12345678 is stored as 78 56 34 12. The vector must
// already reach at + 4, since nothing here grows it.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// The load's sink: what a test asked to happen after the row was recorded.
FltStatus stopOrGo(void* context, FltFileInfo*, FltBitmap* bitmap, const void*, uint32_t,
                   uint32_t rowIndex, int32_t) {
  const LoadOptions& options = *static_cast<const LoadOptions*>(context);
  // The hook runs before the stop check, so it also sees the row on which the load is stopped.
  if (options.onRow) options.onRow(*bitmap, rowIndex);
  // Widening to 64 bits keeps the default stopAtRow of -1 from matching any row index.
  if (static_cast<int64_t>(rowIndex) == options.stopAtRow) return options.stopStatus;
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
    // The mt19937 sequence is fixed by the C++ standard, so a seed gives the same image on every
    // platform; a library distribution would not promise that. Drawing row by row is part of that
    // result.
    for (uint32_t x = 0; x < width; ++x) image.set(x, y, rng() % 100 < percent);
  }
  return image;
}

SaveResult save(const Image& image, const SaveOptions& options, const std::string& name) {
  memory_host::Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.bits = image.bits.data();
  picture.bytesPerRow = image.stride();
  picture.orientation = options.orientation;
  picture.xResolution = options.xResolution;
  picture.yResolution = options.yResolution;
  std::memcpy(picture.paletteBlock, options.paletteBlock, sizeof picture.paletteBlock);
  SaveResult result;
  // Must be set before the host call, which receives this result as its record.
  result.kernelCalls = kernelCalls;
  result.status = memory_host::save(picture, name.c_str(), &result, &options);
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
  // Read between fltInfo and the close, while the handle is still open; a failed open leaves
  // positionAfter untouched.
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
  // Points the bitmap at the array inside result, so palette bytes written through this word are
  // returned with it.
  result.bitmap.paletteWord = reinterpret_cast<FltWord>(result.palette);
  result.kernelCalls = kernelCalls;
  result.status =
      memory_host::load(options.nullFileName ? nullptr : name.c_str(), result.info, result.bitmap,
                        options.bufferSize, stopOrGo, const_cast<LoadOptions*>(&options), &result);
  return result;
}

LoadResult loadBytes(const std::vector<uint8_t>& file, const LoadOptions& options) {
  fault_kernel::putFile("in.qxr", file);
  return load("in.qxr", options);
}

Image paint(const LoadResult& loaded, uint32_t width) {
  // Height is the number of recorded rows, so a load stopped early paints a shorter image.
  Image image = blankImage(width, static_cast<uint32_t>(loaded.rows.size()));
  for (uint32_t y = 0; y < loaded.rows.size(); ++y) {
    uint32_t x = 0;
    bool on = false;
    for (uint16_t run : loaded.rows[y].runs) {
      for (uint32_t i = 0; i < run && x < width; ++i, ++x) {
        if (on) image.set(x, y, true);
      }
      // Flips even after a zero run, which is how 65535, 0, 4465 paints 70000 pixels of one
      // colour.
      on = !on;
    }
  }
  return image;
}

std::vector<uint16_t> expectedRuns(const Image& image, uint32_t y) {
  std::vector<uint16_t> runs;
  auto emit = [&](uint32_t n) {
    // Entries are 16 bits wide, so a longer run is split by an empty run of the other colour:
    // 70000 becomes 65535, 0, 4465. Exactly 65535 stays one entry.
    while (n > 65535) {
      runs.push_back(65535);
      runs.push_back(0);
      n -= 65535;
    }
    runs.push_back(static_cast<uint16_t>(n));
  };
  // Rows start with a 0-bit run, possibly empty, and end with one too. Pixels 00011000 give 3, 2,
  // 3, while 111 gives 0, 3, 0; a zero-width row gives a single 0.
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
  // Extraction stops right after the height, so one more byte skips the single whitespace before
  // the raster. For "P4\n10 2\n" tellg is 7 and the pixels start at 8; two rows of 2 bytes then
  // need a file of at least 12.
  const size_t at = static_cast<size_t>(in.tellg()) + 1;
  image = blankImage(w, h);
  if (bytes.size() < at + image.bits.size()) return false;
  std::memcpy(image.bits.data(), bytes.data() + at, image.bits.size());
  return true;
}

std::vector<uint8_t> shortHeader(const HeaderFields& f) {
  std::vector<uint8_t> b(28, 0);
  std::memcpy(b.data(), "QXRI", 4);
  put32(b, 4, f.flags);
  put16(b, 8, f.bitsPerPixel);
  // Geometry keeps only its low 16 bits here, so a width of 70000 is stored as 4464; the long
  // header holds it whole.
  put16(b, 10, f.width);
  put16(b, 12, f.height);
  put16(b, 14, f.xResolution);
  put16(b, 16, f.yResolution);
  put16(b, 18, 2);
  std::memcpy(b.data() + 20, f.palette, 8);
  return b;
}

std::vector<uint8_t> longHeader(const HeaderFields& f) {
  std::vector<uint8_t> b(44, 0);
  std::memcpy(b.data(), "QXRi", 4);
  // Written as given, independent of the 44 bytes actually built, so a test can probe other size
  // values.
  put32(b, 4, f.headerSize);
  put32(b, 8, f.flags);
  put16(b, 12, f.bitsPerPixel);
  put32(b, 14, f.width);
  put32(b, 18, f.height);
  put32(b, 22, f.xResolution);
  put32(b, 26, f.yResolution);
  put16(b, 34, 2);
  std::memcpy(b.data() + 36, f.palette, 8);
  return b;
}

std::string chartsDir() {
  const char* dir = std::getenv("NORV_CHARTS_DIR");
  return dir != nullptr ? dir : "";
}

std::string referenceDir() { return std::string(NORV_TEST_DATA) + "/reference"; }

bool readReferenceRows(int chart, std::vector<ReferenceRow>& rows) {
  const std::string path = referenceDir() + "/ccitt" + std::to_string(chart) + ".runs.gz";
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::string text;
  char chunk[65536];
  int got = 0;
  while ((got = gzread(in, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  gzclose(in);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string word, flags, count;
    ReferenceRow row;
    // Labels are read into word and dropped, as is the count token. "row 3 flags 0x0F N=3: 5 2 1"
    // yields index 3, flags 15 and runs 5, 2, 1.
    fields >> word >> row.index >> word >> flags >> count;
    row.flags = static_cast<uint32_t>(std::stoul(flags, nullptr, 16));
    uint32_t value = 0;
    while (fields >> value) row.runs.push_back(static_cast<uint16_t>(value));
    rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace test_host

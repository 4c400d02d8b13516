// SPDX-License-Identifier: Apache-2.0
// Helpers of the norv tests: packed test images, scratch directories, files,
// and running the norv binary.
#ifndef NORV_TOOL_TESTS_TOOL_TEST_UTIL_H
#define NORV_TOOL_TESTS_TOOL_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <png.h>

#include "image.h"

namespace norv::tool::test {

// A packed image as the reader/writer interface carries it: 1 = palette entry 1.
struct Bitmap {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
  size_t stride() const { return bytesPerRow(width); }
  uint8_t* row(uint32_t y) { return bits.data() + stride() * y; }
  const uint8_t* row(uint32_t y) const { return bits.data() + stride() * y; }
  bool pixel(uint32_t x, uint32_t y) const { return (row(y)[x / 8] >> (7 - x % 8)) & 1; }
  void set(uint32_t x, uint32_t y) { row(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

// Blobs and lines of varying density, like a scanned page, from a seed.
Bitmap documentLike(uint32_t width, uint32_t height, uint32_t seed);
// Every pixel random.
Bitmap noise(uint32_t width, uint32_t height, uint32_t seed);
Bitmap inverted(const Bitmap& b);

// Reads every row of a reader; fails the test on a read error.
Bitmap readAll(RowReader& reader);
// Writes every row and finishes; returns the writer's reason on failure.
std::string writeAll(RowWriter& writer, const Bitmap& b);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool fileExists(const std::string& path);
// Names in a directory, without "." and "..", sorted.
std::vector<std::string> listDir(const std::string& dir);

// A fresh directory, removed with everything in it at the end of the scope.
struct ScratchDir {
  std::string path;
  ScratchDir();
  ~ScratchDir();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A directory on a file system that makes no unnamed files (O_TMPFILE fails
// there): bindfs, a FUSE mirror of a scratch directory, unmounted at the end
// of the scope. `path` is "" and `why` says why when it cannot be mounted
// (bindfs missing, no /dev/fuse, FUSE refused).
struct NoUnnamedFilesDir {
  ScratchDir backing, mountPoint;
  std::string path;
  std::string why;
  NoUnnamedFilesDir();
  ~NoUnnamedFilesDir();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Writes an image as a raw PBM file (1 = black).
void writePbm(const std::string& path, const Bitmap& b);
// Reads a PBM file with the tool's reader.
Bitmap readPbmFile(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs `norv` with a shell command line after it ("norv " + args), from the
// shell so that redirections and pipes work; `prefix` goes before norv (e.g.
// "ulimit -f 8;" or "cat x |"), and so does $NORV_TEST_WRAPPER.
RunResult runNorv(const std::string& args, const std::string& prefix = "");
// A prefix for runNorv that limits its address space to `kib` KiB, "" where
// sanitizers or a checker ($NORV_TEST_WRAPPER) reserve more than that for
// themselves.
std::string memoryCap(unsigned kib);

// A PNG built directly with libpng. `samples` holds, for each row, one byte
// per sample (or palette index); 16-bit images take each byte as the high one.
struct PngRecipe {
  uint32_t width = 0, height = 0;
  int colorType = PNG_COLOR_TYPE_GRAY;
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  uint32_t ppm = 0;  // pHYs in pixels per metre, 0 for none
  std::vector<std::vector<uint8_t>> samples;
};

// Chunks a few cases add.
struct PngExtras {
  double gamma = 0;      // gAMA, 0 for none
  uint32_t aspectX = 0;  // pHYs of unknown unit (an aspect ratio), when the recipe's ppm is 0
  uint32_t aspectY = 0;
  std::vector<uint8_t> transparency;  // tRNS of a palette image
  int transparentGrey = -1;           // tRNS of a grey image
};

std::vector<uint8_t> makePng(const PngRecipe& recipe, const PngExtras& extras = {});

// Where the strips of a classic little-endian TIFF's first page are, as its
// directory says, and how to make the file claim another byte count for one.
struct StripTable {
  std::vector<uint32_t> offsets, counts;
  size_t countsAt = 0;     // file offset of the byte counts (of the value, when inline)
  unsigned countSize = 4;  // bytes of one count: SHORT or LONG
};
StripTable stripsOf(const std::vector<uint8_t>& tiff);
void setStripCount(std::vector<uint8_t>& tiff, const StripTable& t, size_t strip, uint32_t count);

std::string chartPath(int n);  // the CCITT chart n as PBM, "" if missing
std::string referencePath(const std::string& name);

}  // namespace norv::tool::test

#endif  // NORV_TOOL_TESTS_TOOL_TEST_UTIL_H

// SPDX-License-Identifier: Apache-2.0
#include "tool_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <png.h>

#include <csetjmp>

#include "byte_source.h"
#include "pbm_reader.h"

namespace norv::tool::test {

// Provides what the tool tests share: repeatable pictures, whole-bitmap reading and writing over
// the row interfaces, scratch directories, runs of the norv binary, and PNG and TIFF bytes to read
// or damage. Pictures depend only on size and seed, so a failing case can be repeated. Several
// helpers record a gtest failure and return what they have instead of throwing, so a test goes on
// after them. Directories and mounts are tied to objects and go away with them, while runNorv
// deletes its own output files.
Bitmap documentLike(uint32_t width, uint32_t height, uint32_t seed) {
  Bitmap b{width, height, std::vector<uint8_t>(bytesPerRow(width) * height, 0)};
  std::mt19937 rng(seed);
  // The sequence of std::mt19937 is fixed by the C++ standard, so a seed gives the same picture
  // everywhere. An added or moved draw changes all that follow, and with them the tests that rely
  // on a seed.
  auto next = [&rng] { return static_cast<uint32_t>(rng()); };
  // Glyph-sized rectangles along text lines, and a few long rules.
  for (uint32_t line = 4; line + 12 < height; line += 16) {
    for (uint32_t x = 2; x + 8 < width;) {
      // Widths run from 1 to 7 and heights from 4 to 11, so glyphs stay within the line pitch of
      // 16.
      const uint32_t w = 1 + next() % 7, h = 4 + next() % 8;
      // About one glyph in five is left out, which makes gaps like those between words. Its size
      // has been drawn by then, so x still moves on.
      if (next() % 5 != 0)
        for (uint32_t y = line; y < line + h && y < height; ++y)
          for (uint32_t i = x; i < x + w && i < width; ++i) b.set(i, y);
      x += w + 1 + next() % 4;
    }
  }
  // The height check keeps the modulo from dividing by zero. Pages too low for a text line still
  // get these rules.
  for (int r = 0; r < 3 && height > 0; ++r) {
    const uint32_t y = next() % height;
    for (uint32_t x = 0; x < width; ++x) b.set(x, y);
  }
  return b;
}

Bitmap noise(uint32_t width, uint32_t height, uint32_t seed) {
  Bitmap b{width, height, std::vector<uint8_t>(bytesPerRow(width) * height, 0)};
  std::mt19937 rng(seed);
  for (auto& v : b.bits) v = static_cast<uint8_t>(rng());
  // The random bytes also fill the bits beyond the width: 100 pixels use 13 bytes, so 4 bits are
  // cleared in each row.
  for (uint32_t y = 0; y < height; ++y) clearPadding(b.row(y), width);
  return b;
}

Bitmap inverted(const Bitmap& in) {
  Bitmap b = in;
  for (uint32_t y = 0; y < b.height; ++y) invertRow(b.row(y), b.width);
  return b;
}

Bitmap readAll(RowReader& reader) {
  const ImageDescription& d = reader.description();
  Bitmap b{d.width, d.height, std::vector<uint8_t>(bytesPerRow(d.width) * d.height, 0)};
  for (uint32_t y = 0; y < d.height; ++y) {
    std::string why;
    if (!reader.readRow(b.row(y), why)) {
      // Reading stops here, and the bitmap keeps its full size with the later rows zero.
      ADD_FAILURE() << "row " << y << ": " << why;
      break;
    }
  }
  return b;
}

// Returns the first error, or an empty string when the rows and the closing finish succeeded.
std::string writeAll(RowWriter& writer, const Bitmap& b) {
  std::string why;
  for (uint32_t y = 0; y < b.height; ++y)
    if (!writer.writeRow(b.row(y), why)) return why;
  if (!writer.finish(why)) return why;
  return "";
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/norv-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  path = pattern;
}

ScratchDir::~ScratchDir() {
  const std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path;
}

// path is set only when the mount is up and refuses unnamed files; otherwise it stays empty and
// why gives the reason, so a test can skip.
NoUnnamedFilesDir::NoUnnamedFilesDir() {
  const std::string mount = "bindfs '" + backing.path + "' '" + mountPoint.path + "' 2>&1";
  if (std::system("command -v bindfs > /dev/null") != 0) {
    why = "bindfs is not installed (scripts/setup.sh installs it)";
    return;
  }
  if (std::system(mount.c_str()) != 0) {
    why = "bindfs could not mount (is /dev/fuse there?)";
    return;
  }
  path = mountPoint.path;
  // Tries to make an unnamed file. Success means the directory is no use here, so it is unmounted,
  // and path is cleared to keep the destructor from unmounting again.
  const int fd = open(path.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd >= 0) {
    close(fd);
    why = "bindfs makes unnamed files here";
    path.clear();
    if (std::system(("fusermount -u '" + mountPoint.path + "'").c_str()) != 0)
      ADD_FAILURE() << "could not unmount " << mountPoint.path;
  }
}

// The body runs before the members are destroyed, so the mount is gone by the time the two scratch
// directories are deleted.
NoUnnamedFilesDir::~NoUnnamedFilesDir() {
  if (path.empty()) return;
  if (std::system(("fusermount -u '" + path + "'").c_str()) != 0)
    ADD_FAILURE() << "could not unmount " << path;
}

void writePbm(const std::string& path, const Bitmap& b) {
  const std::string head = "P4\n" + std::to_string(b.width) + " " + std::to_string(b.height) + "\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  // A raw PBM packs its rows into whole bytes with 1 as black, just as Bitmap does, so the bits
  // are copied without conversion.
  bytes.insert(bytes.end(), b.bits.begin(), b.bits.end());
  writeFile(path, bytes);
}

Bitmap readPbmFile(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  ByteSource src = memorySource(bytes.data(), bytes.size());
  std::string why;
  auto reader = openPbm(src, why);
  if (!reader) {
    ADD_FAILURE() << path << ": " << why;
    return {};
  }
  return readAll(*reader);
}

RunResult runNorv(const std::string& args, const std::string& prefix) {
  static int counter = 0;
  // The process number and the counter keep apart test programs running side by side and repeated
  // calls within one.
  const std::string base =
      "/tmp/norv-run-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // NORV_TEST_WRAPPER runs norv under a checker, e.g. valgrind.
  const char* wrapper = std::getenv("NORV_TEST_WRAPPER");
  // The parentheses make a subshell, so a limit set by the prefix ends with this run and the
  // redirections also catch output of the prefix.
  const std::string cmd = "( " + prefix + " " + (wrapper ? wrapper : "") + " '" NORV_BINARY "' " +
                          args + " ) >" + base + ".out 2>" + base + ".err";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  // If the shell itself did not exit normally, status keeps its default.
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  const auto out = readFile(base + ".out"), err = readFile(base + ".err");
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return r;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Gives a prefix for runNorv that limits address space in KiB, so 524288 means 512 MiB. It is
// empty under a sanitizer or a wrapper, as such checkers reserve far more address space than the
// program itself uses.
std::string memoryCap(unsigned kib) {
  if (kSanitized || std::getenv("NORV_TEST_WRAPPER") != nullptr) return "";
  return "ulimit -v " + std::to_string(kib) + ";";
}

static void appendBytes(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

std::vector<uint8_t> makePng(const PngRecipe& s, const PngExtras& e) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::vector<uint8_t>> rows;
  for (const auto& r : s.samples) {
    if (s.bitDepth == 16) {
      std::vector<uint8_t> wide;
      // Doubling the byte gives v * 257, so 0x80 becomes 0x8080 and full white stays full white,
      // in either byte order.
      for (uint8_t v : r) wide.insert(wide.end(), {v, v});
      rows.push_back(wide);
    } else {
      rows.push_back(r);
    }
  }
  // libpng reports errors by jumping back to here. The rows are built before this point, because
  // the jump would skip destructors of objects made after it.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed to build the test PNG";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendBytes, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty())
    png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (s.ppm) png_set_pHYs(png, info, s.ppm, s.ppm, PNG_RESOLUTION_METER);
  // Without a unit these numbers state only the pixel shape. A real resolution takes precedence,
  // as a PNG has one pHYs chunk.
  if (!s.ppm && e.aspectX) png_set_pHYs(png, info, e.aspectX, e.aspectY, PNG_RESOLUTION_UNKNOWN);
  if (e.gamma > 0) png_set_gAMA(png, info, e.gamma);
  if (!e.transparency.empty())
    png_set_tRNS(png, info, e.transparency.data(), static_cast<int>(e.transparency.size()),
                 nullptr);
  // A negative value means no key, since 0 is a valid key and stands for black.
  if (e.transparentGrey >= 0) {
    png_color_16 key{};
    key.gray = static_cast<png_uint_16>(e.transparentGrey);
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  // The sample rows hold one byte per pixel, and this lets libpng pack them to the smaller depth.
  if (s.bitDepth < 8) png_set_packing(png);
  // Adam7 takes seven passes. Each is given all the rows, and libpng picks out the pixels it
  // needs.
  const int passes = s.interlaced ? png_set_interlace_handling(png) : 1;
  for (int p = 0; p < passes; ++p)
    for (auto& r : rows) png_write_row(png, r.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

static uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 |
         uint32_t{f[at + 3]} << 24;
}

// Reads only the first directory of a classic little-endian TIFF, which is what libtiff writes on
// a little-endian host. Offsets are not checked, so the file must be intact.
StripTable stripsOf(const std::vector<uint8_t>& f) {
  StripTable t;
  const size_t ifd = get32(f, 4);
  const size_t entries = f[ifd] | size_t{f[ifd + 1]} << 8;
  for (size_t i = 0; i < entries; ++i) {
    // After a two-byte entry count come entries of 12 bytes: tag, type, number of values, then the
    // value or its offset.
    const size_t e = ifd + 2 + 12 * i;
    const unsigned tag = f[e] | unsigned{f[e + 1]} << 8;
    const uint32_t count = get32(f, e + 4);
    const unsigned size = f[e + 2] == 3 ? 2 : 4;  // SHORT or LONG
    if (tag != 273 && tag != 279) continue;
    // Values that fit into four bytes lie in the entry itself, such as a single LONG. Four SHORT
    // values need 8 bytes, so the entry holds their offset instead.
    const size_t at = count * size <= 4 ? e + 8 : get32(f, e + 8);
    std::vector<uint32_t>& values = tag == 273 ? t.offsets : t.counts;
    for (uint32_t k = 0; k < count; ++k)
      values.push_back(size == 2 ? f[at + 2 * k] | uint32_t{f[at + 2 * k + 1]} << 8
                                 : get32(f, at + 4 * k));
    if (tag == 279) {
      // Remembered so that setStripCount can change a count in place without parsing the file
      // again.
      t.countsAt = at;
      t.countSize = size;
    }
  }
  return t;
}

void setStripCount(std::vector<uint8_t>& f, const StripTable& t, size_t strip, uint32_t count) {
  // Writes the low byte first, in the width the file already uses. strip must be a valid index,
  // and a count stored as SHORT has to stay below 65536.
  for (unsigned i = 0; i < t.countSize; ++i)
    f[t.countsAt + t.countSize * strip + i] = static_cast<uint8_t>(count >> (8 * i));
}

std::string chartPath(int n) {
  const std::string p = std::string(NORV_CHARTS_DIR) + "/ccitt" + std::to_string(n) + ".pbm";
  // An empty string tells the caller that this chart is not there.
  return fileExists(p) ? p : "";
}

std::string referencePath(const std::string& name) {
  return std::string(NORV_REFERENCE_DATA) + "/" + name;
}

}  // namespace norv::tool::test

// Headers that claim an absurd geometry or size: norv must refuse them at once
// with a message that says why, or, where the geometry is one it serves, run
// in memory that does not depend on the height and stop where the data ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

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

// 512 MiB of address space: far below what any of these geometries would
// take if norv sized anything by width times height. Sanitizers and checkers
// reserve more than that for themselves, so they run without it.
std::string memoryCap() {
  if (kSanitized || std::getenv("NORV_TEST_WRAPPER") != nullptr) return "";
  return "ulimit -v 524288;";
}

void put32(std::vector<uint8_t>& f, uint32_t v) {
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A long header with this geometry, then `body`.
std::vector<uint8_t> longHeaderFile(uint32_t width, uint32_t height, std::vector<uint8_t> body) {
  std::vector<uint8_t> f = {'Q', 'X', 'R', 'i'};
  put32(f, 40);
  put32(f, 1);
  f.push_back(1);
  f.push_back(0);
  put32(f, width);
  put32(f, height);
  put32(f, 300);
  put32(f, 300);
  put32(f, 0);
  f.push_back(2);
  f.push_back(0);
  for (int b : {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}) f.push_back(static_cast<uint8_t>(b));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

std::string q(const std::string& path) { return "'" + path + "'"; }

TEST(HostileGeometry, InfoReportsTheClaimedGeometry) {
  ScratchDir dir;
  writeFile(dir / "absurd.qxr", longHeaderFile(0x7FFFFFFFu, 0xFFFFFFFFu, {0x78, 0, 0}));
  const RunResult r = runNorv("info '" + (dir / "absurd.qxr") + "'", memoryCap());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2147483647"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4294967295"), std::string::npos) << r.out;
}

// Every case fails at once with a message naming the problem: exit status 1
// for a bad input, another non-zero status where the output cannot take it.
TEST(HostileGeometry, RefusedOrStoppedWithAReason) {
  struct Case {
    const char* name;
    const char* input;  // file name, its extension tells norv nothing
    std::vector<uint8_t> bytes;
    const char* command;  // "decode" or "encode"
    const char* output;
    const char* reason;  // part of the message; null: any message
  } cases[] = {
      {"width 2^31 - 1, height 2^32 - 1", "a.qxr",
       longHeaderFile(0x7FFFFFFFu, 0xFFFFFFFFu, {0x78, 0, 0}), "decode", "a.pbm", "width must be"},
      {"width 0, height 2^32 - 1", "b.qxr", longHeaderFile(0, 0xFFFFFFFFu, {0x78, 0, 0}), "decode",
       "b.pbm", "width must be"},
      // The pixel limit refuses these at once; lifted, the rows are streamed
      // until the data ends.
      {"widest served width, height 2^32 - 1", "c0.qxr",
       longHeaderFile(1u << 20, 0xFFFFFFFFu, {0x78, 0, 0}), "decode", "c0.pbm",
       "more than the limit of 4294967296 (--max-pixels N raises it"},
      {"the same, limit lifted, body of three bytes", "c.qxr",
       longHeaderFile(1u << 20, 0xFFFFFFFFu, {0x78, 0, 0}), "decode --max-pixels none", "c.pbm",
       "ends early"},
      {"same into PNG", "d.qxr", longHeaderFile(1u << 20, 0xFFFFFFFFu, {0x78, 0, 0}), "decode",
       "d.png", "too tall"},
      // libtiff cannot lay out strips for 2^32 - 1 rows; the reason is its own.
      {"same into TIFF", "e.qxr", longHeaderFile(1u << 20, 0xFFFFFFFFu, {0x78, 0, 0}),
       "decode --max-pixels none", "e.tif", nullptr},
      {"PBM of width 2^31 - 1", "f.pbm", text("P4\n2147483647 4294967295\n"), "encode", "f.qxr",
       "larger than"},
      {"PBM of the widest width, height 2^32 - 1, 100 bytes of rows", "g0.pbm",
       [] {
         std::vector<uint8_t> b = text("P4\n1048576 4294967295\n");
         b.resize(b.size() + 100, 0);
         return b;
       }(),
       "encode", "g0.qxr", "more than the limit of 4294967296"},
      {"the same, limit lifted", "g.pbm",
       [] {
         std::vector<uint8_t> b = text("P4\n1048576 4294967295\n");
         b.resize(b.size() + 100, 0);
         return b;
       }(),
       "encode --max-pixels none", "g.qxr", "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / c.input, c.bytes);
    const RunResult r =
        runNorv(std::string(c.command) + " '" + (dir / c.input) + "' '" + (dir / c.output) + "'",
                memoryCap());
    EXPECT_GT(r.status, 0) << r.err;
    if (c.reason != nullptr) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.rfind("norv: ", 0), 0u) << r.err;
    }
  }
}

// A decompression bomb: the geometry of a valid file of 178 bytes that
// decodes to 262 GB of PBM (2^20 x 2,000,000 white pixels). The header alone
// is refused, before any output exists; the limit can be moved either way.
TEST(HostileGeometry, PixelLimitRefusesBombsFromTheHeader) {
  ScratchDir dir;
  writeFile(dir / "bomb.qxr", longHeaderFile(1u << 20, 2000000, {0x78, 0, 0}));
  writeFile(dir / "bomb.pbm", text("P4\n1048576 2000000\n"));
  writePbm(dir / "page.pbm", documentLike(100, 100, 1));
  for (const char* made : {"page.qxr", "page.tif", "page.png"}) {
    const std::string from = std::string(made) == "page.qxr" ? "page.pbm" : "page.qxr";
    const char* verb = std::string(made) == "page.qxr" ? "encode" : "decode";
    ASSERT_EQ(runNorv(std::string(verb) + " " + q(dir / from) + " " + q(dir / made)).status, 0);
  }
  struct Case {
    const char* args;  // the input and output are appended
    const char* input;
    const char* output;
    int status;
    const char* says;
  } cases[] = {
      {"decode", "bomb.qxr", "o.pbm", 1,
       "the image is 1048576 x 2000000 = 2097152000000 pixels, more than the limit of 4294967296 "
       "(--max-pixels N raises it, --max-pixels none lifts it)"},
      {"decode", "bomb.qxr", "o.png", 1, "more than the limit of 4294967296"},
      {"encode", "bomb.pbm", "o.qxr", 1, "more than the limit of 4294967296"},
      {"decode --max-pixels 9999", "page.qxr", "o.pbm", 1,
       "100 x 100 = 10000 pixels, more than the limit of 9999"},
      {"encode --max-pixels 9999", "page.pbm", "o.qxr", 1, "more than the limit of 9999"},
      {"encode --max-pixels 9999", "page.tif", "o.qxr", 1, "more than the limit of 9999"},
      {"encode --max-pixels 9999", "page.png", "o.qxr", 1, "more than the limit of 9999"},
      {"decode --max-pixels 10000", "page.qxr", "o.pbm", 0, ""},
      {"encode --max-pixels=10000", "page.tif", "o.qxr", 0, ""},
      {"decode --max-pixels 0", "page.qxr", "o.pbm", 2, "--max-pixels takes a number of pixels"},
      {"decode --max-pixels lots", "page.qxr", "o.pbm", 2, "or none, not 'lots'"},
      {"decode --max-pixels 4503599627370497", "page.qxr", "o.pbm", 2,
       "from 1 to 4503599627370496, or none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.input);
    writeFile(dir / c.output, text("old"));
    const std::vector<std::string> before = listDir(dir.path);
    const RunResult r = runNorv(
        std::string(c.args) + " " + q(dir / c.input) + " " + q(dir / c.output), memoryCap());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(listDir(dir.path), before) << "no temporary file";
    if (c.status != 0) {
      EXPECT_EQ(readFile(dir / c.output), text("old"));
    }
  }
}

// Found by fuzz_png (fuzz/crashers/png/splt-length-1.9GB): after IHDR, an
// sPLT chunk whose length field says 0x73737373 bytes, in a 90-byte file.
// libpng read such chunks whole into a buffer of that size before noticing the
// data was missing; norv now has it skip the chunks it never uses, unread.
// (The fuzz replay, under a malloc limit, is what catches the allocation; here
// the file must fail as the truncated PNG it is.)
TEST(HostileGeometry, PngChunkClaimingGigabytesIsTruncation) {
  const std::vector<uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x07, 0x04, 0x03, 0x00, 0x00,
      0x00, 0x21, 0x5e, 0xda, 0x29, 0x00, 0x00, 0x00, 0x06, 0x73, 0x73, 0x73, 0x73, 0x73,
      0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73, 0x73,
      0x50, 0x4c, 0x54, 0x45, 0xff, 0x7f, 0xff, 0x00, 0x00, 0x00, 0xe4, 0x24, 0x63, 0xec,
      0x00, 0x00, 0x00, 0x0e, 0x49, 0x44, 0x41, 0x54, 0x08, 0x99, 0x63, 0x60, 0x20, 0x0c,
      0x18, 0xc1, 0x00, 0x41, 0x54, 0x44, 0x41, 0x54};
  ScratchDir dir;
  writeFile(dir / "splt.png", png);
  const RunResult r =
      runNorv("encode '" + (dir / "splt.png") + "' '" + (dir / "out.qxr") + "'", memoryCap());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}

// fuzz/crashers/png/interlaced-1x268435456-row-pointers-2GB: a 69-byte
// interlaced PNG of 1 x 268,435,456 pixels. Its packed rows fit the 256 MiB
// bound, but the reader also built a table of one pointer per row for libpng,
// 2 GiB more, and norv died of std::bad_alloc. The rows now go to libpng one
// at a time, pass after pass, with no table: the file fails as the truncated
// PNG it is, within the memory cap.
TEST(HostileGeometry, InterlacedPngOfManyRowsIsBoundedWhole) {
  const std::vector<uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x01, 0x27, 0xf5, 0x58, 0x66, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
      0xda, 0x63, 0x60, 0x60, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0xc8, 0xea, 0xeb,
      0xf9, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  ScratchDir dir;
  writeFile(dir / "tall.png", png);
  const RunResult r =
      runNorv("encode '" + (dir / "tall.png") + "' '" + (dir / "out.qxr") + "'", memoryCap());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "norv: " + (dir / "tall.png") + ": PNG error: Not enough image data\n");
}

// Found by fuzz_tiff (fuzz/crashers/tiff/tile-size-256GB): a tiled TIFF of
// 150 bytes whose tile tags make a tile of 256 GB. The reader sized its tile
// buffer from them and norv died of std::bad_alloc; now the tile is bounded
// like the whole image and the file is refused.
TEST(HostileGeometry, TiffTileOfGigabytesIsRefused) {
  const std::vector<uint8_t> tiff = {
      0x49, 0x49, 0x2a, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x63, 0x80, 0xef, 0x80, 0xe6, 0x00, 0x0f,
      0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x01,
      0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x49, 0x49, 0x00, 0x0f, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x80, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x26, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x0a, 0x01, 0xfd, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x12, 0x01,
      0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x15, 0x01, 0x03, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x16, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x84, 0x00, 0x00, 0x35, 0x17, 0x01, 0x03, 0x00, 0x49, 0x49, 0x2a, 0x00, 0x4c, 0x00, 0x00,
      0x00, 0xc8, 0xe8, 0xc1, 0x97, 0x8c, 0x23, 0x36, 0x5e, 0x30, 0x66, 0x22, 0x3e, 0x47, 0xbf,
      0xff, 0x00, 0x01, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x42, 0x01, 0x03, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x63, 0x80, 0xef,
      0x80, 0xe6, 0x00, 0x0f, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
      0x00, 0x00, 0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x49, 0x49, 0x00, 0x0f, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x80, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00,
      0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x01, 0xfd, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
      0x00, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x15,
      0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x16, 0x01, 0x03, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x84, 0x00, 0x00, 0x35, 0x17, 0x01, 0x03, 0x00, 0x49, 0x49, 0x2a,
      0x00, 0x4c, 0x00, 0x00, 0x00, 0xc8, 0xe8, 0xc1, 0x97, 0x8c, 0x23, 0x36, 0x5e, 0x30, 0x66,
      0x22, 0x3e, 0x47, 0xbf, 0xff, 0x00, 0x01, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x42,
      0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x86, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x01,
      0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x64, 0x03, 0x01, 0x03, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x86, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x03,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x64, 0x00, 0x00, 0x11, 0x01, 0x04, 0x00,
      0x01, 0x00, 0xff, 0xff, 0xff, 0xf8, 0xff, 0xff, 0xff, 0x1f, 0x1f, 0x18, 0xe3, 0xfc, 0x71,
      0xe2, 0x83, 0x70, 0x01, 0x00, 0x10, 0x0f, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x1a, 0x01, 0x00, 0x00, 0xc8, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x1b, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x28, 0x01, 0x03, 0x1e, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc8, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00,
      0x00, 0xc8, 0x00, 0x00, 0x41, 0x00, 0x01, 0x00, 0x00, 0x00};
  ScratchDir dir;
  writeFile(dir / "tile.tif", tiff);
  const RunResult r =
      runNorv("encode '" + (dir / "tile.tif") + "' '" + (dir / "out.qxr") + "'", memoryCap());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("tile size"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace norv::tool::test

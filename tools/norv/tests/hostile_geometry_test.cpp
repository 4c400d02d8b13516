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
    const char* input;   // file name, its extension tells norv nothing
    std::vector<uint8_t> bytes;
    const char* command; // "decode" or "encode"
    const char* output;
    const char* reason;  // part of the message; null: any message
  } cases[] = {
      {"width 2^31 - 1, height 2^32 - 1", "a.qxr", longHeaderFile(0x7FFFFFFFu, 0xFFFFFFFFu, {0x78, 0, 0}),
       "decode", "a.pbm", "width must be"},
      {"width 0, height 2^32 - 1", "b.qxr", longHeaderFile(0, 0xFFFFFFFFu, {0x78, 0, 0}), "decode",
       "b.pbm", "width must be"},
      {"widest served width, height 2^32 - 1, body of three bytes", "c.qxr",
       longHeaderFile(1u << 20, 0xFFFFFFFFu, {0x78, 0, 0}), "decode", "c.pbm", "ends early"},
      {"same into PNG", "d.qxr", longHeaderFile(1u << 20, 0xFFFFFFFFu, {0x78, 0, 0}), "decode", "d.png",
       "too tall"},
      // libtiff cannot lay out strips for 2^32 - 1 rows; the reason is its own.
      {"same into TIFF", "e.qxr", longHeaderFile(1u << 20, 0xFFFFFFFFu, {0x78, 0, 0}), "decode",
       "e.tif", nullptr},
      {"PBM of width 2^31 - 1", "f.pbm", text("P4\n2147483647 4294967295\n"), "encode", "f.qxr",
       "larger than"},
      {"PBM of the widest width, height 2^32 - 1, 100 bytes of rows", "g.pbm",
       [] {
         std::vector<uint8_t> b = text("P4\n1048576 4294967295\n");
         b.resize(b.size() + 100, 0);
         return b;
       }(),
       "encode", "g.qxr", "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / c.input, c.bytes);
    const RunResult r = runNorv(std::string(c.command) + " '" + (dir / c.input) + "' '" +
                                    (dir / c.output) + "'",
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
  const RunResult r = runNorv("encode '" + (dir / "splt.png") + "' '" + (dir / "out.qxr") + "'", memoryCap());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace norv::tool::test

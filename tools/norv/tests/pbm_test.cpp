// SPDX-License-Identifier: Apache-2.0
// The PBM reader and writer: header grammar, both encodings, padding, and
// every way a PBM can be bad.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "byte_source.h"
#include "pbm_reader.h"
#include "pbm_writer.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Reads the whole image; returns the reason of the first failure, "" if none.
std::string readText(const std::vector<uint8_t>& bytes, Bitmap* out = nullptr) {
  ByteSource src = memorySource(bytes.data(), bytes.size());
  std::string why;
  auto reader = openPbm(src, why);
  // Failures of the header and of the rows come back the same way, so the tables below need not
  // say at which stage an input is refused.
  if (!reader) return why;
  const ImageDescription& d = reader->description();
  Bitmap b{d.width, d.height, std::vector<uint8_t>(bytesPerRow(d.width) * d.height)};
  for (uint32_t y = 0; y < d.height; ++y)
    if (!reader->readRow(b.row(y), why)) return why;
  // Set only after every row was read; on a failure the caller's bitmap keeps what it had.
  if (out) *out = b;
  return "";
}

TEST(PbmReader, HeadersWithCommentsAndWhitespace) {
  // Pixels fill a byte from the top bit: the row 1 0 1 is 0xA0 and 0 1 0 is 0x40. Where a comment
  // ends the header, its newline is also the one whitespace character before the pixels, so 0xE0
  // is the first row. Ten plain pixels, 1000000001, need a second byte and give 0x80, 0x40.
  struct Case {
    const char* name;
    std::string text;
    uint32_t width, height;
    std::vector<uint8_t> bits;
  } cases[] = {
      {"raw", std::string("P4\n3 2\n") + '\xA0' + '\x40', 3, 2, {0xA0, 0x40}},
      {"comments between every token",
       std::string("P4#c\n# more\n3#w\n 2\n") + '\xE0' + '\x00',
       3,
       2,
       {0xE0, 0x00}},
      {"a comment ends the header",
       std::string("P4 3 2# h\n") + '\xE0' + '\x00',
       3,
       2,
       {0xE0, 0x00}},
      {"plain, one line per row", "P1\n3 2\n1 0 1\n0 1 0\n", 3, 2, {0xA0, 0x40}},
      {"plain, no spaces, tabs and CRs", "P1 3\t2\r\n101010", 3, 2, {0xA0, 0x40}},
      {"plain, wider than a byte", "P1\n10 1\n1000000001\n", 10, 1, {0x80, 0x40}},
  };
  for (const Case& c : cases) {
    Bitmap b;
    EXPECT_EQ(readText(bytesOf(c.text), &b), "") << c.name;
    EXPECT_EQ(b.width, c.width) << c.name;
    EXPECT_EQ(b.height, c.height) << c.name;
    EXPECT_EQ(b.bits, c.bits) << c.name;
  }
}

TEST(PbmReader, BilevelPamIsRead) {
  // In a PAM 0 is black and 1 white: the bits come out inverted.
  const std::string rows = std::string("\x00\x01\x00\x01\x00\x01", 6);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"BLACKANDWHITE",
       "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n"},
      {"GRAYSCALE of MAXVAL 1, comments, any order",
       "P7\n# made by hand\nTUPLTYPE GRAYSCALE\nMAXVAL 1\n  DEPTH 1\nHEIGHT 2\nWIDTH 3 \nENDHDR\n"},
      {"no TUPLTYPE", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nENDHDR\n"},
  };
  for (const Case& c : cases) {
    Bitmap b;
    EXPECT_EQ(readText(bytesOf(c.text + rows), &b), "") << c.name;
    EXPECT_EQ(b.width, 3u) << c.name;
    EXPECT_EQ(b.bits, (std::vector<uint8_t>{0xA0, 0x40})) << c.name;
  }
}

// netpbm's own PAM of a PBM (pamtopam) reads back as the PBM.
TEST(PbmReader, PamFromNetpbmMatchesItsPbm) {
  ScratchDir dir;
  // A width of 37 leaves three padding bits in the fifth byte of each row, so the comparison
  // covers them too.
  const Bitmap b = noise(37, 11, 4);
  writePbm(dir / "b.pbm", b);
  // The quotes keep a path with spaces in one piece for the shell.
  const std::string command = "pamtopam < '" + (dir / "b.pbm") + "' > '" + (dir / "b.pam") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "pamtopam (netpbm; scripts/setup.sh installs it)";
  Bitmap back;
  ASSERT_EQ(readText(readFile(dir / "b.pam"), &back), "");
  EXPECT_EQ(back, b);
}

TEST(PbmReader, PaddingBitsOfRawRowsAreCleared) {
  // Junk in the last byte's unused bits must not become pixels.
  Bitmap b;
  // At width 3 only the top three bits of 0xFF are pixels, which leaves 0xE0.
  ASSERT_EQ(readText(bytesOf(std::string("P4\n3 1\n") + '\xFF'), &b), "");
  EXPECT_EQ(b.bits, std::vector<uint8_t>{0xE0});
}

TEST(PbmReader, BadInputsSayWhy) {
  const std::string bigWidth = "P4\n1048577 1\n";
  // The reason is a part of the message, not all of it. Rows are counted from 0: two bytes of an 8
  // by 3 image supply rows 0 and 1, so row 2 is the one reported. The number 4294967296 is the
  // first that does not fit in 32 bits. The image that is too wide has no pixel data, yet the
  // width must be the reason given.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "not a PBM file"},
      {"PGM", "P5\n3 2\n255\n", "not a PBM file"},
      {"header cut before height", "P4\n3", "header ends before the height"},
      {"letter as width", "P4\nx 2\n", "width in the header is not a number"},
      {"zero width", "P4\n0 2\n", "empty"},
      {"zero height", "P1\n2 0\n", "empty"},
      {"width beyond the limit", bigWidth, "width is larger than 1048576"},
      {"height beyond 32 bits", "P4\n1 4294967296\n", "height is larger than"},
      {"no pixel data", "P4\n8 1", "no pixel data"},
      {"letter straight after the height", "P4\n8 1x\x01", "no whitespace after the height"},
      {"raw rows cut short", std::string("P4\n8 3\n") + '\x01' + '\x02', "truncated: row 2 of 3"},
      {"plain rows cut short", "P1\n2 2\n1 0\n1", "truncated: row 1 of 2"},
      {"plain with a stray character", "P1\n2 1\n1 2\n", "other than 0, 1"},
      {"PAM in colour", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
       "not a bilevel PAM (TUPLTYPE RGB, DEPTH 3, MAXVAL 255)"},
      {"PAM grey of MAXVAL 255", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
       "not a bilevel PAM (TUPLTYPE none, DEPTH 1, MAXVAL 255)"},
      {"PAM sample above MAXVAL",
       std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n") + '\x01' + '\x02',
       "row 0 holds the sample 2, above the MAXVAL of 1"},
      {"PAM rows cut short", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nENDHDR\n\x01\x01\x01",
       "truncated: row 1 of 2"},
      {"PAM without ENDHDR", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\n", "without ENDHDR"},
      {"PAM without HEIGHT", "P7\nWIDTH 2\nDEPTH 1\nMAXVAL 1\nENDHDR\n", "without HEIGHT"},
      {"PAM with an unknown keyword", "P7\nWIDE 2\nENDHDR\n", "unknown keyword 'WIDE'"},
      {"PAM width not a number", "P7\nWIDTH two\nENDHDR\n", "WIDTH 'two' is not a number"},
      {"PAM too wide", "P7\nWIDTH 1048577\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n",
       "width is larger than 1048576"},
      {"PAM of height 0", "P7\nWIDTH 1\nHEIGHT 0\nDEPTH 1\nMAXVAL 1\nENDHDR\n", "empty"},
      {"XV thumbnail", "P7 332\n", "no new line after P7"},
  };
  for (const Case& c : cases) {
    const std::string why = readText(bytesOf(c.text));
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": got '" << why << "'";
  }
}

// Writes with the tool's writer into a memory stream and reads it back.
std::vector<uint8_t> writeToMemory(const Bitmap& b, const Palette& palette, bool plain) {
  char* data = nullptr;
  size_t size = 0;
  // The stream allocates and grows the buffer itself. The pointer and size are only dependable
  // after a flush or close, so they are read after fclose, and the buffer is then the caller's to
  // free.
  FILE* f = open_memstream(&data, &size);
  ImageDescription d;
  d.width = b.width;
  d.height = b.height;
  d.palette = palette;
  std::string why;
  auto writer = createPbmWriter(f, d, plain, why);
  EXPECT_TRUE(writer) << why;
  if (writer) {
    EXPECT_EQ(writeAll(*writer, b), "");
  }
  // The writer goes before the stream it was given, so that nothing it does on destruction can
  // touch a closed file.
  writer.reset();
  std::fclose(f);
  std::vector<uint8_t> bytes(data, data + size);
  std::free(data);
  return bytes;
}

TEST(PbmWriter, RandomImagesRoundTripInBothEncodings) {
  for (uint32_t width : {1u, 7u, 8u, 9u, 63u, 200u}) {
    for (bool plain : {false, true}) {
      // The third argument differs for every pair of width and encoding, so no two rounds ask for
      // the same noise.
      const Bitmap b = noise(width, 5, width * 7 + plain);
      Bitmap back;
      ASSERT_EQ(readText(writeToMemory(b, Palette{}, plain), &back), "");
      EXPECT_EQ(back, b) << "width " << width << (plain ? " plain" : " raw");
    }
  }
}

TEST(PbmWriter, DarkerColourIsWrittenAsOne) {
  const Bitmap b = documentLike(40, 20, 3);
  // A palette lists the colour of bit 0, then that of bit 1. PBM knows only 1 for black and 0 for
  // white, so the darker colour has to become 1: with dark red as colour 0 and yellow as colour 1
  // every pixel flips, while light grey and dark blue stay as they are.
  struct Case {
    const char* name;
    Palette palette;
    bool inverts;
  } cases[] = {
      {"white, black", {{kWhite, kBlack}}, false},
      {"black, white", {{kBlack, kWhite}}, true},
      {"light grey, dark blue", {{Rgb{200, 200, 200}, Rgb{0, 0, 128}}}, false},
      {"dark red, yellow", {{Rgb{128, 0, 0}, Rgb{255, 255, 0}}}, true},
  };
  for (const Case& c : cases) {
    Bitmap back;
    // Read back without a palette, so what is compared is the bits in the file.
    ASSERT_EQ(readText(writeToMemory(b, c.palette, false), &back), "");
    EXPECT_EQ(back, c.inverts ? inverted(b) : b) << c.name;
  }
}

TEST(PbmWriter, PlainLinesStayShort) {
  // A row of 100 pixels cannot fit in one line of 70 characters, the most the plain format allows,
  // so the writer has to break lines within a row.
  const std::vector<uint8_t> bytes = writeToMemory(noise(100, 2, 1), Palette{}, true);
  size_t line = 0;
  for (uint8_t c : bytes) {
    // Counts the characters since the last newline, leaving the newline itself out.
    line = c == '\n' ? 0 : line + 1;
    ASSERT_LE(line, 70u);
  }
}

}  // namespace
}  // namespace norv::tool::test

// SPDX-License-Identifier: Apache-2.0
// The PNG reader and writer: polarity of grey and palette images, pHYs,
// thresholding of everything that is not bilevel, interlacing, damage.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "byte_source.h"
#include "png_reader.h"
#include "png_writer.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// One sample per pixel from a bitmap: `one` where the bit is set, else `zero`.
std::vector<std::vector<uint8_t>> samplesOf(const Bitmap& b, uint8_t zero, uint8_t one,
                                            int channels = 1) {
  // Each row ends up with width * channels samples. The channels of a pixel share one value, so
  // with 3 channels only greys come out: 255 gives {255, 255, 255}.
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < b.height; ++y) {
    std::vector<uint8_t> r;
    for (uint32_t x = 0; x < b.width; ++x)
      for (int c = 0; c < channels; ++c) r.push_back(b.pixel(x, y) ? one : zero);
    rows.push_back(r);
  }
  return rows;
}

// What one read leaves behind. After a failure in a row, `desc` is already filled and `bits` holds
// the rows decoded so far, so check `why` first.
struct Read {
  std::string why;  // "" on success
  ImageDescription desc;
  Bitmap bits;
};

// Errors from opening and from reading rows both land in `why`, so a test need not know at which
// stage a file was refused. The default of -1 stands for no threshold.
Read readPng(const std::vector<uint8_t>& bytes, int threshold = -1) {
  Read r;
  ByteSource src = memorySource(bytes.data(), bytes.size());
  PngReadOptions o;
  o.threshold = threshold;
  auto reader = openPng(src, o, r.why);
  if (!reader) return r;
  r.desc = reader->description();
  // The buffer is zeroed at full size before the rows are read in place, so rows after a failure
  // stay 0.
  r.bits = Bitmap{r.desc.width, r.desc.height,
                  std::vector<uint8_t>(bytesPerRow(r.desc.width) * r.desc.height)};
  for (uint32_t y = 0; y < r.desc.height; ++y)
    if (!reader->readRow(r.bits.row(y), r.why)) return r;
  return r;
}

// All cases draw the same bitmap and differ in how black is stored, so one expected image serves
// them all. With navy at index 0 and cream at index 1, a black pixel is written as 0, yet must
// come back as a 1-bit with cream listed first. The width of 37 leaves the last byte of a row
// partly used.
TEST(PngReader, BilevelInputsGiveBlackAsTheOneBit) {
  const Bitmap black = documentLike(37, 23, 5);  // 1 = black
  struct Case {
    const char* name;
    PngRecipe recipe;
    Palette palette;  // what the reader must report
  } cases[] = {
      {"1-bit grey (0 is black)",
       {37, 23, PNG_COLOR_TYPE_GRAY, 1, false, {}, 0, samplesOf(black, 1, 0)},
       Palette{}},
      {"1-bit grey interlaced",
       {37, 23, PNG_COLOR_TYPE_GRAY, 1, true, {}, 0, samplesOf(black, 1, 0)},
       Palette{}},
      {"palette white, black",
       {37,
        23,
        PNG_COLOR_TYPE_PALETTE,
        1,
        false,
        {{255, 255, 255}, {0, 0, 0}},
        0,
        samplesOf(black, 0, 1)},
       Palette{}},
      {"palette black, white: the darker becomes the 1-bit",
       {37,
        23,
        PNG_COLOR_TYPE_PALETTE,
        1,
        false,
        {{0, 0, 0}, {255, 255, 255}},
        0,
        samplesOf(black, 1, 0)},
       Palette{}},
      {"palette navy, cream at 4 bits",
       {37,
        23,
        PNG_COLOR_TYPE_PALETTE,
        4,
        false,
        {{0, 0, 128}, {250, 240, 200}},
        0,
        samplesOf(black, 1, 0)},
       Palette{{Rgb{250, 240, 200}, Rgb{0, 0, 128}}}},
      {"palette at 8 bits interlaced",
       {37,
        23,
        PNG_COLOR_TYPE_PALETTE,
        8,
        true,
        {{255, 255, 255}, {0, 0, 0}},
        0,
        samplesOf(black, 0, 1)},
       Palette{}},
  };
  for (const Case& c : cases) {
    const Read r = readPng(makePng(c.recipe));
    // Fatal, because after a failed read the image and palette checks below would tell nothing.
    // `Palette{}` means white, then black.
    ASSERT_EQ(r.why, "") << c.name;
    EXPECT_EQ(r.bits, black) << c.name;
    EXPECT_EQ(r.desc.palette, c.palette) << c.name;
    EXPECT_FALSE(r.desc.hasResolution) << c.name;
  }
}

// One pixel a sample group from a bitmap: the samples `one` where the bit is
// set, else `zero`.
std::vector<std::vector<uint8_t>> pixelsOf(const Bitmap& b, std::vector<uint8_t> zero,
                                           std::vector<uint8_t> one) {
  // Unlike `samplesOf`, the channels may differ here. `zero` and `one` must each hold as many
  // samples as the colour type has channels: 3 for RGB, 4 with alpha.
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < b.height; ++y) {
    std::vector<uint8_t> r;
    for (uint32_t x = 0; x < b.width; ++x) {
      const auto& v = b.pixel(x, y) ? one : zero;
      r.insert(r.end(), v.begin(), v.end());
    }
    rows.push_back(r);
  }
  return rows;
}

// Two colours count as shown, after transparency is laid over white, not as stored. In the palette
// of 4, indices 0 and 2 are both black, but index 0 has alpha 0 and so shows white. Grey 77 turns
// white in the same way through tRNS. Palette entries that no pixel uses must not count as a third
// colour.
TEST(PngReader, WiderImagesOfTwoColoursNeedNoThreshold) {
  const Bitmap black = documentLike(20, 10, 9);  // 1 = the darker colour
  const Rgb light{200, 200, 200}, dark{40, 40, 40};
  struct Case {
    const char* name;
    PngRecipe recipe;
    Palette palette;  // lighter, darker
    PngExtras extras;
  } cases[] = {
      {"8-bit grey 200 and 40",
       {20, 10, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, samplesOf(black, 200, 40)},
       Palette{{light, dark}},
       {}},
      {"8-bit grey 255 and 0, interlaced",
       {20, 10, PNG_COLOR_TYPE_GRAY, 8, true, {}, 0, samplesOf(black, 255, 0)},
       Palette{},
       {}},
      {"16-bit grey",
       {20, 10, PNG_COLOR_TYPE_GRAY, 16, false, {}, 0, samplesOf(black, 200, 40)},
       Palette{{light, dark}},
       {}},
      {"2-bit grey 3 and 0",
       {20, 10, PNG_COLOR_TYPE_GRAY, 2, false, {}, 0, samplesOf(black, 3, 0)},
       Palette{},
       {}},
      {"RGB black and white (pdftoppm -mono)",
       {20, 10, PNG_COLOR_TYPE_RGB, 8, false, {}, 0, samplesOf(black, 255, 0, 3)},
       Palette{},
       {}},
      {"RGB cream and navy",
       {20, 10, PNG_COLOR_TYPE_RGB, 8, false, {}, 0, pixelsOf(black, {250, 240, 200}, {0, 0, 128})},
       Palette{{Rgb{250, 240, 200}, Rgb{0, 0, 128}}},
       {}},
      {"RGBA black on transparent",
       {20,
        10,
        PNG_COLOR_TYPE_RGB_ALPHA,
        8,
        false,
        {},
        0,
        pixelsOf(black, {0, 0, 0, 0}, {0, 0, 0, 255})},
       Palette{},
       {}},
      {"grey whose tRNS colour is the background",
       {20, 10, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, samplesOf(black, 77, 0)},
       Palette{},
       {0, 0, 0, {}, 77}},
      {"palette of 3, two of them used",
       {20,
        10,
        PNG_COLOR_TYPE_PALETTE,
        2,
        false,
        {{255, 255, 255}, {0, 0, 0}, {9, 9, 9}},
        0,
        samplesOf(black, 0, 1)},
       Palette{},
       {}},
      {"palette of 4 with alpha, two colours shown",
       {20,
        10,
        PNG_COLOR_TYPE_PALETTE,
        8,
        false,
        {{0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {1, 2, 3}},
        0,
        samplesOf(black, 0, 2)},
       Palette{},
       {0, 0, 0, {0, 255, 255}, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> png = makePng(c.recipe, c.extras);
    const Read r = readPng(png);
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.bits, black);
    EXPECT_EQ(r.desc.palette, c.palette);
    // The threshold gives the same image, in black and white.
    const Read t = readPng(png, 128);
    // 128 parts each pair above: 200 from 40, 255 from 0, and cream, a grey of about 238, from
    // navy, about 15. The file's own colours are dropped, so even cream and navy are reported as
    // white and black.
    ASSERT_EQ(t.why, "");
    EXPECT_EQ(t.bits, black);
    EXPECT_EQ(t.desc.palette, Palette{});
  }
}

TEST(PngReader, AThirdColourIsRefusedAtItsRow) {
  // White down to row 3, black from there, and one grey pixel at (5, 7).
  std::vector<std::vector<uint8_t>> rows(10, std::vector<uint8_t>(12, 255));
  // A diagonal: row y has a single black pixel at column y, so rows 0 to 2 are all white and row 3
  // is the first to show a second colour.
  for (uint32_t y = 3; y < 10; ++y) rows[y][y] = 0;
  // Row 7 keeps its black pixel at column 7, so it holds white, black and 128 together.
  rows[7][5] = 128;
  // Interlaced files spread a row over several passes, yet the refusal must still name row 7 and
  // come after rows 0 to 6 were delivered.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    const std::vector<uint8_t> png =
        makePng({12, 10, PNG_COLOR_TYPE_GRAY, 8, interlaced, {}, 0, rows});
    ByteSource src = memorySource(png.data(), png.size());
    std::string why;
    auto reader = openPng(src, PngReadOptions{}, why);
    ASSERT_TRUE(reader) << why;
    // Both colours must be known before the first `readRow`, though black does not appear until
    // row 3.
    EXPECT_EQ(reader->description().palette, Palette{});
    // 12 pixels need two bytes.
    std::vector<uint8_t> row(2);
    for (uint32_t y = 0; y < 7; ++y) {
      ASSERT_TRUE(reader->readRow(row.data(), why)) << y << ": " << why;
      // The leftmost pixel is the top bit. Row 3 gives 0x8000 >> 3 = 0x1000, so the bytes 0x10 and
      // 0x00.
      const auto expected = static_cast<uint16_t>(y >= 3 ? 0x8000u >> y : 0u);
      EXPECT_EQ(row, (std::vector<uint8_t>{static_cast<uint8_t>(expected >> 8),
                                           static_cast<uint8_t>(expected)}))
          << "row " << y;
    }
    EXPECT_FALSE(reader->readRow(row.data(), why));
    EXPECT_EQ(why, "not bilevel: row 7 has a third colour (8-bit grey PNG); give --threshold N");
  }
  // Met in the row that shows the second colour: refused at once.
  rows[3][6] = 128;
  const Read r = readPng(makePng({12, 10, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, rows}));
  EXPECT_EQ(r.why, "not bilevel: row 3 has a third colour (8-bit grey PNG); give --threshold N");
}

// A lone colour is placed by its lightness and the other entry is filled in. 230 is light, so it
// comes first with black as its partner and no bit is set; 20 is dark, so it comes second after
// white and each pixel is a 1.
TEST(PngReader, OneColourImageTakesTheContrastingColour) {
  struct Case {
    uint8_t grey;
    Palette palette;
    uint8_t bits;  // of every row
  } cases[] = {{230, Palette{{Rgb{230, 230, 230}, kBlack}}, 0x00},
               {20, Palette{{kWhite, Rgb{20, 20, 20}}}, 0xE0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.grey});
    const std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(3, c.grey));
    const Read r = readPng(makePng({3, 4, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, rows}));
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.desc.palette, c.palette);
    // Three pixels fit in one byte per row, so four bytes in all. 0xE0 is three set bits followed
    // by five padding bits that must be 0.
    EXPECT_EQ(r.bits.bits, std::vector<uint8_t>(4, c.bits));
  }
}

TEST(PngReader, ThresholdMeasuresTheStoredValuesWhateverTheGamma) {
  // Colours all over the cube; the grey of each is BT.601's of its samples.
  PngRecipe recipe{64, 32, PNG_COLOR_TYPE_RGB, 8, false, {}, 0, {}};
  PngExtras extras;
  Bitmap expected{64, 32, std::vector<uint8_t>(8 * 32)};
  for (uint32_t y = 0; y < 32; ++y) {
    recipe.samples.emplace_back();
    for (uint32_t x = 0; x < 64; ++x) {
      // Red reaches 252 and green 248 without overflow; blue wraps at 256, which scatters it over
      // the range.
      const Rgb c{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 8),
                  static_cast<uint8_t>((x * y) % 256)};
      recipe.samples.back().insert(recipe.samples.back().end(), {c.r, c.g, c.b});
      // Rounds to the nearest whole grey before the strict comparison: 99,499 becomes 99 and is
      // black, 99,500 becomes 100 and stays white.
      if ((luminance1000(c) + 500) / 1000 < 100) expected.set(x, y);
    }
  }
  // `expected` was computed from the samples alone, so a reader that applied the gamma would move
  // pixels across the threshold and fail here.
  for (double gamma : {0.0, 1 / 2.2, 1.0}) {
    SCOPED_TRACE(gamma);
    extras.gamma = gamma;
    const Read r = readPng(makePng(recipe, extras), 100);
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.bits, expected);
  }
}

TEST(PngReader, ThresholdIsStrictAndAlphaLiesOverWhite) {
  // Grey values 0, 99, 100, 101, 255: with threshold 100 only 0 and 99 are black.
  PngRecipe grey{5, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, {{0, 99, 100, 101, 255}}};
  Read r = readPng(makePng(grey), 100);
  ASSERT_EQ(r.why, "");
  // Two set bits, then three clear ones: 1100 0000. The value 100 itself is white.
  EXPECT_EQ(r.bits.bits, std::vector<uint8_t>{0xC0});
  // Black pixels, opaque, half transparent and fully transparent.
  PngRecipe alpha{3, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}, 0, {{0, 255, 0, 100, 0, 0}}};
  r = readPng(makePng(alpha), 128);
  ASSERT_EQ(r.why, "");
  // Over white, black with alpha 100 becomes 255 - 100 = 155, which is not below 128, and alpha 0
  // becomes 255. Just the opaque pixel is black.
  EXPECT_EQ(r.bits.bits, std::vector<uint8_t>{0x80});
}

// pHYs counts pixels per metre, so the stated value is ppm * 0.0254: 11811 gives 299.9994,
// reported as 300 dpi, and 8000 gives 203.2, reported as 203. Without a unit, the two numbers are
// passed on as a ratio and the dpi stays 0.
TEST(PngReader, ResolutionFromPhys) {
  const Bitmap b = noise(9, 3, 2);
  struct Case {
    uint32_t ppm, aspectX, aspectY;
    bool hasResolution, aspectOnly;
    uint32_t dpi;
    double statedX, statedY;
  } cases[] = {
      {11811, 0, 0, true, false, 300, 299.9994, 299.9994},
      {8000, 0, 0, true, false, 203, 203.2, 203.2},  // 80 pixels per cm
      {0, 1, 2, false, true, 0, 1, 2},               // an aspect ratio, no unit
      {0, 0, 0, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ppm);
    PngExtras e;
    e.aspectX = c.aspectX;
    e.aspectY = c.aspectY;
    const Read r =
        readPng(makePng({9, 3, PNG_COLOR_TYPE_GRAY, 1, false, {}, c.ppm, samplesOf(b, 1, 0)}, e));
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.desc.hasResolution, c.hasResolution);
    EXPECT_EQ(r.desc.aspectOnly, c.aspectOnly);
    EXPECT_EQ(r.desc.xResolution, c.dpi);
    EXPECT_EQ(r.desc.yResolution, c.dpi);
    EXPECT_NEAR(r.desc.statedX, c.statedX, 1e-6);
    EXPECT_NEAR(r.desc.statedY, c.statedY, 1e-6);
  }
}

TEST(PngReader, DamagedFilesFailWithAReason) {
  const Bitmap b = documentLike(64, 64, 4);
  const std::vector<uint8_t> good =
      makePng({64, 64, PNG_COLOR_TYPE_GRAY, 1, false, {}, 0, samplesOf(b, 1, 0)});
  // The undamaged file must read first, or the failures below would prove nothing about the
  // damage.
  ASSERT_EQ(readPng(good).why, "");

  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  EXPECT_NE(readPng(cut).why.find("truncated"), std::string::npos) << readPng(cut).why;

  // 20 bytes are the signature (8), the length and type of IHDR (8) and the width (4), so the
  // header breaks off before the height.
  std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 20);
  EXPECT_NE(readPng(headerOnly).why, "");

  // A flipped bit inside the IDAT data breaks its CRC.
  std::vector<uint8_t> flipped = good;
  // Counted from the end: IEND takes 12 bytes and the CRC of IDAT 4, so this is the first of the
  // last four data bytes, the checksum of the zlib stream.
  flipped[good.size() - 20] ^= 0x10;
  EXPECT_NE(readPng(flipped).why, "");

  // Every prefix fails cleanly (no crash, no success).
  for (size_t n = 0; n < good.size() - 12; n += 7) {
    // Lengths go up in steps of 7 from an empty file. The bound keeps out the prefix that lacks
    // just the 12 bytes of IEND, since that one still holds the whole image.
    std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_NE(readPng(prefix).why, "") << "prefix of " << n << " bytes";
  }
}

TEST(PngReader, WarningsAreCountedAndKept) {
  const Bitmap b = documentLike(16, 8, 1);
  std::vector<uint8_t> png =
      makePng({16, 8, PNG_COLOR_TYPE_GRAY, 1, false, {}, 11811, samplesOf(b, 1, 0)});
  // Break the CRC of pHYs, an ancillary chunk: libpng warns and drops it.
  const uint8_t tag[] = {'p', 'H', 'Y', 's'};
  const auto at = std::search(png.begin(), png.end(), std::begin(tag), std::end(tag));
  ASSERT_NE(at, png.end());
  // `at` points to the chunk type: 4 bytes of type and 9 of data (two 4-byte densities and a unit)
  // lead to the first CRC byte.
  at[4 + 9] ^= 0xFF;
  ByteSource src = memorySource(png.data(), png.size());
  std::string why;
  auto reader = openPng(src, PngReadOptions{}, why);
  ASSERT_TRUE(reader) << why;
  // The picture must survive the dropped chunk. The reader is opened directly here because
  // `readPng` does not hand out the warnings.
  EXPECT_EQ(readAll(*reader), b);
  EXPECT_EQ(reader->warnings(), "libpng warning: pHYs: CRC error");
  // 11811 would have given 300 dpi, so this shows that the damaged chunk was not used.
  EXPECT_FALSE(reader->description().hasResolution);
}

// Writes into memory through a stdio stream. gtest's fatal assertions need a function returning
// void, hence the EXPECT and the explicit test of `writer`.
std::vector<uint8_t> writePng(const Bitmap& b, const ImageDescription& d) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  std::string why;
  auto writer = createPngWriter(f, d, why);
  EXPECT_TRUE(writer) << why;
  if (writer) {
    EXPECT_EQ(writeAll(*writer, b), "");
  }
  // The order matters: the writer lets go of `f` before it is closed, and `data` and `size` are
  // not final until `fclose` has flushed the stream. The buffer then belongs to the caller, so it
  // is copied and freed.
  writer.reset();
  std::fclose(f);
  std::vector<uint8_t> bytes(data, data + size);
  std::free(data);
  return bytes;
}

// Colour type (byte 25 of the file) and the palette's first colour, if any.
int colourTypeOf(const std::vector<uint8_t>& png) { return png.size() > 25 ? png[25] : -1; }

TEST(PngWriter, KeepsTheTwoColoursAndTheResolution) {
  const Bitmap b = documentLike(50, 30, 8);
  struct Case {
    const char* name;
    Palette palette;
    int colourType;
  } cases[] = {
      {"white, black", {{kWhite, kBlack}}, PNG_COLOR_TYPE_GRAY},
      {"black, white", {{kBlack, kWhite}}, PNG_COLOR_TYPE_GRAY},
      {"cream, navy", {{Rgb{250, 240, 200}, Rgb{0, 0, 128}}}, PNG_COLOR_TYPE_PALETTE},
  };
  for (const Case& c : cases) {
    ImageDescription d;
    d.width = b.width;
    d.height = b.height;
    // The axes differ so that a swap would show. pHYs stores whole pixels per metre, so 204 dpi
    // becomes about 8031.5 and is rounded, but still reads back as 204.
    d.xResolution = 204;
    d.yResolution = 196;
    d.palette = c.palette;
    const std::vector<uint8_t> png = writePng(b, d);
    // Black and white fit a grey file in either order; other colours need a palette.
    EXPECT_EQ(colourTypeOf(png), c.colourType) << c.name;
    const Read r = readPng(png);
    ASSERT_EQ(r.why, "") << c.name;
    // Read back, the darker colour is the 1-bit again.
    const bool swapped = !oneIsDarker(c.palette);
    // For black, white the 1-bits were the white pixels. The reader gives the 1-bit to the darker
    // colour, so the image returns inverted and the darker entry is the original entry 0.
    EXPECT_EQ(r.bits, swapped ? inverted(b) : b) << c.name;
    EXPECT_EQ(r.desc.palette.entry[1], c.palette.entry[swapped ? 0 : 1]) << c.name;
    EXPECT_EQ(r.desc.xResolution, 204u) << c.name;
    EXPECT_EQ(r.desc.yResolution, 196u) << c.name;
  }
}

// libpng's own limits stop at 1,000,000 pixels; the writer takes the tool's.
TEST(PngWriter, WritesTheWidestAndTheTallestImages) {
  struct Case {
    // 1 << 20 is 1,048,576, just above libpng's default limit. One case has a single row of
    // 131,072 bytes, the other over a million rows of one byte.
    uint32_t width, height;
  } cases[] = {{1u << 20, 1}, {1, 1u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Bitmap white{c.width, c.height, std::vector<uint8_t>(bytesPerRow(c.width) * c.height)};
    ImageDescription d;
    d.width = c.width;
    d.height = c.height;
    const std::vector<uint8_t> png = writePng(white, d);
    const Read r = readPng(png);
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.bits, white);
    // And a reader nobody here wrote agrees (pngcheck lifts libpng's limits).
    ScratchDir dir;
    writeFile(dir / "big.png", png);
    const std::string check = "pngcheck -q '" + (dir / "big.png") + "' >/dev/null";
    // A missing pngcheck also makes the shell return non-zero, so the message says where it comes
    // from.
    EXPECT_EQ(std::system(check.c_str()), 0) << "pngcheck (scripts/setup.sh installs it)";
  }
}

}  // namespace
}  // namespace norv::tool::test

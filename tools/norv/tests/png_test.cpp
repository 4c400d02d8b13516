// The PNG reader and writer: polarity of grey and palette images, pHYs,
// thresholding of everything that is not bilevel, interlacing, damage.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "byte_source.h"
#include "png_reader.h"
#include "png_writer.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// One sample per pixel from a bitmap: `one` where the bit is set, else `zero`.
std::vector<std::vector<uint8_t>> samplesOf(const Bitmap& b, uint8_t zero, uint8_t one,
                                            int channels = 1) {
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < b.height; ++y) {
    std::vector<uint8_t> r;
    for (uint32_t x = 0; x < b.width; ++x)
      for (int c = 0; c < channels; ++c) r.push_back(b.pixel(x, y) ? one : zero);
    rows.push_back(r);
  }
  return rows;
}

struct Read {
  std::string why;  // "" on success
  ImageDescription desc;
  Bitmap bits;
};

Read readPng(const std::vector<uint8_t>& bytes, int threshold = -1) {
  Read r;
  ByteSource src = memorySource(bytes.data(), bytes.size());
  PngReadOptions o;
  o.threshold = threshold;
  auto reader = openPng(src, o, r.why);
  if (!reader) return r;
  r.desc = reader->description();
  r.bits = Bitmap{r.desc.width, r.desc.height,
                  std::vector<uint8_t>(bytesPerRow(r.desc.width) * r.desc.height)};
  for (uint32_t y = 0; y < r.desc.height; ++y)
    if (!reader->readRow(r.bits.row(y), r.why)) return r;
  return r;
}

TEST(PngReader, BilevelInputsGiveBlackAsTheOneBit) {
  const Bitmap black = documentLike(37, 23, 5);  // 1 = black
  struct Case {
    const char* name;
    PngRecipe recipe;
    Palette palette;  // what the reader must report
  } cases[] = {
      {"1-bit grey (0 is black)", {37, 23, PNG_COLOR_TYPE_GRAY, 1, false, {}, 0,
                                   samplesOf(black, 1, 0)}, Palette{}},
      {"1-bit grey interlaced", {37, 23, PNG_COLOR_TYPE_GRAY, 1, true, {}, 0,
                                 samplesOf(black, 1, 0)}, Palette{}},
      {"palette white, black", {37, 23, PNG_COLOR_TYPE_PALETTE, 1, false,
                                {{255, 255, 255}, {0, 0, 0}}, 0, samplesOf(black, 0, 1)},
       Palette{}},
      {"palette black, white: the darker becomes the 1-bit",
       {37, 23, PNG_COLOR_TYPE_PALETTE, 1, false, {{0, 0, 0}, {255, 255, 255}}, 0,
        samplesOf(black, 1, 0)},
       Palette{}},
      {"palette navy, cream at 4 bits",
       {37, 23, PNG_COLOR_TYPE_PALETTE, 4, false, {{0, 0, 128}, {250, 240, 200}}, 0,
        samplesOf(black, 1, 0)},
       Palette{{Rgb{250, 240, 200}, Rgb{0, 0, 128}}}},
      {"palette at 8 bits interlaced",
       {37, 23, PNG_COLOR_TYPE_PALETTE, 8, true, {{255, 255, 255}, {0, 0, 0}}, 0,
        samplesOf(black, 0, 1)},
       Palette{}},
  };
  for (const Case& c : cases) {
    const Read r = readPng(makePng(c.recipe));
    ASSERT_EQ(r.why, "") << c.name;
    EXPECT_EQ(r.bits, black) << c.name;
    EXPECT_EQ(r.desc.palette, c.palette) << c.name;
    EXPECT_FALSE(r.desc.hasResolution) << c.name;
  }
}

TEST(PngReader, OtherImagesNeedAThreshold) {
  const Bitmap black = documentLike(20, 10, 9);
  struct Case {
    const char* name;
    PngRecipe recipe;
    const char* refusal;
  } cases[] = {
      {"8-bit grey", {20, 10, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, samplesOf(black, 200, 40)},
       "8-bit grey"},
      {"16-bit grey", {20, 10, PNG_COLOR_TYPE_GRAY, 16, false, {}, 0, samplesOf(black, 200, 40)},
       "16-bit grey"},
      {"2-bit grey", {20, 10, PNG_COLOR_TYPE_GRAY, 2, false, {}, 0, samplesOf(black, 3, 0)},
       "2-bit grey"},
      {"RGB", {20, 10, PNG_COLOR_TYPE_RGB, 8, false, {}, 0, samplesOf(black, 230, 10, 3)}, "RGB"},
      {"palette of 3", {20, 10, PNG_COLOR_TYPE_PALETTE, 2, false,
                        {{255, 255, 255}, {0, 0, 0}, {9, 9, 9}}, 0, samplesOf(black, 0, 1)},
       "palette of 3 colours"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> png = makePng(c.recipe);
    const Read refused = readPng(png);
    EXPECT_NE(refused.why.find(c.refusal), std::string::npos) << c.name << ": " << refused.why;
    EXPECT_NE(refused.why.find("--threshold"), std::string::npos) << c.name;
    const Read r = readPng(png, 128);
    ASSERT_EQ(r.why, "") << c.name;
    EXPECT_EQ(r.bits, black) << c.name;
  }
}

TEST(PngReader, ThresholdIsStrictAndAlphaLiesOverWhite) {
  // Grey values 0, 99, 100, 101, 255: with threshold 100 only 0 and 99 are black.
  PngRecipe grey{5, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, {{0, 99, 100, 101, 255}}};
  Read r = readPng(makePng(grey), 100);
  ASSERT_EQ(r.why, "");
  EXPECT_EQ(r.bits.bits, std::vector<uint8_t>{0xC0});
  // Black pixels, opaque, half transparent and fully transparent.
  PngRecipe alpha{3, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}, 0, {{0, 255, 0, 100, 0, 0}}};
  r = readPng(makePng(alpha), 128);
  ASSERT_EQ(r.why, "");
  EXPECT_EQ(r.bits.bits, std::vector<uint8_t>{0x80});
}

TEST(PngReader, ResolutionFromPhysInDotsPerInch) {
  const Bitmap b = noise(9, 3, 2);
  PngRecipe s{9, 3, PNG_COLOR_TYPE_GRAY, 1, false, {}, 11811, samplesOf(b, 1, 0)};
  const Read r = readPng(makePng(s));
  ASSERT_EQ(r.why, "");
  EXPECT_TRUE(r.desc.hasResolution);
  EXPECT_EQ(r.desc.xResolution, 300u);
  EXPECT_EQ(r.desc.yResolution, 300u);
}

TEST(PngReader, DamagedFilesFailWithAReason) {
  const Bitmap b = documentLike(64, 64, 4);
  const std::vector<uint8_t> good =
      makePng({64, 64, PNG_COLOR_TYPE_GRAY, 1, false, {}, 0, samplesOf(b, 1, 0)});
  ASSERT_EQ(readPng(good).why, "");

  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  EXPECT_NE(readPng(cut).why.find("truncated"), std::string::npos) << readPng(cut).why;

  std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 20);
  EXPECT_NE(readPng(headerOnly).why, "");

  // A flipped bit inside the IDAT data breaks its CRC.
  std::vector<uint8_t> flipped = good;
  flipped[good.size() - 20] ^= 0x10;
  EXPECT_NE(readPng(flipped).why, "");

  // Every prefix fails cleanly (no crash, no success).
  for (size_t n = 0; n < good.size() - 12; n += 7) {
    std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_NE(readPng(prefix).why, "") << "prefix of " << n << " bytes";
  }
}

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
    d.xResolution = 204;
    d.yResolution = 196;
    d.palette = c.palette;
    const std::vector<uint8_t> png = writePng(b, d);
    EXPECT_EQ(colourTypeOf(png), c.colourType) << c.name;
    const Read r = readPng(png);
    ASSERT_EQ(r.why, "") << c.name;
    // Read back, the darker colour is the 1-bit again.
    const bool swapped = !oneIsDarker(c.palette);
    EXPECT_EQ(r.bits, swapped ? inverted(b) : b) << c.name;
    EXPECT_EQ(r.desc.palette.entry[1], c.palette.entry[swapped ? 0 : 1]) << c.name;
    EXPECT_EQ(r.desc.xResolution, 204u) << c.name;
    EXPECT_EQ(r.desc.yResolution, 196u) << c.name;
  }
}

}  // namespace
}  // namespace norv::tool::test

// The TIFF reader and writer: every compression, both photometric
// interpretations and palettes, pages, tiles, fill order, tags, damage.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <functional>

#include "tiff_reader.h"
#include "tiff_writer.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

struct Read {
  std::string why;
  ImageDescription desc;
  Bitmap bits;
};

Read readTiff(const std::vector<uint8_t>& bytes, uint32_t page = 1) {
  Read r;
  TiffReadOptions o;
  o.page = page;
  auto reader = openTiffMemory(bytes.data(), bytes.size(), o, r.why);
  if (!reader) return r;
  r.desc = reader->description();
  r.bits = Bitmap{r.desc.width, r.desc.height,
                  std::vector<uint8_t>(bytesPerRow(r.desc.width) * r.desc.height)};
  for (uint32_t y = 0; y < r.desc.height; ++y)
    if (!reader->readRow(r.bits.row(y), r.why)) return r;
  return r;
}

// One page written straight with libtiff: `tags` sets what the case needs,
// `rowBits` gives the stored row y.
struct Page {
  uint32_t width, height;
  std::function<void(TIFF*)> tags;
  std::function<void(TIFF*, uint32_t width, uint32_t height)> data;
};

std::vector<uint8_t> makeTiff(const std::vector<Page>& pages) {
  ScratchDir dir;
  const std::string path = dir / "t.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  for (const Page& p : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    p.tags(tif);
    p.data(tif, p.width, p.height);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return readFile(path);
}

// Rows of `b` by scanline, each passed through `transform` first.
std::function<void(TIFF*, uint32_t, uint32_t)> scanlines(
    const Bitmap& b, std::function<void(uint8_t*, uint32_t)> transform = nullptr) {
  return [b, transform](TIFF* tif, uint32_t, uint32_t) {
    std::vector<uint8_t> row(b.stride());
    for (uint32_t y = 0; y < b.height; ++y) {
      std::copy(b.row(y), b.row(y) + b.stride(), row.begin());
      if (transform) transform(row.data(), b.width);
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
  };
}

TEST(TiffReader, BilevelVariantsGiveBlackAsTheOneBit) {
  const Bitmap black = documentLike(83, 41, 6);
  struct Case {
    const char* name;
    std::function<void(TIFF*)> tags;
    std::function<void(uint8_t*, uint32_t)> transform;
    Palette palette;
  } cases[] = {
      {"MINISWHITE G4", [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4); },
       nullptr, Palette{}},
      {"MINISBLACK G3 2-D",
       [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
         TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
         TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
       },
       [](uint8_t* r, uint32_t w) { invertRow(r, w); }, Palette{}},
      {"CCITT RLE", [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE); },
       nullptr, Palette{}},
      {"LZW in strips of 5 rows",
       [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
         TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
       },
       nullptr, Palette{}},
      {"PackBits, fill order LSB first",
       [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
         TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
       },
       nullptr, Palette{}},
      {"palette cream, navy",
       [](TIFF* t) {
         static uint16_t red[2] = {250 * 257, 0}, green[2] = {240 * 257, 0},
                         blue[2] = {200 * 257, 128 * 257};
         TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
         TIFFSetField(t, TIFFTAG_COLORMAP, red, green, blue);
       },
       nullptr, Palette{{Rgb{250, 240, 200}, Rgb{0, 0, 128}}}},
  };
  for (const Case& c : cases) {
    const Read r = readTiff(makeTiff({{83, 41, c.tags, scanlines(black, c.transform)}}));
    ASSERT_EQ(r.why, "") << c.name;
    EXPECT_EQ(r.bits, black) << c.name;
    EXPECT_EQ(r.desc.palette, c.palette) << c.name;
  }
}

TEST(TiffReader, TiledPagesAreReadWhole) {
  const Bitmap black = noise(100, 70, 12);
  auto tiles = [&black](TIFF* tif, uint32_t w, uint32_t h) {
    const uint32_t tw = 32, th = 16;
    std::vector<uint8_t> tile(tw / 8 * th);
    for (uint32_t ty = 0; ty < h; ty += th)
      for (uint32_t tx = 0; tx < w; tx += tw) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = ty; y < ty + th && y < h; ++y)
          for (uint32_t x = tx; x < tx + tw && x < w; ++x)
            if (black.pixel(x, y))
              tile[(y - ty) * (tw / 8) + (x - tx) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
  };
  const Read r = readTiff(makeTiff({{100, 70,
                                     [](TIFF* t) {
                                       TIFFSetField(t, TIFFTAG_TILEWIDTH, 32);
                                       TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
                                       TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
                                     },
                                     tiles}}));
  ASSERT_EQ(r.why, "");
  EXPECT_EQ(r.bits, black);
}

TEST(TiffReader, PagesResolutionAndOrientation) {
  const Bitmap p1 = documentLike(40, 30, 1), p2 = documentLike(24, 12, 2);
  const std::vector<uint8_t> file = makeTiff({
      {40, 30,
       [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0);
         TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0);
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
       },
       scanlines(p1)},
      {24, 12,
       [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 80.0);  // 203.2 dpi
         TIFFSetField(t, TIFFTAG_YRESOLUTION, 40.0);
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
         TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
       },
       scanlines(p2)},
  });
  Read r = readTiff(file, 1);
  ASSERT_EQ(r.why, "");
  EXPECT_EQ(r.bits, p1);
  EXPECT_EQ(r.desc.xResolution, 200u);
  EXPECT_EQ(r.desc.yResolution, 100u);
  EXPECT_EQ(r.desc.orientation, 1u);
  EXPECT_FALSE(r.desc.hasOrientation);

  r = readTiff(file, 2);
  ASSERT_EQ(r.why, "");
  EXPECT_EQ(r.bits, p2);
  EXPECT_EQ(r.desc.xResolution, 203u);
  EXPECT_EQ(r.desc.yResolution, 102u);
  EXPECT_EQ(r.desc.orientation, 4u);

  r = readTiff(file, 3);
  EXPECT_NE(r.why.find("has no page 3 (pages: 2)"), std::string::npos) << r.why;
}

TEST(TiffReader, BadInputsSayWhy) {
  const Bitmap b = documentLike(64, 64, 3);
  const std::vector<uint8_t> g4 = makeTiff({{64, 64,
      [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4); }, scanlines(b)}});
  ASSERT_EQ(readTiff(g4).why, "");

  const std::vector<uint8_t> grey = makeTiff({{8, 2,
      [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      },
      [](TIFF* t, uint32_t, uint32_t) {
        std::vector<uint8_t> row(8, 7);
        for (uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t, row.data(), y, 0);
      }}});
  EXPECT_NE(readTiff(grey).why.find("not a bilevel TIFF (8 bits per sample"), std::string::npos)
      << readTiff(grey).why;

  const std::vector<uint8_t> notTiff = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_NE(readTiff(notTiff).why.find("not a readable TIFF"), std::string::npos);

  // Cut in the middle of the image data: the header is at the front, the
  // directory at the end, so the cut loses the directory.
  for (size_t n : {size_t{0}, size_t{4}, size_t{8}, g4.size() / 2, g4.size() - 10}) {
    std::vector<uint8_t> cut(g4.begin(), g4.begin() + static_cast<long>(n));
    EXPECT_NE(readTiff(cut).why, "") << "cut at " << n;
  }
  // Damaged coded data in an intact file: the strip's bytes replaced by junk.
  std::vector<uint8_t> junk = g4;
  for (size_t i = 8; i < 8 + 40 && i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37);
  const Read damaged = readTiff(junk);
  EXPECT_TRUE(damaged.why != "" || damaged.bits != b);
}

std::vector<uint8_t> writeTiff(const Bitmap& b, const ImageDescription& d, TiffCompression c) {
  ScratchDir dir;
  const std::string path = dir / "w.tif";
  FILE* f = std::fopen(path.c_str(), "w+b");
  std::string why;
  auto writer = createTiffWriter(f, d, c, why);
  EXPECT_TRUE(writer) << why;
  if (writer) {
    EXPECT_EQ(writeAll(*writer, b), "");
  }
  writer.reset();
  std::fclose(f);
  return readFile(path);
}

TEST(TiffWriter, EveryCompressionAndPaletteRoundTrips) {
  const Bitmap b = documentLike(301, 77, 10);
  const TiffCompression compressions[] = {TiffCompression::G4, TiffCompression::G3,
                                          TiffCompression::None, TiffCompression::Lzw,
                                          TiffCompression::Deflate, TiffCompression::PackBits};
  const Palette palettes[] = {Palette{{kWhite, kBlack}}, Palette{{kBlack, kWhite}},
                              Palette{{Rgb{250, 240, 200}, Rgb{0, 0, 128}}}};
  for (TiffCompression c : compressions) {
    for (const Palette& p : palettes) {
      ImageDescription d;
      d.width = b.width;
      d.height = b.height;
      d.xResolution = 300;
      d.yResolution = 150;
      d.orientation = 4;
      d.palette = p;
      const Read r = readTiff(writeTiff(b, d, c));
      ASSERT_EQ(r.why, "");
      const bool swapped = !oneIsDarker(p);
      EXPECT_EQ(r.bits, swapped ? inverted(b) : b) << static_cast<int>(c);
      EXPECT_EQ(r.desc.palette.entry[1], p.entry[swapped ? 0 : 1]);
      EXPECT_EQ(r.desc.xResolution, 300u);
      EXPECT_EQ(r.desc.yResolution, 150u);
      EXPECT_EQ(r.desc.orientation, 4u);
    }
  }
}

}  // namespace
}  // namespace norv::tool::test

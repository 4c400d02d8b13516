// SPDX-License-Identifier: Apache-2.0
// The TIFF reader and writer: every compression, both photometric
// interpretations and palettes, pages, tiles, fill order, tags, damage.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <tuple>

#include "tiff_reader.h"
#include "tiff_writer.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// Builds small TIFF files with libtiff, reads them back through the tool's own reader and compares
// bits, palette, resolution and messages with what was stored. makeTiff runs a page's tag callback
// and then its data callback, and returns the finished file as bytes. readTiff opens those bytes,
// pulls the rows in order and returns the outcome with the error text, so a test checks that text
// before the rest. Damage tests change bytes between these two steps. The writer test sends a
// bitmap through createTiffWriter instead and reads the result with the same readTiff.
struct Read {
  // Empty when the page opened and its rows were read; otherwise the error from opening or from
  // the row that stopped the loop.
  std::string why;
  ImageDescription desc;
  // Has the full page size once the page opens. After a row failure the later rows are still zero,
  // so this is only meaningful when why is empty.
  Bitmap bits;
  std::string warnings;
};

// Pages count from 1. A threshold of -1 stands for none given, in which case a page with more than
// two colours is an error.
Read readTiff(const std::vector<uint8_t>& bytes, uint32_t page = 1, int threshold = -1) {
  Read r;
  TiffReadOptions o;
  o.page = page;
  o.threshold = threshold;
  // On failure the description and bits stay at their defaults and only why is set.
  auto reader = openTiffMemory(bytes.data(), bytes.size(), o, r.why);
  if (!reader) return r;
  r.desc = reader->description();
  r.bits = Bitmap{r.desc.width, r.desc.height,
                  std::vector<uint8_t>(bytesPerRow(r.desc.width) * r.desc.height)};
  // readRow takes no row number, so rows have to be requested from the top down. The loop stops at
  // the first failure, which keeps that row's message in why.
  for (uint32_t y = 0; y < r.desc.height; ++y)
    if (!reader->readRow(r.bits.row(y), r.why)) break;
  // Fetched after the last row, so that warnings raised while decoding are included.
  r.warnings = reader->warnings();
  return r;
}

// One page written straight with libtiff: `tags` sets what the case needs,
// `rowBits` gives the stored row y.
struct Page {
  uint32_t width, height;
  // Runs after makeTiff has set its defaults, so it can override them, the compression and
  // photometric interpretation for instance.
  std::function<void(TIFF*)> tags;
  // Writes the page's strips or tiles itself. It runs after tags, because libtiff fixes the layout
  // and the codec when the first image data is written.
  std::function<void(TIFF*, uint32_t width, uint32_t height)> data;
};

// The file goes through a scratch directory, which is removed again on return; the caller gets
// only the bytes. An empty tag callback gives an uncompressed one-bit page where 0 is white.
std::vector<uint8_t> makeTiff(const std::vector<Page>& pages) {
  ScratchDir dir;
  const std::string path = dir / "t.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  for (const Page& p : pages) {
    // The defaults are set inside the loop because each directory starts afresh. No rows per strip
    // are given, so a page written by scanline is one strip unless its tags say otherwise; the
    // strip tests depend on that.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    p.tags(tif);
    p.data(tif, p.width, p.height);
    // Ends this page; tags set after this call belong to the next one.
    TIFFWriteDirectory(tif);
  }
  // Closing has to come before readFile, as it flushes what libtiff still holds.
  TIFFClose(tif);
  return readFile(path);
}

// Rows of `b` by scanline, each passed through `transform` first.
std::function<void(TIFF*, uint32_t, uint32_t)> scanlines(
    const Bitmap& b, std::function<void(uint8_t*, uint32_t)> transform = nullptr) {
  // The bitmap and the transform are captured by value, so the callback stays usable after the
  // arguments are gone.
  return [b, transform](TIFF* tif, uint32_t, uint32_t) {
    std::vector<uint8_t> row(b.stride());
    for (uint32_t y = 0; y < b.height; ++y) {
      // The transform works in place, so it gets a copy of the row and the captured bitmap stays
      // as it was.
      std::copy(b.row(y), b.row(y) + b.stride(), row.begin());
      if (transform) transform(row.data(), b.width);
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
  };
}

// The same drawing is stored in several ways, and the reader has to give it back each time with
// the darker colour as bit 1.
TEST(TiffReader, BilevelVariantsGiveBlackAsTheOneBit) {
  // 83 pixels take 11 bytes and leave 5 padding bits, so row ends are tested too. With strips of 5
  // rows, 41 rows make 9 strips, the last with a single row.
  const Bitmap black = documentLike(83, 41, 6);
  struct Case {
    const char* name;
    std::function<void(TIFF*)> tags;
    std::function<void(uint8_t*, uint32_t)> transform;
    // The expected colours, entry 0 for bit 0 and entry 1 for bit 1. Palette{} is what plain white
    // paper with black ink gives.
    Palette palette;
  } cases[] = {
      {"MINISWHITE G4",
       [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4); }, nullptr,
       Palette{}},
      {"MINISBLACK G3 2-D",
       [](TIFF* t) {
         // Min-is-black stores black as 0, so this case inverts its rows before writing. The
         // reader must invert them back to match the same bitmap.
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
         // libtiff reverses the bits of the coded bytes on writing, so the rows passed in are
         // still most significant bit first, as in the other cases.
         TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
       },
       nullptr, Palette{}},
      {"palette cream, navy",
       [](TIFF* t) {
         // Colour map entries are 16 bits wide. Multiplying by 257 repeats the byte, so 250
         // becomes 64250 (0xFAFA) and comes back as 250. One-bit samples need two entries.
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

// 100 x 70 pixels in tiles of 32 x 16 make 4 x 5 tiles. The last column covers only 4 page columns
// and the last row only 6 page rows, so the reader has to crop both.
TEST(TiffReader, TiledPagesAreReadWhole) {
  const Bitmap black = noise(100, 70, 12);
  auto tiles = [&black](TIFF* tif, uint32_t w, uint32_t h) {
    // These sizes must agree with the tile tags set below. The width is a multiple of 8, so x % 8
    // is also the bit position inside the tile: x = 37 falls in byte 0 of the second tile, at 0x80
    // >> 5.
    const uint32_t tw = 32, th = 16;
    std::vector<uint8_t> tile(tw / 8 * th);
    for (uint32_t ty = 0; ty < h; ty += th)
      for (uint32_t tx = 0; tx < w; tx += tw) {
        // The buffer is reused, so without this an edge tile would carry pixels of the tile before
        // it. Zero is white here.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = ty; y < ty + th && y < h; ++y)
          for (uint32_t x = tx; x < tx + tw && x < w; ++x)
            if (black.pixel(x, y))
              tile[(y - ty) * (tw / 8) + (x - tx) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        // Tiles are addressed by pixel position, not by index; any pixel inside the tile would do.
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
  // The two axes differ on purpose throughout, so a mix-up of x and y would show.
  EXPECT_EQ(r.desc.xResolution, 200u);
  EXPECT_EQ(r.desc.yResolution, 100u);
  // Without the tag the orientation reads as 1, top left, and hasOrientation tells this apart from
  // a stored 1.
  EXPECT_EQ(r.desc.orientation, 1u);
  EXPECT_FALSE(r.desc.hasOrientation);

  r = readTiff(file, 2);
  ASSERT_EQ(r.why, "");
  // The rows come back in stored order even though the tag says bottom left. The reader reports
  // the orientation, 4, and does not flip the page.
  EXPECT_EQ(r.bits, p2);
  // Centimetres become inches by a factor of 2.54 and are rounded to the nearest whole number: 80
  // gives 203.2 and so 203, 40 gives 101.6 and so 102.
  EXPECT_EQ(r.desc.xResolution, 203u);
  EXPECT_EQ(r.desc.yResolution, 102u);
  EXPECT_EQ(r.desc.orientation, 4u);

  // A page past the end is refused at opening, and the message gives the number of pages there
  // are.
  r = readTiff(file, 3);
  EXPECT_NE(r.why.find("has no page 3 (pages: 2)"), std::string::npos) << r.why;
}

TEST(TiffReader, BadInputsSayWhy) {
  const Bitmap b = documentLike(64, 64, 3);
  const std::vector<uint8_t> g4 = makeTiff(
      {{64, 64, [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4); },
        scanlines(b)}});
  // The undamaged file has to read without error, or the failures expected of its damaged copies
  // would prove nothing.
  ASSERT_EQ(readTiff(g4).why, "");

  const std::vector<uint8_t> floats =
      makeTiff({{8, 2,
                 [](TIFF* t) {
                   TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
                   TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
                   TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
                 },
                 [](TIFF* t, uint32_t, uint32_t) {
                   // Eight pixels of one 32-bit float each. The samples are valid data, so the
                   // refusal has to come from the sample format, whose code 3 is IEEE floating
                   // point.
                   std::vector<float> row(8, 0.5f);
                   for (uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t, row.data(), y, 0);
                 }}});
  EXPECT_NE(readTiff(floats).why.find("sample format 3 is not read"), std::string::npos)
      << readTiff(floats).why;
  const std::vector<uint8_t> cmyk =
      makeTiff({{8, 2,
                 [](TIFF* t) {
                   TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
                   TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
                   TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
                 },
                 [](TIFF* t, uint32_t, uint32_t) {
                   // 8 pixels of 4 samples make 32 bytes a row. Separated inks have photometric
                   // code 5, which is the number in the message.
                   std::vector<uint8_t> row(32, 0);
                   for (uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t, row.data(), y, 0);
                 }}});
  EXPECT_NE(readTiff(cmyk).why.find("photometric interpretation 5 is not read"), std::string::npos)
      << readTiff(cmyk).why;

  // The byte order mark and the 42 are right, but the directory offset is 0x7FFFFFFF in a buffer
  // of 8 bytes. The header alone must not be enough to pass.
  const std::vector<uint8_t> notTiff = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_NE(readTiff(notTiff).why.find("not a readable TIFF"), std::string::npos);

  // Cut in the middle of the image data: the header is at the front, the
  // directory at the end, so the cut loses the directory.
  for (size_t n : {size_t{0}, size_t{4}, size_t{8}, g4.size() / 2, g4.size() - 10}) {
    // Lengths 0, 4 and 8 leave nothing, half a header and a bare header. The message is not
    // pinned, only that there is one.
    std::vector<uint8_t> cut(g4.begin(), g4.begin() + static_cast<long>(n));
    EXPECT_NE(readTiff(cut).why, "") << "cut at " << n;
  }
  // Damaged coded data in an intact file: the strip's bytes replaced by junk.
  std::vector<uint8_t> junk = g4;
  // Starts at byte 8 to keep the header whole. The values are i * 37 cut to a byte, so byte 8
  // becomes 296 - 256 = 40.
  for (size_t i = 8; i < 8 + 40 && i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37);
  const Read damaged = readTiff(junk);
  // Junk may happen to decode as fax codes, so an error is not demanded. What must not happen is
  // getting the original picture without a message.
  EXPECT_TRUE(damaged.why != "" || damaged.bits != b);
}

// Separates the rounded whole numbers, the exact stated values and the two flags that say whether
// they are a resolution or just a pixel shape.
TEST(TiffReader, ResolutionAsStated) {
  struct Case {
    const char* name;
    uint16_t unit;  // 0: no resolution tags
    double x, y;
    // At most one of the two is set. A unit of none gives aspectOnly, while absent tags and a
    // stored resolution of zero set neither.
    bool hasResolution, aspectOnly;
    // Rounded dots per inch; 0 when the file states no real resolution.
    uint32_t dpiX, dpiY;
    // The unrounded values in dots per inch, or the bare ratio, 1 to 2, when only the aspect is
    // known.
    double statedX, statedY;
  } cases[] = {
      {"inch", RESUNIT_INCH, 204, 98, true, false, 204, 98, 204, 98},
      {"80 x 40 per cm", RESUNIT_CENTIMETER, 80, 40, true, false, 203, 102, 203.2, 101.6},
      {"aspect ratio only", RESUNIT_NONE, 1, 2, false, true, 0, 0, 1, 2},
      {"no tags", 0, 0, 0, false, false, 0, 0, 0, 0},
      {"zero", RESUNIT_INCH, 0, 0, false, false, 0, 0, 0, 0},
  };
  const Bitmap b = documentLike(16, 4, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readTiff(makeTiff({{16, 4,
                                       [&c](TIFF* t) {
                                         // Returns before the unit is set as well, so this page
                                         // has no resolution tag at all.
                                         if (!c.unit) return;
                                         TIFFSetField(t, TIFFTAG_XRESOLUTION, c.x);
                                         TIFFSetField(t, TIFFTAG_YRESOLUTION, c.y);
                                         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, c.unit);
                                       },
                                       scanlines(b)}}));
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.desc.hasResolution, c.hasResolution);
    EXPECT_EQ(r.desc.aspectOnly, c.aspectOnly);
    EXPECT_EQ(r.desc.xResolution, c.dpiX);
    EXPECT_EQ(r.desc.yResolution, c.dpiY);
    // Compared within a tolerance, since 80 * 2.54 = 203.2 has no exact binary form and the file
    // keeps resolutions as fractions.
    EXPECT_NEAR(r.desc.statedX, c.statedX, 1e-4);
    EXPECT_NEAR(r.desc.statedY, c.statedY, 1e-4);
  }
}

// Rows of stored samples, as TIFFWriteScanline takes them.
std::function<void(TIFF*, uint32_t, uint32_t)> sampleRows(std::vector<std::vector<uint8_t>> rows) {
  // The lambda is mutable because libtiff takes a non-const row pointer. It writes as many rows as
  // it was given, so their number must equal the page height.
  return [rows](TIFF* tif, uint32_t, uint32_t) mutable {
    for (uint32_t y = 0; y < rows.size(); ++y) TIFFWriteScanline(tif, rows[y].data(), y, 0);
  };
}

// The samples of a bitmap's pixels: `one` where the bit is set, else `zero`,
// packed at `bits` (1 to 8, from the most significant bit) or 16 (host order).
std::vector<std::vector<uint8_t>> samplesOf(const Bitmap& b, std::vector<unsigned> zero,
                                            std::vector<unsigned> one, unsigned bits) {
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < b.height; ++y) {
    // The row is rounded up to whole bytes: 45 pixels of one 4-bit sample are 180 bits and take 23
    // bytes. The size comes from zero, so one must have the same number of samples.
    std::vector<uint8_t> r((size_t{b.width} * zero.size() * bits + 7) / 8, 0);
    size_t at = 0;  // in samples
    for (uint32_t x = 0; x < b.width; ++x)
      for (unsigned v : b.pixel(x, y) ? one : zero) {
        if (bits == 16) {
          // libtiff takes 16-bit samples in the byte order of the host, so the value is copied as
          // it lies in memory.
          const uint16_t w = static_cast<uint16_t>(v);
          std::memcpy(&r[2 * at], &w, 2);
        } else {
          const size_t bit = at * bits;
          // Places sample number at within its byte. With 4 bits, sample 0 is shifted by 4 into
          // the high half and sample 1 by 0 into the low half. The value has to fit in the given
          // bits, and the width must divide 8 so that no sample crosses a byte border.
          r[bit / 8] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
        }
        // Counts on across pixels, so the samples of one pixel lie next to each other, as the
        // contiguous layout wants.
        ++at;
      }
    rows.push_back(r);
  }
  return rows;
}

// Gives a tag callback for the common sample layouts. Cases that need more tags call the result at
// once, as in shape(...)(t), and then add theirs.
std::function<void(TIFF*)> shape(uint16_t bits, uint16_t samples, uint16_t photometric,
                                 uint16_t compression = COMPRESSION_NONE) {
  return [=](TIFF* t) {
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  };
}

// Samples wider than one bit are accepted without a threshold as long as the page has two colours;
// the darker one becomes bit 1 and both go into the palette.
TEST(TiffReader, WiderSamplesOfTwoColoursNeedNoThreshold) {
  const Bitmap black = documentLike(45, 21, 8);  // 1 = the darker colour
  static uint16_t red[256], green[256], blue[256];
  // Index 9 needs no assignment, because static arrays start out as zero, which is black.
  red[7] = green[7] = blue[7] = 0xFFFF;  // index 7 white, 9 black, the others red
  for (int i : {0, 1, 2, 3, 4, 5, 6, 8, 10}) red[i] = 0xFFFF;
  struct Case {
    const char* name;
    std::function<void(TIFF*)> tags;
    std::vector<std::vector<uint8_t>> rows;
    // Expected colours at 8 bits. The 4-bit greys scale by 255 / 15 = 17, so 12 becomes 204 and 3
    // becomes 51.
    Palette palette;
  } cases[] = {
      {"8-bit min-is-black", shape(8, 1, PHOTOMETRIC_MINISBLACK), samplesOf(black, {255}, {0}, 8),
       Palette{}},
      {"8-bit min-is-white, LZW", shape(8, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW),
       samplesOf(black, {0}, {255}, 8), Palette{}},
      {"4-bit grey 12 and 3", shape(4, 1, PHOTOMETRIC_MINISBLACK), samplesOf(black, {12}, {3}, 4),
       Palette{{Rgb{204, 204, 204}, Rgb{51, 51, 51}}}},
      {"16-bit grey, deflate", shape(16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE),
       samplesOf(black, {65535}, {0}, 16), Palette{}},
      {"RGB cream and navy", shape(8, 3, PHOTOMETRIC_RGB),
       samplesOf(black, {250, 240, 200}, {0, 0, 128}, 8),
       Palette{{Rgb{250, 240, 200}, Rgb{0, 0, 128}}}},
      {"RGBA black on transparent",
       [](TIFF* t) {
         // Goes first because libtiff checks the number of extra samples against the samples per
         // pixel that it sets.
         shape(8, 4, PHOTOMETRIC_RGB)(t);
         uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
         // Both colours are stored as black and differ only in alpha. The transparent one has to
         // come out white, so the reader must lay the pixels over white before it compares
         // colours.
         TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, alpha);
       },
       samplesOf(black, {0, 0, 0, 0}, {0, 0, 0, 255}, 8), Palette{}},
      {"grey with premultiplied alpha, 40 on transparent",
       [](TIFF* t) {
         shape(8, 2, PHOTOMETRIC_MINISBLACK)(t);
         uint16_t alpha[] = {EXTRASAMPLE_ASSOCALPHA};
         // With premultiplied alpha, laying over white adds 255 - alpha: the pair 0, 0 becomes 255
         // and the pair 40, 255 stays 40.
         TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, alpha);
       },
       samplesOf(black, {0, 0}, {40, 255}, 8), Palette{{kWhite, Rgb{40, 40, 40}}}},
      {"palette of 256, two used",
       [](TIFF* t) {
         shape(8, 1, PHOTOMETRIC_PALETTE)(t);
         // libtiff takes the length of the map from the bits per sample, 256 entries for 8 bits,
         // so shape has to run before this.
         TIFFSetField(t, TIFFTAG_COLORMAP, red, green, blue);
       },
       samplesOf(black, {7}, {9}, 8), Palette{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> tiff = makeTiff({{45, 21, c.tags, sampleRows(c.rows)}});
    const Read r = readTiff(tiff);
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.bits, black);
    EXPECT_EQ(r.desc.palette, c.palette);
    // The two colours of each case lie on either side of 128, so the same bits are expected. The
    // palette is then plain white and black, as a threshold drops the stored colours.
    const Read t = readTiff(tiff, 1, 128);
    ASSERT_EQ(t.why, "");
    EXPECT_EQ(t.bits, black);
    EXPECT_EQ(t.desc.palette, Palette{});
  }
}

TEST(TiffReader, ThresholdOnGreyRamps) {
  // One row of every grey value; with threshold 100 the values 0 to 99 are black.
  std::vector<uint8_t> ramp(256);
  for (unsigned i = 0; i < 256; ++i) ramp[i] = static_cast<uint8_t>(i);
  // Min-is-black: the values 0 to 99 are black; min-is-white stores 255 - grey,
  // so there the values 156 to 255 are.
  Bitmap low{256, 1, std::vector<uint8_t>(32)}, high = low;
  // The comparison is strict: 99 is black and 100 is white.
  for (uint32_t x = 0; x < 100; ++x) low.set(x, 0);
  // Stored 156 is grey 255 - 156 = 99 and so black; stored 155 is grey 100 and stays white.
  for (uint32_t x = 156; x < 256; ++x) high.set(x, 0);
  for (const auto& [photometric, expected] : {std::pair{uint16_t{PHOTOMETRIC_MINISBLACK}, low},
                                              std::pair{uint16_t{PHOTOMETRIC_MINISWHITE}, high}}) {
    SCOPED_TRACE(photometric);
    const Read r =
        readTiff(makeTiff({{256, 1, shape(8, 1, photometric), sampleRows({ramp})}}), 1, 100);
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.bits, expected);
  }
  // Without a threshold the ramp has a third colour at once.
  const Read r =
      readTiff(makeTiff({{256, 1, shape(8, 1, PHOTOMETRIC_MINISBLACK), sampleRows({ramp})}}));
  // The first two pixels, 0 and 1, use up both colours, so the value 2 in the same row already
  // ends the reading.
  EXPECT_EQ(r.why, "not bilevel: row 0 has a third colour (8-bit grey TIFF); give --threshold N");
}

TEST(TiffReader, JpegNeedsTheThresholdUnlessExactlyTwoColours) {
  // Black and white in whole 8 x 8 blocks, and a page of glyphs whose edges
  // JPEG blurs into greys.
  Bitmap blocks{64, 32, std::vector<uint8_t>(8 * 32)};
  // Each block is one flat colour, which JPEG keeps nearly unchanged. Block (0, 0) gives 0 and is
  // black, block (1, 0) gives 7 % 5 = 2 and is white, block (1, 1) gives 10 % 5 = 0 and is black.
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      if (((x / 8) * 7 + (y / 8) * 3) % 5 < 2) blocks.set(x, y);
  const Bitmap glyphs = documentLike(64, 32, 3);
  auto jpeg = [](uint16_t photometric, uint16_t samples) {
    return [=](TIFF* t) {
      shape(8, samples, photometric, COMPRESSION_JPEG)(t);
      // JPEG strips must hold whole coding blocks. With libtiff's default 2 x 2 chroma subsampling
      // these are 16 rows high, so 32 rows make two strips.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
      // Quality and colour mode are known to libtiff only once the JPEG codec is chosen, so they
      // follow shape.
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
      // Lets the test pass RGB rows and leaves the conversion to YCbCr to libtiff.
      if (photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    };
  };
  for (const auto& [name, tags, zero, one] :
       {std::tuple{"grey", jpeg(PHOTOMETRIC_MINISBLACK, 1), std::vector<unsigned>{255},
                   std::vector<unsigned>{0}},
        std::tuple{"YCbCr", jpeg(PHOTOMETRIC_YCBCR, 3), std::vector<unsigned>{255, 255, 255},
                   std::vector<unsigned>{0, 0, 0}}}) {
    SCOPED_TRACE(name);
    const Read r =
        readTiff(makeTiff({{64, 32, tags, sampleRows(samplesOf(blocks, zero, one, 8))}}), 1, 128);
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.bits, blocks);
    const Read g =
        readTiff(makeTiff({{64, 32, tags, sampleRows(samplesOf(glyphs, zero, one, 8))}}));
    // Only parts of the message are matched, since the row where the first blurred pixel turns up
    // depends on the JPEG coder.
    EXPECT_NE(g.why.find("has a third colour (8-bit "), std::string::npos) << g.why;
    EXPECT_NE(g.why.find("JPEG-compressed, whose pixels are rarely exactly two colours); give "
                         "--threshold N"),
              std::string::npos)
        << g.why;
    const Read t =
        readTiff(makeTiff({{64, 32, tags, sampleRows(samplesOf(glyphs, zero, one, 8))}}), 1, 128);
    ASSERT_EQ(t.why, "");
    // The bits are not compared with the glyphs, because blurred edge pixels may fall on either
    // side of the threshold.
    EXPECT_EQ(t.bits.width, 64u);
  }
}

// Tiles of 8-bit grey samples.
std::function<void(TIFF*, uint32_t, uint32_t)> greyTiles(
    const std::vector<std::vector<uint8_t>>& rows, uint32_t tw, uint32_t th) {
  // The rows are copied into the callback, so the test can change its own rows later without
  // touching a page already described.
  return [rows, tw, th](TIFF* tif, uint32_t w, uint32_t h) {
    std::vector<uint8_t> tile(size_t{tw} * th);
    for (uint32_t ty = 0; ty < h; ty += th)
      for (uint32_t tx = 0; tx < w; tx += tw) {
        // Clears the previous tile and pads the edge tiles with white. On a page of greys 230 and
        // 20 this padding would be a third colour, so the page reads only if the reader ignores
        // samples beyond its edge.
        std::fill(tile.begin(), tile.end(), 255);
        for (uint32_t y = ty; y < ty + th && y < h; ++y)
          for (uint32_t x = tx; x < tx + tw && x < w; ++x)
            tile[(y - ty) * tw + x - tx] = rows[y][x];
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
  };
}

TEST(TiffReader, TiledWiderSamples) {
  const Bitmap black = noise(100, 70, 5);
  std::vector<std::vector<uint8_t>> rows = samplesOf(black, {230}, {20}, 8);
  // The tile size here and the one passed to greyTiles must be the same.
  auto tags = [](TIFF* t) {
    shape(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW)(t);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 32);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
  };
  Read r = readTiff(makeTiff({{100, 70, tags, greyTiles(rows, 32, 16)}}));
  ASSERT_EQ(r.why, "");
  EXPECT_EQ(r.bits, black);
  EXPECT_EQ(r.desc.palette, (Palette{{Rgb{230, 230, 230}, Rgb{20, 20, 20}}}));
  // One grey pixel in the tile that covers columns 32 to 63 and rows 48 to 63. The error has to
  // name the page row, 50, and not the row inside the tile.
  rows[50][40] = 128;
  r = readTiff(makeTiff({{100, 70, tags, greyTiles(rows, 32, 16)}}));
  EXPECT_EQ(r.why, "not bilevel: row 50 has a third colour (8-bit grey TIFF); give --threshold N");
  r = readTiff(makeTiff({{100, 70, tags, greyTiles(rows, 32, 16)}}), 1, 128);
  ASSERT_EQ(r.why, "");
  // The changed pixel is 128, which is not below the threshold and so reads as white. The match
  // needs pixel (40, 50) of the noise to be white too, so a new seed may call for another spot.
  EXPECT_EQ(r.bits, black);
}

// A tiled page of white is held whole with one tile; 2048 rows of the widest
// width take the whole 256 MiB, so one tile more is refused.
TEST(TiffReader, TiledPageAndItsTileAreBoundedTogether) {
  // A row of 2^20 pixels takes 128 KiB, and so does one tile of 1024 x 1024. 2047 rows and a tile
  // come to exactly 256 MiB and pass; 2048 rows and a tile are 128 KiB over, which the message
  // rounds up to 257.
  const uint32_t width = 1u << 20, tile = 1024;
  // One deflated white tile, raw, to write again and again.
  std::vector<uint8_t> raw;
  {
    const std::vector<uint8_t> one =
        makeTiff({{tile, tile,
                   [](TIFF* t) {
                     TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
                     TIFFSetField(t, TIFFTAG_TILEWIDTH, 1024);
                     TIFFSetField(t, TIFFTAG_TILELENGTH, 1024);
                   },
                   [](TIFF* t, uint32_t, uint32_t) {
                     // Zero bits are white under the min-is-white default of makeTiff.
                     std::vector<uint8_t> white(tile / 8 * tile, 0);
                     TIFFWriteTile(t, white.data(), 0, 0, 0, 0);
                   }}});
    ScratchDir dir;
    writeFile(dir / "one.tif", one);
    TIFF* t = TIFFOpen((dir / "one.tif").c_str(), "r");
    ASSERT_TRUE(t);
    // This is the compressed length of the tile, which is what the raw read below returns.
    raw.resize(static_cast<size_t>(TIFFGetStrileByteCount(t, 0)));
    ASSERT_EQ(TIFFReadRawTile(t, 0, raw.data(), static_cast<tmsize_t>(raw.size())),
              static_cast<tmsize_t>(raw.size()));
    TIFFClose(t);
  }
  for (uint32_t height : {2047u, 2048u}) {
    SCOPED_TRACE(height);
    const std::vector<uint8_t> page =
        makeTiff({{width, height,
                   [](TIFF* t) {
                     TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
                     TIFFSetField(t, TIFFTAG_TILEWIDTH, 1024);
                     TIFFSetField(t, TIFFTAG_TILELENGTH, 1024);
                   },
                   [&raw](TIFF* t, uint32_t, uint32_t) {
                     // The coded bytes are written as they are, with no compression per tile. Both
                     // heights need 1024 x 2 = 2048 tiles, so the file stays small while its page
                     // is large.
                     for (uint32_t i = 0; i < TIFFNumberOfTiles(t); ++i)
                       TIFFWriteRawTile(t, i, raw.data(), static_cast<tmsize_t>(raw.size()));
                   }}});
    std::string why;
    // Opened directly, since readTiff would collect the whole page in a second buffer.
    auto reader = openTiffMemory(page.data(), page.size(), TiffReadOptions{}, why);
    if (height == 2048) {
      EXPECT_FALSE(reader);
      EXPECT_EQ(why, "tiled TIFF too large to read whole (257 MiB with one tile, limit 256 MiB)");
      continue;
    }
    ASSERT_TRUE(reader) << why;
    // Filled with a value that is not white, so a row the reader leaves untouched fails the count
    // of zero bytes.
    std::vector<uint8_t> row(width / 8, 0xAA);
    for (uint32_t y = 0; y < height; y += 511) {
      ASSERT_TRUE(reader->readRow(row.data(), why)) << why;
      EXPECT_EQ(std::count(row.begin(), row.end(), 0), static_cast<long>(row.size()));
    }
  }
}

// What tiffcp gets from a one-strip page: libtiff's strip decoder into a
// buffer of `fill` bytes (tiffcp clears its buffer); "" on success, else why.
std::string decodeStripAsTiffcp(const std::vector<uint8_t>& file, uint8_t fill, Bitmap& out) {
  ScratchDir dir;
  writeFile(dir / "s.tif", file);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // Returning 1 tells libtiff that the message is dealt with, so it does not go on to the global
  // handler and the expected errors do not clutter the test output.
  auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  TIFF* tif = TIFFOpenExt((dir / "s.tif").c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!tif) return "cannot open";
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // Filled before decoding, so rows the decoder does not reach keep this value.
  out = Bitmap{w, h, std::vector<uint8_t>(bytesPerRow(w) * h, fill)};
  // Only strip 0 is read, so the file has to be a one-strip page. A negative result is a failure;
  // a strip repaired with warnings still returns a byte count.
  const tmsize_t n =
      TIFFReadEncodedStrip(tif, 0, out.bits.data(), static_cast<tmsize_t>(out.bits.size()));
  TIFFClose(tif);
  return n < 0 ? "strip not decoded" : "";
}

// A fax page damaged in its coded data (two bytes cleared, which mostly reads
// as a premature end of line) is repaired as libtiff's tools repair it: they
// decode the strip whole, and the decoder stops at what it takes for the end
// of the page; decoded row by row it went on decoding the rest as rows.
TEST(TiffReader, DamagedFaxPageIsRepairedAsLibtiffsToolsRepairIt) {
  const Bitmap b = documentLike(300, 240, 77);
  // Both interpretations run, because the rows left undecoded must end up white in each, and white
  // is a different stored bit.
  for (uint16_t photometric :
       {uint16_t{PHOTOMETRIC_MINISWHITE}, uint16_t{PHOTOMETRIC_MINISBLACK}}) {
    SCOPED_TRACE(photometric);
    const bool black = photometric == PHOTOMETRIC_MINISBLACK;
    const std::vector<uint8_t> g4 =
        makeTiff({{300, 240,
                   [photometric](TIFF* t) {
                     TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
                     TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
                   },
                   scanlines(b, black ? [](uint8_t* r, uint32_t w) { invertRow(r, w); }
                                      : std::function<void(uint8_t*, uint32_t)>())}});
    // Finds the coded bytes inside the file, so that the damage below hits these and not the
    // header or the directory.
    const StripTable strips = stripsOf(g4);
    ASSERT_EQ(strips.offsets.size(), 1u);
    int prematureEnds = 0, damaged = 0;
    // Starts 40 bytes into the strip and moves on by 37 bytes, a fresh copy each time; the bound
    // keeps both cleared bytes inside the strip.
    for (uint32_t at = strips.offsets[0] + 40; at + 2 < strips.offsets[0] + strips.counts[0];
         at += 37) {
      SCOPED_TRACE(at);
      std::vector<uint8_t> file = g4;
      // Sixteen zero bits in a row are more than the eleven that an end-of-line code starts with.
      file[at] = file[at + 1] = 0;
      Bitmap expected;
      // Rows the decoder does not reach are left white, as tiffcp leaves a
      // min-is-white page (its cleared buffer is black in min-is-black).
      const std::string failed = decodeStripAsTiffcp(file, black ? 0xFF : 0x00, expected);
      const Read r = readTiff(file);
      // Where libtiff gives up on the strip, the reader must report an error as well, and there is
      // no picture to compare.
      if (!failed.empty()) {
        EXPECT_NE(r.why, "");
        continue;
      }
      ASSERT_EQ(r.why, "");
      // expected holds the bits as stored, while the reader gives black as 1, so the min-is-black
      // result is inverted before the comparison. Its fill of 0xFF then turns into white.
      EXPECT_EQ(r.bits, black ? inverted(expected) : expected);
      if (r.bits != b) {
        ++damaged;
        // A find from the back limited to position 0 tests for a prefix. A page that differs from
        // the original must carry a warning; one that still decodes to the same picture need not.
        EXPECT_EQ(r.warnings.rfind("libtiff warning: Fax4Decode: ", 0), 0u) << r.warnings;
      }
      if (r.warnings.find("Premature EOL") != std::string::npos) ++prematureEnds;
    }
    // Keep the loop honest: if the damage no longer had any effect, the comparisons above would
    // still pass, but these counts would not.
    EXPECT_GT(prematureEnds, 5);
    EXPECT_GT(damaged, 20);
  }
}

TEST(TiffReader, StripCutShortSaysWhichRows) {
  const Bitmap b = documentLike(64, 40, 9);
  struct Case {
    const char* name;
    std::function<void(TIFF*)> tags;
    // Index of the strip whose byte count is falsified, from 0.
    size_t strip;
    // How the message must begin. The numbers of bytes follow and are checked apart, since they
    // depend on the file size.
    const char* reason;
  } cases[] = {
      // A fax page in one strip, decoded whole.
      {"G3 in one strip",
       [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3); }, 0,
       "row 0 cannot be decoded: the file is cut short in strip 0 (rows 0 to 39)"},
      // Strips of 10 rows, decoded row by row.
      {"LZW, the third of four strips",
       [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
         TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 10);
       },
       2, "row 20 cannot be decoded: the file is cut short in strip 2 (rows 20 to 29)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = makeTiff({{64, 40, c.tags, scanlines(b)}});
    const StripTable strips = stripsOf(file);
    // Guards the index used below: 40 rows in strips of 10 make strips 0 to 3, and strip 2 covers
    // rows 20 to 29.
    ASSERT_GT(strips.counts.size(), c.strip);
    // The strip claims to run 100 bytes past the end of the file.
    const uint32_t count = static_cast<uint32_t>(file.size()) - strips.offsets[c.strip] + 100;
    // Only the count in the directory changes. The coded data stays whole, so the error must come
    // from comparing the count with the file size.
    setStripCount(file, strips, c.strip, count);
    const Read r = readTiff(file);
    EXPECT_EQ(r.why.rfind(c.reason, 0), 0u) << r.why;
    EXPECT_NE(r.why.find("of whose " + std::to_string(count) + " bytes " +
                         std::to_string(count - 100) + " are there"),
              std::string::npos)
        << r.why;
  }
}

// Writes one page through the tool's writer and returns the file. Problems are recorded with
// EXPECT, because a gtest ASSERT cannot be used in a function that returns a value.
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
  // The writer was handed f, so it is destroyed while f is still open; fclose then flushes what
  // readFile is about to read.
  writer.reset();
  std::fclose(f);
  return readFile(path);
}

TEST(TiffWriter, EveryCompressionAndPaletteRoundTrips) {
  // 301 pixels leave 3 padding bits in the last of 38 bytes, so each of the 18 combinations also
  // covers a partly used byte.
  const Bitmap b = documentLike(301, 77, 10);
  const TiffCompression compressions[] = {TiffCompression::G4,      TiffCompression::G3,
                                          TiffCompression::None,    TiffCompression::Lzw,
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
      // The reader gives the darker colour as bit 1. If the palette has the lighter colour there,
      // the picture comes back inverted with its two entries exchanged, so entry 1 read is entry 0
      // written.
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

// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzzers from our own small saves and images:
//   norv_make_seeds OUT_DIR
// makes OUT_DIR/{probe,load,roundtrip,pbm,png,tiff}/ with a few files each.
// The files are deterministic, so that the committed corpus can be remade.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include "coder/coder_state.h"
#include "fuzz/harness.h"
#include "host/kernel_services.h"
#include "pbm_writer.h"
#include "png_writer.h"
#include "support/memory_kernel.h"
#include "tests/state_coding.h"
#include "tiff_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Draws small bitmaps from fixed seeds and formulas and turns them into saved files, hand-coded
// bodies and PBM, PNG and TIFF images. A drawing function gives a Bitmap, a builder such as saved,
// symbolFile, written, makePng or makeTiff turns it or its own ramp into Bytes, and put stores
// them. Load and round-trip seeds get geometry and a buffer code in front, PNG and TIFF seeds a
// single byte. Rows are packed eight pixels to a byte, leftmost pixel in the top bit, and padded
// to whole bytes. A step whose failure is checked ends the program.
struct Bitmap {
  uint32_t width, height;
  Bytes bits;
  // Rounds up to whole bytes, widening first so that a width near the 32-bit limit cannot wrap: 37
  // pixels take (37 + 7) / 8 = 5 bytes.
  size_t stride() const { return (size_t{width} + 7) / 8; }
  // Only turns a bit on and does no range check, so callers keep x and y inside the image. Pixel
  // 10 lands in byte 1 of its row with mask 0x80 >> 2 = 0x20.
  void set(uint32_t x, uint32_t y) {
    bits[y * stride() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
};

Bitmap blank(uint32_t w, uint32_t h) { return Bitmap{w, h, Bytes((size_t{w} + 7) / 8 * h, 0)}; }

Bitmap textLike(uint32_t w, uint32_t h, uint32_t seed) {
  Bitmap b = blank(w, h);
  std::mt19937 rng(seed);
  for (uint32_t line = 2; line + 8 < h; line += 11) {
    for (uint32_t x = 1; x + 6 < w;) {
      const uint32_t gw = 1 + rng() % 5, gh = 3 + rng() % 6;
      if (rng() % 4 != 0)
        for (uint32_t y = line; y < line + gh && y < h; ++y)
          for (uint32_t i = x; i < x + gw && i < w; ++i) b.set(i, y);
      x += gw + 1 + rng() % 3;
    }
  }
  // A full-width rule on the last row but one, which gives the picture a run as long as the row.
  if (h > 3)
    for (uint32_t x = 0; x < w; ++x) b.set(x, h - 2);
  return b;
}

Bitmap noise(uint32_t w, uint32_t h, uint32_t seed) {
  Bitmap b = blank(w, h);
  std::mt19937 rng(seed);
  for (auto& v : b.bits) v = static_cast<uint8_t>(rng());
  // Clears the padding that the random bytes filled. For a width of 37, 0xFF00 >> 5 is 0x07F8, cut
  // to 0xF8, which keeps the five used bits of the last byte.
  if (w % 8 != 0)
    for (uint32_t y = 0; y < h; ++y)
      b.bits[y * b.stride() + b.stride() - 1] &= static_cast<uint8_t>(0xFF00u >> (w % 8));
  return b;
}

// Four bars, each a tenth of the width, start at the quarters and move right one pixel per row,
// jumping back every seventh row. At width 640, row 3 has its first bar on pixels 3 to 66. Below a
// width of 10 the bars are empty.
Bitmap slanted(uint32_t w, uint32_t h) {
  Bitmap b = blank(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t k = 0; k < 4; ++k)
      for (uint32_t x = k * w / 4 + y % 7; x < k * w / 4 + y % 7 + w / 10 && x < w; ++x)
        b.set(x, y);
  return b;
}

void put(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// The whole of a temporary file, which is closed (and so deleted) after.
Bytes readAndClose(std::FILE* f) {
  Bytes bytes;
  // The writers leave the position at the end of what they wrote, so reading has to go back to the
  // start first.
  std::rewind(f);
  // An int, not a byte, so that a 0xFF in the file stays distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

// Goes through the harness's save, and ends the program on any other status than FLT_OK, so
// callers use the bytes unchecked.
Bytes saved(const Bitmap& b, uint32_t orientation = 1) {
  Bytes file;
  if (norv::fuzz::saveImage(b.width, b.height, b.bits, orientation, file) != FLT_OK) {
    std::fprintf(stderr, "save failed\n");
    std::exit(1);
  }
  return file;
}

// The same body behind a long header, with `headerSize` in its field.
Bytes asLong(const Bytes& shortFile, uint32_t headerSize) {
  // Four bytes of magic and 40 of header; whatever is not set below stays 0. The source must have
  // the short header of 28 bytes, since its fields are picked by fixed offsets.
  Bytes f(44, 0);
  std::memcpy(f.data(), "QXRi", 4);
  // The size goes in lowest byte first: 64 becomes 40 00 00 00 in hex.
  for (int i = 0; i < 4; ++i)
    f[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(headerSize >> (8 * i));
  std::memcpy(f.data() + 8, shortFile.data() + 4, 4);  // flags
  f[12] = 1;
  // Each 16-bit field of the short header, from byte 10 on, moves to the low half of a 32-bit one
  // from byte 14 on. The high halves are already 0, so a width of 200, C8 00, reads as C8 00 00
  // 00.
  for (int v = 0; v < 4; ++v) {  // width, height, resolutions widened
    f[14 + 4 * static_cast<size_t>(v)] = shortFile[10 + 2 * static_cast<size_t>(v)];
    f[15 + 4 * static_cast<size_t>(v)] = shortFile[11 + 2 * static_cast<size_t>(v)];
  }
  f[34] = 2;
  std::memcpy(f.data() + 36, shortFile.data() + 20, 8);
  // A body behind a longer header starts at headerSize - 4.
  if (headerSize > 40) f.resize(headerSize - 4, 0);
  // With a headerSize of 40 the body follows at byte 44; with 64 the resize above has padded the
  // header to 60 bytes first.
  f.insert(f.end(), shortFile.begin() + 28, shortFile.end());
  return f;
}

// One symbol of a body that no writer makes: a mode symbol in its context,
// or a run symbol as it stands, make-up or terminating, of either colour.
struct Symbol {
  enum Kind { Mode, ZeroRun, OneRun } kind;
  int32_t value;
};

// A short-header file of this geometry around a body coded symbol by symbol.
Bytes symbolFile(const Bitmap& b, const std::vector<Symbol>& symbols) {
  // Saving a blank image of the same size yields a matching header; cutting to 28 bytes drops its
  // body, so that the coded symbols can take its place.
  Bytes file = saved(blank(b.width, b.height));
  file.resize(28);
  const int32_t handle =
      krnOpen("symbols.body", KRN_OPEN_READ_WRITE | KRN_OPEN_CREATE, KRN_PERM_WRITE);
  norv::CoderState* s = nullptr;
  // The coder learns the width but not the height, and nothing here checks that the symbols add up
  // to b.height rows. That is what lets callers describe rows which break the rules.
  FltStatus status = norv::coderCreate(&s, handle, b.width, 32768);
  if (status == FLT_OK) {
    norv::startEncoding(*s);
    for (const Symbol& symbol : symbols) {
      // The first failing symbol stops the coding; its status skips finishEncoding but still
      // reaches the release, the close and the exit below.
      if (status != FLT_OK) break;
      if (symbol.kind == Symbol::Mode) {
        status = state_coding::encodeMode(*s, symbol.value);
      } else {
        // Each colour has its own run model, so the kind must name the colour the reader will
        // expect at this point, or the rest of the body decodes differently.
        status = state_coding::encodeSymbol(
            *s, symbol.kind == Symbol::ZeroRun ? s->zeroRunModel : s->oneRunModel, symbol.value);
      }
    }
    if (status == FLT_OK) status = norv::finishEncoding(*s);
    norv::coderRelease(s);
  }
  krnClose(handle);
  if (status != FLT_OK) {
    std::fprintf(stderr, "coding a body failed\n");
    std::exit(1);
  }
  // Read only after the coder has finished and the handle is closed. The bytes are copied before
  // the file is removed, and removing it keeps one body out of the next call, which uses the same
  // name.
  const Bytes* body = memory_kernel::file("symbols.body");
  file.insert(file.end(), body->begin(), body->end());
  memory_kernel::removeFile("symbols.body");
  return file;
}

// Five bytes go in front of the file: width - 1 in two bytes, low first, height - 1 in one, and
// the buffer code in two. A 200 x 40 image with code 0x0FFF starts C7 00 27 FF 0F. Sizes must be 1
// to 65536 by 1 to 256; only the geometry of b is used.
Bytes loadInput(const Bitmap& b, const Bytes& file, uint16_t bufferCode) {
  Bytes in = {static_cast<uint8_t>((b.width - 1) & 0xFF), static_cast<uint8_t>((b.width - 1) >> 8),
              static_cast<uint8_t>(b.height - 1), static_cast<uint8_t>(bufferCode & 0xFF),
              static_cast<uint8_t>(bufferCode >> 8)};
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

// Like loadInput, but with a mode byte between height and buffer code, six bytes in all. The bytes
// that follow are the caller's and need not be b's pixels: 300 x 30 with mode 2 and code 0x0400
// starts 2B 01 1D 02 00 04.
Bytes roundTripInput(const Bitmap& b, uint8_t mode, uint16_t bufferCode, const Bytes& pixels) {
  Bytes in = {static_cast<uint8_t>((b.width - 1) & 0xFF), static_cast<uint8_t>((b.width - 1) >> 8),
              static_cast<uint8_t>(b.height - 1),         mode,
              static_cast<uint8_t>(bufferCode & 0xFF),    static_cast<uint8_t>(bufferCode >> 8)};
  in.insert(in.end(), pixels.begin(), pixels.end());
  return in;
}

// Runs a tool writer into a temporary file and returns its bytes.
template <typename Make>
Bytes written(const Bitmap& b, Make make) {
  // The make argument is any callable that takes the file, the description and a reason string and
  // returns an owning pointer to a writer, null on failure. That lets the PBM, PNG and TIFF seeds
  // share this one path.
  FILE* f = std::tmpfile();
  norv::tool::ImageDescription desc;
  desc.width = b.width;
  desc.height = b.height;
  desc.xResolution = desc.yResolution = 200;
  desc.hasResolution = true;
  std::string why;
  auto writer = make(f, desc, why);
  if (!writer) {
    std::fprintf(stderr, "writer: %s\n", why.c_str());
    std::exit(1);
  }
  for (uint32_t y = 0; y < b.height; ++y) writer->writeRow(b.bits.data() + y * b.stride(), why);
  if (!writer->finish(why)) {
    std::fprintf(stderr, "writer: %s\n", why.c_str());
    std::exit(1);
  }
  // The writer was given f, so it has to go before readAndClose closes the file under it.
  writer.reset();
  std::fflush(f);
  return readAndClose(f);
}

// The byte is 0x00 for seeds to be read as they are, and 0x80 plus a number for those read with a
// threshold. PBM seeds are stored without it.
Bytes prefixed(uint8_t first, const Bytes& rest) {
  Bytes in = {first};
  in.insert(in.end(), rest.begin(), rest.end());
  return in;
}

// libpng hands over its output in pieces, so each call appends to the vector that png_set_write_fn
// registered as the I/O pointer.
void appendPng(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A PNG of any colour type and depth straight from libpng: samples are a
// ramp, so that a threshold splits them, or (`twoColours`, 8 bits and more)
// every pixel black or white.
Bytes makePng(uint32_t w, uint32_t h, int colorType, int depth, bool interlaced, int paletteSize,
              bool twoColours = false) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be in place before the first call
  // that may fail.
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "libpng failed\n");
    std::exit(1);
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, w, h, depth, colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> pal(static_cast<size_t>(paletteSize));
    for (size_t i = 0; i < pal.size(); ++i) {
      // Runs from 255 down to 0 over the palette: 16 entries step by 17, two entries give 255 and
      // 0. The max keeps a palette of one entry from dividing by zero.
      const auto v = static_cast<png_byte>(255 - 255 * i / std::max<size_t>(1, pal.size() - 1));
      pal[i] = png_color{v, static_cast<png_byte>(v / 2), v};
    }
    png_set_PLTE(png, info, pal.data(), paletteSize);
  }
  // 11811 pixels per metre is 300 per inch (11811 * 0.0254 = 299.9994).
  png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<Bytes> rows(h, Bytes(rowBytes));
  for (uint32_t y = 0; y < h; ++y)
    for (size_t i = 0; i < rowBytes; ++i)
      rows[y][i] = static_cast<uint8_t>((i * 37 + y * 11) & 0xFF);
  // An index must lie below the palette's size. At depth 8 the ramp would exceed it, while the
  // narrower palettes asked for here have an entry for every code: 2 at depth 1, 16 at depth 4.
  if (colorType == PNG_COLOR_TYPE_PALETTE && depth == 8)
    for (auto& r : rows)
      for (auto& v : r) v = static_cast<uint8_t>(v % paletteSize);
  if (twoColours && colorType != PNG_COLOR_TYPE_PALETTE && depth >= 8) {
    // Dividing by the bytes of a pixel gives all its samples the same value. In 8-bit RGB, bytes 9
    // to 11 of row 0 are pixel 3, 3 * 37 = 111, black; pixel 4 gives 148, which has the top bit,
    // white. Below 8 bits pixels share bytes, so this is left out.
    const size_t pixelBytes = rowBytes / w;
    for (uint32_t y = 0; y < h; ++y)
      for (size_t i = 0; i < rowBytes; ++i)
        rows[y][i] = (((i / pixelBytes) * 37 + y * 11) & 0x80) ? 0xFF : 0x00;
  }
  // png_write_image passes over the image several times when it is interlaced, so all rows must
  // exist beforehand.
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A TIFF straight from libtiff: strips or tiles, any photometric, any number
// of pages.
Bytes makeTiff(uint32_t w, uint32_t h, uint16_t photometric, uint16_t compression, bool tiled,
               int pages, uint16_t bits = 1, bool twoColours = false) {
  FILE* f = std::tmpfile();
  // TIFFClose closes the descriptor it was given. The duplicate keeps f open for readAndClose, and
  // both see the same file. The name serves for messages only.
  TIFF* tif = TIFFFdOpen(dup(fileno(f)), "seed.tif", "w");
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Odd pages differ from even ones in orientation and resolution unit, so a file of two pages
    // holds both cases.
    TIFFSetField(tif, TIFFTAG_ORIENTATION, p % 2 == 0 ? ORIENTATION_TOPLEFT : ORIENTATION_BOTLEFT);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 100.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, p % 2 == 0 ? RESUNIT_INCH : RESUNIT_CENTIMETER);
    if (photometric == PHOTOMETRIC_PALETTE) {
      // A colour map needs one entry per sample value, so these two fit 1-bit samples only: 0 is
      // white, 1 a dark green.
      static uint16_t red[2] = {0xFFFF, 0}, green[2] = {0xFFFF, 0x8000}, blue[2] = {0xFFFF, 0};
      TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue);
    }
    const size_t rowBytes = (size_t{w} * bits + 7) / 8;
    if (tiled) {
      // TIFF wants tile sides in multiples of 16. Edge tiles are written whole: a 40 x 20 image
      // takes three across and two down, and the part beyond the image is padding. The twoColours
      // flag has no effect on tiles.
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
      const size_t tileBytes = static_cast<size_t>(TIFFTileSize(tif));
      Bytes tile(tileBytes);
      for (uint32_t ty = 0; ty < h; ty += 16)
        for (uint32_t tx = 0; tx < w; tx += 16) {
          for (size_t i = 0; i < tileBytes; ++i) tile[i] = static_cast<uint8_t>(i * 7 + tx + ty);
          TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
        }
    } else {
      // Five rows to a strip split even these small pages: 12 rows make strips of 5, 5 and 2.
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
      Bytes row(rowBytes);
      for (uint32_t y = 0; y < h; ++y) {
        for (size_t i = 0; i < rowBytes; ++i)
          row[i] = static_cast<uint8_t>(i * 13 + y * 5 + static_cast<size_t>(p));
        if (twoColours)
          for (auto& v : row) v = v & 0x80 ? 0xFF : 0x00;
        TIFFWriteScanline(tif, row.data(), y, 0);
      }
    }
    // Ends the page; the fields set in the next round belong to a new directory.
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return readAndClose(f);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  // The empty name comes first because mkdir makes one level at a time. Its result is not looked
  // at, so that a second run passes over existing directories; a directory that could not be made
  // shows up when put fails.
  for (const char* d : {"", "/probe", "/load", "/roundtrip", "/pbm", "/png", "/tiff"})
    mkdir((out + d).c_str(), 0755);

  const Bitmap images[] = {blank(8, 1),      textLike(200, 40, 1),  noise(37, 9, 2),
                           slanted(640, 24), textLike(1999, 64, 3), blank(1, 1)};
  // Paired with images by index, so a new image needs a buffer code here too.
  const uint16_t buffers[] = {0x7FFF, 0x0FFF, 0x8000, 0x0010, 0x8003, 0x00FF};
  int n = 0;
  for (const Bitmap& b : images) {
    const Bytes file = saved(b, n % 2 == 0 ? 1 : 4);
    const std::string id = std::to_string(n);
    // The probe seeds keep at most the first 64 bytes, and the min covers files shorter than that.
    put(out + "/probe/saved" + id + ".qxr",
        Bytes(file.begin(),
              file.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(file.size(), 64))));
    put(out + "/load/saved" + id, loadInput(b, file, buffers[n]));
    if (n == 1) {
      put(out + "/load/long40", loadInput(b, asLong(file, 40), 0x1000));
      put(out + "/load/long64", loadInput(b, asLong(file, 64), 0x8001));
      put(out + "/probe/long40.qxr", asLong(file, 40));
    }
    put(out + "/roundtrip/raw" + id, roundTripInput(b, 0, buffers[n], b.bits));
    ++n;
  }
  {
    const Bitmap b = slanted(300, 30);
    Bytes runs;
    // 37 and 251 share no factor, so the 200 values all differ and stay below 251.
    for (int i = 0; i < 200; ++i) runs.push_back(static_cast<uint8_t>(i * 37 % 251));
    put(out + "/roundtrip/runs", roundTripInput(b, 2, 0x0400, runs));
    Bytes sparse(400, 0);
    // One bit in every 23rd byte, at a changing place: byte 23 gets bit 7, byte 46 bit 6.
    for (size_t i = 0; i < sparse.size(); i += 23) sparse[i] = static_cast<uint8_t>(1u << (i % 8));
    put(out + "/roundtrip/similar", roundTripInput(b, 4, 0x8001, sparse));
  }
  // Bodies no writer makes, read by the format's rules: a run of make-up
  // symbols past the width; horizontal modes with two empty runs, which
  // leave a0 where it is; as many of them in 1-bits as a row of 8 takes
  // (2 * 8 + 2), and one more, which fails the row; a body of ones.
  {
    using K = Symbol::Kind;
    const Bitmap b16 = blank(16, 2), b8 = blank(8, 2);
    // In the first row 3 zeros are followed by 64 + 64 + 5 = 133 ones, far past 16. The second
    // row's runs, 2 + 7 = 9, stay inside.
    put(out + "/load/makeups-past-width", loadInput(b16,
                                                    symbolFile(b16, {{K::Mode, 0},
                                                                     {K::ZeroRun, 3},
                                                                     {K::OneRun, 64},
                                                                     {K::OneRun, 64},
                                                                     {K::OneRun, 5},
                                                                     {K::Mode, 0},
                                                                     {K::ZeroRun, 2},
                                                                     {K::OneRun, 7},
                                                                     {K::Mode, 4}}),
                                                    0x0010));
    std::vector<Symbol> still;
    for (int i = 0; i < 4; ++i)
      still.insert(still.end(), {{K::Mode, 0}, {K::ZeroRun, 0}, {K::OneRun, 0}});
    still.push_back({K::Mode, 4});
    still.push_back({K::Mode, 4});
    put(out + "/load/still-modes", loadInput(b8, symbolFile(b8, still), 0x0001));
    // a1 = b1 - 3 = 5 in a row of 8 under an empty row: 1-bits from 5 on.
    for (int over = 0; over <= 1; ++over) {
      // The first mode puts the position among 1-bits, so the empty runs below come as ones first,
      // then zeros, the reverse of the loop above.
      std::vector<Symbol> bound{{K::Mode, 7}};
      for (int i = 0; i < 18 + over; ++i)
        bound.insert(bound.end(), {{K::Mode, 0}, {K::OneRun, 0}, {K::ZeroRun, 0}});
      bound.insert(bound.end(), {{K::Mode, 4}, {K::Mode, 4}, {K::Mode, 4}});
      put(out + (over ? "/load/still-modes-over" : "/load/still-modes-bound"),
          loadInput(b8, symbolFile(b8, bound), 0x8000));
    }
    Bytes ones = saved(blank(100, 64));
    // Keeps the valid header of a 100 x 64 image, so that loading gets as far as the body.
    ones.resize(28);
    ones.resize(28 + 2000, 0xFF);
    put(out + "/load/ones", loadInput(blank(100, 64), ones, 0x0100));
  }
  // A long header of a wide image: the probe's 32-bit fields.
  put(out + "/probe/wide.qxr", saved(blank(70000, 2)));

  using namespace norv::tool;
  const Bitmap small = textLike(61, 23, 4), tiny = noise(9, 3, 5);
  for (bool plain : {false, true}) {
    auto make = [plain](FILE* f, const ImageDescription& d, std::string& why) {
      return createPbmWriter(f, d, plain, why);
    };
    put(out + "/pbm/" + (plain ? "plain" : "raw") + "61.pbm", written(small, make));
    put(out + "/pbm/" + (plain ? "plain" : "raw") + "9.pbm", written(tiny, make));
  }
  // Comments sit right after the magic and between width and height; the image is 8 x 2, one byte
  // per row.
  put(out + "/pbm/comments.pbm",
      Bytes{'P', '4', '#', 'c', '\n', '8', ' ', '#', 'x', '\n', '2', '\n', 0xF0, 0x0F});
  auto png = [](FILE* f, const ImageDescription& d, std::string& why) {
    return createPngWriter(f, d, why);
  };
  put(out + "/png/bilevel61.png", prefixed(0x00, written(small, png)));
  put(out + "/png/threshold9.png", prefixed(0x80 + 64, written(tiny, png)));
  const struct {
    TiffCompression c;
    const char* name;
  } comps[] = {{TiffCompression::G4, "g4"},           {TiffCompression::G3, "g3"},
               {TiffCompression::None, "none"},       {TiffCompression::Lzw, "lzw"},
               {TiffCompression::Deflate, "deflate"}, {TiffCompression::PackBits, "packbits"}};
  for (const auto& c : comps) {
    auto tiff = [&c](FILE* f, const ImageDescription& d, std::string& why) {
      return createTiffWriter(f, d, c.c, why);
    };
    // Names starting with g are the two fax codings, which get the text-like picture; the others
    // get the noise.
    put(out + "/tiff/" + c.name + ".tif",
        prefixed(0x00, written(c.name[0] == 'g' ? small : tiny, tiff)));
  }
  const struct {
    const char* name;
    int type, depth;
    bool interlaced;
    int palette;
    uint8_t mode;
  } pngs[] = {
      {"grey1-interlaced", PNG_COLOR_TYPE_GRAY, 1, true, 0, 0x00},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, 0, 0x80 + 64},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, 0, 0x80 + 60},
      {"grey16-interlaced", PNG_COLOR_TYPE_GRAY, 16, true, 0, 0x80 + 30},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 0, 0x80 + 64},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, 0, 0x80 + 64},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, 0, 0x80 + 100},
      {"palette2-depth1", PNG_COLOR_TYPE_PALETTE, 1, false, 2, 0x00},
      {"palette2-depth8", PNG_COLOR_TYPE_PALETTE, 8, true, 2, 0x00},
      {"palette16-depth4", PNG_COLOR_TYPE_PALETTE, 4, false, 16, 0x80 + 64},
  };
  for (const auto& p : pngs)
    put(out + "/png/" + p.name + ".png",
        prefixed(p.mode, makePng(13, 7, p.type, p.depth, p.interlaced, p.palette)));
  // Wider pixels of two colours, read without a threshold.
  put(out + "/png/rgb8-two-colours.png",
      prefixed(0x00, makePng(13, 7, PNG_COLOR_TYPE_RGB, 8, false, 0, true)));
  put(out + "/png/grey16-two-colours-interlaced.png",
      prefixed(0x00, makePng(13, 7, PNG_COLOR_TYPE_GRAY, 16, true, 0, true)));
  // The bilevel kinds of PAM: 0 is black.
  put(out + "/pbm/blackandwhite.pam",
      Bytes{'P', '7', '\n', 'W', 'I',  'D', 'T',  'H', ' ', '3', '\n', 'H', 'E',  'I', 'G',
            'H', 'T', ' ',  '2', '\n', 'D', 'E',  'P', 'T', 'H', ' ',  '1', '\n', 'M', 'A',
            'X', 'V', 'A',  'L', ' ',  '1', '\n', 'T', 'U', 'P', 'L',  'T', 'Y',  'P', 'E',
            ' ', 'B', 'L',  'A', 'C',  'K', 'A',  'N', 'D', 'W', 'H',  'I', 'T',  'E', '\n',
            'E', 'N', 'D',  'H', 'D',  'R', '\n', 0,   1,   0,   1,    0,   1});
  {
    // A fax page with two bytes of its strip cleared: libtiff's repair.
    auto g4 = [](FILE* f, const ImageDescription& d, std::string& why) {
      return createTiffWriter(f, d, TiffCompression::G4, why);
    };
    Bytes damaged = written(textLike(200, 40, 6), g4);
    // Both bytes a third of the way into the file, well past its 8-byte header, become 0.
    damaged[damaged.size() / 3] = damaged[damaged.size() / 3 + 1] = 0;
    put(out + "/tiff/g4-damaged.tif", prefixed(0x00, damaged));
  }
  put(out + "/tiff/miniswhite-g4-2pages.tif",
      prefixed(0x01, makeTiff(40, 12, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, false, 2)));
  put(out + "/tiff/minisblack-none.tif",
      prefixed(0x00, makeTiff(21, 9, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false, 1)));
  put(out + "/tiff/palette-packbits.tif",
      prefixed(0x00, makeTiff(21, 9, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS, false, 1)));
  put(out + "/tiff/tiled-lzw.tif",
      prefixed(0x00, makeTiff(40, 20, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, true, 1)));
  put(out + "/tiff/grey8-not-bilevel.tif",
      prefixed(0x00, makeTiff(8, 4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false, 1, 8)));
  // 16 << 2 is 64, so the byte is 0xC0, the same as the 0x80 + 64 of the PNG seeds.
  put(out + "/tiff/grey8-threshold.tif",
      prefixed(0x80 | (16 << 2),
               makeTiff(8, 4, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, false, 1, 8)));
  put(out + "/tiff/grey8-two-colours.tif",
      prefixed(0x00, makeTiff(16, 6, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, false, 1, 8, true)));
  put(out + "/tiff/grey8-tiled.tif",
      prefixed(0x80 | (16 << 2),
               makeTiff(40, 20, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, true, 1, 8)));
  std::printf("seeds written to %s\n", out.c_str());
  return 0;
}

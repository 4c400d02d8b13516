// SPDX-License-Identifier: Apache-2.0
#include "document_fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tool_limits.h"

namespace norv::tool::test {

// Turns page recipes and bitmaps into PDF, fax and JBIG2 bytes, and reads PDF bytes back for
// comparison. imagePage and drawnPage fill a recipe, makePdf builds the file from recipes, and
// readPage takes a file through the reader's open, inspect and read steps. Fax codes come from
// libtiff by way of a temporary file, and jbig2Embedded wraps the G4 codes in segments. Temporary
// names carry only the process id, so calls that use the same one must not overlap within a
// process.
std::vector<uint8_t> makePdf(const std::vector<PdfPageRecipe>& pages) {
  QPDF pdf;
  pdf.emptyPDF();
  for (const PdfPageRecipe& r : pages) {
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    for (size_t i = 0; i < r.xobjects.size(); ++i) {
      QPDFObjectHandle x = pdf.newStream(r.xobjects[i].data);
      x.replaceDict(QPDFObjectHandle::parse(r.xobjects[i].dict));
      xobjects.replaceKey("/Im" + std::to_string(i), x);
    }
    char box[96];
    std::snprintf(box, sizeof box, "[0 0 %.4f %.4f]", r.width, r.height);
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page " + r.extra + " >>");
    page.replaceKey("/MediaBox", QPDFObjectHandle::parse(box));
    // An indirect object, so that the page and its forms can all point at this one dictionary,
    // even where a form is itself listed in it.
    QPDFObjectHandle resources = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    resources.replaceKey("/XObject", xobjects);
    // A form without resources of its own shares the page's, so that it can
    // draw the page's other XObjects, or itself.
    for (size_t i = 0; i < r.xobjects.size(); ++i) {
      QPDFObjectHandle d = xobjects.getKey("/Im" + std::to_string(i)).getDict();
      if (d.getKey("/Subtype").isName() && d.getKey("/Subtype").getName() == "/Form" &&
          !d.hasKey("/Resources"))
        d.replaceKey("/Resources", resources);
    }
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", pdf.newStream(r.content));
    pdf.addPage(pdf.makeIndirectObject(page), false);
  }
  QPDFWriter w(pdf);
  w.setOutputMemory();
  // Left to its defaults qpdf would compress plain streams and might recode filtered ones; both
  // are off so that a test's bytes and /Filter stay matched.
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  w.setStaticID(true);
  w.write();
  std::shared_ptr<Buffer> b = w.getBufferSharedPointer();
  return std::vector<uint8_t>(b->getBuffer(), b->getBuffer() + b->getSize());
}

PdfPageRecipe imagePage(uint32_t width, uint32_t height, double dpi, const std::string& imageDict,
                        const std::string& data) {
  PdfPageRecipe r;
  // A pixel is 72 / dpi points: 1728 pixels at 200 dpi make 622.08 points.
  r.width = width * 72.0 / dpi;
  r.height = height * 72.0 / dpi;
  char cm[96];
  // An image fills the unit square, so the matrix scales it to the page size; /Im0 is the name
  // makePdf gives the first XObject.
  std::snprintf(cm, sizeof cm, "q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q\n", r.width, r.height);
  r.content = cm;
  r.xobjects.push_back({imageDict, data});
  return r;
}

PdfPageRecipe drawnPage(const std::string& content, const std::vector<PdfXObject>& xobjects) {
  PdfPageRecipe r;
  r.width = 64;
  r.height = 32;
  r.content = content;
  r.xobjects = xobjects;
  return r;
}

// Stops at the first step that fails, with ok still false and why passed to that step for the
// reason.
ReadPage readPage(const std::vector<uint8_t>& pdf, uint32_t number, int threshold) {
  ReadPage r;
  auto doc = PdfDocument::openMemory(pdf.data(), pdf.size(), r.why);
  if (!doc) return r;
  if (!doc->inspect(number, threshold, r.page, r.why)) return r;
  auto reader = doc->openPage(number, kMaxWholeImageBytes, threshold, r.why);
  if (!reader) return r;
  r.bits = readAll(*reader);
  r.ok = true;
  return r;
}

std::string g4Codes(const Bitmap& b) { return faxCodes(b, COMPRESSION_CCITTFAX4); }

std::string faxCodes(const Bitmap& b, uint16_t compression, uint32_t t4Options) {
  const std::string path = "/tmp/norv-g4-" + std::to_string(getpid()) + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  if (!tif) return "";
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, b.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, b.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, t4Options);
  // One strip for the whole image, so that raw strip 0, read below, holds all the codes.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, b.height);
  std::vector<uint8_t> row(b.stride());
  for (uint32_t y = 0; y < b.height; ++y) {
    // Copied because TIFFWriteScanline takes a buffer it may change, and the bitmap is const.
    std::memcpy(row.data(), b.row(y), row.size());
    EXPECT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  // Closing flushes the strip and writes the directory; only then can the file be reopened to
  // fetch the coded bytes.
  TIFFClose(tif);
  tif = TIFFOpen(path.c_str(), "r");
  const tmsize_t n = TIFFRawStripSize(tif, 0);
  std::string codes(static_cast<size_t>(n), '\0');
  EXPECT_EQ(TIFFReadRawStrip(tif, 0, codes.data(), n), n);
  TIFFClose(tif);
  std::remove(path.c_str());
  return codes;
}

std::string packedSamples(const Bitmap& b) { return std::string(b.bits.begin(), b.bits.end()); }

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A segment header: number, type, no referred segments, page 1, data length.
std::string segment(uint32_t number, uint8_t type, const std::string& data) {
  std::string s;
  put32(s, number);
  s.push_back(static_cast<char>(type));
  s.push_back('\0');
  s.push_back('\1');
  put32(s, static_cast<uint32_t>(data.size()));
  return s + data;
}

}  // namespace

// The page data take 19 bytes (four words, flags, striping) and the region puts 18 before its
// codes; segment adds an 11-byte header, ending in the data length, to each.
std::string jbig2Embedded(const Bitmap& b) {
  std::string page;
  put32(page, b.width);
  put32(page, b.height);
  put32(page, 0);  // resolutions unknown
  put32(page, 0);
  page.push_back('\0');          // flags: default pixel 0, combination OR
  page += std::string(2, '\0');  // no striping
  std::string region;
  put32(region, b.width);
  put32(region, b.height);
  put32(region, 0);
  put32(region, 0);
  region.push_back('\0');  // combination OR
  region.push_back('\1');  // MMR
  region += g4Codes(b);
  return segment(0, 48, page) + segment(1, 39, region);
}

Bitmap cropped(const Bitmap& b, uint32_t width, uint32_t height) {
  Bitmap c{width, height, std::vector<uint8_t>(bytesPerRow(width) * height, 0)};
  for (uint32_t y = 0; y < height && y < b.height; ++y)
    for (uint32_t x = 0; x < width && x < b.width; ++x)
      if (b.pixel(x, y)) c.set(x, y);
  return c;
}

// Both sizes must be at least 1, since width - 1 wraps at 0. With width 1001, a black pixel at x =
// 1001 is held against x = 1000.
bool blankOrEdgeBeyond(const Bitmap& b, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < b.height; ++y)
    for (uint32_t x = 0; x < b.width; ++x)
      if ((x >= width || y >= height) && b.pixel(x, y) &&
          !b.pixel(std::min(x, width - 1), std::min(y, height - 1)))
        return false;
  return true;
}

void setQxrPalette(std::vector<uint8_t>& qxr, Rgb e0, Rgb e1) {
  // Short header bytes 20..27: the entries as blue, green, red, 0.
  const uint8_t bytes[8] = {e0.b, e0.g, e0.r, 0, e1.b, e1.g, e1.r, 0};
  std::memcpy(&qxr[20], bytes, sizeof bytes);
}

int shell(const std::string& command, std::string* output) {
  const std::string path = "/tmp/norv-sh-" + std::to_string(getpid()) + ".out";
  // The parentheses make the redirection cover the whole command line, pipes and lists included,
  // with errors going to the same file.
  const int raw = std::system(("( " + command + " ) >" + path + " 2>&1").c_str());
  if (output) {
    const std::vector<uint8_t> bytes = readFile(path);
    output->assign(bytes.begin(), bytes.end());
  }
  std::remove(path.c_str());
  // A shell ended by a signal has no exit status and gives -1.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace norv::tool::test

// SPDX-License-Identifier: Apache-2.0
// Fixtures of the document tests: PDF files built object by object with
// libqpdf (so that a test can make exactly the page a scanner or another
// program would), JBIG2 data, and reading what poppler and netpbm write.
#ifndef NORV_TOOL_TESTS_DOCUMENT_FIXTURES_H
#define NORV_TOOL_TESTS_DOCUMENT_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "pdf_reader.h"
#include "tool_test_util.h"

namespace norv::tool::test {

// An XObject of a page, named /Im0, /Im1, ... in the order given. A form
// without /Resources is given the page's.
struct PdfXObject {
  std::string dict;  // the stream dictionary, as PDF text, without /Length
  std::string data;  // the stream's bytes, coded as the dictionary's /Filter says
};

struct PdfPageRecipe {
  double width = 612, height = 792;  // the MediaBox, in points
  std::string content;               // the content stream
  std::vector<PdfXObject> xobjects;
  std::string extra;  // more keys of the page dictionary, as PDF text
};

// The PDF of these pages, written by qpdf with the streams as given.
std::vector<uint8_t> makePdf(const std::vector<PdfPageRecipe>& pages);

// One page drawing one image over the whole page at `dpi`.
PdfPageRecipe imagePage(uint32_t width, uint32_t height, double dpi, const std::string& imageDict,
                        const std::string& data);

// A page of 64 x 32 points drawn by `content`, its XObjects as given.
PdfPageRecipe drawnPage(const std::string& content, const std::vector<PdfXObject>& xobjects = {});

// What the reader makes of page `number` of a PDF in memory, as the tool reads
// it (`threshold` -1 for none).
struct ReadPage {
  bool ok = false;
  std::string why;
  PdfPage page;
  Bitmap bits;
};
ReadPage readPage(const std::vector<uint8_t>& pdf, uint32_t number = 1, int threshold = -1);

// Fax codes of a bitmap (1 coded black), by libtiff: the strip of a TIFF of
// that compression (and, for G3, T4Options).
std::string faxCodes(const Bitmap& b, uint16_t compression, uint32_t t4Options = 0);
// G4 codes of a bitmap.
std::string g4Codes(const Bitmap& b);
// The bitmap packed as PDF packs one-bit samples, 1-bits as they are.
std::string packedSamples(const Bitmap& b);
// An embedded JBIG2 stream of the bitmap: a page information segment and an
// immediate lossless generic region coded with MMR (T.6: the G4 codes).
std::string jbig2Embedded(const Bitmap& b);

// The bitmap's top-left `width` x `height` corner (a renderer may round a page
// up by a pixel).
Bitmap cropped(const Bitmap& b, uint32_t width, uint32_t height);
// True when every pixel outside the top-left `width` x `height` is white or
// repeats the nearest pixel inside it (a renderer that rounds a page up a
// pixel draws the image's edge into the extra one).
bool blankOrEdgeBeyond(const Bitmap& b, uint32_t width, uint32_t height);

// Sets the two palette entries in the header of a short-header .qxr file.
void setQxrPalette(std::vector<uint8_t>& qxr, Rgb entry0, Rgb entry1);

// Output of a shell command line, with its exit status.
int shell(const std::string& command, std::string* output = nullptr);

}  // namespace norv::tool::test

#endif  // NORV_TOOL_TESTS_DOCUMENT_FIXTURES_H

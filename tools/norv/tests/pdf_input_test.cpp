// SPDX-License-Identifier: Apache-2.0
// PDFs that other programs write, into the format: what img2pdf makes of fax
// TIFFs and PNGs, JBIG2 pages, the ways a page can place its image, and the
// PDFs that are not pages of bilevel images.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <cstdio>
#include <filesystem>

#include "document_fixtures.h"
#include "fax_codec.h"
#include "pdf_reader.h"
#include "tool_limits.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// Quotes a path for the shell commands below, so spaces in it do no harm. The path must not hold a
// single quote itself.
std::string q(const std::string& path) { return "'" + path + "'"; }

// The size comes from the bitmap, while rest carries the colour space, depth and filter. A test
// makes dictionary and data disagree by passing data made from another bitmap.
std::string imageDict(const Bitmap& b, const std::string& rest) {
  return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(b.width) + " /Height " +
         std::to_string(b.height) + " " + rest + " >>";
}

// A /K below 0 means Group 4. The words in more land inside /DecodeParms, so this is the place for
// /BlackIs1 or /EncodedByteAlign; entries of the image itself, such as /Decode, go before the
// call's result.
std::string ccittParms(const Bitmap& b, const std::string& more = "") {
  return "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " + std::to_string(b.width) +
         " /Rows " + std::to_string(b.height) + " " + more + " >>";
}

// Encodes bytes for ASCIIHexDecode, two digits a byte, with the > that ends such data: the byte
// 0xA5 gives A5.
std::string hex(const std::string& bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string s;
  // Taken as unsigned, because a plain char of 0x80 or more may be negative and would then index
  // before the digits.
  for (unsigned char c : bytes) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s + ">";
}

// The ways an image's data and colours can be given: each must give the
// page's pixels (1 = the coding's black, or the darker colour for plain
// samples) and the colours it shows.
TEST(PdfReader, EveryCodingAndColourSpaceGivesThePixels) {
  // 203 pixels are 25 bytes and 3 bits, so rows end inside a byte and the padding takes part in
  // the comparison.
  const Bitmap b = documentLike(203, 61, 4);
  const Bitmap inv = inverted(b);
  const Palette blackOnWhite{}, reversed{{kBlack, kWhite}};
  const Palette indexed{{Rgb{0xFF, 0xFF, 0xCC}, Rgb{0x00, 0x00, 0x80}}};
  // The G4 codes are the same throughout; only what they show changes. By default the filter gives
  // black pixels as 0, which DeviceGray shows black and a mask paints, so the palette is white,
  // black. /BlackIs1 true makes them 1, which DeviceGray shows white: the bits stay, and the
  // palette is reversed. A mask's /Decode [1 0] reverses it likewise. In the indexed case black
  // pixels become index 1, the blue 000080, and the others index 0, FFFFCC.
  struct Case {
    const char* name;
    std::string dict, data;
    Bitmap want;
    Palette palette;
    std::string coding;
  } cases[] = {
      {"G4 gray", "/ColorSpace /DeviceGray /BitsPerComponent 1 " + ccittParms(b), g4Codes(b), b,
       blackOnWhite, "CCITT G4"},
      {"G4 gray BlackIs1",
       "/ColorSpace /DeviceGray /BitsPerComponent 1 " + ccittParms(b, "/BlackIs1 true"), g4Codes(b),
       b, reversed, "CCITT G4"},
      {"G4 mask", "/ImageMask true " + ccittParms(b), g4Codes(b), b, blackOnWhite, "CCITT G4"},
      {"G4 mask Decode [1 0]", "/ImageMask true /Decode [1 0] " + ccittParms(b), g4Codes(b), b,
       reversed, "CCITT G4"},
      {"G4 after ASCIIHex",
       "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter [/AHx /CCF] "
       "/DecodeParms [null << /K -1 /Columns 203 /Rows 61 >>]",
       hex(g4Codes(b)), b, blackOnWhite, "CCITT G4"},
      {"G4 indexed",
       "/ColorSpace [/Indexed /DeviceRGB 1 <FFFFCC000080>] /BitsPerComponent 1 " +
           ccittParms(b, "/BlackIs1 true"),
       g4Codes(b), b, indexed, "CCITT G4"},
      {"G4 CalGray",
       "/ColorSpace [/CalGray << /WhitePoint [0.9505 1 1.089] >>] "
       "/BitsPerComponent 1 " +
           ccittParms(b),
       g4Codes(b), b, blackOnWhite, "CCITT G4"},
      {"JBIG2", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
       jbig2Embedded(b), b, blackOnWhite, "JBIG2"},
      // Plain samples: 1 is white in DeviceGray, so the darker colour's bit is
      // the sample 0, and the reader inverts.
      {"uncompressed", "/ColorSpace /DeviceGray /BitsPerComponent 1", packedSamples(inv), b,
       blackOnWhite, "uncompressed"},
      {"uncompressed Decode [1 0]", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0]",
       packedSamples(b), b, blackOnWhite, "uncompressed"},
      {"ASCIIHex", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /ASCIIHexDecode",
       hex(packedSamples(inv)), b, blackOnWhite, "ASCIIHex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadPage r =
        readPage(makePdf({imagePage(b.width, b.height, 100, imageDict(b, c.dict), c.data)}));
    ASSERT_TRUE(r.ok) << r.why;
    // A chain of filters is named for the image coding at its end, so hex around G4 still reads as
    // CCITT G4. Hex around plain samples has no such coding and is named itself.
    EXPECT_EQ(r.page.coding, c.coding);
    EXPECT_TRUE(r.page.desc.palette == c.palette);
    // The 100 given to imagePage must come back out of the page's geometry.
    EXPECT_EQ(r.page.desc.xResolution, 100u);
    EXPECT_TRUE(r.bits == c.want);
  }
}

// How the page places its image: orientation (TIFF's numbers) and
// resolution come from the matrix and /Rotate.
TEST(PdfReader, ThePlacementGivesOrientationAndResolution) {
  const Bitmap b = documentLike(40, 20, 2);
  // 40 x 20 pixels drawn 40 x 10 points: 72 dpi across the rows, 144 down.
  struct Case {
    // The six numbers map the unit square, which the image fills with its first row at the top,
    // onto the page. In "0 -40 10 0 0 40" a row runs 40 points downwards and the image's top faces
    // right: first row at the right, first column at the top, which is orientation 6.
    const char* cm;
    int rotate;
    // The resolutions belong to the stored rows and columns, not to the page's axes, so a quarter
    // turn does not swap them. In the last case 40 pixels over 80 points make 36 dpi and 20 pixels
    // over 20 points make 72.
    uint32_t orientation, xres, yres;
  } cases[] = {
      {"40 0 0 10 0 0", 0, 1, 72, 144},     {"-40 0 0 10 40 0", 0, 2, 72, 144},
      {"-40 0 0 -10 40 10", 0, 3, 72, 144}, {"40 0 0 -10 0 10", 0, 4, 72, 144},
      {"0 -40 -10 0 10 40", 0, 5, 72, 144}, {"0 -40 10 0 0 40", 0, 6, 72, 144},
      {"0 40 10 0 0 0", 0, 7, 72, 144},     {"0 40 -10 0 10 0", 0, 8, 72, 144},
      {"40 0 0 10 0 0", 90, 6, 72, 144},    {"40 0 0 10 0 0", 180, 3, 72, 144},
      {"40 0 0 10 0 0", 270, 8, 72, 144},   {"40 0 0 -10 0 10", 90, 5, 72, 144},
      {"80 0 0 20 0 0", 0, 1, 36, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cm) + " /Rotate " + std::to_string(c.rotate));
    PdfPageRecipe page = imagePage(b.width, b.height, 72,
                                   imageDict(b, "/ImageMask true " + ccittParms(b)), g4Codes(b));
    // Replaces the drawing that imagePage set up, so the matrix under test is the only placement.
    page.content = std::string("q ") + c.cm + " cm /Im0 Do Q";
    // /Rotate turns the page clockwise after the matrix has placed the image. An upright image at
    // 90 becomes orientation 6, and one already flipped top to bottom, orientation 4, becomes 5.
    if (c.rotate) page.extra = "/Rotate " + std::to_string(c.rotate);
    const ReadPage r = readPage(makePdf({page}));
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.page.desc.orientation, c.orientation);
    EXPECT_EQ(r.page.desc.xResolution, c.xres);
    EXPECT_EQ(r.page.desc.yResolution, c.yres);
  }
  PdfPageRecipe slanted = imagePage(b.width, b.height, 72,
                                    imageDict(b, "/ImageMask true " + ccittParms(b)), g4Codes(b));
  // Both edges of the image have an x and a y part here, so no multiple of a right angle describes
  // it and no TIFF orientation fits.
  slanted.content = "q 30 20 -5 8 0 0 cm /Im0 Do Q";
  const ReadPage r = readPage(makePdf({slanted}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.why, "its image is drawn slanted, turned by other than a right angle, or flat");
}

// 8-bit samples that hold two values are taken as the PNG and TIFF readers
// take them: the darker colour is the 1-bit, the palette the two colours;
// with a threshold, any grey or colour is reduced by its grey value.
TEST(PdfReader, EightBitSamplesOfTwoValuesAreBilevel) {
  const Bitmap b = documentLike(37, 19, 2);
  // The samples of each pixel: `on` where b has a 1, `off` elsewhere.
  auto samples = [&](const std::string& on, const std::string& off) {
    std::string s;
    for (uint32_t y = 0; y < b.height; ++y)
      for (uint32_t x = 0; x < b.width; ++x) s += b.pixel(x, y) ? on : off;
    return s;
  };
  const Rgb navy{0x00, 0x00, 0x80}, yellow{0xFF, 0xFF, 0xCC};
  struct Case {
    const char* name;
    std::string dict, data;
    int threshold;
    Palette palette;
  } cases[] = {
      {"grey",
       "/ColorSpace /DeviceGray /BitsPerComponent 8",
       samples(std::string(1, '\0'), "\xFF"),
       -1,
       {}},
      {"grey, Decode [1 0]",
       "/ColorSpace /DeviceGray /BitsPerComponent 8 /Decode [1 0]",
       samples("\xFF", std::string(1, '\0')),
       -1,
       {}},
      {"RGB",
       "/ColorSpace /DeviceRGB /BitsPerComponent 8",
       samples(std::string(3, '\0'), std::string(3, '\xFF')),
       -1,
       {}},
      {"RGB in two colours",
       "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
       "",
       -1,
       {{yellow, navy}}},
      {"an 8-bit Indexed space",
       "/ColorSpace [/Indexed /DeviceRGB 2 <FFFFCC00008012345>] /BitsPerComponent 8",
       samples("\1", std::string(1, '\0')),
       -1,
       {{yellow, navy}}},
      {"grey of many values under a threshold",
       "/ColorSpace /DeviceGray /BitsPerComponent 8",
       "",
       128,
       {}},
  };
  cases[3].data = samples(std::string("\0\0\x80", 3), "\xFF\xFF\xCC");
  // Flate-coded by qpdf, as writers store it.
  {
    Pl_Buffer out("flate");
    Pl_Flate deflate("deflate", &out, Pl_Flate::a_deflate);
    deflate.write(reinterpret_cast<const unsigned char*>(cases[3].data.data()),
                  cases[3].data.size());
    deflate.finish();
    std::shared_ptr<Buffer> z = out.getBufferSharedPointer();
    cases[3].data.assign(reinterpret_cast<const char*>(z->getBuffer()), z->getSize());
  }
  // Darker than half where b has a 1, lighter elsewhere, every value used.
  for (uint32_t y = 0; y < b.height; ++y)
    for (uint32_t x = 0; x < b.width; ++x)
      cases[5].data +=
          static_cast<char>(b.pixel(x, y) ? (x * 7 + y) % 128 : 128 + (x + y * 3) % 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadPage r = readPage(
        makePdf({imagePage(b.width, b.height, 72, imageDict(b, c.dict), c.data)}), 1, c.threshold);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_TRUE(r.bits == b);
    EXPECT_EQ(r.page.desc.palette, c.palette);
  }
  // Without the threshold, the many greys are refused.
  const ReadPage r = readPage(
      makePdf({imagePage(b.width, b.height, 72, imageDict(b, cases[5].dict), cases[5].data)}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.why, "its image is not bilevel: row 0 has a third colour; give --threshold N");
}

// A page is one image when nothing else on it shows: text in an invisible
// render mode (a scan's OCR layer) and clipping do not count.
TEST(PdfReader, APageIsOneImageAndNothingElseThatShows) {
  const Bitmap b = documentLike(64, 32, 3);
  const std::string dict = imageDict(b, "/ImageMask true " + ccittParms(b));
  const std::string draw = "q 64 0 0 32 0 0 cm /Im0 Do Q ";
  struct Case {
    const char* name;
    std::string content;
    int images;
    const char* why;  // "" when the page qualifies
  } cases[] = {
      {"hidden OCR text", draw + "BT 3 Tr 10 10 Td (word) Tj ET", 1, ""},
      {"a clip", "q 0 0 64 32 re W n " + draw + "Q", 1, ""},
      {"visible text", draw + "BT 10 10 Td (word) Tj ET", 1,
       "the page draws text besides its image"},
      {"a rule", draw + "0 0 m 64 0 l S", 1, "the page draws lines or shapes besides its image"},
      {"two images", draw + "q 64 0 0 32 0 0 cm /Im1 Do Q", 2, "the page draws 2 images, not one"},
      {"the image twice", draw + draw, 1, "the page draws 2 images, not one"},
      {"no image", "BT 10 10 Td (word) Tj ET", 0, "the page holds no image (it draws text)"},
      {"an inline image besides",
       "q 8 0 0 8 0 0 cm BI /W 8 /H 8 /IM true ID \x55\x55\x55\x55\x55\x55\x55\x55 EI Q " + draw, 1,
       "the page draws 2 images, not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PdfXObject> images(c.images, {dict, g4Codes(b)});
    const ReadPage r = readPage(makePdf({drawnPage(c.content, images)}));
    EXPECT_EQ(r.ok, c.why[0] == '\0') << r.why;
    if (c.why[0])
      EXPECT_EQ(r.why, c.why);
    else
      EXPECT_TRUE(r.bits == b);
  }
}

std::string formDict(const std::string& matrix = "[1 0 0 1 0 0]") {
  return "<< /Type /XObject /Subtype /Form /BBox [0 0 1000 1000] /Matrix " + matrix + " >>";
}

// A form XObject is read where it is drawn: its hidden text does not count,
// its image is the page's, placed by the form's matrix after the page's, and
// what it draws that shows refuses the page as if the page drew it. A form
// that draws itself, forms nested past the limit and forms whose contents
// pass the page's content budget are refused before they recurse or grow.
TEST(PdfReader, FormXObjectsAreReadWhereTheyAreDrawn) {
  const Bitmap b = documentLike(64, 32, 3);
  const PdfXObject image{imageDict(b, "/ImageMask true " + ccittParms(b)), g4Codes(b)};
  const PdfXObject hiddenText{formDict(), "BT /F1 9 Tf 3 Tr 10 10 Td (word) Tj ET"};
  const std::string draw = "q 64 0 0 32 0 0 cm /Im0 Do Q ";
  struct Case {
    const char* name;
    std::string content;
    std::vector<PdfXObject> xobjects;  // /Im0, /Im1, ...
    const char* why;                   // "" when the page qualifies
    uint32_t orientation = 0, dpi = 0;
  } cases[] = {
      {"hidden OCR text in a form", draw + "/Im1 Do", {image, hiddenText}, "", 1, 72},
      {"the same form drawn twice", draw + "/Im1 Do /Im1 Do", {image, hiddenText}, "", 1, 72},
      {"text in a form that shows",
       draw + "/Im1 Do",
       {image, {formDict(), "BT 10 10 Td (word) Tj ET"}},
       "the page draws text besides its image"},
      {"hidden text set before the form",
       draw + "BT 3 Tr ET /Im1 Do",
       {image, {formDict(), "BT 10 10 Td (word) Tj ET"}},
       "",
       1,
       72},
      {"hidden text set and restored before the form",
       draw + "q BT 3 Tr ET Q /Im1 Do",
       {image, {formDict(), "BT 10 10 Td (word) Tj ET"}},
       "the page draws text besides its image"},
      {"hidden text set in a form ends with it",
       draw + "/Im1 Do BT 10 10 Td (word) Tj ET",
       {image, {formDict(), "BT 3 Tr ET"}},
       "the page draws text besides its image"},
      {"the image in a form",
       "/Im1 Do",
       {image, {formDict("[64 0 0 32 0 0]"), "/Im0 Do"}},
       "",
       1,
       72},
      {"the form's matrix after the page's",
       "q 0.25 0 0 0.25 0 0 cm /Im1 Do Q",
       {image, {formDict("[128 0 0 64 0 0]"), "/Im0 Do"}},
       "",
       1,
       144},
      {"a form that mirrors its image",
       "/Im1 Do",
       {image, {formDict("[-64 0 0 32 64 0]"), "/Im0 Do"}},
       "",
       2,
       72},
      {"forms in forms",
       "/Im2 Do",
       {image, {formDict(), draw}, {formDict(), "/Im1 Do"}},
       "",
       1,
       72},
      {"a form's image and the page's",
       draw + "/Im1 Do",
       {image, {formDict(), draw}},
       "the page draws 2 images, not one"},
      {"a form that draws itself",
       draw + "/Im1 Do",
       {image, {formDict(), "/Im1 Do"}},
       "its content draws a form XObject that draws itself"},
      {"two forms that draw each other",
       draw + "/Im1 Do",
       {image, {formDict(), "/Im2 Do"}, {formDict(), "/Im1 Do"}},
       "its content draws a form XObject that draws itself"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Chains of forms, /Im1 drawing /Im2 drawing ..., the last one's text hidden.
  auto chainOf = [&](uint32_t depth) {
    std::vector<PdfXObject> x{image};
    for (uint32_t i = 1; i < depth; ++i)
      x.push_back({formDict(), "/Im" + std::to_string(i + 1) + " Do"});
    x.push_back({formDict(), "BT 3 Tr (deepest) Tj ET"});
    return x;
  };
  const std::string tooDeep = "its content draws form XObjects inside one another more than " +
                              std::to_string(kMaxPdfFormDepth) + " deep, the limit";
  all.push_back(
      {"forms nested to the limit", draw + "/Im1 Do", chainOf(kMaxPdfFormDepth), "", 1, 72});
  all.push_back({"forms nested past the limit", draw + "/Im1 Do", chainOf(kMaxPdfFormDepth + 1),
                 tooDeep.c_str()});
  // One form of 3 MiB of content, drawn twice: the page's budget is spent
  // by what is drawn, not by the objects the file holds.
  std::string big;
  while (big.size() < (uint64_t{3} << 20)) big += "q Q q Q q Q q Q q Q q Q q Q q Q\n";
  const std::string pastBudget = "its content with its form XObjects decodes to more than " +
                                 std::to_string(kMaxPdfContentBytes >> 20) + " MiB, the limit";
  all.push_back({"a form's content drawn past the budget",
                 draw + "/Im1 Do /Im1 Do",
                 {image, {formDict(), big}},
                 pastBudget.c_str()});
  all.push_back({"a form's content drawn once within the budget",
                 draw + "/Im1 Do",
                 {image, {formDict(), big}},
                 "",
                 1,
                 72});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const ReadPage r = readPage(makePdf({drawnPage(c.content, c.xobjects)}));
    EXPECT_EQ(r.ok, c.why[0] == '\0') << r.why;
    if (c.why[0]) {
      EXPECT_EQ(r.why, c.why);
      continue;
    }
    EXPECT_TRUE(r.bits == b);
    EXPECT_EQ(r.page.desc.orientation, c.orientation);
    EXPECT_EQ(r.page.desc.xResolution, c.dpi);
    EXPECT_EQ(r.page.desc.yResolution, c.dpi);
  }
}

// A background filled before the image and hidden by it does not count:
// rectangles inside the image in white, or in the colour of its 0-bit. Any
// other fill shows, and so does one drawn over the image.
TEST(PdfReader, AFillTheImageHidesDoesNotCount) {
  const Bitmap b = documentLike(64, 32, 3);
  const PdfXObject mask{imageDict(b, "/ImageMask true " + ccittParms(b)), g4Codes(b)};
  // Its light colour, the 0-bit, is FFFFCC.
  const PdfXObject indexed{
      imageDict(b, "/ColorSpace [/Indexed /DeviceRGB 1 <000080FFFFCC>] /BitsPerComponent 1"),
      packedSamples(inverted(b))};
  const std::string draw = "q 64 0 0 32 0 0 cm /Im0 Do Q ";
  const char* const kHides = "the page fills a rectangle its image does not hide";
  const char* const kShapes = "the page draws lines or shapes besides its image";
  struct Case {
    const char* name;
    std::string content;
    std::vector<PdfXObject> xobjects;
    const char* why;  // "" when the page qualifies
  } cases[] = {
      {"a white page behind", "1 g 0 0 64 32 re f " + draw, {mask}, ""},
      {"white in RGB, even-odd", "1 1 1 rg 0 0 64 32 re f* " + draw, {mask}, ""},
      {"white in CMYK", "0 0 0 0 k 0 0 64 32 re F " + draw, {mask}, ""},
      {"two halves", "q 1 g 0 0 32 32 re 32 0 32 32 re f Q " + draw, {mask}, ""},
      {"scaled by the page's matrix", "q 2 0 0 2 0 0 cm 1 g 0 0 32 16 re f Q " + draw, {mask}, ""},
      {"in a form, by its matrix",
       "/Im1 Do " + draw,
       {mask, {formDict("[2 0 0 2 0 0]"), "1 g 0 0 32 16 re f"}},
       ""},
      {"in the image's 0 colour", "1 1 0.8 rg 0 0 64 32 re f " + draw, {indexed}, ""},
      {"a mask's 0 colour is the page's", "1 1 0.8 rg 0 0 64 32 re f " + draw, {mask}, kHides},
      {"grey", "0.5 g 0 0 64 32 re f " + draw, {mask}, kHides},
      {"black, the default", "0 0 64 32 re f " + draw, {mask}, kHides},
      {"past the image", "1 g 0 0 65 32 re f " + draw, {mask}, kHides},
      {"past the image in a form",
       "/Im1 Do " + draw,
       {mask, {formDict("[2 0 0 2 0 0]"), "1 g 0 0 32 17 re f"}},
       kHides},
      {"over the image", draw + "1 g 0 0 10 10 re f", {mask}, kHides},
      {"white restored to black", "1 g q Q 0 g 0 0 64 32 re f " + draw, {mask}, kHides},
      {"a triangle", "1 g 0 0 m 64 0 l 0 32 l h f " + draw, {mask}, kShapes},
      {"a rectangle and a line", "1 g 0 0 64 32 re 0 0 m 5 5 l f " + draw, {mask}, kShapes},
      {"a pattern", "1 g /Pattern cs /P0 scn 0 0 64 32 re f " + draw, {mask}, kShapes},
      {"a stroked rectangle", "1 G 1 g 0 0 64 32 re S " + draw, {mask}, kShapes},
      {"a path ended, then a fill", "1 g 0 0 m 64 0 l n 0 0 64 32 re f " + draw, {mask}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadPage r = readPage(makePdf({drawnPage(c.content, c.xobjects)}));
    EXPECT_EQ(r.ok, c.why[0] == '\0') << r.why;
    if (c.why[0])
      EXPECT_EQ(r.why, c.why);
    else
      EXPECT_TRUE(r.bits == b);
  }
}

// An inline image is the page's image as an image XObject would be: its
// abbreviated keys, names and filters read, its data up to the white space
// before EI, whatever bytes it holds.
TEST(PdfReader, AnInlineImageIsThePagesImage) {
  const Bitmap b = documentLike(64, 32, 3);
  const std::string g4 = g4Codes(b), packed = packedSamples(b);
  const std::string hexPacked = hex(packed);
  const std::string place = "q 64 0 0 32 0 0 cm ";
  struct Case {
    const char* name;
    std::string content;
    const char* why;  // "" when the page qualifies
  } cases[] = {
      {"a G4 mask",
       place + "BI /W 64 /H 32 /IM true /F /CCF /DP << /K -1 /Columns 64 >> ID " + g4 + "\nEI Q",
       ""},
      {"grey samples, CR LF before EI",
       place + "BI /W 64 /H 32 /CS /G /BPC 1 /D [1 0] ID " + packed + "\r\nEI Q", ""},
      {"the long names",
       place +
           "BI /Width 64 /Height 32 /ColorSpace /DeviceGray "
           "/BitsPerComponent 1 /Decode [1 0] ID " +
           packed + " EI Q",
       ""},
      {"ASCIIHex, in a form's content", "/Im0 Do", ""},
      {"samples holding EI", "", ""},
      {"8-bit grey of two values", "", ""},
      {"an unreadable dictionary", place + "BI /W 64 /H ID " + packed + " EI Q",
       "the page holds no image (it draws an inline image that cannot be read)"},
      {"in colour", place + "BI /W 64 /H 32 /CS /RGB /BPC 1 ID " + packed + " EI Q",
       "its image is in colour (DeviceRGB)"},
  };
  cases[3].name = "ASCIIHex, in a form";
  // Rows whose bytes read "EI" in the data: ended by the EI after white space only.
  Bitmap ei = b;
  std::fill(ei.bits.begin(), ei.bits.begin() + 8, uint8_t{0});
  ei.bits[2] = 'E';
  ei.bits[3] = 'I';
  cases[4].content = place + "BI /W 64 /H 32 /IM true /D [1 0] ID " + packedSamples(ei) + " EI Q";
  std::string eightBit;
  for (uint32_t y = 0; y < b.height; ++y)
    for (uint32_t x = 0; x < b.width; ++x) eightBit += b.pixel(x, y) ? '\x10' : '\xF0';
  cases[5].content = place + "BI /W 64 /H 32 /CS /G /BPC 8 ID " + eightBit + " EI Q";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfPageRecipe page = drawnPage(c.content);
    if (std::string(c.name) == "ASCIIHex, in a form")
      page.xobjects.push_back({formDict(), place +
                                               "BI /W 64 /H 32 /CS /G /BPC 1 /D [1 0] /F /AHx "
                                               "ID " +
                                               hexPacked + " EI Q"});
    const ReadPage r = readPage(makePdf({page}));
    EXPECT_EQ(r.ok, c.why[0] == '\0') << r.why;
    if (c.why[0])
      EXPECT_EQ(r.why, c.why);
    else
      EXPECT_TRUE(r.bits == (std::string(c.name) == "samples holding EI" ? ei : b));
  }
}

// Rows [y, y + n) of a bitmap.
Bitmap rowsOf(const Bitmap& b, uint32_t y, uint32_t n) {
  Bitmap r;
  r.width = b.width;
  r.height = n;
  r.bits.assign(b.row(y), b.row(y) + b.stride() * n);
  return r;
}

// A page stored as strips, images of the same width and coding drawn one
// under the other, is their rows joined top first, described as one image
// placed over them all; strips that do not tile the page, or that differ,
// are still several images.
TEST(PdfReader, StripsThatTileThePageAreJoined) {
  const Bitmap b = documentLike(64, 32, 3);
  const uint32_t heights[] = {11, 11, 10};
  const uint32_t tops[] = {0, 11, 22};
  auto g4Strip = [&](uint32_t i) {
    const Bitmap r = rowsOf(b, tops[i], heights[i]);
    return PdfXObject{imageDict(r, "/ImageMask true " + ccittParms(r)), g4Codes(r)};
  };
  auto packedStrip = [&](uint32_t i) {
    const Bitmap r = rowsOf(b, tops[i], heights[i]);
    return PdfXObject{imageDict(r, "/ImageMask true /Decode [1 0]"), packedSamples(r)};
  };
  // Strip i drawn where its rows lie on a page of 64 x 32 points.
  auto at = [&](uint32_t i, uint32_t name, double dy = 0) {
    char cm[96];
    std::snprintf(cm, sizeof cm, "q 64 0 0 %u 0 %.4f cm /Im%u Do Q ", heights[i],
                  32.0 - tops[i] - heights[i] + dy, name);
    return std::string(cm);
  };
  const std::string notOne3 = "the page draws 3 images, not one";
  struct Case {
    const char* name;
    std::string content;
    std::vector<PdfXObject> xobjects;
    std::string why;  // "" when the page qualifies
    std::string coding = "";
    std::string extra = "";
  } cases[] = {
      {"G4 strips",
       at(0, 0) + at(1, 1) + at(2, 2),
       {g4Strip(0), g4Strip(1), g4Strip(2)},
       "",
       "CCITT G4, 3 strips"},
      {"sample strips behind a white page",
       "1 g 0 0 64 32 re f " + at(0, 0) + at(1, 1) + at(2, 2),
       {packedStrip(0), packedStrip(1), packedStrip(2)},
       "",
       "uncompressed, 3 strips"},
      {"on a turned page",
       at(0, 0) + at(1, 1) + at(2, 2),
       {g4Strip(0), g4Strip(1), g4Strip(2)},
       "",
       "CCITT G4, 3 strips",
       "/Rotate 90"},
      {"drawn bottom first",
       at(2, 2) + at(1, 1) + at(0, 0),
       {g4Strip(0), g4Strip(1), g4Strip(2)},
       notOne3},
      {"a gap between strips",
       at(0, 0) + at(1, 1, -0.5) + at(2, 2, -0.5),
       {g4Strip(0), g4Strip(1), g4Strip(2)},
       notOne3},
      {"one strip moved across",
       at(0, 0) + at(1, 1) + "q 64 0 0 10 1 0 cm /Im2 Do Q",
       {g4Strip(0), g4Strip(1), g4Strip(2)},
       notOne3},
      {"codings mixed",
       at(0, 0) + at(1, 1) + at(2, 2),
       {g4Strip(0), packedStrip(1), g4Strip(2)},
       notOne3 + " (3 strips that differ in width, coding, colours or resolution, or of 8-bit "
                 "samples)"},
      {"a strip in colour",
       at(0, 0) + at(1, 1) + at(2, 2),
       {g4Strip(0),
        {imageDict(rowsOf(b, 11, 11), "/ColorSpace /DeviceRGB /BitsPerComponent 1"), "x"},
        g4Strip(2)},
       "its image is in colour (DeviceRGB)"},
      {"a fill over a strip",
       at(0, 0) + at(1, 1) + "1 g 0 0 10 10 re f " + at(2, 2),
       {g4Strip(0), g4Strip(1), g4Strip(2)},
       "the page fills a rectangle its image does not hide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfPageRecipe page = drawnPage(c.content, c.xobjects);
    page.extra = c.extra;
    const ReadPage r = readPage(makePdf({page}));
    EXPECT_EQ(r.ok, c.why.empty()) << r.why;
    if (!c.why.empty()) {
      EXPECT_EQ(r.why, c.why);
      continue;
    }
    // As the same page drawn as one image says.
    PdfPageRecipe one = imagePage(b.width, b.height, 72,
                                  imageDict(b, "/ImageMask true " + ccittParms(b)), g4Codes(b));
    one.extra = c.extra;
    const ReadPage whole = readPage(makePdf({one}));
    ASSERT_TRUE(whole.ok) << whole.why;
    EXPECT_TRUE(r.bits == b);
    EXPECT_EQ(r.page.coding, c.coding);
    EXPECT_EQ(r.page.desc.orientation, whole.page.desc.orientation);
    EXPECT_EQ(r.page.desc.xResolution, 72u);
    EXPECT_EQ(r.page.desc.yResolution, 72u);
    EXPECT_EQ(r.page.desc.height, b.height);
  }
}

// What is not a page of a bilevel image is named for what it is.
TEST(PdfReader, OtherImagesAreNamedForWhatTheyAre) {
  const Bitmap b = documentLike(16, 8, 1);
  struct Case {
    std::string dict, data;
    const char* why;
  } cases[] = {
      {"/ColorSpace /DeviceGray /BitsPerComponent 4", std::string(8 * 8, '\x7F'),
       "its image has 4 bits per component (DeviceGray), not 1 or 8"},
      {"/ColorSpace /DeviceCMYK /BitsPerComponent 8", std::string(16 * 8 * 4, '\x7F'),
       "its image is in colour (DeviceCMYK)"},
      {"/ColorSpace /DeviceGray /BitsPerComponent 8", std::string(16 * 8 - 1, '\0') + "\x7F", ""},
      {"/ColorSpace /DeviceGray /BitsPerComponent 8",
       std::string(16 * 7, '\0') + "\x7F" + std::string(14, '\xFF') + "\x7F",
       "its image is not bilevel: row 7 has a third colour; give --threshold N"},
      {"/ColorSpace /DeviceRGB /BitsPerComponent 1", std::string(6 * 8, '\0'),
       "its image is in colour (DeviceRGB)"},
      {"/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode", "not a JPEG",
       "its image is coded with JPEG, which is not bilevel"},
      {"/ColorSpace /DeviceGray /BitsPerComponent 8 " + ccittParms(b), g4Codes(b),
       "its image has 8 bits per component but CCITT G4 data"},
      {"/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /DCTDecode", "not a JPEG",
       "its image is coded with JPEG, which is not bilevel"},
      {"/ColorSpace /DeviceGray /BitsPerComponent 1 /Mask [0 0]", packedSamples(b),
       "its image has a transparency mask"},
      {"/ColorSpace /DeviceGray /BitsPerComponent 1 " + ccittParms(b, "/EncodedByteAlign true"),
       g4Codes(b), "its G4 data has byte-aligned rows, which libtiff's decoder does not read"},
      {"/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
       jbig2Embedded(inverted(b)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    const ReadPage r =
        readPage(makePdf({imagePage(b.width, b.height, 72, imageDict(b, c.dict), c.data)}));
    if (c.why[0] == '\0') {
      EXPECT_TRUE(r.ok) << r.why;
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.why, c.why);
  }
  // JBIG2 data of another size than the image says.
  const Bitmap other = documentLike(17, 8, 1);
  const ReadPage r = readPage(makePdf(
      {imagePage(b.width, b.height, 72, imageDict(b, "/ImageMask true /Filter /JBIG2Decode"),
                 jbig2Embedded(other))}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.why, "its JBIG2 page is 17 x 8 pixels, where the PDF says 16 x 8");
}

// The coder is libtiff's: its codes are the strip of a G4 TIFF libtiff
// writes, and they decode to the rows, for widths that do not fill a byte.
TEST(FaxCodec, G4CodesAreLibtiffsAndDecodeBack) {
  // 1, 7, 203 and 2481 leave a partly filled last byte, with 1, 7, 3 and 1 pixels in it; 8 and
  // 1728 fill theirs.
  for (uint32_t w : {1u, 7u, 8u, 203u, 1728u, 2481u}) {
    SCOPED_TRACE(w);
    // Random pixels for the narrow widths, and something like a page for the wide ones.
    const Bitmap b = w > 100 ? documentLike(w, 97, w) : noise(w, 33, w);
    std::vector<uint8_t> codes;
    std::string why;
    auto coder = createG4Coder(b.width, b.height, codes, why);
    ASSERT_NE(coder, nullptr) << why;
    // The coder appends to codes, which is compared while the coder still exists. Writing the last
    // row must therefore leave the codes complete, end included.
    ASSERT_EQ(writeAll(*coder, b), "");
    const std::string strip = g4Codes(b);
    EXPECT_EQ(std::string(codes.begin(), codes.end()), strip);
    // Bare fax codes say nothing of the image's size or of the scheme used, so the decoder must be
    // told: k below 0 for G4, with the width and height.
    CcittParameters p;
    p.k = -1;
    p.columns = b.width;
    p.rows = b.height;
    auto reader = openCcitt(codes, p, why);
    ASSERT_NE(reader, nullptr) << why;
    EXPECT_TRUE(readAll(*reader) == b);
  }
}

// G3 as a PDF stream carries it: each variant libtiff's decoder has a mode
// for, from the strip of a TIFF libtiff wrote that way.
TEST(FaxCodec, EveryG3VariantLibtiffReadsDecodes) {
  const Bitmap b = documentLike(203, 45, 3);
  // The left fields tell libtiff how to write the strip, the right ones tell openCcitt how to read
  // it, and the two must describe the same coding. k is 0 for 1-D rows and above 0 for mixed 1-D
  // and 2-D. Fill bits pad so that an EOL code ends on a byte boundary, hence byteAlign with them.
  // Modified Huffman has no EOL codes, and its rows start on a byte.
  struct Case {
    const char* name;
    uint16_t compression;
    uint32_t t4Options;
    int32_t k;
    bool endOfLine, byteAlign;
  } cases[] = {
      {"1-D", COMPRESSION_CCITTFAX3, 0, 0, true, false},
      {"1-D with fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, 0, true, true},
      {"2-D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 1, true, false},
      {"2-D with fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, 1,
       true, true},
      {"modified Huffman, rows on bytes", COMPRESSION_CCITTRLE, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string codes = faxCodes(b, c.compression, c.t4Options);
    CcittParameters p;
    p.k = c.k;
    p.endOfLine = c.endOfLine;
    p.byteAlign = c.byteAlign;
    p.columns = b.width;
    p.rows = b.height;
    std::string why;
    auto reader = openCcitt(std::vector<uint8_t>(codes.begin(), codes.end()), p, why);
    ASSERT_NE(reader, nullptr) << why;
    EXPECT_TRUE(readAll(*reader) == b);
    // A decoder may patch up a bad row and go on, so equal pixels are not enough: there must be
    // nothing to warn about either.
    EXPECT_EQ(reader->warnings(), "");
  }
  // New parameters with endOfLine left as it is by default. The three bytes are not a coded image;
  // the refusal has to come from the parameters, before decoding.
  CcittParameters p;
  p.k = 1;
  p.columns = b.width;
  p.rows = b.height;
  std::string why;
  EXPECT_EQ(openCcitt({1, 2, 3}, p, why), nullptr);
  EXPECT_EQ(why,
            "its G3 2-D data has no EOL codes, which libtiff's decoder needs (but for "
            "byte-aligned 1-D rows)");
}

TEST(NorvPdfInput, WhatImg2pdfMakesOfFaxTiffsAndPngsComesBackAsTheSource) {
  ScratchDir dir;
  writePbm(dir / "p.pbm", documentLike(1728, 1100, 6));
  // The two resolutions differ, so axes swapped on the way through the TIFF, the PNG or the PDF
  // would show.
  ASSERT_EQ(
      runNorv("encode --xres 204 --yres 98 " + q(dir / "p.pbm") + " " + q(dir / "p.qxr")).status,
      0);
  ASSERT_EQ(runNorv("decode " + q(dir / "p.qxr") + " " + q(dir / "p.tif")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "p.qxr") + " " + q(dir / "p.png")).status, 0);
  for (const char* source : {"p.tif", "p.png"}) {
    SCOPED_TRACE(source);
    std::string out;
    ASSERT_EQ(shell("img2pdf -o " + q(dir / "i.pdf") + " " + q(dir / source), &out), 0) << out;
    RunResult r = runNorv("encode " + q(dir / "i.pdf") + " " + q(dir / "i.qxr"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runNorv("info " + q(dir / "i.pdf"));
    // The coding that info names tells the two paths apart: the TIFF's fax codes arrive as CCITT
    // G4, the PNG's pixels as Flate data. Both must still carry 204 x 98 dpi.
    EXPECT_NE(r.out.find(std::string(source) == "p.tif" ? "CCITT G4, 204 x 98 dpi"
                                                        : "Flate, 204 x 98 dpi"),
              std::string::npos)
        << r.out;
    // Compares whole files, byte for byte, so what the format stores besides the pixels has to
    // come back as well.
    EXPECT_EQ(readFile(dir / "i.qxr"), readFile(dir / "p.qxr"));
  }
}

// img2pdf keeps an 8-bit PNG's samples as they are (Flate with PNG
// predictors): a two-valued grey or RGB page comes back as the PNG reader
// takes the PNG, and a third value is refused until --threshold is given.
TEST(NorvPdfInput, What8BitPngsImg2pdfMakesComeBackAsThePngReaderTakesThem) {
  ScratchDir dir;
  const Bitmap b = documentLike(300, 211, 9);
  writePbm(dir / "p.pbm", b);
  const std::string grey = "pbmtopgm 1 1 " + q(dir / "p.pbm") + " | pnmdepth 255";
  struct Case {
    const char* png;
    std::string pipeline;
    const char* coding;
  } cases[] = {
      {"grey.png", grey + " | pnmtopng -force", "Flate, 8-bit DeviceGray, 96 x 96 dpi"},
      {"rgb.png", grey + " | pgmtoppm rgb:ff/ff/ff | pnmtopng -force",
       "Flate, 8-bit DeviceRGB, 96 x 96 dpi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.png);
    std::string out;
    ASSERT_EQ(shell(c.pipeline + " > " + q(dir / c.png), &out), 0) << out;
    ASSERT_EQ(shell("img2pdf -o " + q(dir / "i.pdf") + " " + q(dir / c.png), &out), 0) << out;
    RunResult r = runNorv("info " + q(dir / "i.pdf"));
    EXPECT_NE(r.out.find(c.coding), std::string::npos) << r.out;
    r = runNorv("encode " + q(dir / "i.pdf") + " " + q(dir / "i.qxr"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runNorv("encode --xres 96 --yres 96 " + q(dir / c.png) + " " + q(dir / "png.qxr"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "i.qxr"), readFile(dir / "png.qxr"));
    ASSERT_EQ(runNorv("decode " + q(dir / "i.qxr") + " " + q(dir / "i.pbm")).status, 0);
    EXPECT_EQ(readFile(dir / "i.pbm"), readFile(dir / "p.pbm"));
  }
  // A grey of three values: refused, written nothing, then taken by threshold.
  std::string out;
  ASSERT_EQ(shell("pbmtopgm 2 1 " + q(dir / "p.pbm") + " | pnmdepth 255 | pnmtopng -force > " +
                      q(dir / "three.png") + " && img2pdf -o " + q(dir / "three.pdf") + " " +
                      q(dir / "three.png"),
                  &out),
            0)
      << out;
  RunResult r = runNorv("encode " + q(dir / "three.pdf") + " " + q(dir / "t.qxr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has a third colour; give --threshold N"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "t.qxr"));
  r = runNorv("encode --threshold 128 " + q(dir / "three.pdf") + " " + q(dir / "t.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = runNorv("encode --threshold 128 --xres 96 --yres 96 " + q(dir / "three.png") + " " +
              q(dir / "tp.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "t.qxr"), readFile(dir / "tp.qxr"));
}

TEST(NorvPdfInput, AJbig2PageAsJbig2decShowsIt) {
  ScratchDir dir;
  const Bitmap b = documentLike(1001, 703, 8);
  const std::string data = jbig2Embedded(b);
  // The fixture as a decoder nobody here wrote sees it: jbig2dec's own tool.
  // (poppler's JBIG2 decoder gives other rows for these MMR codes, which its
  // CCITT decoder draws exactly as G4: a row all white after one with marks
  // comes out as a copy of that row.)
  writeFile(dir / "page.jb2", std::vector<uint8_t>(data.begin(), data.end()));
  std::string out;
  // The -e tells jbig2dec to expect the embedded form a PDF uses, which has no file header.
  ASSERT_EQ(shell("jbig2dec -e -q -t pbm -o " + q(dir / "jbig2dec.pbm") + " " + q(dir / "page.jb2"),
                  &out),
            0)
      << out;
  // Checks the fixture before norv sees it, so a later mismatch points at norv and not at the
  // data.
  EXPECT_TRUE(readPbmFile(dir / "jbig2dec.pbm") == b);
  writeFile(dir / "j.pdf",
            makePdf({imagePage(b.width, b.height, 100,
                               imageDict(b, "/ImageMask true /Filter /JBIG2Decode"), data)}));
  RunResult r = runNorv("encode " + q(dir / "j.pdf") + " " + q(dir / "j.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runNorv("decode " + q(dir / "j.qxr") + " " + q(dir / "j.pbm")).status, 0);
  EXPECT_TRUE(readPbmFile(dir / "j.pbm") == b);
  // The 100 dpi exist only in how the page places the image, so finding them here shows that
  // encode took them from the PDF.
  r = runNorv("info " + q(dir / "j.qxr"));
  EXPECT_NE(r.out.find("x resolution: 100 dpi"), std::string::npos) << r.out;
}

// A page turned by /Rotate shows its image turned: encode stores what shows,
// as netpbm's pamflip turns the page's pixels.
TEST(NorvPdfInput, ATurnedPageIsStoredAsItShows) {
  ScratchDir dir;
  writePbm(dir / "p.pbm", documentLike(301, 177, 2));
  // Unequal resolutions and an image that is not square make a missed or doubled swap of the axes
  // visible.
  ASSERT_EQ(
      runNorv("encode --xres 200 --yres 100 " + q(dir / "p.pbm") + " " + q(dir / "p.qxr")).status,
      0);
  ASSERT_EQ(runNorv("decode " + q(dir / "p.qxr") + " -o " + q(dir / "p.pdf")).status, 0);
  for (const char* turn : {"90", "180", "270"}) {
    SCOPED_TRACE(turn);
    // qpdf changes the page's /Rotate by this angle and leaves the image's data alone, so the
    // turning is left to encode.
    ASSERT_EQ(shell("qpdf --rotate=+" + std::string(turn) + " " + q(dir / "p.pdf") + " " +
                    q(dir / "t.pdf")),
              0);
    RunResult r = runNorv("encode " + q(dir / "t.pdf") + " " + q(dir / "t.qxr"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(runNorv("decode " + q(dir / "t.qxr") + " " + q(dir / "t.pbm")).status, 0);
    // pamflip -r90 turns counterclockwise; /Rotate turns clockwise.
    const std::string flip = std::string(turn) == "90"    ? "-r270"
                             : std::string(turn) == "180" ? "-r180"
                                                          : "-r90";
    ASSERT_EQ(shell("pamflip " + flip + " " + q(dir / "p.pbm") + " >" + q(dir / "want.pbm")), 0);
    EXPECT_TRUE(readPbmFile(dir / "t.pbm") == readPbmFile(dir / "want.pbm"));
    r = runNorv("info " + q(dir / "t.qxr"));
    // A quarter turn makes rows into columns and swaps the resolutions with them, from 200 x 100
    // to 100 x 200 dpi. A half turn keeps both.
    const bool quarter = std::string(turn) != "180";
    EXPECT_NE(r.out.find(quarter ? "x resolution: 100 dpi\n  y resolution: 200 dpi"
                                 : "x resolution: 200 dpi\n  y resolution: 100 dpi"),
              std::string::npos)
        << r.out;
  }
}

TEST(NorvPdfInput, BadPdfsAreRefusedAndNothingIsLeft) {
  ScratchDir dir, out;
  const Bitmap b = documentLike(120, 90, 5);
  const PdfPageRecipe good = imagePage(
      b.width, b.height, 100, imageDict(b, "/ImageMask true " + ccittParms(b)), g4Codes(b));
  // Black, white and, at the end, one grey pixel.
  std::string rgb(size_t{b.width} * b.height * 3, '\xFF');
  std::fill(rgb.begin(), rgb.begin() + 300, '\0');
  std::fill(rgb.end() - 3, rgb.end(), '\x40');
  PdfPageRecipe colour = imagePage(b.width, b.height, 100,
                                   imageDict(b, "/ColorSpace /DeviceRGB /BitsPerComponent 8"), rgb);
  PdfPageRecipe two = good;
  two.content += " q 10 0 0 10 0 0 cm /Im1 Do Q";
  two.xobjects.push_back(good.xobjects[0]);
  writeFile(dir / "colour.pdf", makePdf({good, colour, good}));
  writeFile(dir / "two.pdf", makePdf({good, two}));
  writeFile(dir / "good.pdf", makePdf({good, good}));
  std::string said;
  ASSERT_EQ(
      shell("qpdf --encrypt user owner 256 -- " + q(dir / "good.pdf") + " " + q(dir / "locked.pdf"),
            &said),
      0)
      << said;
  ASSERT_EQ(
      shell("qpdf --encrypt '' owner 256 -- " + q(dir / "good.pdf") + " " + q(dir / "open.pdf"),
            &said),
      0)
      << said;
  // The cross-reference table points past the objects.
  std::vector<uint8_t> damaged = readFile(dir / "good.pdf");
  const std::string text(damaged.begin(), damaged.end());
  const size_t xref = text.rfind("startxref\n");
  ASSERT_NE(xref, std::string::npos);
  const std::string tail = "startxref\n" + std::to_string(text.size() - 100) + "\n%%EOF\n";
  damaged.resize(xref);
  damaged.insert(damaged.end(), tail.begin(), tail.end());
  writeFile(dir / "damaged.pdf", damaged);

  struct Case {
    const char* file;
    const char* says;
  } cases[] = {
      {"colour.pdf",
       "page 2 of 3 is not one bilevel image: its image is not bilevel: row 89 has a third "
       "colour; give --threshold N; nothing is converted (--page N takes the others; "
       "pdftoppm -r DPI -mono renders any page"},
      {"two.pdf", "page 2 of 2 is not one bilevel image: the page draws 2 images, not one"},
      {"locked.pdf",
       "not a readable PDF file: it is encrypted with a password (decrypt it first: "
       "qpdf --decrypt --password=PASSWORD IN.pdf OUT.pdf)"},
      {"damaged.pdf", "not a readable PDF file: it is damaged ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult r = runNorv("encode --out-dir " + q(out.path) + " " + q(dir / c.file));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("norv: " + (dir / c.file) + ": " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(listDir(out.path), std::vector<std::string>{});
  }
  // The damaged file is what qpdf itself repairs: refused here, not guessed at.
  ASSERT_EQ(shell("qpdf --check " + q(dir / "damaged.pdf"), &said), 3) << said;
  // --page takes a good page of a document with a bad one.
  RunResult r = runNorv("encode --page 3 " + q(dir / "colour.pdf") + " " + q(out / "three.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Encrypted without a password to open it: read as a viewer opens it.
  r = runNorv("encode " + q(dir / "open.pdf") + " " + q(out / "open.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("note: it is encrypted, but opens without a password"), std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(out / "open-001.qxr"), readFile(out / "three.qxr"));
  // info says what each page is.
  r = runNorv("info " + q(dir / "colour.pdf"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  page 2: not one bilevel image: its image is not bilevel"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace norv::tool::test

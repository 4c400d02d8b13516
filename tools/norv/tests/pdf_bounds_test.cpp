// SPDX-License-Identifier: Apache-2.0
// Hostile and damaged PDFs: streams that inflate far past their size, content
// that piles operands or saves the graphics state without end, page trees
// deep enough to overflow libqpdf's stack, objects qpdf cannot parse. Each is
// refused in little memory with a message that names its limit or says what
// is damaged, and what stays within the limits is still read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "document_fixtures.h"
#include "pdf_reader.h"
#include "tool_limits.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

std::string q(const std::string& path) { return "'" + path + "'"; }

// A PDF of numbered objects (1 the catalog) with its cross-reference table,
// written as given: qpdf would not write a damaged object.
std::vector<uint8_t> rawPdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return {out.begin(), out.end()};
}

std::string streamObject(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The five bombs (and their kin at each limit) through info and encode, in an
// address space a normal page fits in many times over and an unbounded decode
// of any of them does not: each is refused at its limit, not when memory runs
// out, and what is at a limit is read.
TEST(NorvPdfBounds, BombsAreRefusedAtTheirLimitInLittleMemory) {
  ScratchDir dir;
  const std::string cap = memoryCap(1u << 20);  // 1 GiB
  // A normal page first: an A4 page at 300 dpi as decode writes it.
  std::string said;
  ASSERT_EQ(shell(q(NORV_MAKE_PAGE) + " 2480 3508 > " + q(dir / "a4.pbm"), &said), 0) << said;
  RunResult r =
      runNorv("encode -q --xres 300 --yres 300 " + q(dir / "a4.pbm") + " " + q(dir / "a4.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = runNorv("decode " + q(dir / "a4.qxr") + " " + q(dir / "a4.pdf"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = runNorv("encode -q " + q(dir / "a4.pdf") + " " + q(dir / "back.qxr"), cap);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "back.qxr"), readFile(dir / "a4.qxr"));

  const std::string content = "its content decodes to more than 4 MiB, the limit";
  const std::string tree = "its page tree is nested more than 1000 levels deep, the limit";
  struct Case {
    const char* kind;
    uint64_t n;
    std::string info;    // what info says of the page ("" for nothing to check)
    std::string encode;  // encode's refusal, "" when it converts
  } cases[] = {
      {"normal", 2, "8 x 8, CCITT G4", ""},
      // 33 KB, 16 M operands; at the operand limit and one past it.
      {"operands", 16777216, content, content},
      {"operands", 8191, "8 x 8, CCITT G4", ""},
      {"operands", 8192, "its content gives an operator more than 8191 operands, the limit",
       "its content gives an operator more than 8191 operands, the limit"},
      // 64 M q; the page's own q after 1023 saves, and after 1024.
      {"saves", 67108864, content, content},
      {"saves", 1023, "8 x 8, CCITT G4", ""},
      {"saves", 1024, "its content saves the graphics state (q) more than 1024 deep, the limit",
       "its content saves the graphics state (q) more than 1024 deep, the limit"},
      // 2 MB of Flate making 2 GB of content; content of exactly 4 MiB (the
      // spaces, a newline between the streams, 27 bytes drawing), and a byte more.
      {"content", 2147483648, content, content},
      {"content", 4194304 - 28, "8 x 8, CCITT G4", ""},
      {"content", 4194304 - 27, content, content},
      // A colour table of 3 GB: its first two colours are read, the rest never.
      {"lookup", 3221225472, "colours 000000 (0) and FFFFFF (1)", ""},
      // 3 GB of JBIG2 shared segments: inspecting does not decode them;
      // decoding them is stopped by jbig2dec's budget.
      {"globals", 3221225472, "8 x 8, JBIG2",
       "its JBIG2 shared segments cannot be decoded: decoding it would take more memory than a "
       "page may (256 MiB)"},
      {"globals", 11, "8 x 8, JBIG2", ""},
      // Depth 30,000 overflows libqpdf's stack; 1000 levels are read.
      {"tree", 30000, tree, tree},
      {"tree", 1001, tree, tree},
      {"tree", 1000, "8 x 8, CCITT G4", ""},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.kind) + "-" + std::to_string(c.n);
    SCOPED_TRACE(name);
    const std::string pdf = dir / (name + ".pdf"), out = dir / (name + ".qxr");
    ASSERT_EQ(
        shell(q(NORV_MAKE_PDF_BOMB) + " " + c.kind + " " + std::to_string(c.n) + " > " + q(pdf),
              &said),
        0)
        << said;
    r = runNorv("info " + q(pdf), cap);
    EXPECT_NE((r.out + r.err).find(c.info), std::string::npos) << r.out << r.err;
    r = runNorv("encode -q " + q(pdf) + " " + q(out), cap);
    if (c.encode.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fileExists(out));
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.encode), std::string::npos) << r.err;
      EXPECT_FALSE(fileExists(out));
    }
  }
  // Out of memory is said as such: 200 MB of samples, within the page's
  // budget, in an address space of 128 MiB.
  if (!memoryCap(1).empty()) {
    ASSERT_EQ(shell(q(NORV_MAKE_PDF_BOMB) + " samples 40000 > " + q(dir / "large.pdf"), &said), 0)
        << said;
    r = runNorv("encode -q " + q(dir / "large.pdf") + " " + q(dir / "large.qxr"),
                memoryCap(128u << 10));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("large.pdf: out of memory while decoding its image data"),
              std::string::npos)
        << r.err;
  }
}

// The content is read token by token, with the limits at their edges, and
// read as PDF writes it: numbers of any form, inline image data that is not
// content, nested arrays.
TEST(PdfReader, ContentIsReadTokenByTokenWithinItsLimits) {
  const Bitmap b = documentLike(64, 32, 3);
  const std::string dict =
      "<< /Type /XObject /Subtype /Image /Width 64 /Height 32 /ImageMask true /Filter "
      "/CCITTFaxDecode /DecodeParms << /K -1 /Columns 64 /Rows 32 >> >>";
  const std::string draw = " q 64 0 0 32 0 0 cm /Im0 Do Q";
  struct Case {
    const char* name;
    std::string content;
    const char* why;  // "" when the page is read
  } cases[] = {
      {"numbers with a sign and a point", "q +64. 0 0 32.0 -.0 0 cm /Im0 Do Q", ""},
      {"32 arrays in one another", repeated("[", 32) + repeated("]", 32) + " pop" + draw, ""},
      {"33 arrays in one another", repeated("[", 33) + repeated("]", 33) + " pop" + draw,
       "its content nests arrays or dictionaries more than 32 deep, the limit"},
      {"a dictionary in an array, 33 deep", repeated("[", 32) + "<< >>" + repeated("]", 32) + draw,
       "its content nests arrays or dictionaries more than 32 deep, the limit"},
      {"hidden text of 8190 elements", "BT 3 Tr [" + repeated("0 ", 8190) + "] TJ ET" + draw, ""},
      {"hidden text of 8191 elements", "BT 3 Tr [" + repeated("0 ", 8191) + "] TJ ET" + draw,
       "its content gives an operator more than 8191 operands, the limit"},
      {"saves restored as they go", repeated("q Q ", 5000) + draw, ""},
      {"an inline image whose data reads as content",
       "q 8 0 0 8 0 0 cm BI /W 8 /H 8 /IM true ID /Im0 Do Q EI Q" + draw,
       "the page draws 2 images, not one"},  // 3 if the data were read as content
      {"a stray parenthesis", draw + " )", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadPage r = readPage(makePdf({drawnPage(c.content, {{dict, g4Codes(b)}})}));
    EXPECT_EQ(r.ok, c.why[0] == '\0') << r.why;
    if (c.why[0]) {
      EXPECT_EQ(r.why, c.why);
    } else {
      EXPECT_TRUE(r.bits == b);
      EXPECT_EQ(r.page.desc.xResolution, 72u);
    }
  }
  // A bad token is passed over, as viewers do, and noted once.
  const std::vector<uint8_t> pdf = makePdf({drawnPage(draw + " ) ]", {{dict, g4Codes(b)}})});
  std::string why;
  auto doc = PdfDocument::openMemory(pdf.data(), pdf.size(), why);
  ASSERT_TRUE(doc) << why;
  PdfPage p;
  ASSERT_TRUE(doc->inspect(1, -1, p, why)) << why;
  ASSERT_TRUE(doc->openPage(1, kMaxWholeImageBytes, -1, why)) << why;
  EXPECT_EQ(doc->warnings(), "page 1: its content has a bad token at byte 30 (unexpected ))");
}

// JBIG2 data goes to jbig2dec as qpdf decodes it, in pieces that split its
// segments anywhere: a page behind Flate, its data several of qpdf's pieces
// long, decodes as the page it is.
TEST(PdfReader, Jbig2DataFedInPiecesGivesThePage) {
  const Bitmap b = documentLike(2480, 3508, 7);
  const std::string jbig2 = jbig2Embedded(b);
  ASSERT_GT(jbig2.size(), size_t{3} << 16);  // qpdf's Flate gives 64 KiB at a time
  uLongf size = compressBound(static_cast<uLong>(jbig2.size()));
  std::string flate(size, '\0');
  ASSERT_EQ(
      compress2(reinterpret_cast<Bytef*>(flate.data()), &size,
                reinterpret_cast<const Bytef*>(jbig2.data()), static_cast<uLong>(jbig2.size()), 9),
      Z_OK);
  flate.resize(size);
  const std::string dict =
      "<< /Type /XObject /Subtype /Image /Width 2480 /Height 3508 /ColorSpace /DeviceGray "
      "/BitsPerComponent 1 /Filter [/FlateDecode /JBIG2Decode] >>";
  const ReadPage r = readPage(makePdf({imagePage(b.width, b.height, 300, dict, flate)}));
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.page.coding, "JBIG2");
  EXPECT_TRUE(r.bits == b);
}

// An object qpdf cannot parse it takes for null: the page is not "empty" and
// its image not "missing", it is damaged, and qpdf's reason is given; a
// stream qpdf cannot decode is named with qpdf's reason.
TEST(PdfReader, DamagedObjectsAreReportedWithQpdfsReason) {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  auto page = [](const std::string& more) {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 8 8] /Resources << /XObject << /Im0 4 0 R "
           ">> >> /Contents 5 0 R " +
           more + " >>";
  };
  const std::string mask = "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true";
  const std::string image = streamObject(mask, std::string(8, '\x55'));
  const std::string draw = streamObject("", "q 8 0 0 8 0 0 cm /Im0 Do Q");
  const std::string indexed =
      "/Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 1 "
      "/ColorSpace [/Indexed /DeviceRGB 1 6 0 R]";
  const std::string overflow = "99999999999999999999";
  const std::string overflowed =
      "error reading object: overflow/underflow converting " + overflow + " to 64-bit integer)";
  struct Case {
    const char* name;
    std::vector<std::string> objects;
    std::string starts, ends;  // of the reason
  } cases[] = {
      {"an integer overflow in /Rotate",
       {catalog, pages, page("/Rotate " + overflow), image, draw},
       "its page object is damaged (qpdf: memory: object 3/0: ",
       overflowed},
      {"an integer overflow in /Decode",
       {catalog, pages, page(""), streamObject(mask + " /Decode [" + overflow + " 0]", "12345678"),
        draw},
       "an object it uses is damaged (qpdf: memory: object 4/0: ",
       overflowed},
      {"a /Length past the image's data",
       {catalog, pages, page(""),
        image.substr(0, image.find("/Length 8")) + "/Length 80" +
            image.substr(image.find("/Length 8") + 9),
        draw},
       "an object it uses is damaged (qpdf: memory (object 4 0, offset ",
       "): expected endstream)"},
      {"content that is not Flate",
       {catalog, pages, page(""), image, streamObject("/Filter /FlateDecode", "not Flate data")},
       "its content cannot be decoded (qpdf: memory (offset ",
       "): error decoding stream data for object 5 0: stream inflate: inflate: data: incorrect "
       "header "
       "check)"},
      {"content in JPEG",
       {catalog, pages, page(""), image, streamObject("/Filter /DCTDecode", "not content")},
       "its content is coded with a filter that is not read",
       ""},
      {"a colour table that is not Flate",
       {catalog, pages, page(""), streamObject(indexed, std::string(8, '\x55')), draw,
        streamObject("/Filter /FlateDecode", "not Flate data")},
       "its image's colour table cannot be decoded (qpdf: memory (offset ",
       "error decoding stream data for object 6 0: stream inflate: inflate: data: incorrect header "
       "check)"},
      {"samples that are not Flate",
       {catalog, pages, page(""), streamObject(mask + " /Filter /FlateDecode", "not Flate data"),
        draw},
       "its image data cannot be decoded (qpdf: memory (offset ",
       "error decoding stream data for object 4 0: stream inflate: inflate: data: incorrect header "
       "check)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadPage r = readPage(rawPdf(c.objects));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.why.substr(0, c.starts.size()), c.starts) << r.why;
    EXPECT_EQ(r.why.substr(r.why.size() - std::min(r.why.size(), c.ends.size())), c.ends) << r.why;
  }
  // The same objects whole are read: the cases differ from a good file only there.
  const ReadPage good = readPage(rawPdf({catalog, pages, page("/Rotate 90"), image, draw}));
  EXPECT_TRUE(good.ok) << good.why;
}

}  // namespace
}  // namespace norv::tool::test

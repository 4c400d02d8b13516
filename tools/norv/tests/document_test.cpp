// SPDX-License-Identifier: Apache-2.0
// Documents: pages into one PDF or one multi-page TIFF and back, checked with
// tools nobody here wrote (qpdf, poppler's pdfinfo, pdfimages and pdftoppm,
// libtiff's tools, netpbm, img2pdf).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "document_fixtures.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// Runs norv on made-up pages, joins them into PDF, TIFF or PBM documents, and compares what other
// programs and norv itself read back with the pages' pixels or bytes. makePage encodes a page and
// records the pixels it shows; makePages does so for all of kPages and also builds the argument
// list for decode. linesOf and pageSize turn the printed reports into values to compare. The tests
// share only constants, each working in scratch directories of its own. Paths go into shell
// commands between single quotes, so a path must not contain one.
std::string q(const std::string& path) { return "'" + path + "'"; }

enum class Colours { BlackOnWhite, Reversed, Coloured };

// The name also becomes the file name of the page, and so part of the output names that some tests
// expect. Orientation 1 stores the top row first, 4 the bottom row.
struct PageCase {
  const char* name;
  uint32_t width, height, xres, yres;
  int orientation;
  Colours colours;
};

// Both palette orders, odd widths, a fax's two resolutions, bottom row first,
// and a tall page (150 inches).
const PageCase kPages[] = {
    {"letter", 2480, 3508, 300, 300, 1, Colours::BlackOnWhite},
    {"fax-fine", 1728, 2200, 204, 196, 1, Colours::BlackOnWhite},
    {"fax-reversed", 1728, 1100, 204, 98, 1, Colours::Reversed},
    {"odd", 1001, 77, 150, 75, 1, Colours::BlackOnWhite},
    {"odd-reversed-bottom-up", 13, 7, 72, 72, 4, Colours::Reversed},
    {"bottom-up", 999, 1500, 200, 100, 4, Colours::BlackOnWhite},
    {"tall", 1728, 30000, 200, 200, 1, Colours::BlackOnWhite},
};

// Cream becomes palette entry 0 and navy entry 1, so the 1-bits are the darker colour, as in a
// black-on-white page.
const Rgb kCream{0xFF, 0xFF, 0xCC}, kNavy{0x00, 0x00, 0x80};

// A page file of the case, and the pixels it shows (1 = the darker colour,
// top row first), as norv's own PBM output has them.
struct MadePage {
  std::string path;
  Bitmap shown;
};

// src.pbm and shown.pbm are overwritten by each call, and the page file is named after the case,
// so two pages of one case cannot live in the same directory.
MadePage makePage(const ScratchDir& dir, const PageCase& c, uint32_t seed) {
  MadePage m;
  m.path = dir / (std::string(c.name) + ".qxr");
  writePbm(dir / "src.pbm", documentLike(c.width, c.height, seed));
  const RunResult r =
      runNorv("encode --xres " + std::to_string(c.xres) + " --yres " + std::to_string(c.yres) +
              " --orientation " + std::to_string(c.orientation) + " " + q(dir / "src.pbm") + " " +
              q(m.path));
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the palette in the finished file is changed, not the coded bits. A reversed page
  // therefore shows the opposite of what was encoded, which is why the pixels are taken from
  // decode afterwards and not from src.pbm.
  if (c.colours != Colours::BlackOnWhite) {
    std::vector<uint8_t> f = readFile(m.path);
    if (c.colours == Colours::Reversed)
      setQxrPalette(f, kBlack, kWhite);
    else
      setQxrPalette(f, kCream, kNavy);
    writeFile(m.path, f);
  }
  EXPECT_EQ(runNorv("decode " + q(m.path) + " " + q(dir / "shown.pbm")).status, 0);
  m.shown = readPbmFile(dir / "shown.pbm");
  return m;
}

// Each path is appended with a space before it, so the list can follow the word "decode" directly.
// The pages keep the order of kPages, and the tests index both together.
std::vector<MadePage> makePages(const ScratchDir& dir, std::string& list) {
  std::vector<MadePage> pages;
  uint32_t seed = 1;
  for (const PageCase& c : kPages) {
    pages.push_back(makePage(dir, c, seed++));
    list.append(" ").append(q(pages.back().path));
  }
  return pages;
}

// A final newline adds no empty line at the end, which the exact line count for pdfimages relies
// on.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The size in points that pdfinfo gives a page, from its line
// "Page    N size: W x H pts ...".
bool pageSize(const std::string& info, size_t page, double& width, double& height) {
  for (const std::string& line : linesOf(info)) {
    std::istringstream in(line);
    std::string word, size, by, unit;
    size_t number = 0;
    double w = 0, h = 0;
    // Extraction runs left to right and the first mismatch ends the test, so other lines such as
    // "Pages:" are passed over. The outputs are set only on a full match; for "Page 1 size: 595.2
    // x 841.92 pts" they become 595.2 and 841.92.
    if (in >> word >> number >> size >> w >> by >> h >> unit && word == "Page" && number == page &&
        size == "size:" && by == "x" && unit == "pts") {
      width = w;
      height = h;
      return true;
    }
  }
  return false;
}

TEST(NorvPdf, ValidatorsAndRenderersReadEveryPage) {
  ScratchDir dir;
  std::string list;
  const std::vector<MadePage> pages = makePages(dir, list);
  const std::string pdf = dir / "doc.pdf";
  RunResult r = runNorv("decode" + list + " -o " + q(pdf));
  ASSERT_EQ(r.status, 0) << r.err;
  // Every page here has a resolution, so there must be no note about a default one.
  EXPECT_EQ(r.err, "");

  std::string out;
  EXPECT_EQ(shell("qpdf --check " + q(pdf), &out), 0) << out;
  EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;

  const size_t n = std::size(kPages);
  ASSERT_EQ(shell("pdfinfo -f 1 -l " + std::to_string(n) + " " + q(pdf), &out), 0) << out;
  EXPECT_NE(out.find("Pages:           " + std::to_string(n) + "\n"), std::string::npos) << out;
  for (size_t i = 0; i < n; ++i) {
    const PageCase& c = kPages[i];
    double width = 0, height = 0;
    ASSERT_TRUE(pageSize(out, i + 1, width, height)) << c.name << "\n" << out;
    // The two directions are scaled separately: fax-fine is 1728 * 72 / 204 = 609.88 points wide
    // and 2200 * 72 / 196 = 808.16 high. The tolerance allows for the rounding in what pdfinfo
    // prints.
    EXPECT_NEAR(width, c.width * 72.0 / c.xres, 0.01) << c.name;
    EXPECT_NEAR(height, c.height * 72.0 / c.yres, 0.01) << c.name;
  }

  // One CCITT image per page, at the page's resolution.
  ASSERT_EQ(shell("pdfimages -list " + q(pdf), &out), 0) << out;
  const std::vector<std::string> lines = linesOf(out);
  // pdfimages prints two heading lines before its rows, so the image of page i is on line i + 2.
  ASSERT_EQ(lines.size(), n + 2) << out;
  for (size_t i = 0; i < n; ++i) {
    const PageCase& c = kPages[i];
    std::istringstream row(lines[i + 2]);
    std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, gen, xppi,
        yppi;
    // The columns are split at blanks and have to be read in order, even those not checked. The
    // object number and its generation are two words, and the resolutions come right after them.
    row >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >>
        object >> gen >> xppi >> yppi;
    EXPECT_EQ(page, std::to_string(i + 1)) << lines[i + 2];
    EXPECT_EQ(width, std::to_string(c.width)) << c.name;
    EXPECT_EQ(height, std::to_string(c.height)) << c.name;
    EXPECT_EQ(bpc, "1") << c.name;
    EXPECT_EQ(enc, "ccitt") << c.name;
    EXPECT_EQ(xppi, std::to_string(c.xres)) << c.name;
    EXPECT_EQ(yppi, std::to_string(c.yres)) << c.name;
  }

  // Rendered at its resolution, every page is the decoded pixels, black as
  // black whichever order the palette has. (pdftoppm may round a page up by
  // a pixel, into which it draws the image's edge once more.)
  for (size_t i = 0; i < n; ++i) {
    const PageCase& c = kPages[i];
    SCOPED_TRACE(c.name);
    const std::string page = std::to_string(i + 1);
    // One page per run, because each has its own resolution and only at that one does an image
    // pixel become a rendered pixel.
    ASSERT_EQ(
        shell("pdftoppm -mono -rx " + std::to_string(c.xres) + " -ry " + std::to_string(c.yres) +
              " -f " + page + " -l " + page + " " + q(pdf) + " " + q(dir / "r")),
        0);
    const std::vector<std::string> names = listDir(dir.path);
    std::string rendered;
    // The page number in the output name may be padded with zeros, so the file is found by its
    // prefix. It is removed after reading, so the next round finds only its own.
    for (const std::string& f : names)
      if (f.rfind("r-", 0) == 0) rendered = dir / f;
    ASSERT_NE(rendered, "");
    const Bitmap got = readPbmFile(rendered);
    std::remove(rendered.c_str());
    // A render that is too small is ruled out first: cropped would fill the absent part with 0 and
    // could hide it.
    ASSERT_GE(got.width, c.width);
    ASSERT_GE(got.height, c.height);
    EXPECT_LE(got.width, c.width + 1);
    EXPECT_LE(got.height, c.height + 1);
    EXPECT_TRUE(cropped(got, c.width, c.height) == pages[i].shown);
    EXPECT_TRUE(blankOrEdgeBeyond(got, c.width, c.height));
  }
}

// Here the way back must give the page files byte for byte, reversed palettes and bottom-up pages
// included, not just the same pixels.
TEST(NorvPdf, PagesComeBackAsTheSameFiles) {
  // The outputs go to directories of their own, so that listing one gives exactly what norv wrote
  // there.
  ScratchDir dir, back, single;
  std::string list;
  const std::vector<MadePage> pages = makePages(dir, list);
  ASSERT_EQ(runNorv("decode" + list + " -o " + q(dir / "doc.pdf")).status, 0);
  RunResult r = runNorv("encode --out-dir " + q(back.path) + " " + q(dir / "doc.pdf"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> names = listDir(back.path);
  ASSERT_EQ(names.size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(kPages[i].name);
    // The fixed "00" suits a three-digit page number only up to page 9; more than nine entries in
    // kPages would need padding here.
    EXPECT_EQ(names[i], "doc-00" + std::to_string(i + 1) + ".qxr");
    EXPECT_EQ(readFile(back / names[i]), readFile(pages[i].path));
  }
  // A page of two colours that are not black and white: an Indexed image of
  // them, which comes back the same too.
  const PageCase colour{"colour", 777, 333, 100, 100, 1, Colours::Coloured};
  const MadePage c = makePage(dir, colour, 9);
  // One input, named .pdf without -o; and --out-dir with --to pdf, a PDF each.
  // The two writes are compared: one creation date for both, whatever second
  // each runs in.
  const std::string sameDate = "SOURCE_DATE_EPOCH=1700000000";
  r = runNorv("decode " + q(c.path) + " " + q(dir / "colour.pdf"), sameDate);
  ASSERT_EQ(r.status, 0) << r.err;
  r = runNorv("encode " + q(dir / "colour.pdf") + " " + q(dir / "colour-back.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "colour-back.qxr"), readFile(c.path));
  // Each PDF takes its name from its input, and pages[3] is the case called "odd".
  r = runNorv(
      "decode --to pdf --out-dir " + q(single.path) + " " + q(c.path) + " " + q(pages[3].path),
      sameDate);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDir(single.path), (std::vector<std::string>{"colour.pdf", "odd.pdf"}));
  // The title comes from the output's name, so the two files can only be equal because both are
  // called colour.pdf.
  EXPECT_EQ(readFile(single / "colour.pdf"), readFile(dir / "colour.pdf"));
  std::string out;
  ASSERT_EQ(shell("pdfimages -list " + q(dir / "colour.pdf"), &out), 0);
  EXPECT_NE(out.find(" index "), std::string::npos) << out;
  // Its colours as poppler shows them: at four times the resolution poppler
  // draws each pixel as a 4 x 4 block, unsmoothed.
  ASSERT_EQ(shell("pdftoppm -r 400 " + q(dir / "colour.pdf") + " " + q(dir / "c")), 0);
  const std::vector<uint8_t> ppm = readFile(dir / "c-1.ppm");
  const std::string head = "P6\n3108 1332\n255\n";
  ASSERT_GT(ppm.size(), head.size());
  // Four times 777 x 333 is 3108 x 1332. The offsets below depend on this width and on a header of
  // exactly this length.
  ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + static_cast<long>(head.size())), head);
  size_t wrong = 0;
  for (uint32_t y = 0; y < colour.height; ++y)
    for (uint32_t x = 0; x < colour.width; ++x) {
      const Rgb want = c.shown.pixel(x, y) ? kNavy : kCream;
      // Samples inside each 4 x 4 block, at its row 2 and column 2, away from the edges. Pixel (1,
      // 0) is read at row 2, column 6, so 3 * (2 * 3108 + 6) = 18666 bytes after the header.
      const uint8_t* p = &ppm[head.size() + 3 * ((size_t{y} * 4 + 2) * 3108 + x * 4 + 2)];
      // Counted instead of checked one by one, so that a wrong colour gives one failure and not up
      // to 258741.
      wrong += Rgb{p[0], p[1], p[2]} != want;
    }
  EXPECT_EQ(wrong, 0u);
}

TEST(NorvPdf, TheSamePagesGiveTheSameFileAndTheDocumentSaysItsTitleAndDate) {
  ScratchDir dir;
  const MadePage p = makePage(dir, kPages[3], 4);
  // The same file serves as both pages, and the arguments end in "-o " so that each run below adds
  // its own output name.
  const std::string args = "decode " + q(p.path) + " " + q(p.path) + " -o ";
  RunResult r = runNorv(args + q(dir / "a.pdf"), "SOURCE_DATE_EPOCH=1700000000");
  ASSERT_EQ(r.status, 0) << r.err;
  r = runNorv(args + q(dir / "b.pdf"), "SOURCE_DATE_EPOCH=1700000000");
  ASSERT_EQ(r.status, 0) << r.err;
  // The document ID comes from the content; the title from the name, so
  // the two differ only there.
  std::vector<uint8_t> a = readFile(dir / "a.pdf"), b = readFile(dir / "b.pdf");
  // The titles "a" and "b" are equally long, so the sizes must match, and the byte-by-byte loop
  // stays within both.
  ASSERT_EQ(a.size(), b.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
  EXPECT_GT(differing, 0u);
  // Writes over the first a.pdf, whose bytes are still held in memory. With the same name, date
  // and pages, nothing may differ.
  r = runNorv(args + q(dir / "a.pdf"), "SOURCE_DATE_EPOCH=1700000000");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "a.pdf"), a);
  std::string out;
  ASSERT_EQ(shell("pdfinfo -isodates " + q(dir / "a.pdf"), &out), 0);
  EXPECT_NE(out.find("Title:           a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CreationDate:    2023-11-14T22:13:20Z"), std::string::npos) << out;
  EXPECT_NE(out.find("Producer:        norv "), std::string::npos) << out;

  r = runNorv(args + q(dir / "t.pdf") +
              " --title 'Brief an Jürgen' --date 2024-05-01T10:20:30+02:00");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(shell("pdfinfo -isodates " + q(dir / "t.pdf"), &out), 0);
  EXPECT_NE(out.find("Title:           Brief an Jürgen\n"), std::string::npos) << out;
  // The time stays in the zone it was given in, 10:20:30 at +02, and is not turned into UTC. The
  // text stops after the hours of the offset, so either way of printing its minutes matches.
  EXPECT_NE(out.find("CreationDate:    2024-05-01T10:20:30+02"), std::string::npos) << out;
  r = runNorv(args + q(dir / "n.pdf") + " --date none");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(shell("pdfinfo " + q(dir / "n.pdf"), &out), 0);
  EXPECT_EQ(out.find("CreationDate:"), std::string::npos) << out;

  // A multi-page TIFF says the same in DocumentName and DateTime.
  r = runNorv(args + q(dir / "t.tif") + " --title Letter --date '2024-05-01 10:20'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(shell("tiffinfo " + q(dir / "t.tif"), &out), 0);
  EXPECT_NE(out.find("DocumentName: Letter"), std::string::npos) << out;
  // The option gave no seconds, and they are written as 00, in TIFF's own form with colons in the
  // date.
  EXPECT_NE(out.find("DateTime: 2024:05:01 10:20:00"), std::string::npos) << out;

  // In turn a month 13, a 30th of February, a word, an hour 25, and an offset without a time. Each
  // must end as a usage error, status 2.
  for (const char* bad :
       {"2024-13-01", "2024-02-30", "yesterday", "2024-05-01T25:00", "2024-05-01+2"}) {
    r = runNorv(args + q(dir / "x.pdf") + " --date '" + bad + "'");
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("option --date takes now, none, or a date"), std::string::npos) << r.err;
  }
}

TEST(NorvPdf, APageWithoutAResolutionGetsTheStatedDefault) {
  ScratchDir dir;
  writePbm(dir / "p.pbm", documentLike(600, 300, 3));
  ASSERT_EQ(runNorv("encode " + q(dir / "p.pbm") + " " + q(dir / "p.qxr")).status, 0);
  RunResult r = runNorv("decode " + q(dir / "p.qxr") + " -o " + q(dir / "p.pdf"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as a whole, so any further message would fail the test too.
  EXPECT_EQ(r.err, "norv: " + (dir / "p.pdf") +
                       ": note: page 1 has no resolution and is sized at 300 dpi (--xres and "
                       "--yres give another)\n");
  std::string out;
  ASSERT_EQ(shell("pdfinfo " + q(dir / "p.pdf"), &out), 0);
  // 600 x 300 pixels at 300 dpi are 600 * 72 / 300 = 144 by 72 points.
  EXPECT_NE(out.find("Page size:       144 x 72 pts"), std::string::npos) << out;
  r = runNorv("decode --xres 200 --yres 100 " + q(dir / "p.qxr") + " -o " + q(dir / "q.pdf"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(shell("pdfinfo " + q(dir / "q.pdf"), &out), 0);
  // 600 * 72 / 200 and 300 * 72 / 100 both give 216, so a mix-up of the two resolutions would show
  // as 432 x 108.
  EXPECT_NE(out.find("Page size:       216 x 216 pts"), std::string::npos) << out;
}

TEST(NorvTiffDocument, LibtiffsToolsReadEveryPage) {
  ScratchDir dir, split;
  std::string list;
  const std::vector<MadePage> pages = makePages(dir, list);
  const std::string tif = dir / "doc.tif";
  RunResult r = runNorv("decode" + list + " -o " + q(tif));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out;
  ASSERT_EQ(shell("tiffinfo " + q(tif), &out), 0) << out;
  const size_t n = std::size(kPages);
  size_t directories = 0;
  // The increment moves past the start of the last match; without it find would return the same
  // place for ever.
  for (size_t at = 0; (at = out.find("TIFF Directory at offset", at)) != std::string::npos; ++at)
    ++directories;
  EXPECT_EQ(directories, n);
  for (size_t i = 0; i < n; ++i) {
    const PageCase& c = kPages[i];
    // TIFF counts pages from 0 but gives the full total, so the first of seven reads 0-7.
    EXPECT_NE(out.find("Page Number: " + std::to_string(i) + "-" + std::to_string(n)),
              std::string::npos)
        << c.name;
    EXPECT_NE(out.find("Image Width: " + std::to_string(c.width) +
                       " Image Length: " + std::to_string(c.height)),
              std::string::npos)
        << c.name;
    EXPECT_NE(out.find("Resolution: " + std::to_string(c.xres) + ", " + std::to_string(c.yres) +
                       " pixels/inch"),
              std::string::npos)
        << c.name;
  }
  // This is how tiffinfo prints orientation 4, which two of the pages have.
  EXPECT_NE(out.find("Orientation: row 0 bottom, col 0 lhs"), std::string::npos) << out;
  EXPECT_NE(out.find("Compression Scheme: CCITT Group 4"), std::string::npos);
  ASSERT_EQ(shell("tiffcp " + q(tif) + " " + q(dir / "copy.tif"), &out), 0) << out;
  ASSERT_EQ(shell("tiffinfo " + q(dir / "copy.tif") + " | grep -c 'TIFF Directory'", &out), 0);
  EXPECT_EQ(out, std::to_string(n) + "\n");
  // Each page on its own, as tifftopnm shows it, is the page's pixels.
  ASSERT_EQ(shell("tiffsplit " + q(tif) + " " + q(split / "p")), 0);
  const std::vector<std::string> parts = listDir(split.path);
  // Checked before the loop indexes parts and pages together, which also needs the listing to be
  // in page order.
  ASSERT_EQ(parts.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(kPages[i].name);
    // The inner redirection sends the image to page.pbm; only the messages are left for the file
    // that shell itself makes and removes.
    ASSERT_EQ(shell("tifftopnm -byrow " + q(split / parts[i]) + " >" + q(dir / "page.pbm")), 0);
    EXPECT_TRUE(readPbmFile(dir / "page.pbm") == pages[i].shown);
  }
  // And back: one file per page, each the same as the page (a reversed
  // palette comes back in the order encode stores, the darker colour as the
  // 1-bit, showing the same pixels).
  r = runNorv("encode " + q(tif) + " " + q(dir / "back.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(kPages[i].name);
    // An input of several pages is written as one file per page, with the page number put before
    // the extension of the name given.
    const std::string page = dir / ("back-00" + std::to_string(i + 1) + ".qxr");
    if (kPages[i].colours == Colours::BlackOnWhite) {
      EXPECT_EQ(readFile(page), readFile(pages[i].path));
    }
    ASSERT_EQ(runNorv("decode " + q(page) + " " + q(dir / "back.pbm")).status, 0);
    EXPECT_TRUE(readPbmFile(dir / "back.pbm") == pages[i].shown);
  }
  // --compression holds for every page.
  r = runNorv("decode --compression lzw" + list + " -o " + q(dir / "lzw.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(shell("tiffinfo " + q(dir / "lzw.tif") + " | grep -c 'Compression Scheme: LZW'", &out),
            0);
  EXPECT_EQ(out, std::to_string(n) + "\n");
}

TEST(NorvDocuments, PbmImagesOneAfterAnotherAndTheOtherOutputs) {
  ScratchDir dir;
  // Widths of 1001 and 13 both leave unused bits in the last byte of a row, and the sizes differ,
  // so the second image is found only if the first has exactly its proper length.
  const MadePage a = makePage(dir, kPages[3], 1), b = makePage(dir, kPages[4], 2);
  const std::string two = q(a.path) + " " + q(b.path);
  RunResult r = runNorv("decode " + two + " -o " + q(dir / "two.pbm"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(shell("pamsplit " + q(dir / "two.pbm") + " " + q(dir / "part%d.pbm")), 0);
  EXPECT_TRUE(readPbmFile(dir / "part0.pbm") == a.shown);
  EXPECT_TRUE(readPbmFile(dir / "part1.pbm") == b.shown);
  // One page goes to any format, as decode IN OUT does.
  r = runNorv("decode " + q(a.path) + " -o " + q(dir / "one.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runNorv("decode " + q(a.path) + " " + q(dir / "same.png")).status, 0);
  EXPECT_EQ(readFile(dir / "one.png"), readFile(dir / "same.png"));
  // A PNG holds one image.
  r = runNorv("decode " + two + " -o " + q(dir / "two.png"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("a PNG holds one image; several pages go into a PDF"), std::string::npos)
      << r.err;
  // The refusal has to come before an output file is made.
  EXPECT_FALSE(fileExists(dir / "two.png"));
}

TEST(NorvDocuments, APageThatCannotBeReadLeavesNoDocument) {
  ScratchDir dir;
  const MadePage a = makePage(dir, kPages[3], 1), b = makePage(dir, kPages[5], 2);
  // Stands for an earlier document under the output's name, which a failed run must leave as it
  // was.
  writeFile(dir / "old.pdf", {'o', 'l', 'd'});
  // Checked before anything is written: another format, a missing file, and
  // standard input (a page is read twice).
  writePbm(dir / "not.qxr", documentLike(10, 10, 1));
  // Faults on pages 2, 3 and 4 must all be reported by one run, with pages counted from 1.
  // Standard input is /dev/null, so the "-" cannot make the test wait.
  RunResult r = runNorv("decode " + q(a.path) + " " + q(dir / "not.qxr") + " " +
                        q(dir / "missing.qxr") + " - -o " + q(dir / "old.pdf") + " </dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not.qxr (page 2): not a Norv Proprietary file (PBM)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("missing.qxr (page 3): cannot open"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("- (page 4): standard input cannot be a page"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("norv: " + (dir / "old.pdf") + ": not written\n"), std::string::npos);
  // A body that ends early is found while writing: nothing is left either.
  std::vector<uint8_t> cut = readFile(b.path);
  // Half the file keeps the header whole, so the page passes the first check and fails only when
  // its body is decoded. That gives status 1, where the refusals before writing give 2.
  cut.resize(cut.size() / 2);
  writeFile(dir / "cut.qxr", cut);
  for (const char* out : {"old.pdf", "old.tif", "old.pbm"}) {
    SCOPED_TRACE(out);
    writeFile(dir / out, {'o', 'l', 'd'});
    r = runNorv("decode " + q(a.path) + " " + q(dir / "cut.qxr") + " -o " + q(dir / out));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cut.qxr (page 2): "), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir / out), (std::vector<uint8_t>{'o', 'l', 'd'}));
  }
  // An output that is one of the pages is refused.
  r = runNorv("decode " + q(a.path) + " " + q(b.path) + " -o " + q(b.path) + " --to pdf --force");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("(page 2): the output " + b.path + " is the input itself"),
            std::string::npos)
      << r.err;
  // A full disk: write errors, no part left.
  for (const char* out : {"full.pdf", "full.tif"}) {
    // A limit on file size takes the place of a full disk: writing past it fails. The document has
    // to be larger than the limit for this to work, and write errors have status 3.
    r = runNorv("decode " + q(a.path) + " " + q(b.path) + " -o " + q(dir / out), "ulimit -f 8;");
    EXPECT_EQ(r.status, 3) << out;
    EXPECT_NE(r.err.find("write error: File too large"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(dir / out));
  }
  // All the failing runs above used this directory, so one look at the end covers the temporary
  // files of each.
  std::vector<std::string> left = listDir(dir.path);
  for (const std::string& f : left) EXPECT_EQ(f.find(".norv-"), std::string::npos) << f;
}

TEST(NorvDocuments, TheCommandLineOfDocuments) {
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"decode -o", "option -o needs a value"},
      {"decode -o x.pdf", "decode -o x.pdf needs at least one input"},
      {"decode a.qxr -o x.pdf --out-dir /tmp", "-o and --out-dir exclude each other"},
      {"decode a.qxr -o x.pdf -o y.pdf", "option -o is given twice"},
      {"encode a.pbm b.pbm -o x.qxr", "encode -o OUT takes one input"},
      {"decode a.qxr b.qxr c.qxr", "or pages and -o OUT"},
      {"decode --to gif a b", "--to takes pbm, plain-pbm, png, tiff or pdf"},
  };
  // The files named in these cases are not made by the test, so the expected message has to come
  // from the arguments and not from opening an input.
  for (const Case& c : cases) {
    const RunResult r = runNorv(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
  }
  const RunResult help = runNorv("--help");
  for (const char* s : {"norv decode [OPTIONS] PAGE.qxr... -o DOC", "norv encode [OPTIONS] DOC.pdf",
                        "--title TEXT", "--date WHEN", "pdftoppm -r DPI -mono", "300 dpi"})
    EXPECT_NE(help.out.find(s), std::string::npos) << s;
  // -oFILE and --output=FILE are -o FILE.
  ScratchDir dir;
  const MadePage a = makePage(dir, kPages[3], 1);
  ASSERT_EQ(runNorv("decode " + q(a.path) + " -o" + q(dir / "a.pdf")).status, 0);
  ASSERT_EQ(runNorv("decode --output=" + q(dir / "b.pdf") + " " + q(a.path)).status, 0);
  // Only the sizes are compared: the titles differ by a letter, and the creation dates may differ
  // by a second, but neither changes the length.
  EXPECT_EQ(readFile(dir / "a.pdf").size(), readFile(dir / "b.pdf").size());
  // encode IN -o OUT is encode IN OUT.
  ASSERT_EQ(runNorv("encode " + q(dir / "a.pdf") + " -o " + q(dir / "a2.qxr")).status, 0);
  EXPECT_EQ(readFile(dir / "a2.qxr"), readFile(a.path));
}

TEST(NorvInfo, ListsThePagesOfATiffAndAPdf) {
  ScratchDir dir;
  // One plain page and one that is both reversed and bottom-up, so that the listing shows the
  // ordinary line as well as the extra palette part.
  const MadePage a = makePage(dir, kPages[1], 1), b = makePage(dir, kPages[4], 2);
  ASSERT_EQ(runNorv("decode " + q(a.path) + " " + q(b.path) + " -o " + q(dir / "d.pdf")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(a.path) + " " + q(b.path) + " -o " + q(dir / "d.tif")).status, 0);
  RunResult r = runNorv("info " + q(dir / "d.pdf") + " " + q(dir / "d.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is compared, blank line between the files included. The reversed palette
  // appears as two colours for the PDF but as min-is-black for the TIFF.
  EXPECT_EQ(r.out, (dir / "d.pdf") +
                       ":\n  format: PDF 1.4\n  pages: 2\n"
                       "  page 1: 1728 x 2200, CCITT G4, 204 x 196 dpi, orientation 1\n"
                       "  page 2: 13 x 7, CCITT G4, 72 x 72 dpi, orientation 4, colours 000000 "
                       "(0) and FFFFFF (1)\n\n" +
                       (dir / "d.tif") +
                       ":\n  format: TIFF\n  pages: 2\n"
                       "  page 1: 1728 x 2200, 1 bit, min-is-white, CCITT G4, 204 x 196 dpi, "
                       "orientation 1\n"
                       "  page 2: 13 x 7, 1 bit, min-is-black, CCITT G4, 72 x 72 dpi, "
                       "orientation 4\n");
}

}  // namespace
}  // namespace norv::tool::test

// SPDX-License-Identifier: Apache-2.0
// norv end to end: the binary over the filter's shared library and the
// kernel stand-in, on the CCITT charts, on random images and on bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "sniff.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// Quotes a path for the shell command lines built throughout these tests. Nothing is escaped, so
// the path must not hold a single quote itself.
std::string q(const std::string& path) { return "'" + path + "'"; }

// The charts are made at configure time; a missing one fails, not skips.
std::string chart(int n) {
  const std::string p = chartPath(n);
  // A non-fatal check, because gtest's ASSERT macros need a function that returns void. With a
  // chart missing, the caller goes on with an empty path and its own run of norv fails too.
  EXPECT_NE(p, "") << "ccitt" << n << ".pbm is missing: configure makes it (scripts/setup.sh)";
  return p;
}

// True when norv runs under a checker ($NORV_TEST_WRAPPER, e.g. valgrind).
bool underChecker() { return std::getenv("NORV_TEST_WRAPPER") != nullptr; }

// Exit status of a shell command line (the tools of libtiff-tools and netpbm).
int sh(const std::string& command) {
  // std::system returns a wait status, not an exit status. A shell that was killed by a signal, or
  // that could not be started at all, gives -1 here, so a comparison with 0 fails in those cases
  // as well. For a pipeline the status is that of its last command.
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Copies by length, not up to a terminating zero, so the zero bytes of raw image rows survive.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a raw PBM in memory, so that several can be joined into one stream. For 33 x 17 the
// header "P4\n33 17\n" takes 9 bytes and the rows 5 x 17 = 85, so the string is 94 bytes long.
std::string pbmBytes(const Bitmap& b) {
  std::string s = "P4\n" + std::to_string(b.width) + " " + std::to_string(b.height) + "\n";
  return s + std::string(b.bits.begin(), b.bits.end());
}

// One page for writeTiff. The defaults let a test name just the bitmap, as in {documentLike(50,
// 20, 1)}, and get an upright G4 page.
struct TiffPage {
  Bitmap bits;
  uint16_t compression = COMPRESSION_CCITTFAX4;
  uint16_t orientation = ORIENTATION_TOPLEFT;
};

// A TIFF written straight with libtiff, a directory per page, each in one
// strip: MINISWHITE (1 is black), 200 x 100 dpi.
void writeTiff(const std::string& path, const std::vector<TiffPage>& pages) {
  // The ASSERTs here leave this helper, not the test that called it; the test carries on with
  // whatever file exists.
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  for (const TiffPage& p : pages) {
    // The tags belong to the current directory. TIFFWriteDirectory starts an empty one, so they
    // are set again for each page.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.bits.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.bits.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
    // Rows per strip equal to the height gives one strip per page. damageTiff depends on that:
    // with a single strip, the offset is stored inside the directory entry itself and not in a
    // separate array.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.bits.height);
    // The two resolutions differ on purpose, so a reader that swaps them, or forgets to swap them
    // for a page turned a quarter, is noticed by the orientation test.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 100.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // TIFFWriteScanline takes a buffer that is not const and that libtiff may alter while
    // encoding, so it is given a copy of the row.
    std::vector<uint8_t> row(p.bits.stride());
    // Rows go in from top to bottom because a compressed strip can be written only in sequence.
    for (uint32_t y = 0; y < p.bits.height; ++y) {
      std::copy(p.bits.row(y), p.bits.row(y) + p.bits.stride(), row.begin());
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
}

// Where directory `page` (from 0) of a classic little-endian TIFF starts.
uint32_t directoryOffset(const std::string& path, uint32_t page) {
  // libtiff itself walks the chain of directories, so the tests need no parser of their own for
  // it.
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  // 0 stands for failure. No directory can start there, since the file header does, and damageTiff
  // stops on it.
  if (!tif) return 0;
  EXPECT_EQ(TIFFSetDirectory(tif, static_cast<tdir_t>(page)), 1);
  // The offset must be taken before TIFFClose, which frees the handle. The narrowing on return
  // loses nothing, since offsets in a classic TIFF are 32 bits wide.
  const uint64_t at = TIFFCurrentDirOffset(tif);
  TIFFClose(tif);
  return static_cast<uint32_t>(at);
}

// Overwrites four bytes in place, lowest first: 0x7FFFFFF0 becomes F0 FF FF 7F. The caller must
// see to it that at + 4 does not pass the end, as nothing is checked. It serves both TIFF
// directories and the header of a .qxr file.
void put32At(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Damages page `page` (from 0) of a TIFF: its one strip moved past the end of
// the file, or the link to the next directory pointed there.
enum class TiffDamage { Strip, NextDirectory };
void damageTiff(const std::string& path, uint32_t page, TiffDamage damage) {
  // The offset is found through libtiff while the file is still intact; the edit is then made on
  // raw bytes and written back under the same name.
  const uint32_t at = directoryOffset(path, page);
  std::vector<uint8_t> f = readFile(path);
  ASSERT_GT(at, 0u);
  // A classic TIFF directory is a 2-byte count of entries, then 12 bytes for each entry, then the
  // 4-byte offset of the next directory. The bytes are put together lowest first, so the file has
  // to be little-endian.
  const uint32_t entries = f[at] | f[at + 1] << 8;
  if (damage == TiffDamage::NextDirectory) {
    // With 10 entries, for example, the link to the next directory is at 2 + 12 * 10 = 122 bytes
    // from the start of this one. The new value is almost 2 GiB, far past the end of these small
    // files.
    put32At(f, at + 2 + 12 * entries, 0x7FFFFFF0u);
  } else {
    bool found = false;
    for (uint32_t i = 0; i < entries; ++i) {
      // An entry holds its tag in bytes 0 and 1, its type in 2 and 3, a count in 4 to 7 and the
      // value in 8 to 11.
      const size_t e = at + 2 + 12 * i;
      if ((f[e] | f[e + 1] << 8) == TIFFTAG_STRIPOFFSETS) {
        // A LONG fills all four bytes of the value field, which is what put32At overwrites. With a
        // SHORT there, a reader would take just two of them and the damage would be a different
        // one.
        ASSERT_EQ(f[e + 2], TIFF_LONG);
        put32At(f, e + 8, 0x7FFFFFF0u);
        found = true;
      }
    }
    // Without this, a page that has no such tag would be left intact and the test would run on a
    // good file.
    ASSERT_TRUE(found);
  }
  writeFile(path, f);
}

// Encodes the eight charts and compares whole files, header included, with stored references. Any
// change in the choice of codes or in a header field shows up here, even one that still decodes to
// the same pixels.
TEST(NorvCharts, EncodeMatchesTheReferenceFilesByteForByte) {
  ScratchDir dir;
  for (int n = 1; n <= 8; ++n) {
    const std::string name = "ccitt" + std::to_string(n);
    // A PBM carries no resolution, so 300 dpi has to be given for the header to agree with the
    // reference.
    const RunResult r =
        runNorv("encode --xres 300 --yres 300 " + q(chart(n)) + " " + q(dir / (name + ".qxr")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / (name + ".qxr")), readFile(referencePath(name + ".qxr"))) << name;
  }
}

// PBM is compared pixel by pixel with the chart. PNG and TIFF are encoded back and compared as
// .qxr bytes, which covers the palette and the resolution fields along with the pixels.
TEST(NorvCharts, EveryOutputFormatRoundTripsThePixels) {
  ScratchDir dir;
  for (int n = 1; n <= 8; ++n) {
    const std::string pbm = chart(n);
    const Bitmap page = readPbmFile(pbm);
    ASSERT_EQ(runNorv("encode " + q(pbm) + " " + q(dir / "a.qxr")).status, 0);
    // qxr -> PBM; qxr -> PNG -> qxr -> PBM; qxr -> TIFF G4 -> qxr -> PBM.
    ASSERT_EQ(runNorv("decode " + q(dir / "a.qxr") + " " + q(dir / "a.pbm")).status, 0);
    EXPECT_EQ(readPbmFile(dir / "a.pbm"), page) << "ccitt" << n << " PBM";
    for (const char* ext : {".png", ".tif"}) {
      const std::string mid = dir / (std::string("a") + ext);
      ASSERT_EQ(runNorv("decode " + q(dir / "a.qxr") + " " + q(mid)).status, 0);
      ASSERT_EQ(runNorv("encode " + q(mid) + " " + q(dir / "b.qxr")).status, 0);
      // Both files come from the same encoder, so equal bytes mean that the intermediate format
      // lost nothing the header or the body records.
      EXPECT_EQ(readFile(dir / "b.qxr"), readFile(dir / "a.qxr")) << "ccitt" << n << ext;
    }
  }
}

// Guards the compression of both outputs on a real page. A TIFF written without compression would
// be about as big as the PBM and would fail the first bound, which asks for less than a tenth of
// it.
TEST(NorvCharts, TiffG4IsSmallerThanThePbmAndTheFormatSmallerStill) {
  ScratchDir dir;
  const std::string pbm = chart(1);
  ASSERT_EQ(runNorv("encode " + q(pbm) + " " + q(dir / "c.qxr")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "c.qxr") + " " + q(dir / "c.tif")).status, 0);
  const size_t qxr = readFile(dir / "c.qxr").size(), tif = readFile(dir / "c.tif").size();
  EXPECT_LT(tif, readFile(pbm).size() / 10);
  EXPECT_LT(qxr, tif);
}

// Sends sizes at the edges of the format through all three output formats: a single pixel, widths
// that do not fill their last byte (7, 9, 65537), and dimensions one or two past the largest
// 16-bit value, 65535, which the short header cannot hold.
TEST(NorvRoundTrip, RandomImagesOfAwkwardSizes) {
  ScratchDir dir;
  struct Case {
    uint32_t width, height;
    bool noisy;
  } cases[] = {{1, 1, true},      {7, 3, true},      {9, 40, false},  {64, 64, true},
               {1728, 30, false}, {65537, 2, false}, {3, 65536, true}};
  for (const Case& c : cases) {
    // The third argument is computed from the size, so a failing case can be run again with the
    // same image; for 7 x 3 it is 7 ^ 3 = 4.
    const Bitmap b = c.noisy ? noise(c.width, c.height, c.width ^ c.height)
                             : documentLike(c.width, c.height, c.width);
    writePbm(dir / "in.pbm", b);
    ASSERT_EQ(runNorv("encode " + q(dir / "in.pbm") + " " + q(dir / "x.qxr")).status, 0);
    for (const char* ext : {".pbm", ".png", ".tif"}) {
      const std::string out = dir / (std::string("x") + ext);
      const RunResult r = runNorv("decode " + q(dir / "x.qxr") + " " + q(out));
      ASSERT_EQ(r.status, 0) << r.err;
      // PNG and TIFF are checked by encoding them back to the same .qxr bytes; a PBM can be read
      // directly and compared with the source bitmap.
      if (std::string(ext) != ".pbm") {
        ASSERT_EQ(runNorv("encode " + q(out) + " " + q(dir / "y.qxr")).status, 0);
        EXPECT_EQ(readFile(dir / "y.qxr"), readFile(dir / "x.qxr"))
            << c.width << "x" << c.height << ext;
      } else {
        EXPECT_EQ(readPbmFile(out), b) << c.width << "x" << c.height;
      }
    }
  }
}

TEST(NorvInfo, ReportsTheHeaderAndRefusesOtherFormats) {
  ScratchDir dir;
  RunResult r = runNorv("info " + q(referencePath("ccitt2.qxr")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, referencePath("ccitt2.qxr") +
                       ":\n  format: Norv Proprietary\n  width: 1728\n  height: 2376\n"
                       "  bits per pixel: 1\n  x resolution: 300 dpi\n  y resolution: 300 dpi\n"
                       "  orientation: 1 (top row first)\n  header: short (16-bit geometry)\n");

  writePbm(dir / "p.pbm", documentLike(70000, 1, 1));
  ASSERT_EQ(runNorv("encode --orientation 4 --xres 200 --yres 100 " + q(dir / "p.pbm") + " " +
                    q(dir / "long.qxr"))
                .status,
            0);
  writeFile(dir / "other.qxr", {'P', '4', '\n'});
  r = runNorv("info " + q(dir / "long.qxr") + " " + q(dir / "other.qxr") + " " +
              q(dir / "missing.qxr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("width: 70000\n  height: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x resolution: 200 dpi\n  y resolution: 100 dpi\n"), std::string::npos);
  EXPECT_NE(r.out.find("orientation: 4 (bottom row first)"), std::string::npos);
  EXPECT_NE(r.out.find("header: long"), std::string::npos);
  // A PBM is described, not refused: this one is cut off in its header.
  EXPECT_NE(r.err.find("other.qxr: header ends before the width"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.qxr: cannot open"), std::string::npos) << r.err;
}

// Header bytes 20..27 of a short header are the two palette entries.
std::vector<uint8_t> withPalette(std::vector<uint8_t> qxr, const uint8_t e0[3],
                                 const uint8_t e1[3]) {
  // Three of the four bytes of each entry are replaced, in the order blue, green, red; bytes 23
  // and 27 stay as they are. The file comes in by value, so the caller's bytes are not changed. It
  // must hold at least 28 bytes, which the test asserts before the first call.
  std::memcpy(&qxr[20], e0, 3);
  std::memcpy(&qxr[24], e1, 3);
  return qxr;
}

// Follows black through the palette. The encoder stores white as entry 0 and black as entry 1;
// files with other palettes are then made by patching the header alone, so the coded body is the
// same in each of them.
TEST(NorvPolarity, BlackIsTheOneBitAndThePaletteSaysSo) {
  ScratchDir dir;
  const Bitmap b = documentLike(48, 32, 21);  // 1 = black
  writePbm(dir / "b.pbm", b);
  // The PBM inverted, as a TIFF that calls 0 black: the same file results.
  ASSERT_EQ(runNorv("encode " + q(dir / "b.pbm") + " " + q(dir / "b.qxr")).status, 0);
  const std::vector<uint8_t> qxr = readFile(dir / "b.qxr");
  ASSERT_GE(qxr.size(), 28u);
  // Entry 0 is white and entry 1 black, each with a fourth byte of zero.
  EXPECT_EQ(std::vector<uint8_t>(qxr.begin() + 20, qxr.begin() + 28),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));

  // A file whose palette says 0 is black and 1 white (made by another writer).
  const uint8_t black[3] = {0, 0, 0}, white[3] = {0xFF, 0xFF, 0xFF};
  // The coded bits stay those of b while the two colours change places, so the picture this file
  // shows is b inverted.
  writeFile(dir / "swapped.qxr", withPalette(qxr, black, white));
  ASSERT_EQ(runNorv("decode " + q(dir / "swapped.qxr") + " " + q(dir / "s.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "s.pbm"), inverted(b)) << "PBM 1 must be the darker colour";
  // PNG and TIFF keep both colours; encoding them back stores black as 1
  // again, which is the inverted image under the usual palette.
  writePbm(dir / "inv.pbm", inverted(b));
  // The expected result for the way back: the inverted image under the encoder's usual palette.
  ASSERT_EQ(runNorv("encode " + q(dir / "inv.pbm") + " " + q(dir / "inv.qxr")).status, 0);
  for (const char* ext : {".png", ".tif"}) {
    const std::string out = dir / (std::string("s") + ext);
    ASSERT_EQ(runNorv("decode " + q(dir / "swapped.qxr") + " " + q(out)).status, 0);
    ASSERT_EQ(runNorv("encode " + q(out) + " " + q(dir / "again.qxr")).status, 0);
    // Equal bytes show two things at once: the colours passed through PNG or TIFF, and the encoder
    // put black back on the one bit.
    EXPECT_EQ(readFile(dir / "again.qxr"), readFile(dir / "inv.qxr")) << ext;
  }

  // Two colours that are not black and white survive PNG and TIFF.
  const uint8_t cream[3] = {200, 240, 250}, navy[3] = {128, 0, 0};  // blue, green, red
  // Entry 1 is the darker of the two here as well, so PBM, which has no colours, must come out as
  // b without being inverted.
  writeFile(dir / "colour.qxr", withPalette(qxr, cream, navy));
  for (const char* ext : {".png", ".tif"}) {
    const std::string out = dir / (std::string("c") + ext);
    ASSERT_EQ(runNorv("decode " + q(dir / "colour.qxr") + " " + q(out)).status, 0);
    ASSERT_EQ(runNorv("encode " + q(out) + " " + q(dir / "c.qxr")).status, 0);
    // The encoder keeps these two colours in the palette; had it rounded them to white and black,
    // bytes 20 to 27 would differ.
    EXPECT_EQ(readFile(dir / "c.qxr"), readFile(dir / "colour.qxr")) << ext;
  }
  ASSERT_EQ(runNorv("decode " + q(dir / "colour.qxr") + " " + q(dir / "c.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "c.pbm"), b);
}

// Uses "-" on both sides of each command and compares with the file made by name, so a stream must
// give exactly what a path gives.
TEST(NorvStreams, StandardInputAndOutput) {
  ScratchDir dir;
  const std::string pbm = dir / "in.pbm";
  const Bitmap b = documentLike(200, 90, 4);
  writePbm(pbm, b);
  ASSERT_EQ(runNorv("encode " + q(pbm) + " " + q(dir / "ref.qxr")).status, 0);
  // The shell makes both redirections, so norv sees two regular files already open as its standard
  // streams.
  RunResult r = runNorv("encode - - <" + q(pbm) + " >" + q(dir / "s.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "s.qxr"), readFile(dir / "ref.qxr"));
  for (const char* to : {"tiff", "png", "pbm"}) {
    // A stream has no name to take a format from, so --to sets it. The second norv has to
    // recognise the format from the bytes. The status checked is that of the encoder at the end of
    // the pipeline; a decoder that failed would show in the compared files.
    r = runNorv("decode --to " + std::string(to) + " - - <" + q(dir / "ref.qxr") + " | '" +
                NORV_BINARY + "' encode - " + q(dir / "back.qxr"));
    ASSERT_EQ(r.status, 0) << to << ": " << r.err;
    EXPECT_EQ(readFile(dir / "back.qxr"), readFile(dir / "ref.qxr")) << to;
  }
  r = runNorv("info - <" + q(dir / "ref.qxr"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("width: 200"), std::string::npos);
}

// Cuts off each kind of output after ten bytes and then looks for files left in the temporary
// directory. The exit status is not checked, since the shell reports the one of head.
TEST(NorvStreams, AReaderThatStopsEarlyLeavesNothingBehind) {
  ScratchDir dir, tmp;
  // Noise hardly compresses: every output is far larger than a pipe holds, so
  // norv is still writing when head goes away.
  writePbm(dir / "in.pbm", noise(2000, 1000, 9));
  ASSERT_EQ(runNorv("encode " + q(dir / "in.pbm") + " " + q(dir / "in.qxr")).status, 0);
  for (const char* command : {"decode --to pbm in.qxr", "decode --to png in.qxr",
                              "decode --to tiff --compression none in.qxr", "encode in.pbm"}) {
    SCOPED_TRACE(command);
    // TMPDIR is set directly in front of the command, so it reaches norv and points it to a
    // directory that holds nothing else.
    const RunResult r = runNorv(std::string(command) + " - | head -c 10 > got",
                                "cd " + q(dir.path) + "; TMPDIR=" + q(tmp.path));
    // Ten bytes in the file prove that norv had begun to write, so the check below is not made on
    // a run that failed at the start.
    EXPECT_EQ(readFile(dir / "got").size(), 10u) << r.err;
    for (const std::string& name : listDir(tmp.path))
      EXPECT_NE(name.rfind("norv", 0), 0u) << name << " left in $TMPDIR";
  }
}

// Standard input is probed from its first bytes, and what is not a file of
// the format is refused after reading no more than a header; a file of the
// format goes to the load through a pipe, never to a scratch file.
TEST(NorvStreams, StandardInputIsProbedFromItsHeaderAndNeverStored) {
  ScratchDir dir;
  // 1000 x 1000 pixels are 125 bytes a row, 125,000 in all, and noise does not shrink when it is
  // coded.
  const Bitmap b = noise(1000, 1000, 5);  // a body far larger than a pipe's buffer
  writePbm(dir / "n.pbm", b);
  ASSERT_EQ(runNorv("encode " + q(dir / "n.pbm") + " " + q(dir / "n.qxr")).status, 0);
  // The test means something only when the file cannot fit into a pipe at once. 2^17 is 131072
  // bytes, twice the usual 64 KiB of a Linux pipe, so norv has to read while cat is still writing.
  ASSERT_GT(readFile(dir / "n.qxr").size(), size_t{1} << 17);
  std::vector<uint8_t> junk(size_t{10} << 20, 0);
  writeFile(dir / "zeros", junk);
  std::vector<uint8_t> followed = readFile(dir / "n.qxr");
  // A good file with 10 MiB after it. Used twice: to see that info reads the header alone, and
  // that decode stops at the end of the image.
  followed.insert(followed.end(), junk.begin(), junk.end());
  writeFile(dir / "followed.qxr", followed);

  // What norv leaves of a regular file on standard input is what it did not
  // read: at most the 44 bytes of a long header.
  struct Read {
    // One run on a regular file as standard input, with the exit status that norv itself must
    // give.
    std::string args;
    const char* input;
    int status;
  } reads[] = {{"info -", "zeros", 1},
               {"decode - " + q(dir / "o.pbm"), "zeros", 1},
               {"info -", "followed.qxr", 0}};
  for (const Read& c : reads) {
    SCOPED_TRACE(c.args + " < " + c.input);
    // The braces, opened by the prefix "{" and closed in the arguments, give norv and cat the same
    // open file and so the same read position. What cat copies into "rest" is what norv left
    // unread. The status goes into a file of its own because the group as a whole reports the
    // status of cat.
    const RunResult r = runNorv(c.args + "; echo $? >" + q(dir / "status") + "; cat >" +
                                    q(dir / "rest") + "; } <" + q(dir / c.input),
                                "{");
    const std::vector<uint8_t> status = readFile(dir / "status");
    EXPECT_EQ(std::string(status.begin(), status.end()), std::to_string(c.status) + "\n") << r.err;
    // The check is for exactly 44 bytes taken: of the 10,485,760 zeros, 10,485,716 must remain.
    // Buffered input that fetched a block of 4096 would fail here.
    EXPECT_EQ(readFile(dir / "rest").size(), readFile(dir / c.input).size() - 44);
  }

  // No scratch file: a temporary directory that does not exist is no matter.
  // (Valgrind needs one for itself, so under it only the rest is checked.)
  const std::string noTmp = underChecker() ? "" : "TMPDIR=/nonexistent ";
  // The result of decoding by name is the standard for the piped runs below.
  ASSERT_EQ(runNorv("decode " + q(dir / "n.qxr") + " " + q(dir / "byname.pbm")).status, 0);
  // Here input is the piece of shell text placed before norv: a cat that feeds a pipe, or an exec
  // that makes a regular file the standard input of the shell, which norv then inherits.
  struct Piped {
    const char* name;
    std::string input;
  } pipes[] = {{"a file of the format", "cat " + q(dir / "n.qxr") + " |"},
               {"one followed by 10 MiB", "cat " + q(dir / "followed.qxr") + " |"},
               {"a regular file", "exec <" + q(dir / "n.qxr") + ";"}};
  RunResult r;
  for (const Piped& c : pipes) {
    SCOPED_TRACE(c.name);
    // The pieces join to "cat 'n.qxr' | TMPDIR=/nonexistent norv ...". The assignment comes after
    // the pipe sign, so it holds for norv and not for cat.
    r = runNorv("decode - " + q(dir / "piped.pbm"), c.input + noTmp);
    ASSERT_EQ(r.status, 0) << r.err;
    // Also true for the input followed by 10 MiB of zeros: what comes after the image must not
    // change the result or make it an error.
    EXPECT_EQ(readFile(dir / "piped.pbm"), readFile(dir / "byname.pbm"));
    r = runNorv("info -", c.input + noTmp);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("width: 1000\n"), std::string::npos) << r.out;
  }
  // A pipe given by name is read once, like standard input.
  ASSERT_EQ(sh("mkfifo " + q(dir / "fifo")), 0);
  // The writer runs in the background. Opening a FIFO for writing waits until somebody opens it
  // for reading, so in the foreground cat would block and norv would never start.
  r = runNorv("decode " + q(dir / "fifo") + " " + q(dir / "fifo.pbm"),
              "cat " + q(dir / "n.qxr") + " >" + q(dir / "fifo") + " &");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "fifo.pbm"), readFile(dir / "byname.pbm"));
  // A new cat is needed, as the first one ended with the data it delivered.
  r = runNorv("info " + q(dir / "fifo"), "cat " + q(dir / "n.qxr") + " >" + q(dir / "fifo") + " &");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("width: 1000\n"), std::string::npos) << r.out;

  // An output that fails while the input still flows stops both.
  r = runNorv("decode - " + q(dir / "cut.pbm") + " )",
              "cat " + q(dir / "followed.qxr") + " | ( ulimit -f 4;");
  // The prefix opens a subshell after the pipe sign and the arguments close it, so the limit on
  // file size applies to norv alone. About 125,000 bytes of PBM cannot fit in four blocks, so the
  // output fails while cat still has megabytes to send. Status 3 marks an output that could not be
  // written.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(fileExists(dir / "cut.pbm"));

  // Refused from the first bytes with what it is instead, as by name.
  writeFile(dir / "empty", {});
  // Status 1, for bad input, and the whole message compared: for standard input the name it
  // carries is "-".
  for (const auto& [input, says] : std::vector<std::pair<std::string, std::string>>{
           {"n.pbm", "not a Norv Proprietary file (PBM)"},
           {"empty", "not a Norv Proprietary file (empty)"}}) {
    r = runNorv("decode - " + q(dir / "o.pbm") + " <" + q(dir / input));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "norv: -: " + says + "\n");
  }
}

// A long header that gives itself more than 40 bytes puts the body after a
// skip the load makes by seeking: standard input cannot, and says so.
TEST(NorvStreams, AHeaderLongerThanOursIsDecodedFromARegularFileOnly) {
  // Builds a header longer than the one norv writes, then decodes it once by name, where seeking
  // works, and once from a pipe, where it does not.
  ScratchDir dir;
  const Bitmap b = documentLike(70000, 3, 2);  // wide enough for the long header
  writePbm(dir / "w.pbm", b);
  ASSERT_EQ(runNorv("encode " + q(dir / "w.pbm") + " " + q(dir / "w.qxr")).status, 0);
  std::vector<uint8_t> f = readFile(dir / "w.qxr");
  // The signature of the long header; a width of 70000 does not fit the 16-bit fields of the short
  // one. Without this check the patch below could land in a header with another layout.
  ASSERT_EQ(std::string(f.begin(), f.begin() + 4), "QXRi");
  // Size 52: the body starts at 48, after four bytes the load skips.
  put32At(f, 4, 52);
  // Byte 44 is where the long header ends and the body begins. The filler is not zero, so a
  // decoder that failed to skip it would take it for image data and the pixels would differ.
  f.insert(f.begin() + 44, {0xAA, 0xAA, 0xAA, 0xAA});
  writeFile(dir / "skip.qxr", f);
  RunResult r = runNorv("decode " + q(dir / "skip.qxr") + " " + q(dir / "w2.pbm"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readPbmFile(dir / "w2.pbm"), b);
  r = runNorv("decode - " + q(dir / "w3.pbm"), "cat " + q(dir / "skip.qxr") + " |");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("its header gives its own size as 52 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("decode it from a regular file"), std::string::npos) << r.err;
  // The refusal has to come before an output file appears under its final name.
  EXPECT_FALSE(fileExists(dir / "w3.pbm"));
}

// Runs a table of broken inputs and checks four things for each: exit status 1, a single line that
// names the input, an existing output left as it was, and a directory with the same files as
// before.
TEST(NorvBadInput, OneMessageNamingTheFileAndNothingWritten) {
  ScratchDir dir;
  const Bitmap b = documentLike(300, 200, 7);
  writePbm(dir / "good.pbm", b);
  ASSERT_EQ(runNorv("encode " + q(dir / "good.pbm") + " " + q(dir / "good.qxr")).status, 0);
  const std::vector<uint8_t> good = readFile(dir / "good.qxr");
  std::vector<uint8_t> pbm = readFile(dir / "good.pbm");

  writeFile(dir / "text.pbm", {'h', 'e', 'l', 'l', 'o'});
  writeFile(dir / "empty.png", {});
  // The rows take 38 x 200 = 7600 bytes, so 3000 bytes end in the middle of the image, after a
  // header that is complete and valid.
  writeFile(dir / "cut.pbm", std::vector<uint8_t>(pbm.begin(), pbm.begin() + 3000));
  writeFile(dir / "cut.qxr", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));
  // Twenty bytes stop just before the palette, so the header itself is incomplete.
  writeFile(dir / "header.qxr", std::vector<uint8_t>(good.begin(), good.begin() + 20));
  // A header with no rows behind it. The limit on the width has to be checked before any row is
  // read; otherwise the message would speak of a truncated file.
  writeFile(dir / "wide.pbm", {'P', '4', ' ', '2', '0', '0', '0', '0', '0', '0', ' ', '1', '\n'});
  std::vector<uint8_t> deep = good;
  // Byte 8 of the short header. The body is left alone, so the field by itself must cause the
  // refusal.
  deep[8] = 8;  // bits per pixel
  writeFile(dir / "deep.qxr", deep);

  struct Case {
    const char* command;
    const char* input;
    const char* output;
    const char* reason;
  } cases[] = {
      {"encode", "text.pbm", "o.qxr", "is not a PBM, PNG or TIFF image"},
      {"encode", "empty.png", "o.qxr", "is empty"},
      {"encode", "cut.pbm", "o.qxr", "truncated: row"},
      {"encode", "good.qxr", "o.qxr", "already a Norv Proprietary file"},
      {"encode", "wide.pbm", "o.qxr", "width is larger than 1048576"},
      {"encode", "nothere.pbm", "o.qxr", "cannot open"},
      {"decode", "cut.qxr", "o.pbm", "ends early"},
      {"decode", "cut.qxr", "o.png", "ends early"},
      {"decode", "cut.qxr", "o.tif", "ends early"},
      {"decode", "header.qxr", "o.pbm", "ends early"},
      {"decode", "good.pbm", "o.pbm", "not a Norv Proprietary file (PBM)"},
      {"decode", "deep.qxr", "o.pbm", "8 bits per pixel"},
  };
  for (const Case& c : cases) {
    // An existing output must come through a failure untouched.
    writeFile(dir / c.output, {'o', 'l', 'd'});
    // The list is taken after the old output has been put in place, so after the run it must match
    // exactly: one more name would be a temporary file left behind.
    const std::vector<std::string> before = listDir(dir.path);
    const RunResult r =
        runNorv(std::string(c.command) + " " + q(dir / c.input) + " " + q(dir / c.output));
    EXPECT_EQ(r.status, 1) << c.input << ": " << r.err;
    // The expected text is rebuilt from the message itself. The search starts at 6, the length of
    // "norv: ", and finds the end of the file name; what follows is the reason. The two strings
    // are equal only when the message starts with "norv: ", the full path and a colon.
    EXPECT_EQ(r.err, "norv: " + (dir / c.input) + ": " + r.err.substr(r.err.find(": ", 6) + 2))
        << "one line, naming the file";
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.input << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(readFile(dir / c.output), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.input;
    EXPECT_EQ(listDir(dir.path), before) << "no temporary file left by " << c.input;
  }
}

// Tests the limit on runs of black in one row from three sides: far over it, one run over it, and
// within it. A row that is too busy must be refused when encoding, not written and then found
// unreadable.
TEST(NorvBadInput, RowsTheFormatsReadersCannotHoldAreRefused) {
  ScratchDir dir;
  // 70000 pixels alternating black and white on row 1: 35000 runs of black.
  Bitmap b{70000, 3, std::vector<uint8_t>(bytesPerRow(70000) * 3, 0)};
  // 0xAA is 10101010 in binary: the first pixel of each pair is black and the second white.
  std::fill(b.row(1), b.row(1) + b.stride(), 0xAA);
  writePbm(dir / "busy.pbm", b);
  const RunResult r = runNorv("encode " + q(dir / "busy.pbm") + " " + q(dir / "busy.qxr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("row 1 has more than 16381 runs of black pixels"), std::string::npos)
      << r.err;
  // The row was refused after row 0 had been accepted, so conversion had begun; still, neither the
  // output nor a temporary file remains.
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"busy.pbm"});
  // Row 0 black from 40000 to the end, so that row 1, which ends in white,
  // ends with a horizontal mode whose run of black is empty: a reader keeps
  // 4 + 2 * (runs + 1) transitions for it, more than 32768 for 16382 runs.
  std::fill(b.row(1), b.row(1) + b.stride(), 0);
  for (uint32_t x = 40000; x < b.width; ++x) b.set(x, 0);
  // Black at 0, 2, 4 and so on up to 32762 makes 16382 runs of one pixel. By the formula above
  // that is 4 + 2 * 16383 = 32770 transitions, two too many.
  for (uint32_t x = 0; x < 2 * 16382; x += 2) b.set(x, 1);
  writePbm(dir / "busy.pbm", b);
  EXPECT_EQ(runNorv("encode " + q(dir / "busy.pbm") + " " + q(dir / "busy.qxr")).status, 1);
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"busy.pbm"});
  // Just under the limit goes through and back.
  b.row(1)[2 * 16381 / 8] = 0;  // the last run of black, at 32762
  // Byte 2 * 16381 / 8 = 4095 covers pixels 32760 to 32767, so clearing it takes away the runs at
  // 32760 and at 32762. That leaves 16380 runs and 4 + 2 * 16381 = 32766 transitions, within
  // 32768.
  writePbm(dir / "busy.pbm", b);
  ASSERT_EQ(runNorv("encode " + q(dir / "busy.pbm") + " " + q(dir / "busy.qxr")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "busy.qxr") + " " + q(dir / "back.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "back.pbm"), b);
}

// Goes from a grey image with two levels, accepted as it is, to the same image with one pixel of a
// third level, refused until a threshold is given.
TEST(NorvWideInput, GreyPngOfTwoLevelsNeedsNoThresholdButOfThreeDoes) {
  ScratchDir dir;
  // Grey levels 30 and 220: bilevel as they stand, black and white once
  // thresholded at 128. One pixel of 128 makes a third level.
  const Bitmap b = documentLike(60, 40, 13);
  PngRecipe recipe{60, 40, PNG_COLOR_TYPE_GRAY, 8, false, {}, 0, {}};
  // Fills the recipe row by row: black pixels of b become 30 and white ones 220, so the darker
  // level stands for the one bit.
  for (uint32_t y = 0; y < b.height; ++y) {
    recipe.samples.emplace_back();
    for (uint32_t x = 0; x < b.width; ++x)
      recipe.samples.back().push_back(b.pixel(x, y) ? 30 : 220);
  }
  writeFile(dir / "grey.png", makePng(recipe));
  RunResult r = runNorv("encode " + q(dir / "grey.png") + " " + q(dir / "g.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Two levels are taken without a word: no note may appear on standard error.
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(runNorv("decode " + q(dir / "g.qxr") + " " + q(dir / "g.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "g.pbm"), b);
  // The two greys are the palette: a PNG made from it has them again.
  ASSERT_EQ(runNorv("decode " + q(dir / "g.qxr") + " " + q(dir / "g2.png")).status, 0);
  ASSERT_EQ(runNorv("encode " + q(dir / "g2.png") + " " + q(dir / "g2.qxr")).status, 0);
  // Had the greys been turned into black and white on the way, the palette bytes would differ and
  // so would the files.
  EXPECT_EQ(readFile(dir / "g2.qxr"), readFile(dir / "g.qxr"));

  // Row 17, column 33. The rows before it hold two levels at most, so the message below must name
  // row 17.
  recipe.samples[17][33] = 128;
  writeFile(dir / "three.png", makePng(recipe));
  r = runNorv("encode " + q(dir / "three.png") + " " + q(dir / "t.qxr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "norv: " + (dir / "three.png") +
                       ": not bilevel: row 17 has a third colour (8-bit grey PNG); give "
                       "--threshold N\n");
  // The third colour is found only in the middle of the image, after earlier rows have been
  // accepted; the output must still not appear.
  EXPECT_FALSE(fileExists(dir / "t.qxr"));
  r = runNorv("encode --threshold 128 " + q(dir / "three.png") + " " + q(dir / "t.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runNorv("decode " + q(dir / "t.qxr") + " " + q(dir / "t.pbm")).status, 0);
  // The result must be b again, so with a threshold of 128 the pixel whose sample is exactly 128
  // has to come out with the colour it has in b.
  EXPECT_EQ(readPbmFile(dir / "t.pbm"), b);
}

// A PDF page of two black rectangles, as small as a PDF gets.
std::string tinyPdf() {
  // Sets the fill colour to black and fills two rectangles, 30 x 20 at (10, 10) and 20 x 10 at
  // (50, 40), counted from the lower left corner of the page.
  const std::string content = "0 0 0 rg 10 10 30 20 re f 50 40 20 10 re f";
  // The objects are numbered by their place in this array, from 1. References such as "2 0 R" rely
  // on that order, so an object put in between would mean renumbering them.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 80] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < 4; ++i) {
    // The position is noted before the object is added, because the cross-reference table needs
    // the byte at which "1 0 obj" and the others begin.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Five entries: number 0, which is the head of the list of free objects, and the four objects
  // above.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[24];
    // A cross-reference entry must be exactly 20 bytes long: 10 digits, a space, 5 digits, a
    // space, the letter n, and a space with the line feed. The closing zero makes 21, which fits
    // the 24 bytes of the buffer.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
}

// pdftoppm -mono -png writes 8-bit RGB of only black and white.
TEST(NorvWideInput, PdftoppmMonoPngIsBilevel) {
  ScratchDir dir;
  const std::string pdf = tinyPdf();
  writeFile(dir / "page.pdf", std::vector<uint8_t>(pdf.begin(), pdf.end()));
  // At 72 dpi one point is one pixel, so the page of 100 x 80 points becomes an image of 100 x 80
  // pixels.
  const std::string render = "pdftoppm -r 72 -mono " + q(dir / "page.pdf") + " " + q(dir / "m");
  ASSERT_EQ(std::system((render + " -png").c_str()), 0) << "pdftoppm (poppler-utils)";
  ASSERT_EQ(std::system(render.c_str()), 0);  // and the same page as PBM
  const std::vector<uint8_t> png = readFile(dir / "m-1.png");
  // In a PNG, 8 bytes of signature, 8 of chunk length and type, and 4 each for width and height
  // come first, which puts the bit depth at 24 and the colour type at 25. The two checks below
  // make sure that pdftoppm really gave 8-bit RGB, the case this test is about.
  ASSERT_GT(png.size(), 25u);
  EXPECT_EQ(png[24], 8);                   // bit depth
  EXPECT_EQ(png[25], PNG_COLOR_TYPE_RGB);  // colour type
  const RunResult r = runNorv("encode " + q(dir / "m-1.png") + " " + q(dir / "m.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // 2834 pixels per metre is 72 dpi, stored without a note
  ASSERT_EQ(runNorv("decode " + q(dir / "m.qxr") + " " + q(dir / "m.pbm")).status, 0);
  // The page rendered as PBM by the same tool is the standard for the pixels.
  EXPECT_EQ(readPbmFile(dir / "m.pbm"), readPbmFile(dir / "m-1.pbm"));
  EXPECT_NE(runNorv("info " + q(dir / "m.qxr")).out.find("x resolution: 72 dpi"),
            std::string::npos);
}

// Runs a shell command line and gives its standard output; fails the test
// when it exits non-zero (the tools come from scripts/setup.sh).
std::string shell(const std::string& command) {
  // The process number keeps test programs that run at the same time apart. Calls within one
  // process follow one another and use the same name again.
  const std::string out = "/tmp/norv-shell-" + std::to_string(getpid());
  // The parentheses send the output of the whole command line to the file, even for a pipeline or
  // several commands. A redirection inside the command still wins, as in "pnmtotiff ... >
  // two.tif", and the result is then an empty string.
  const int status = std::system(("( " + command + " ) > " + out).c_str());
  // The raw wait status is compared, and it is 0 only for a normal exit with status 0. Commands
  // that are expected to fail therefore end in "|| true".
  EXPECT_EQ(status, 0) << command << " (scripts/setup.sh installs the tool)";
  const std::vector<uint8_t> text = readFile(out);
  // The output has been read by now, and the file goes away even if the command failed.
  unlink(out.c_str());
  return std::string(text.begin(), text.end());
}

// Writes an 8-bit raw PGM, asking the callback for the sample at each (x, y). Rows follow one
// another without padding, one byte a pixel, 0 for black and 255 for white.
void writePgm(const std::string& path, uint32_t width, uint32_t height,
              const std::function<uint8_t(uint32_t, uint32_t)>& grey) {
  const std::string head =
      "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) bytes.push_back(grey(x, y));
  writeFile(path, bytes);
}

// 8-bit grey TIFF from netpbm: two levels go through, a ramp needs --threshold.
TEST(NorvWideInput, GreyTiffWithAndWithoutThreshold) {
  ScratchDir dir;
  const Bitmap b = documentLike(80, 50, 5);
  // Pure black and white in 8-bit samples, which norv must take as bilevel without an option.
  writePgm(dir / "two.pgm", 80, 50,
           [&b](uint32_t x, uint32_t y) { return b.pixel(x, y) ? 0 : 255; });
  // Samples grow by 3 with each column, up to 79 * 3 = 237, so they never overflow a byte. Row 0
  // starts 0, 3, 6 and has its third colour at column 2, which is why the message below names row
  // 0.
  writePgm(dir / "ramp.pgm", 80, 50,
           [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x * 3); });
  shell("pnmtotiff " + q(dir / "two.pgm") + " > " + q(dir / "two.tif"));
  shell("pnmtotiff " + q(dir / "ramp.pgm") + " > " + q(dir / "ramp.tif"));
  RunResult r = runNorv("encode " + q(dir / "two.tif") + " " + q(dir / "two.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runNorv("decode " + q(dir / "two.qxr") + " " + q(dir / "two.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "two.pbm"), b);

  r = runNorv("encode " + q(dir / "ramp.tif") + " " + q(dir / "ramp.qxr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "norv: " + (dir / "ramp.tif") +
                       ": not bilevel: row 0 has a third colour (8-bit grey TIFF); give "
                       "--threshold N\n");
  r = runNorv("encode --threshold 100 " + q(dir / "ramp.tif") + " " + q(dir / "ramp.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runNorv("decode " + q(dir / "ramp.qxr") + " " + q(dir / "ramp.pbm")).status, 0);
  // 80 pixels are 10 bytes a row; the bitmap starts out white.
  Bitmap expected{80, 50, std::vector<uint8_t>(10 * 50)};
  // Samples below the threshold of 100 are black: columns 0 to 33, the last with the value 99.
  // Column 34 has 102 and stays white.
  for (uint32_t y = 0; y < 50; ++y)
    for (uint32_t x = 0; x * 3 < 100; ++x) expected.set(x, y);
  EXPECT_EQ(readPbmFile(dir / "ramp.pbm"), expected);
}

TEST(NorvWideInput, BilevelPamFromNetpbm) {
  ScratchDir dir;
  const Bitmap b = documentLike(90, 30, 8);
  writePbm(dir / "b.pbm", b);
  // pamtopam rewrites the PBM as a PAM. There a black-and-white sample is 1 for white, the reverse
  // of PBM, so a reader that kept the PBM meaning would return the image inverted.
  shell("pamtopam < " + q(dir / "b.pbm") + " > " + q(dir / "b.pam"));
  const RunResult r = runNorv("encode " + q(dir / "b.pam") + " " + q(dir / "b.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runNorv("decode " + q(dir / "b.qxr") + " " + q(dir / "back.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "back.pbm"), b);
}

// A G4 page with two bytes of its coded data cleared: libtiff reads it with
// a premature end of line. norv warns, once, with the count, and its repair
// is tiffcp's, pixel for pixel.
TEST(NorvDamage, DamagedG4WarnsAndMatchesTiffcp) {
  ScratchDir dir;
  const Bitmap b = documentLike(400, 300, 31);
  writePbm(dir / "page.pbm", b);
  ASSERT_EQ(runNorv("encode " + q(dir / "page.pbm") + " " + q(dir / "page.qxr")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "page.qxr") + " " + q(dir / "page.tif")).status, 0);
  // Starts from a good TIFF made by norv itself, so the coded data is known to be intact before it
  // is damaged.
  const std::vector<uint8_t> good = readFile(dir / "page.tif");
  // libtiff writes the strip first, at offset 8; damage it about halfway,
  // where the first byte pair that reads as a premature end of line is.
  std::vector<uint8_t> bad;
  // Searches the middle third of the file in steps of 5 bytes and stops at the first position that
  // works. Staying away from both ends keeps the damage clear of the file header at the front.
  for (size_t at = good.size() / 3; at < good.size() * 2 / 3 && bad.empty(); at += 5) {
    // Each try starts from the good file again, so the final one has exactly one damaged place.
    std::vector<uint8_t> candidate = good;
    candidate[at] = candidate[at + 1] = 0;
    writeFile(dir / "bad.tif", candidate);
    // The order of the redirections matters: standard error goes to where the output is captured,
    // and then standard output is thrown away. The other way round, both would be lost. "|| true"
    // is there because shell() fails the test on a non-zero status.
    const std::string said =
        shell("tiffinfo -D " + q(dir / "bad.tif") + " 2>&1 >/dev/null || true");
    if (said.find("Premature EOL") != std::string::npos) bad = candidate;
  }
  // Had no position worked, the rest would say nothing about damaged data, so the test fails here.
  ASSERT_FALSE(bad.empty()) << "no damage gave a premature end of line";
  writeFile(dir / "bad.tif", bad);
  const RunResult r = runNorv("encode " + q(dir / "bad.tif") + " " + q(dir / "bad.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prefix = "norv: " + (dir / "bad.tif") + ": note: libtiff warning: Fax4Decode: ";
  // rfind with position 0 can match only at the start of the string, so a result of 0 means that
  // the message begins with the prefix.
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Premature EOL at line "), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // tiffcp's copy of the same page, uncompressed, read back by norv.
  shell("tiffcp -c none " + q(dir / "bad.tif") + " " + q(dir / "tiffcp.tif") + " 2>/dev/null");
  // tiffcp has already decoded the damaged strip and written plain rows, so here norv merely reads
  // what libtiff made of it.
  ASSERT_EQ(runNorv("encode " + q(dir / "tiffcp.tif") + " " + q(dir / "tiffcp.qxr")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "bad.qxr") + " " + q(dir / "bad.pbm")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "tiffcp.qxr") + " " + q(dir / "tiffcp.pbm")).status, 0);
  const Bitmap ours = readPbmFile(dir / "bad.pbm"), theirs = readPbmFile(dir / "tiffcp.pbm");
  EXPECT_EQ(ours, theirs);
  // Makes sure the damage did change pixels; if the image still equalled b, agreement with tiffcp
  // would prove nothing about the repair.
  EXPECT_NE(ours, b);
}

// A G3 page whose strip runs past the end of the file, as in a file cut short
// after a directory written first.
TEST(NorvDamage, TruncatedG3SaysWhichRows) {
  ScratchDir dir;
  writePbm(dir / "page.pbm", documentLike(200, 120, 3));
  shell("pnmtotiff -g3 " + q(dir / "page.pbm") + " > " + q(dir / "g3.tif"));
  std::vector<uint8_t> file = readFile(dir / "g3.tif");
  const StripTable strips = stripsOf(file);
  // A single strip is expected, so that strip 0 holds rows 0 to 119 and the message can be
  // predicted.
  ASSERT_EQ(strips.counts.size(), 1u);
  // The data is left alone and only its stated length is tripled, so the strip now claims bytes
  // beyond the end of the file.
  setStripCount(file, strips, 0, strips.counts[0] * 3);
  writeFile(dir / "cut.tif", file);
  const RunResult r = runNorv("encode " + q(dir / "cut.tif") + " " + q(dir / "cut.qxr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(
          ": row 0 cannot be decoded: the file is cut short in strip 0 (rows 0 to 119), of whose "),
      std::string::npos)
      << r.err;
  // 4294967295 is 2^32 - 1, the value TIFF assumes for the rows per strip when the tag is absent.
  // The message must give the real last row instead.
  EXPECT_EQ(r.err.find("4294967295"), std::string::npos) << r.err;
}

TEST(NorvResolution, KeptToTheNearestDpiAndNeverInvented) {
  ScratchDir dir;
  const Bitmap b = documentLike(40, 20, 6);
  writePbm(dir / "b.pbm", b);
  writePgm(dir / "b.pgm", 40, 20, [&b](uint32_t x, uint32_t y) { return b.pixel(x, y) ? 0 : 255; });
  // 80 pixels per centimetre times 2.54 are 203.2 dpi, and 40 times 2.54 are 101.6. Neither is
  // whole, so the stored values are rounded to 203 and 102 and a note must say so.
  shell("pnmtotiff -xresolution=80 -yresolution=40 -resolutionunit=centimeter " + q(dir / "b.pgm") +
        " > " + q(dir / "cm.tif"));
  // Without a unit the two numbers give only a ratio: pixels twice as dense down as across.
  shell("pnmtotiff -xresolution=1 -yresolution=2 -resolutionunit=none " + q(dir / "b.pgm") + " > " +
        q(dir / "ratio.tif"));
  const std::string in = "norv: ";
  // In the last case y follows from the ratio: 150 across at 1:2 gives 300 down. A PBM has no
  // ratio, so with --xres alone the same value serves for both directions.
  struct Case {
    const char* name;
    std::string args;  // options and input
    const char* x;     // what info says
    const char* y;
    std::string note;  // the note on standard error, "" for none
  } cases[] = {
      {"PBM: none", q(dir / "b.pbm"), "none (0)", "none (0)", ""},
      {"PBM with --xres alone", "--xres 200 " + q(dir / "b.pbm"), "200 dpi", "200 dpi", ""},
      {"80 x 40 pixels per cm", q(dir / "cm.tif"), "203 dpi", "102 dpi",
       ": note: the resolution 203.2 x 101.6 dpi is stored as 203 x 102 dpi (the format keeps "
       "whole dots per inch)\n"},
      {"aspect ratio 1:2", q(dir / "ratio.tif"), "none (0)", "none (0)",
       ": note: the input gives only the aspect ratio 1:2 without a unit, so no resolution is "
       "stored (give --xres or --yres, and the other follows the ratio)\n"},
      {"aspect ratio 1:2 with --xres", "--xres 150 " + q(dir / "ratio.tif"), "150 dpi", "300 dpi",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = runNorv("encode " + c.args + " " + q(dir / "o.qxr"));
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.note.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err.substr(r.err.find(": note: ")), c.note);
    const std::string info = runNorv("info " + q(dir / "o.qxr")).out;
    // The line feed is part of the search, so that a value with more text after it cannot pass.
    EXPECT_NE(info.find(std::string("x resolution: ") + c.x + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("y resolution: ") + c.y + "\n"), std::string::npos) << info;
  }
  // Without a resolution, the outputs that can leave it out do.
  ASSERT_EQ(runNorv("encode " + q(dir / "b.pbm") + " " + q(dir / "none.qxr")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "none.qxr") + " " + q(dir / "none.png")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "none.qxr") + " " + q(dir / "none.tif")).status, 0);
  // pHYs is the PNG chunk for the pixel density. It must be absent, since writing a default would
  // give the image a resolution it never had.
  EXPECT_EQ(shell("pngcheck -v " + q(dir / "none.png")).find("pHYs"), std::string::npos);
  EXPECT_EQ(shell("tiffinfo " + q(dir / "none.tif")).find("Resolution"), std::string::npos);
  // With one, they carry it.
  ASSERT_EQ(runNorv("encode " + q(dir / "cm.tif") + " " + q(dir / "cm.qxr")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "cm.qxr") + " " + q(dir / "cm2.tif")).status, 0);
  EXPECT_NE(shell("tiffinfo " + q(dir / "cm2.tif")).find("Resolution: 203, 102 pixels/inch"),
            std::string::npos);
}

// libpng's writer stops at 1,000,000 pixels by default; --help promises 2^20.
TEST(NorvLimits, PngOutputOfTheWidestWidth) {
  ScratchDir dir;
  // Two white rows of 1,048,576 pixels, 131,072 bytes each: the widest image norv takes, kept low
  // so that the test stays quick.
  const Bitmap white{1u << 20, 2, std::vector<uint8_t>(bytesPerRow(1u << 20) * 2)};
  writePbm(dir / "wide.pbm", white);
  ASSERT_EQ(runNorv("encode " + q(dir / "wide.pbm") + " " + q(dir / "wide.qxr")).status, 0);
  const RunResult r = runNorv("decode " + q(dir / "wide.qxr") + " " + q(dir / "wide.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  // pngcheck reads the file independently of norv and confirms its true size and depth.
  EXPECT_NE(shell("pngcheck " + q(dir / "wide.png")).find("(1048576x2, 1-bit grayscale"),
            std::string::npos);
  // The way back also needs the reader to accept a width above the default limit of libpng.
  ASSERT_EQ(runNorv("encode " + q(dir / "wide.png") + " " + q(dir / "back.qxr")).status, 0);
  EXPECT_EQ(readFile(dir / "back.qxr"), readFile(dir / "wide.qxr"));
}

// netpbm's tifftopnm shows a TIFF as its Orientation tag says (with -byrow it
// turns the rows itself, by pamflip, not through libtiff's RGBA reader, which
// gets 5 to 8 wrong by its own warning). norv must store the same image.
TEST(NorvOrientation, EveryTiffOrientationIsStoredAsTifftopnmShowsIt) {
  ScratchDir dir;
  // Width and height differ, and neither is a multiple of 8, so a missing turn or a slip in the
  // padding bits changes the result.
  const Bitmap stored = documentLike(61, 37, 5);
  for (uint16_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const std::string tif = dir / ("o" + std::to_string(o) + ".tif");
    // The same stored rows are used for all eight values; only the tag differs, so each difference
    // in the result comes from how the tag is treated.
    writeTiff(tif, {{stored, COMPRESSION_CCITTFAX4, o}});
    // The picture as netpbm shows it is the standard. norv has to arrive at the same pixels after
    // encoding and decoding.
    ASSERT_EQ(sh("tifftopnm -byrow " + q(tif) + " >" + q(dir / "shown.pbm") + " 2>/dev/null"), 0);
    RunResult r = runNorv("encode " + q(tif) + " " + q(dir / "o.qxr"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runNorv("decode " + q(dir / "o.qxr") + " " + q(dir / "o.pbm"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readPbmFile(dir / "o.pbm"), readPbmFile(dir / "shown.pbm"));
    // Turned a quarter, the image swaps its width and height, and its
    // resolutions with them (the TIFF says 200 across its rows, 100 down).
    const bool transposed = o >= 5;
    // Values 3, 4, 7 and 8 have the bottom of the picture in row 0 or run towards it column by
    // column from there. norv records these as 4 and the others as 1; what remains of the turn is
    // made in the pixels.
    const bool bottomFirst = o == 3 || o == 4 || o == 7 || o == 8;
    r = runNorv("info " + q(dir / "o.qxr"));
    EXPECT_NE(r.out.find(transposed ? "width: 37\n  height: 61\n" : "width: 61\n  height: 37\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(transposed ? "x resolution: 100 dpi\n  y resolution: 200 dpi"
                                    : "x resolution: 200 dpi\n  y resolution: 100 dpi"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(bottomFirst ? "orientation: 4" : "orientation: 1"), std::string::npos)
        << r.out;
  }
  // --orientation takes the rows as they are stored.
  RunResult r = runNorv("encode --orientation 1 " + q(dir / "o6.tif") + " " + q(dir / "raw.qxr"));
  // The file with tag 6 is encoded as if it were tagged 1, so the result must be the bitmap as it
  // was written, not turned.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runNorv("decode " + q(dir / "raw.qxr") + " " + q(dir / "raw.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "raw.pbm"), stored);
}

// PBM and PNG have no orientation: a file stored bottom row first is written
// top row first, as a viewer of the TIFF (which keeps the tag) shows it.
TEST(NorvOrientation, BottomRowFirstIsWrittenAsItShows) {
  ScratchDir dir;
  const Bitmap b = documentLike(90, 50, 8);
  writePbm(dir / "b.pbm", b);
  ASSERT_EQ(runNorv("encode --orientation 4 " + q(dir / "b.pbm") + " " + q(dir / "b.qxr")).status,
            0);
  // The picture as it should be seen: row 0 is taken from row 49 of b, row 1 from row 48, and so
  // on.
  Bitmap upright = b;
  for (uint32_t y = 0; y < b.height; ++y)
    std::copy(b.row(b.height - 1 - y), b.row(b.height - 1 - y) + b.stride(), upright.row(y));

  // TIFF keeps the rows and the tag.
  ASSERT_EQ(runNorv("decode " + q(dir / "b.qxr") + " " + q(dir / "b.tif")).status, 0);
  ASSERT_EQ(
      sh("tiffinfo " + q(dir / "b.tif") + " 2>/dev/null | grep -q 'Orientation: row 0 bottom'"), 0);
  // -orientraw makes tifftopnm ignore the tag, which shows that the rows themselves were not
  // moved; with -byrow the tag is obeyed and the picture comes out upright.
  ASSERT_EQ(
      sh("tifftopnm -orientraw " + q(dir / "b.tif") + " >" + q(dir / "raw.pbm") + " 2>/dev/null"),
      0);
  EXPECT_EQ(readPbmFile(dir / "raw.pbm"), b);
  ASSERT_EQ(
      sh("tifftopnm -byrow " + q(dir / "b.tif") + " >" + q(dir / "shown.pbm") + " 2>/dev/null"), 0);
  EXPECT_EQ(readPbmFile(dir / "shown.pbm"), upright);

  // The cases pair options with an output name and say which row order is expected. With
  // --keep-stored-order the rows are written as they lie in the file, and the picture appears
  // upside down.
  struct Case {
    const char* options;
    const char* output;
    bool upright;
  } cases[] = {
      {"", "x.pbm", true},
      {"", "x.png", true},
      {"--to plain-pbm", "x.txt", true},
      {"--keep-stored-order", "x.pbm", false},
      {"--keep-stored-order", "x.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.output);
    const std::string out = dir / c.output;
    const RunResult r =
        runNorv("decode " + std::string(c.options) + " " + q(dir / "b.qxr") + " " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string pbm = out;
    if (std::string(c.output).find(".png") != std::string::npos) {
      // A PNG is turned into a PBM by netpbm first, so that one comparison serves for all the
      // formats.
      pbm = dir / "png.pbm";
      ASSERT_EQ(sh("pngtopnm " + q(out) + " >" + q(pbm)), 0);
    }
    EXPECT_EQ(readPbmFile(pbm), c.upright ? upright : b);
  }
  // The rows wait in $TMPDIR, in a file without a name.
  ScratchDir tmp;
  // Reversing the rows needs the last one first, so they have to be kept somewhere until the whole
  // image is decoded.
  RunResult r =
      runNorv("decode " + q(dir / "b.qxr") + " " + q(dir / "y.pbm"), "TMPDIR=" + q(tmp.path) + " ");
  EXPECT_EQ(r.status, 0) << r.err;
  // Shows that nothing remains after a good run.
  EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{});
  if (!underChecker()) {  // valgrind needs a temporary directory for itself
    r = runNorv("decode " + q(dir / "b.qxr") + " " + q(dir / "z.pbm"), "TMPDIR=/nonexistent ");
    // With no usable temporary directory the decode fails, with the status for output errors. This
    // also proves that the run above really did use $TMPDIR.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("cannot create a temporary file in /nonexistent"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fileExists(dir / "z.pbm"));
  }
}

TEST(NorvOutput, AWriteFailureLeavesNoPartAndKeepsTheOldFile) {
  ScratchDir dir;
  const std::string pbm = chart(1);
  // Old files stand where the outputs will go, one for each direction, so the test can see whether
  // a failed run replaced or shortened them.
  writeFile(dir / "keep.qxr", {'o', 'l', 'd'});
  writeFile(dir / "keep.tif", {'o', 'l', 'd'});
  // 8 blocks of 512 bytes: the temporary file hits the limit early.
  RunResult r = runNorv("encode " + q(pbm) + " " + q(dir / "keep.qxr"), "ulimit -f 8;");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("write error"), std::string::npos) << r.err;
  // Made without a limit, as the input for the decode that has to fail.
  ASSERT_EQ(runNorv("encode " + q(pbm) + " " + q(dir / "full.qxr")).status, 0);
  r = runNorv("decode " + q(dir / "full.qxr") + " " + q(dir / "keep.tif"), "ulimit -f 8;");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(readFile(dir / "keep.qxr"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(readFile(dir / "keep.tif"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  // The complete list: neither failed run left a temporary file beside its output.
  EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"full.qxr", "keep.qxr", "keep.tif"}));

  // A directory that is missing or that takes no new file: the message names
  // the output and its directory.
  r = runNorv("encode " + q(pbm) + " " + q(dir / "no/such/dir.qxr"));
  EXPECT_EQ(r.status, 3);
  // The whole message is compared, and it names the input, the output and the missing directory in
  // that order.
  EXPECT_EQ(r.err, "norv: " + pbm + ": cannot write " + (dir / "no/such/dir.qxr") +
                       ": the directory " + (dir / "no/such") + " does not exist\n");
  // sysfs takes no new file from anybody, root included.
  if (fileExists("/sys/kernel")) {
    // Root passes ordinary permission checks, so a directory made read-only would not stop it;
    // sysfs does. The check on the message leaves out its end, the system's own reason.
    r = runNorv("decode " + q(dir / "full.qxr") + " /sys/x.pbm");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(": cannot write /sys/x.pbm: cannot create a file in the directory /sys: "),
              std::string::npos)
        << r.err;
  }
}

// A device that takes no byte fails the run with the output's status and the
// reason, for every kind of output, named or standard output on it. stdio
// learns of a full device only when it flushes, after the writer is done.
TEST(NorvOutput, AFullDeviceIsAWriteErrorInEveryFormat) {
  ScratchDir dir;
  ASSERT_EQ(runNorv("encode " + q(chart(2)) + " " + q(dir / "c.qxr")).status, 0);
  auto isFullDevice = [] {
    struct stat st;
    return stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 7);
  };
  ASSERT_TRUE(isFullDevice());
  for (const char* format : {"pbm", "png", "tiff", "pdf"}) {
    for (const char* to : {"-o /dev/full", "-o - > /dev/full"}) {
      SCOPED_TRACE(std::string(format) + " " + to);
      const RunResult r = runNorv("decode " + q(dir / "c.qxr") + " --to " + format + " " + to);
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_NE(r.err.find("No space left on device\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
      EXPECT_TRUE(isFullDevice()) << "/dev/full was replaced";
    }
  }
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"c.qxr"});
}

TEST(NorvOutput, EveryFormatFailingAtAnyPointLeavesNothing) {
  ScratchDir dir;
  const std::string pbm = chart(3);
  ASSERT_EQ(runNorv("encode " + q(pbm) + " " + q(dir / "c.qxr")).status, 0);
  // 512, 1536, 4608 and 10240 bytes, so that the failure comes at different points: around the
  // header, or after more and more of the data has been written. The page must need more than
  // 10240 bytes in each format, or the run would succeed.
  const int limits[] = {1, 3, 9, 20};  // blocks of 512 bytes the output may take
  const char* outputs[] = {"o.pbm", "o.png", "o.tif"};
  for (int blocks : limits) {
    const std::string limit = "ulimit -f " + std::to_string(blocks) + ";";
    for (const char* out : outputs) {
      const RunResult r = runNorv("decode " + q(dir / "c.qxr") + " " + q(dir / out), limit);
      EXPECT_EQ(r.status, 3) << out << " at " << blocks << " blocks: " << r.err;
      // Going over the limit sends SIGXFSZ, which by default kills the process. The message and
      // status 3 are possible only if norv survives the signal and sees the failed write as "File
      // too large".
      EXPECT_NE(r.err.find(": write error: File too large\n"), std::string::npos)
          << out << " at " << blocks << " blocks: " << r.err;
    }
    const RunResult r = runNorv("encode " + q(pbm) + " " + q(dir / "o.qxr"), limit);
    EXPECT_EQ(r.status, 3) << "qxr at " << blocks << " blocks: " << r.err;
    // Checked after all four formats have failed at this limit, with nothing there before but the
    // input.
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"c.qxr"}) << blocks << " blocks";
  }
}

// Writes each output format to things that must not be replaced by a new file: a FIFO, links that
// lead to standard output, and a device. The usual way, a temporary file renamed over the target,
// would destroy them.
TEST(NorvOutput, PathsThatAreNotRegularFilesAreWrittenInPlace) {
  ScratchDir dir, tmp;
  writePbm(dir / "in.pbm", documentLike(300, 200, 8));
  ASSERT_EQ(runNorv("encode " + q(dir / "in.pbm") + " " + q(dir / "in.qxr")).status, 0);
  const std::string fifo = dir / "fifo", stdoutLink = dir / "stdout", null = dir / "null";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // /dev/stdout and /dev/fd/1 as links of our own, so that a regression
  // replaces only these.
  ASSERT_EQ(symlink("/dev/stdout", stdoutLink.c_str()), 0);
  ASSERT_EQ(symlink("/dev/fd/1", (dir / "fd1").c_str()), 0);
  // The device is made in the scratch directory with the numbers of /dev/null, so that the real
  // one is never at risk.
  const bool root = geteuid() == 0;  // only root makes a device (of /dev/null's numbers)
  if (root) {
    ASSERT_EQ(mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  // Uses lstat, which looks at the name itself and does not follow it. With stat, a link would
  // appear as the type of whatever it points to.
  auto isA = [](const std::string& path, mode_t type) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
  };
  struct Case {
    const char* command;
    const char* reference;  // the same conversion into a regular file
  } cases[] = {{"decode --to pbm in.qxr", "ref.pbm"},
               {"decode --to png in.qxr", "ref.png"},
               {"decode --to tiff in.qxr", "ref.tif"},
               {"encode in.pbm", "ref.qxr"}};
  // Moves into the scratch directory, so that the short names in the table work, and gives norv an
  // empty temporary directory to be inspected afterwards.
  const std::string prefix = "cd " + q(dir.path) + "; TMPDIR=" + q(tmp.path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string command = std::string(c.command) + " ";
    // The ordinary conversion into a regular file gives the bytes that each special path must
    // receive.
    ASSERT_EQ(runNorv(command + c.reference, prefix).status, 0);
    const std::vector<uint8_t> expected = readFile(dir / c.reference);
    // A FIFO, its reader started first; a norv that replaced the FIFO would
    // leave the reader waiting, for 20 s.
    RunResult r =
        runNorv(command + "fifo; s=$?; wait; exit $s",
                "cd " + q(dir.path) + "; timeout 20 cat fifo > got & TMPDIR=" + q(tmp.path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "got"), expected) << "through the FIFO";
    EXPECT_TRUE(isA(fifo, S_IFIFO));
    // /dev/stdout on a pipe and on a regular file.
    r = runNorv(command + "stdout | cat > got", prefix);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir / "got"), expected) << "through /dev/stdout to a pipe";
    // To a file the shell opened, through /dev/stdout and /dev/fd/1: the
    // file is written, not replaced by another of its name.
    for (const char* link : {"stdout", "fd1"}) {
      // Emptied for each link, since the shell opens the file with ">>" and the bytes are added at
      // its end.
      writeFile(dir / "got", {});
      struct stat before, after;
      ASSERT_EQ(stat((dir / "got").c_str(), &before), 0);
      r = runNorv(command + link + " >> got", prefix);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(dir / "got"), expected) << "through " << link << " to a file";
      ASSERT_EQ(stat((dir / "got").c_str(), &after), 0);
      // The same inode number before and after means that the same file was written. A new file
      // renamed into its place could hold the right bytes but would have another number.
      EXPECT_EQ(after.st_ino, before.st_ino) << "through " << link << " to a file";
      EXPECT_TRUE(isA(dir / link, S_IFLNK));
    }
    if (root) {
      r = runNorv(command + "null", prefix);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(isA(null, S_IFCHR)) << "the device was replaced";
    }
    // Temporary files made beside an output carry ".norv-" in their names, and those in $TMPDIR
    // begin with "norv".
    for (const std::string& name : listDir(dir.path))
      EXPECT_EQ(name.find(".norv-"), std::string::npos) << name << " left behind";
    for (const std::string& name : listDir(tmp.path))
      EXPECT_NE(name.rfind("norv", 0), 0u) << name << " left in $TMPDIR";
  }
}

// Reaches the input again by the same name, a hard link, a symbolic link, a batch directory and
// both standard streams. Comparing names would miss most of these; the files themselves have to be
// compared.
TEST(NorvOutput, TheOutputIsNeverTheInput) {
  ScratchDir dir;
  writePbm(dir / "s.pbm", documentLike(64, 48, 3));
  ASSERT_EQ(runNorv("encode " + q(dir / "s.pbm") + " " + q(dir / "x.qxr")).status, 0);
  // The contents are kept in memory, because the files on disk are what a mistake would destroy.
  const std::vector<uint8_t> pbm = readFile(dir / "s.pbm"), qxr = readFile(dir / "x.qxr");
  // The same files under other names: a hard link, a symbolic link, and the
  // names an --out-dir batch into the directory `out` would write.
  ASSERT_EQ(link((dir / "s.pbm").c_str(), (dir / "hard.qxr").c_str()), 0);
  ASSERT_EQ(symlink("x.qxr", (dir / "soft.pbm").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(link((dir / "s.pbm").c_str(), (dir / "out/s.qxr").c_str()), 0);
  ASSERT_EQ(symlink("../x.qxr", (dir / "out/x.pbm").c_str()), 0);
  const std::vector<std::string> before = listDir(dir.path);
  // The last case appends with ">>" because ">" would empty x.qxr in the shell before norv could
  // look at it. In the case before it, the input comes through standard input and the output is
  // the name of the same file.
  const char* cases[] = {
      "encode s.pbm s.pbm",
      "decode x.qxr x.qxr",
      "encode s.pbm hard.qxr",
      "decode x.qxr soft.pbm",
      "encode --out-dir out s.pbm",
      "decode --out-dir out x.qxr",
      "decode --to pbm - x.qxr < x.qxr",
      "decode --to pbm x.qxr - >> x.qxr",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    const RunResult r = runNorv(args, "cd " + q(dir.path) + ";");
    // Status 2, as for a mistake on the command line; the refusal has to come before the first
    // byte is written.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(" is the input itself (the same file); nothing was written\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir / "s.pbm"), pbm);
    EXPECT_EQ(readFile(dir / "x.qxr"), qxr);
    EXPECT_EQ(listDir(dir.path), before);
    // The links in the batch directory must also still be there, with no temporary file next to
    // them.
    EXPECT_EQ(listDir(dir / "out"), (std::vector<std::string>{"s.qxr", "x.pbm"}));
  }
}

TEST(NorvOutput, ANameThatSaysAnotherFormatNeedsForce) {
  ScratchDir dir;
  writePbm(dir / "in.pbm", documentLike(64, 48, 5));
  ASSERT_EQ(runNorv("encode " + q(dir / "in.pbm") + " " + q(dir / "in.qxr")).status, 0);
  struct Case {
    const char* args;
    const char* output;
    int status;
    const char* says;   // refused: part of the message
    InputKind written;  // converted: what the output holds
  } cases[] = {
      {"encode in.pbm",
       "out.png",
       2,
       "the name out.png says PNG, but encode writes the Norv "
       "Proprietary format (.qxr); rename it or give --force",
       {}},
      {"encode in.pbm", "out.JPG", 2, "says JPEG, but encode writes", {}},
      {"encode in.pbm", "out.tiff", 2, "says TIFF, but encode writes", {}},
      {"encode in.pbm", "out.pbm", 2, "says PBM, but encode writes", {}},
      {"encode --force in.pbm", "out.png", 0, "", InputKind::Qxr},
      {"encode in.pbm", "out.qxr", 0, "", InputKind::Qxr},
      {"encode in.pbm", "out", 0, "", InputKind::Qxr},
      {"encode in.pbm", "out.page", 0, "", InputKind::Qxr},
      {"decode --to png in.qxr",
       "o.pbm",
       2,
       "the name o.pbm says PBM, but --to asks for PNG; rename it or give --force",
       {}},
      {"decode --to tiff in.qxr", "o.png", 2, "says PNG, but --to asks for TIFF", {}},
      {"decode --to pbm in.qxr", "o.tif", 2, "says TIFF, but --to asks for PBM", {}},
      {"decode --to pbm in.qxr", "o.jpeg", 2, "says JPEG, but --to asks for PBM", {}},
      {"decode in.qxr",
       "o.jpg",
       2,
       "the name o.jpg says JPEG, which decode does not write; name it .pbm, .png, .tif or .pdf "
       "(or give --to and --force)",
       {}},
      {"decode in.qxr", "o.qxr", 2, "says Norv Proprietary, which decode does not write", {}},
      {"decode --to png --force in.qxr", "o.pbm", 0, "", InputKind::Png},
      {"decode --to plain-pbm in.qxr", "o.pbm", 0, "", InputKind::Pbm},
      {"decode --to pbm in.qxr", "o.pnm", 0, "", InputKind::Pbm},
      {"decode in.qxr", "o.pnm", 0, "", InputKind::Pbm},
      {"decode --to tiff in.qxr", "o.TIF", 0, "", InputKind::Tiff},
      {"decode --to png in.qxr", "o.page", 0, "", InputKind::Png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.output);
    const RunResult r = runNorv(std::string(c.args) + " " + c.output, "cd " + q(dir.path) + ";");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_FALSE(fileExists(dir / c.output));
      continue;
    }
    const std::vector<uint8_t> bytes = readFile(dir / c.output);
    EXPECT_EQ(sniffKind(bytes.data(), bytes.size()), c.written);
    unlink((dir / c.output).c_str());
  }
}

TEST(NorvOutput, AReplacedFileKeepsItsModeOwnerAndLinks) {
  ScratchDir dir;
  writePbm(dir / "in.pbm", documentLike(64, 48, 6));
  ASSERT_EQ(runNorv("encode " + q(dir / "in.pbm") + " " + q(dir / "ref.qxr")).status, 0);
  const std::vector<uint8_t> ref = readFile(dir / "ref.qxr"), old = {'o', 'l', 'd'};
  const std::string in = q(dir / "in.pbm");
  // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. A
  // file that cannot be examined gives 0, which none of the expected modes equals.
  auto modeOf = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // The mode of a file replaced, whatever the umask; a new file's from the umask.
  for (mode_t mode : {0600u, 0640u, 0751u, 0444u}) {
    writeFile(dir / "m.qxr", old);
    ASSERT_EQ(chmod((dir / "m.qxr").c_str(), mode), 0);
    const RunResult r = runNorv("encode " + in + " " + q(dir / "m.qxr"), "umask 022;");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "m.qxr"), ref);
    EXPECT_EQ(modeOf(dir / "m.qxr"), mode) << std::oct << mode;
  }
  ASSERT_EQ(runNorv("encode " + in + " " + q(dir / "new.qxr"), "umask 027;").status, 0);
  // A new file asks for 0666, and umask 027 takes away group write and everything for others:
  // 0640.
  EXPECT_EQ(modeOf(dir / "new.qxr"), 0640u);
  // The owner, where we may set it: only root gives a file away.
  if (geteuid() == 0) {
    writeFile(dir / "o.qxr", old);
    ASSERT_EQ(chown((dir / "o.qxr").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "o.qxr").c_str(), 0640), 0);
    // The new file belongs to root at first, so owner, group and mode all have to be copied from
    // the old one.
    ASSERT_EQ(runNorv("encode " + in + " " + q(dir / "o.qxr")).status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "o.qxr").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // Symbolic links are written through, as cp does: relative into another
  // directory, a chain of two, absolute, and dangling (the file it names is made).
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // Two real files in a subdirectory serve as targets; sub/made.qxr is left out on purpose, for
  // the link that points to nothing yet.
  writeFile(dir / "sub/t.qxr", old);
  writeFile(dir / "sub/abs.qxr", old);
  ASSERT_EQ(symlink("sub/t.qxr", (dir / "rel.qxr").c_str()), 0);
  ASSERT_EQ(symlink("rel.qxr", (dir / "chain.qxr").c_str()), 0);
  ASSERT_EQ(symlink((dir / "sub/abs.qxr").c_str(), (dir / "abs.qxr").c_str()), 0);
  ASSERT_EQ(symlink("sub/made.qxr", (dir / "dangling.qxr").c_str()), 0);
  struct Case {
    const char* link;
    const char* file;
  } cases[] = {{"rel.qxr", "sub/t.qxr"},
               {"chain.qxr", "sub/t.qxr"},
               {"abs.qxr", "sub/abs.qxr"},
               {"dangling.qxr", "sub/made.qxr"}};
  for (const Case& c : cases) {
    // Put back to the old content each time, because two of the links lead to this file and the
    // second case would otherwise find the result of the first.
    writeFile(dir / "sub/t.qxr", old);
    const RunResult r = runNorv("encode " + in + " " + q(dir / c.link));
    EXPECT_EQ(r.status, 0) << c.link << ": " << r.err;
    struct stat st;
    // lstat shows the link itself: it must still be a link and not a regular file put in its
    // place.
    EXPECT_TRUE(lstat((dir / c.link).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.link;
    EXPECT_EQ(readFile(dir / c.file), ref) << c.link;
  }
  // The output went into the directory of the target, so a temporary file left there would show in
  // this list.
  EXPECT_EQ(listDir(dir / "sub"), (std::vector<std::string>{"abs.qxr", "made.qxr", "t.qxr"}));
  for (const std::string& name : listDir(dir.path))
    EXPECT_EQ(name.find(".norv-"), std::string::npos) << name << " left behind";
}

// A run whose standard input stalls: norv reads `feed` from a FIFO that stays
// open, so it sits in the middle of an output. Once it has a file open in
// `dir` (and `ready`, a shell test, holds), the directory is listed into
// `during` and norv gets `signal`; `rest` is written after the signal, and
// the FIFO closed. `status` is norv's exit status as the shell sees it.
struct StalledRun {
  std::string args;  // after "norv", run in `dir`
  std::vector<uint8_t> feed, rest;
  std::string ready = "true";
  std::string signal;
  std::string shellPrefix;  // e.g. "trap '' HUP;"
  int status = -1;
  std::vector<std::string> during;
};

void runStalled(const std::string& dir, StalledRun& run) {
  ScratchDir side;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  writeFile(side / "feed", run.feed);
  writeFile(side / "rest", run.rest);
  const std::string fifo = q(side / "in");
  // Waits at most 20 s for norv to open its output: /proc names the files it
  // holds, unnamed ones as "DIR/#INODE (deleted)".
  const std::string script = "cd " + q(dir) + "; mkfifo " + fifo + "; " + run.shellPrefix +
                             " '" NORV_BINARY "' " + run.args + " < " + fifo +
                             " 2> /dev/null & pid=$!; exec 3> " + fifo + "; cat " +
                             q(side / "feed") + " >&3; for i in $(seq 400); do { " + run.ready +
                             "; } && ls -l /proc/$pid/fd " + "2> /dev/null | grep -qF -- ' -> " +
                             real + "/' && break; sleep 0.05; done; ls -A > " + q(side / "during") +
                             "; kill -" + run.signal + " $pid; cat " + q(side / "rest") +
                             " >&3; exec 3>&-; wait $pid; echo $? > " + q(side / "status");
  writeFile(side / "run.sh", bytesOf(script));
  ASSERT_EQ(std::system(("bash " + q(side / "run.sh")).c_str()), 0);
  const std::vector<uint8_t> status = readFile(side / "status");
  run.status = std::atoi(std::string(status.begin(), status.end()).c_str());
  const std::vector<uint8_t> during = readFile(side / "during");
  run.during.clear();
  std::string name;
  for (uint8_t c : during) {
    if (c != '\n') {
      name += static_cast<char>(c);
      continue;
    }
    run.during.push_back(name);
    name.clear();
  }
  std::sort(run.during.begin(), run.during.end());
}

// The stalled conversions: to a new file, over an old one, the pages of a
// PBM stream (two done, the third under way), and a decode.
struct StallCase {
  const char* what;
  std::string args;
  std::vector<uint8_t> feed;
  std::string ready;
  bool existing;                   // o.qxr holds "old" before the run
  std::vector<std::string> after;  // what the directory holds after a kill
};

std::vector<StallCase> stallCases(const ScratchDir& data) {
  const std::string page = pbmBytes(documentLike(40, 30, 4));
  writePbm(data / "big.pbm", documentLike(400, 3000, 5));
  EXPECT_EQ(runNorv("encode " + q(data / "big.pbm") + " " + q(data / "big.qxr")).status, 0);
  std::vector<uint8_t> cut = readFile(data / "big.qxr");
  cut.resize(cut.size() / 2);
  return {
      {"a new file", "encode - o.qxr", bytesOf("P4\n8 100\n"), "true", false, {}},
      {"over an old file", "encode - o.qxr", bytesOf("P4\n8 100\n"), "true", true, {"o.qxr"}},
      {"pages",
       "encode - o.qxr",
       bytesOf(page + page + "P4\n8 100\n"),
       "[ -e o-002.qxr ]",
       false,
       {"o-001.qxr", "o-002.qxr"}},
      {"a decode", "decode --to png - o.png", cut, "true", false, {}},
  };
}

// A stall case run in `dir` and stopped by SIG`signal`, with o.qxr holding
// "old" before it where the case says.
StalledRun runStallCase(const std::string& dir, const StallCase& c, const char* signal) {
  if (c.existing) writeFile(dir + "/o.qxr", {'o', 'l', 'd'});
  StalledRun run;
  run.args = c.args;
  run.feed = c.feed;
  run.ready = c.ready;
  run.signal = signal;
  runStalled(dir, run);
  return run;
}

// The end of a stall case stopped by a signal of this number: the status of
// the signal, and the directory as the case says, an old o.qxr untouched.
void expectStallEnd(const std::string& dir, const StallCase& c, const StalledRun& run, int number) {
  EXPECT_EQ(run.status, 128 + number);
  EXPECT_EQ(listDir(dir), c.after);
  if (c.existing) {
    EXPECT_EQ(readFile(dir + "/o.qxr"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  }
}

TEST(NorvOutput, AKilledRunLeavesNoFileBehind) {
  ScratchDir data;
  const std::vector<StallCase> cases = stallCases(data);
  const struct {
    const char* name;
    int number;
  } signals[] = {{"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}};
  for (const StallCase& c : cases) {
    for (const auto& sig : signals) {
      SCOPED_TRACE(std::string(c.what) + ", SIG" + sig.name);
      ScratchDir dir;
      const StalledRun run = runStallCase(dir.path, c, sig.name);
      // The output under way has no name, not even while it is written.
      EXPECT_EQ(run.during, c.after);
      expectStallEnd(dir.path, c, run, sig.number);
    }
  }
}

// Where the file system makes no unnamed files, the output under way is a
// named temporary file, which every terminating signal that can be caught
// removes (SIGKILL cannot be).
TEST(NorvOutput, AnInterruptRemovesTheNamedTemporaryFile) {
  NoUnnamedFilesDir dir;
  if (dir.path.empty()) GTEST_SKIP() << dir.why;
  ScratchDir data;
  const std::vector<StallCase> cases = stallCases(data);
  const struct {
    const char* name;
    int number;
  } signals[] = {{"TERM", SIGTERM}, {"HUP", SIGHUP},       {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                 {"ALRM", SIGALRM}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"XCPU", SIGXCPU}};
  for (const StallCase& c : cases) {
    for (const auto& sig : signals) {
      SCOPED_TRACE(std::string(c.what) + ", SIG" + sig.name);
      const StalledRun run = runStallCase(dir.path, c, sig.name);
      size_t temporaries = 0;
      for (const std::string& name : run.during)
        temporaries += name.find(".norv-") != std::string::npos;
      EXPECT_EQ(temporaries, 1u) << "no temporary file while converting";
      // A signal that dumps core has the status of its own number too.
      expectStallEnd(dir.path, c, run, sig.number);
      for (const std::string& name : listDir(dir.path)) unlink((dir / name).c_str());
    }
  }
}

// A signal ignored when norv starts (nohup, trap '' SIG) does not end it.
TEST(NorvOutput, AnIgnoredSignalStaysIgnored) {
  ScratchDir dir;
  const Bitmap b = documentLike(8, 100, 7);
  const std::string pbm = pbmBytes(b);
  const size_t head = std::string("P4\n8 100\n").size();
  for (const char* sig : {"HUP", "USR1", "ALRM"}) {
    SCOPED_TRACE(sig);
    StalledRun run;
    run.args = "encode - o.qxr";
    run.feed = bytesOf(pbm.substr(0, head));
    run.rest = bytesOf(pbm.substr(head));
    run.signal = sig;
    run.shellPrefix = std::string("trap '' ") + sig + ";";
    runStalled(dir.path, run);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(runNorv("decode " + q(dir / "o.qxr") + " " + q(dir / "o.pbm")).status, 0);
    EXPECT_EQ(readPbmFile(dir / "o.pbm"), b);
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"o.pbm", "o.qxr"}));
    unlink((dir / "o.pbm").c_str());
  }
}

TEST(NorvBatch, OutDirWithJobsConvertsTheGoodFilesAndNamesTheBad) {
  ScratchDir dir;
  ScratchDir outSerial, outParallel;
  std::string inputs;
  for (uint32_t i = 0; i < 12; ++i) {
    const std::string name = (dir / "p").append(std::to_string(i)).append(".pbm");
    writePbm(name, documentLike(100 + i, 50 + i, i));
    inputs.append(" ").append(q(name));
  }
  writeFile(dir / "bad.pbm", {'P', '4', '\n', '9'});
  inputs.append(" ").append(q(dir / "bad.pbm"));

  RunResult serial = runNorv("encode --out-dir " + q(outSerial.path) + inputs);
  RunResult parallel = runNorv("encode -j 4 --out-dir " + q(outParallel.path) + inputs);
  EXPECT_EQ(serial.status, 1);
  EXPECT_EQ(parallel.status, 1);
  EXPECT_EQ(parallel.err, "norv: " + (dir / "bad.pbm") + ": header ends before the height\n");
  const std::vector<std::string> names = listDir(outSerial.path);
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(listDir(outParallel.path), names);
  for (const std::string& n : names)
    EXPECT_EQ(readFile(outParallel / n), readFile(outSerial / n)) << n;

  // Decoding the batch back, to TIFF.
  std::string qxrs;
  for (const std::string& n : names) qxrs.append(" ").append(q(outSerial / n));
  RunResult back = runNorv("decode -j3 --to tiff --out-dir " + q(outParallel.path) + qxrs);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(fileExists(outParallel / "p11.tif"));

  // Two inputs that would write the same output: the second is refused.
  ScratchDir other;
  writePbm(other / "p0.pbm", documentLike(10, 10, 1));
  RunResult clash = runNorv("encode --out-dir " + q(outSerial.path) + " " + q(dir / "p0.pbm") +
                            " " + q(other / "p0.pbm"));
  EXPECT_EQ(clash.status, 2);
  EXPECT_NE(clash.err.find("is also that of"), std::string::npos) << clash.err;
}

// The web page's encoder is held to the files beside its test inputs: they
// must stay what norv encode makes of those inputs, byte for byte.
TEST(NorvEncode, TheWebPagesExpectedFilesAreItsOwn) {
  const std::string data = NORV_WEB_TEST_DATA;
  ScratchDir out;
  size_t inputs = 0;
  for (const std::string& name : listDir(data)) {
    const size_t dot = name.rfind('.');
    const std::string ext = name.substr(dot);
    if (ext != ".png" && ext != ".pbm") continue;
    ++inputs;
    const std::string stem = name.substr(0, dot);
    const RunResult r = runNorv("encode " + q(data + "/" + name) + " " + q(out / (stem + ".qxr")));
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(readFile(out / (stem + ".qxr")), readFile(data + "/" + stem + ".qxr")) << name;
  }
  EXPECT_GT(inputs, 0u);  // the directory is there and holds them
}

// A missing --out-dir is made with its parents, as mkdir -p makes it, and
// holds what an existing one would; a file in the way stays as it was.
TEST(NorvBatch, OutDirIsMadeWhenMissing) {
  ScratchDir dir, existing;
  writePbm(dir / "a.pbm", documentLike(120, 40, 3));
  writePbm(dir / "b.pbm", documentLike(33, 70, 4));
  const std::string inputs = " " + q(dir / "a.pbm") + " " + q(dir / "b.pbm");
  ASSERT_EQ(runNorv("encode --out-dir " + q(existing.path) + inputs).status, 0);
  for (const std::string& made : {dir / "new", dir / "deep/er/still/", dir / "x//y"}) {
    const RunResult r = runNorv("encode --out-dir " + q(made) + inputs);
    EXPECT_EQ(r.status, 0) << made << ": " << r.err;
    EXPECT_EQ(listDir(made), (std::vector<std::string>{"a.qxr", "b.qxr"})) << made;
    for (const char* n : {"a.qxr", "b.qxr"})
      EXPECT_EQ(readFile(made + "/" + n), readFile(existing / n)) << made << n;
  }
  writeFile(dir / "file", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  for (const std::string& blocked : {dir / "file", dir / "file/sub", dir / "dangling"}) {
    const RunResult r = runNorv("encode --out-dir " + q(blocked) + inputs);
    EXPECT_NE(r.status, 0) << blocked;
    EXPECT_NE(r.err.find("norv: " + blocked + ": "), std::string::npos) << r.err;
  }
  EXPECT_EQ(readFile(dir / "file"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fileExists(dir / "nowhere"));  // a link is not followed to make its target
}

// A multi-page TIFF made by libtiff's tiffcp from three pages: one file per
// page, each as tiffsplit's page of it encodes alone.
TEST(NorvPages, MultiPageTiffGivesOneFilePerPage) {
  ScratchDir dir, split, outDir;
  // The pages differ in size, content and compression, so one page converted with the settings of
  // another would be noticed.
  const std::vector<TiffPage> pages = {{documentLike(300, 200, 1), COMPRESSION_CCITTFAX4},
                                       {noise(77, 31, 2), COMPRESSION_NONE},
                                       {documentLike(1728, 100, 3), COMPRESSION_CCITTFAX3}};
  std::string parts;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string part = dir / ("part" + std::to_string(i) + ".tif");
    writeTiff(part, {pages[i]});
    parts += " " + q(part);
  }
  ASSERT_EQ(sh("tiffcp" + parts + " " + q(dir / "m.tif")), 0);
  // tiffsplit adds "aaa", "aab" and so on to the prefix "p"; its single pages are the standard for
  // each page that norv takes out.
  ASSERT_EQ(sh("tiffsplit " + q(dir / "m.tif") + " " + q(split / "p")), 0);
  const std::vector<std::string> single = listDir(split.path);
  ASSERT_EQ(single, (std::vector<std::string>{"paaa.tif", "paab.tif", "paac.tif"}));

  RunResult r = runNorv("encode " + q(dir / "m.tif") + " " + q(dir / "out.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // With several pages the name given serves only as a pattern, so no file of exactly that name
  // may appear.
  EXPECT_FALSE(fileExists(dir / "out.qxr"));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    // Page numbers have three digits; the fixed "00" here is enough for up to nine pages.
    const std::string page = dir / ("out-00" + std::to_string(i + 1) + ".qxr");
    ASSERT_EQ(runNorv("encode " + q(split / single[i]) + " " + q(dir / "one.qxr")).status, 0);
    // Compared twice: as a file against the single page encoded alone, and below by its pixels
    // against the bitmap it was made from.
    EXPECT_EQ(readFile(page), readFile(dir / "one.qxr"));
    ASSERT_EQ(runNorv("decode " + q(page) + " " + q(dir / "page.pbm")).status, 0);
    EXPECT_EQ(readPbmFile(dir / "page.pbm"), pages[i].bits);
  }
  // --page chooses one, written to the name given.
  r = runNorv("encode --page 2 " + q(dir / "m.tif") + " " + q(dir / "two.qxr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "two.qxr"), readFile(dir / "out-002.qxr"));
  r = runNorv("encode --page 4 " + q(dir / "m.tif") + " " + q(dir / "four.qxr"));
  EXPECT_EQ(r.status, 1);
  // The message gives the number of pages there are, and the status is 1 because the fault lies in
  // the input and not in the form of the option.
  EXPECT_NE(r.err.find("has no page 4 (pages: 3)"), std::string::npos) << r.err;
  // Standard input (a TIFF is copied to a scratch file), and --out-dir.
  r = runNorv("encode - " + q(dir / "in.qxr") + " <" + q(dir / "m.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = runNorv("encode --out-dir " + q(outDir.path) + " " + q(dir / "m.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDir(outDir.path),
            (std::vector<std::string>{"m-001.qxr", "m-002.qxr", "m-003.qxr"}));
  for (const char* n : {"-001.qxr", "-002.qxr", "-003.qxr"}) {
    // Standard input, a named output and --out-dir must lead to the same three files, apart from
    // the first part of their names.
    EXPECT_EQ(readFile(dir / (std::string("in") + n)), readFile(dir / (std::string("out") + n)));
    EXPECT_EQ(readFile(outDir / (std::string("m") + n)), readFile(dir / (std::string("out") + n)));
  }
  // Standard output takes one page: nothing is written.
  r = runNorv("encode " + q(dir / "m.tif") + " -");
  EXPECT_EQ(r.status, 2);
  // The refusal must come before any byte goes out, because a reader of standard output could not
  // take it back.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("has 3 pages, and standard output takes one; give --page N"),
            std::string::npos)
      << r.err;
}

TEST(NorvPages, ADamagedPageIsNamedAndTheOthersAreStillConverted) {
  // Damages a file of three pages in two ways. A page whose strip is gone leaves the pages after
  // it reachable; a broken link hides the pages behind it, so conversion can go only as far as the
  // link.
  const std::vector<TiffPage> pages = {{documentLike(100, 40, 1), COMPRESSION_NONE},
                                       {documentLike(100, 40, 2), COMPRESSION_NONE},
                                       {documentLike(100, 40, 3), COMPRESSION_NONE}};
  struct Case {
    const char* name;
    TiffDamage damage;
    // Counted from 0 for damageTiff, while the messages count from 1. In the second case page 1
    // here is the one whose link is broken, and so page 3 is the one reported.
    uint32_t page;  // from 0
    const char* says;
    std::vector<std::string> written;
  } cases[] = {
      {"the strip of page 2 past the end",
       TiffDamage::Strip,
       1,
       "page 2 of 3: ",
       {"m.tif", "out-001.qxr", "out-003.qxr"}},
      {"the link from page 2 to page 3 broken",
       TiffDamage::NextDirectory,
       1,
       "page 3: its directory cannot be read",
       {"m.tif", "out-001.qxr", "out-002.qxr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeTiff(dir / "m.tif", pages);
    damageTiff(dir / "m.tif", c.page, c.damage);
    const RunResult r = runNorv("encode " + q(dir / "m.tif") + " " + q(dir / "out.qxr"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("norv: " + (dir / "m.tif") + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // One damaged page gives one line, not a further line for each consequence.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(listDir(dir.path), c.written);
    // In both lists the second name is out-001.qxr, the first page, which has to be correct
    // whatever happens to the later ones.
    ASSERT_EQ(runNorv("decode " + q(dir / c.written[1]) + " " + q(dir / "p.pbm")).status, 0);
    EXPECT_EQ(readPbmFile(dir / "p.pbm"), pages[0].bits);
  }
}

// netpbm reads images one after another in one file or stream; pamsplit cuts
// such a stream into files, and norv must give the same pages.
TEST(NorvPages, PbmImagesOneAfterAnotherAsPamsplitCutsThem) {
  const Bitmap a = documentLike(120, 60, 1), b = noise(33, 17, 2), c = documentLike(8, 300, 3);
  // The second image in the plain form of PBM, with a comment line and the samples as digits
  // separated by spaces. It puts a change from raw to plain and back into one stream.
  std::string plainB = "P1\n# plain\n33 17\n";
  for (uint32_t y = 0; y < b.height; ++y) {
    for (uint32_t x = 0; x < b.width; ++x) plainB += b.pixel(x, y) ? "1 " : "0 ";
    plainB += "\n";
  }
  struct Case {
    const char* name;
    std::string stream;
    bool pipe;
    std::vector<Bitmap> pages;
  } cases[] = {
      {"two raw images", pbmBytes(a) + pbmBytes(b), false, {a, b}},
      {"raw, plain and raw, whitespace between",
       pbmBytes(a) + "\n\n" + plainB + " \n" + pbmBytes(c),
       false,
       {a, b, c}},
      {"the same on a pipe", pbmBytes(a) + "\n\n" + plainB + " \n" + pbmBytes(c), true, {a, b, c}},
  };
  // The third case sends the same bytes through a pipe, where norv cannot go back to find the
  // start of the next image.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDir dir, pieces;
    writeFile(dir / "s.pbm", bytesOf(k.stream));
    const RunResult r =
        k.pipe ? runNorv("encode - " + q(dir / "s.qxr"), "cat " + q(dir / "s.pbm") + " |")
               : runNorv("encode " + q(dir / "s.pbm") + " " + q(dir / "s.qxr"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // pamsplit replaces %d with the number of the image counted from 0, while norv counts its
    // pages from 1; hence p0.pbm belongs to s-001.qxr.
    ASSERT_EQ(sh("pamsplit " + q(dir / "s.pbm") + " " + q(pieces / "p%d.pbm") + " 2>/dev/null"), 0);
    std::vector<std::string> expected = {"s.pbm"};
    for (size_t i = 0; i < k.pages.size(); ++i) {
      const std::string page = dir / ("s-00" + std::to_string(i + 1) + ".qxr");
      expected.push_back("s-00" + std::to_string(i + 1) + ".qxr");
      ASSERT_EQ(runNorv("encode " + q(pieces / ("p" + std::to_string(i) + ".pbm")) + " " +
                        q(pieces / "one.qxr"))
                    .status,
                0);
      EXPECT_EQ(readFile(page), readFile(pieces / "one.qxr")) << "page " << i + 1;
      ASSERT_EQ(runNorv("decode " + q(page) + " " + q(pieces / "page.pbm")).status, 0);
      EXPECT_EQ(readPbmFile(pieces / "page.pbm"), k.pages[i]) << "page " << i + 1;
    }
    // The list of the directory comes back in sorted order, and "-" sorts before ".", so s-001.qxr
    // comes before s.pbm.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDir(dir.path), expected);
  }
}

TEST(NorvPages, PbmStreamsThatEndBadlyOrHoldOnePage) {
  const Bitmap a = documentLike(120, 60, 1), b = noise(33, 17, 2);
  // 40 bytes are the 9 of the header and 31 of the rows. At 5 bytes a row that is six whole rows
  // and one byte of the seventh.
  const std::string cut = pbmBytes(b).substr(0, 40);
  // Each case names the files that must exist afterwards. A stream that turns out to hold one
  // image keeps the plain name s.qxr; once a second image begins, even a bad one, the first is
  // written as s-001.qxr.
  struct Case {
    const char* name;
    std::string options;
    std::string stream;
    std::string output;
    int status;
    const char* says;  // in the message; "" for none
    std::vector<std::string> written;
  } cases[] = {
      {"one image and whitespace", "", pbmBytes(a) + "\n \n", "s.qxr", 0, "", {"s.pbm", "s.qxr"}},
      {"one image and bytes that are no image",
       "",
       pbmBytes(a) + "trailer",
       "s.qxr",
       0,
       "note: what follows the last image is not a netpbm image; ignored",
       {"s.pbm", "s.qxr"}},
      {"a cut second image",
       "",
       pbmBytes(a) + cut,
       "s.qxr",
       1,
       "page 2: truncated",
       {"s-001.qxr", "s.pbm"}},
      {"a grey second image",
       "",
       pbmBytes(a) + "P5\n2 2\n255\n1234",
       "s.qxr",
       1,
       "page 2: is a greyscale or colour netpbm image",
       {"s-001.qxr", "s.pbm"}},
      {"two images to standard output",
       "",
       pbmBytes(a) + pbmBytes(b),
       "-",
       2,
       "holds more than one image, and standard output takes one",
       {"s.pbm"}},
      {"--page 2", "--page 2", pbmBytes(a) + pbmBytes(b), "s.qxr", 0, "", {"s.pbm", "s.qxr"}},
      {"--page 3 of 2",
       "--page 3",
       pbmBytes(a) + pbmBytes(b),
       "s.qxr",
       1,
       "has no page 3 (pages: 2)",
       {"s.pbm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "s.pbm", bytesOf(c.stream));
    const std::string out = c.output == "-" ? "-" : q(dir / c.output);
    const RunResult r = runNorv("encode " + c.options + " " + q(dir / "s.pbm") + " " + out);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty string in the table means that norv must say nothing at all on standard error.
    if (*c.says)
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, "");
    // Matters most for the case with "-" as output: although the first image is good, not one byte
    // of it may be written.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listDir(dir.path), c.written);
  }
  // What --page 2 wrote is the second image alone.
  ScratchDir dir;
  writePbm(dir / "b.pbm", b);
  writeFile(dir / "s.pbm", bytesOf(pbmBytes(a) + pbmBytes(b)));
  ASSERT_EQ(runNorv("encode --page 2 " + q(dir / "s.pbm") + " " + q(dir / "two.qxr")).status, 0);
  ASSERT_EQ(runNorv("encode " + q(dir / "b.pbm") + " " + q(dir / "b.qxr")).status, 0);
  // The pages differ in size and content, so equal files show that the right one was chosen and
  // that no data of its neighbour came along.
  EXPECT_EQ(readFile(dir / "two.qxr"), readFile(dir / "b.qxr"));
}

// The pages of one input must not take another input's output.
TEST(NorvPages, APageNamedLikeAnotherInputsOutputIsRefused) {
  ScratchDir dir, out;
  writeTiff(dir / "m.tif",
            {{documentLike(50, 20, 1)}, {documentLike(50, 20, 2)}, {documentLike(50, 20, 3)}});
  const Bitmap other = noise(20, 20, 4);
  // In a batch this file becomes m-002.qxr, the same name that the second page of m.tif would
  // take.
  writePbm(dir / "m-002.pbm", other);
  const RunResult r = runNorv("encode --out-dir " + q(out.path) + " " + q(dir / "m.tif") + " " +
                              q(dir / "m-002.pbm"));
  EXPECT_EQ(r.status, 2) << r.err;
  // The page is refused, not the other input, and the message names both sides of the clash.
  EXPECT_NE(r.err.find("page 2 of 3: its output " + (out / "m-002.qxr") + " is also that of " +
                       (dir / "m-002.pbm")),
            std::string::npos)
      << r.err;
  // Pages 1 and 3 are still written, and m-002.qxr is there as well; the decode below shows that
  // it comes from the PBM.
  EXPECT_EQ(listDir(out.path), (std::vector<std::string>{"m-001.qxr", "m-002.qxr", "m-003.qxr"}));
  ASSERT_EQ(runNorv("decode " + q(out / "m-002.qxr") + " " + q(dir / "back.pbm")).status, 0);
  EXPECT_EQ(readPbmFile(dir / "back.pbm"), other);
}

// Whether l is the whole of a progress line of three files as it shows between
// the terminal's escapes: "[Knorv: N/3 files[ (some failed)], M rows", N 0 to 3.
bool isProgressLine(std::string_view l) {
  constexpr std::string_view kStart = "[Knorv: ", kFiles = "/3 files", kFailed = " (some failed)";
  if (!l.starts_with(kStart)) return false;
  l.remove_prefix(kStart.size());
  if (l.empty() || l[0] < '0' || l[0] > '3') return false;
  l.remove_prefix(1);
  if (!l.starts_with(kFiles)) return false;
  l.remove_prefix(kFiles.size());
  if (l.starts_with(kFailed)) l.remove_prefix(kFailed.size());
  if (!l.starts_with(", ")) return false;
  l.remove_prefix(2);
  const size_t digits = l.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && l.substr(digits) == " rows";
}

// On a terminal the progress line counts files against a total known from the
// start; rows are counted without one, since how many an input holds shows
// only as its pages are read.
TEST(NorvBatch, TheProgressLineTotalIsTheNumberOfFiles) {
  ScratchDir dir, out;
  writePbm(dir / "a.pbm", documentLike(50, 40, 1));
  writePbm(dir / "b.pbm", documentLike(50, 40, 2));
  // The first input stalls after its header, long enough for a few lines.
  const char* wrapper = std::getenv("NORV_TEST_WRAPPER");
  const std::string norv = std::string(wrapper ? wrapper : "") + " '" NORV_BINARY "'";
  const std::string script =
      "mkfifo " + q(dir / "slow.pbm") + "; ( exec 3>" + q(dir / "slow.pbm") +
      "; printf 'P4\\n8 100\\n' >&3; sleep 1.2; head -c 100 /dev/zero >&3 ) & script -qec \"" +
      norv + " encode --out-dir " + q(out.path) + " " + q(dir / "slow.pbm") + " " +
      q(dir / "a.pbm") + " " + q(dir / "b.pbm") + "\" /dev/null >" + q(dir / "tty") +
      "; echo $? >" + q(dir / "status") + "; wait";
  writeFile(dir / "run.sh", bytesOf(script));
  ASSERT_EQ(sh("bash " + q(dir / "run.sh")), 0);
  const std::vector<uint8_t> status = readFile(dir / "status");
  EXPECT_EQ(std::string(status.begin(), status.end()), "0\n");
  EXPECT_EQ(listDir(out.path), (std::vector<std::string>{"a.qxr", "b.qxr", "slow.qxr"}));
  const std::vector<uint8_t> tty = readFile(dir / "tty");
  std::string text(tty.begin(), tty.end());
  for (char& c : text)
    if (c == '\r' || c == '\033') c = '\n';
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string l = text.substr(at, end - at);
    if (l.find("norv: ") != std::string::npos) {
      EXPECT_TRUE(isProgressLine(l)) << l;
      ++lines;
    }
    at = end + 1;
  }
  EXPECT_GT(lines, 0u) << text;
}

TEST(NorvCommandLine, UsageErrorsHelpAndVersion) {
  struct Case {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"", 2, "no command given"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"encode a.pbm", 2, "takes an input and an output"},
      {"encode --xres 0 a b", 2, "--xres takes a number from 1 to 65535"},
      {"encode --threshold 300 a b", 2, "--threshold takes a number from 0 to 256"},
      {"encode --orientation 2 a b", 2, "takes 1 (top row first) or 4"},
      {"encode --bogus a b", 2, "unknown option '--bogus'"},
      {"decode --to gif a b", 2, "--to takes pbm, plain-pbm, png, tiff or pdf, not 'gif'"},
      {"decode --compression jpeg a b", 2, "--compression takes g4"},
      {"decode -j 65 --out-dir /tmp a", 2, "-j takes a number from 0 to 64"},
      {"decode --out-dir /dev/null/x a.qxr", 2, "norv: /dev/null/x: Not a directory\n"},
      {"decode --out-dir /dev/null a.qxr", 2, "norv: /dev/null: not a directory\n"},
      {"info", 2, "info needs at least one file"},
  };
  for (const Case& c : cases) {
    const RunResult r = runNorv(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
  }
  RunResult help = runNorv("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* s :
       {"Exit status:", "  3  an output could not be written", "Limits:", "--threshold N",
        "from the stored samples\n                    with no gamma correction", "--out-dir DIR",
        "-j N", "--force", "--max-pixels N|none", "default 4294967296", "--keep-stored-order",
        "OUT.qxr becomes OUT-001.qxr, OUT-002.qxr", "--page N"})
    EXPECT_NE(help.out.find(s), std::string::npos) << s;
  RunResult version = runNorv("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("norv ", 0), 0u);
}

}  // namespace
}  // namespace norv::tool::test

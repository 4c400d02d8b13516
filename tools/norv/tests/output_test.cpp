// SPDX-License-Identifier: Apache-2.0
// The output side of norv below the command line: what a writer that opens
// its output by name reaches, and how each writer reports a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/kernel_services.h"
#include "output_file.h"
#include "pbm_writer.h"
#include "pdf_writer.h"
#include "png_writer.h"
#include "tiff_writer.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// Opens a name as the filter's save does, through the kernel stand-in:
// read-write, created, truncated; no guard against links.
bool writeAsTheFilterDoes(const std::string& name, const std::string& text) {
  const int32_t h = krnOpen(name.c_str(), KRN_OPEN_CREATE | KRN_OPEN_READ_WRITE, KRN_PERM_WRITE);
  if (h == KRN_BAD_HANDLE) return false;
  const bool ok = krnWrite(h, text.data(), static_cast<uint32_t>(text.size())) ==
                  static_cast<int32_t>(text.size());
  return krnClose(h) == 0 && ok;
}

// Where the file system makes unnamed files, an output has no name in its
// directory until it is committed, whatever the writer's access; committed
// it has its target's name, over an old file or one that turned up since.
TEST(OutputFile, AnOutputHasNoNameUntilItIsCommitted) {
  struct Case {
    const char* what;
    OutputAccess access;
    bool existing;  // the target is there before the output begins
    bool turnsUp;   // another file takes the target's name before commit
    bool commit;    // else abandoned
  } cases[] = {
      {"new, by name", OutputAccess::Name, false, false, true},
      {"new, streamed", OutputAccess::Stream, false, false, true},
      {"replacing, seeking", OutputAccess::Seek, true, false, true},
      {"a name taken since", OutputAccess::Name, false, true, true},
      {"abandoned", OutputAccess::Stream, false, false, false},
      {"abandoned over an old file", OutputAccess::Name, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string target = dir / "o.qxr";
    if (c.existing) writeFile(target, {'o', 'l', 'd'});
    const std::vector<std::string> before = listDir(dir.path);
    OutputFile out;
    std::string why;
    ASSERT_TRUE(outputBegin(target, c.access, out, why)) << why;
    EXPECT_TRUE(out.unnamed);
    EXPECT_EQ(out.tempPath, "");
    if (c.access == OutputAccess::Name) {
      ASSERT_TRUE(writeAsTheFilterDoes(out.name, "new"));
    } else {
      ASSERT_GE(std::fputs("new", out.file), 0);
    }
    EXPECT_EQ(listDir(dir.path), before);
    if (c.turnsUp) writeFile(target, {'o', 't', 'h', 'e', 'r'});
    if (!c.commit) {
      outputAbandon(out);
      EXPECT_EQ(listDir(dir.path), before);
      if (c.existing) {
        EXPECT_EQ(readFile(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
      }
      continue;
    }
    ASSERT_TRUE(outputCommit(out, why)) << why;
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"o.qxr"});
    EXPECT_EQ(readFile(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
  }
}

// Where it makes none, the output is a named temporary file; a writer that
// opens it by name reaches the file we made, not a link put at its name.
TEST(OutputFile, ALinkSwappedInAtTheTemporaryNameIsNotFollowed) {
  NoUnnamedFilesDir dir;
  if (dir.path.empty()) GTEST_SKIP() << dir.why;
  writeFile(dir / "victim", {'v'});
  OutputFile out;
  std::string why;
  ASSERT_TRUE(outputBegin(dir / "o.qxr", OutputAccess::Name, out, why)) << why;
  EXPECT_FALSE(out.unnamed);
  ASSERT_NE(out.tempPath, "");
  // Between the temporary file's creation and the writer's open, someone puts
  // a link to another file at its name.
  ASSERT_EQ(unlink(out.tempPath.c_str()), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), out.tempPath.c_str()), 0);
  ASSERT_TRUE(writeAsTheFilterDoes(out.name, "new"));
  EXPECT_EQ(readFile(dir / "victim"), std::vector<uint8_t>{'v'});
  outputAbandon(out);
}

TEST(OutputFile, AStagedOutputHasNoNameInTheTemporaryDirectory) {
  ScratchDir dir, tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path.c_str(), 1);
  // A FIFO as the output, its reader already there.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile out;
  std::string why;
  const bool begun = outputBegin(fifo, OutputAccess::Name, out, why);
  EXPECT_TRUE(begun) << why;
  if (begun) {
    EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{}) << "the staged file has a name";
    EXPECT_TRUE(writeAsTheFilterDoes(out.name, "abc"));
    EXPECT_TRUE(outputCommit(out, why)) << why;
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");
  }
  close(reader);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// /dev/full takes the writes into stdio's buffer and fails them when it is
// written out, with "No space left on device", like a full disk.
TEST(Writers, AFullDiskIsReportedAsSuch) {
  const Bitmap b = noise(2000, 200, 5);  // 50 KB of pixels that hardly compress
  ImageDescription d;
  d.width = b.width;
  d.height = b.height;
  d.xResolution = d.yResolution = 300;
  enum Kind { Pbm, Png, TiffG4, TiffNone, TiffLzw };
  for (Kind kind : {Pbm, Png, TiffG4, TiffNone, TiffLzw}) {
    SCOPED_TRACE(kind);
    FILE* f = std::fopen("/dev/full", "w+b");
    ASSERT_NE(f, nullptr);
    std::string why;
    std::unique_ptr<RowWriter> writer;
    switch (kind) {
      case Pbm: writer = createPbmWriter(f, d, false, why); break;
      case Png: writer = createPngWriter(f, d, why); break;
      case TiffG4: writer = createTiffWriter(f, d, TiffCompression::G4, why); break;
      case TiffNone: writer = createTiffWriter(f, d, TiffCompression::None, why); break;
      case TiffLzw: writer = createTiffWriter(f, d, TiffCompression::Lzw, why); break;
    }
    if (writer) why = writeAll(*writer, b);
    EXPECT_EQ(why, "write error: No space left on device");
    writer.reset();
    std::fclose(f);
  }
}

// The PDF writer learns of the full device when qpdf flushes its output, from
// a destructor: the failure comes back as a result, and the pages after it
// are not coded.
TEST(Writers, APdfOnAFullDeviceStopsWithAWriteError) {
  const Bitmap b = noise(2000, 200, 6);
  ImageDescription d;
  d.width = b.width;
  d.height = b.height;
  d.xResolution = d.yResolution = 300;
  const std::vector<ImageDescription> pages(3, d);
  for (const char* device : {"/dev/full", "/dev/null"}) {
    SCOPED_TRACE(device);
    FILE* f = std::fopen(device, "wb");
    ASSERT_NE(f, nullptr);
    std::vector<size_t> asked;
    const PdfPageRows rows = [&](size_t i, RowWriter& sink, std::string& why, bool&) {
      asked.push_back(i);
      for (uint32_t y = 0; y < b.height; ++y)
        if (!sink.writeRow(b.row(y), why)) return false;
      return true;
    };
    const PdfWriteResult r = writePdf(f, pages, PdfMeta{"t", "", ""}, rows);
    if (std::string(device) == "/dev/full") {
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.inputFault);
      EXPECT_EQ(r.why, "write error: No space left on device");
      EXPECT_LT(asked.size(), pages.size()) << "pages were coded after the failure";
    } else {
      EXPECT_TRUE(r.ok) << r.why;
      EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2}));
    }
    std::fclose(f);
  }
}

}  // namespace
}  // namespace norv::tool::test

// The output side of norv below the command line: how each writer reports a
// full disk.
#include <gtest/gtest.h>

#include <cstdio>

#include "pbm_writer.h"
#include "png_writer.h"
#include "tiff_writer.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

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

}  // namespace
}  // namespace norv::tool::test

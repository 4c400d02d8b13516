// SPDX-License-Identifier: Apache-2.0
// Turning images between stored and shown order: mirrored rows, the eight TIFF
// orientations against a pixel-by-pixel reading of their definitions, the
// bound on transposing, and rows written back last first through a
// temporary file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "orientation.h"
#include "tool_limits.h"
#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// Rows of a bitmap under a description.
class BitmapReader final : public RowReader {
 public:
  // The description is taken as given and not checked against the bitmap, so a test can promise
  // more rows than there are, or describe an image that has no pixels at all.
  BitmapReader(Bitmap b, ImageDescription d) : b_(std::move(b)), d_(d) {}
  const ImageDescription& description() const override { return d_; }
  bool readRow(uint8_t* row, std::string& why) override {
    // The end is set by the bitmap's height, not the described one. A description one row too tall
    // therefore makes the last read fail with this text.
    if (next_ >= b_.height) {
      why = "read past the last row";
      return false;
    }
    std::copy(b_.row(next_), b_.row(next_) + b_.stride(), row);
    ++next_;
    return true;
  }

 private:
  Bitmap b_;
  ImageDescription d_;
  uint32_t next_ = 0;
};

// Collects the rows written to it.
class BitmapWriter final : public RowWriter {
 public:
  // Starting the writer replaces whatever the bitmap held with an empty one of the given width.
  // Its height then counts the rows received, and its stride tells how many bytes to take from
  // each row pointer. The bitmap belongs to the caller and must outlive the writer.
  BitmapWriter(Bitmap* out, uint32_t width) : out_(out) { *out_ = Bitmap{width, 0, {}}; }
  bool writeRow(const uint8_t* row, std::string&) override {
    out_->bits.insert(out_->bits.end(), row, row + out_->stride());
    ++out_->height;
    return true;
  }
  bool finish(std::string&) override {
    finished_ = true;
    return true;
  }
  // Public so that a test which has handed the writer over, but kept a plain pointer to it, can
  // see that finish() reached it.
  bool finished_ = false;

 private:
  Bitmap* out_;
};

// Starts with every bit 0, padding included. Tests then set only real pixels, so comparing whole
// bitmaps also checks that padding stays 0.
Bitmap blank(uint32_t width, uint32_t height) {
  return Bitmap{width, height, std::vector<uint8_t>(bytesPerRow(width) * height, 0)};
}

// The two resolutions differ on purpose: a turn that swaps width and height but forgets to swap
// the resolutions would go unnoticed if they were equal.
ImageDescription describe(const Bitmap& b, uint32_t orientation) {
  ImageDescription d;
  d.width = b.width;
  d.height = b.height;
  d.xResolution = 200;
  d.yResolution = 100;
  d.hasResolution = true;
  d.orientation = orientation;
  d.hasOrientation = true;
  return d;
}

TEST(MirrorRow, EveryWidthAgainstPixelByPixel) {
  // Widths on both sides of the 8, 16 and 64 pixel boundaries, where a mirror working on bytes or
  // words would have to shift bits across them.
  for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(width);
    const Bitmap b = noise(width, 4, width);
    for (uint32_t y = 0; y < b.height; ++y) {
      // A copy, because mirrorRow works in place and the original is still needed to build the
      // expected row.
      std::vector<uint8_t> row(b.row(y), b.row(y) + b.stride());
      mirrorRow(row.data(), width);
      Bitmap expected = blank(width, 1);
      // At width 9, pixel 0 comes from pixel 8, the only pixel in the second byte. The seven
      // padding bits must end up behind the pixels again, not in front of them.
      for (uint32_t x = 0; x < width; ++x)
        if (b.pixel(width - 1 - x, y)) expected.set(x, 0);
      EXPECT_EQ(row, expected.bits) << "row " << y << ", padding bits included";
    }
  }
}

// The pixel shown at (x, y) of an image stored as `s` in TIFF orientation
// `o`, read from the tag's definitions: where row 0 and column 0 of the
// stored image lie on the shown one.
bool shownPixel(const Bitmap& s, uint32_t o, uint32_t x, uint32_t y) {
  // From 5 on, the stored rows are shown as columns, so width and height change places.
  const bool transposed = o >= 5;
  const uint32_t shownWidth = transposed ? s.height : s.width;
  const uint32_t shownHeight = transposed ? s.width : s.height;
  // Each case turns a shown position into a stored one. For an image stored 3 wide and 2 high in
  // orientation 6, the shown one is 2 wide and 3 high: its top right pixel (1, 0) is stored pixel
  // (0, 0), and its top left (0, 0) is stored pixel (0, 1).
  switch (o) {
    case 1: return s.pixel(x, y);                                     // row 0 top, column 0 left
    case 2: return s.pixel(s.width - 1 - x, y);                       // top, right
    case 3: return s.pixel(s.width - 1 - x, s.height - 1 - y);        // bottom, right
    case 4: return s.pixel(x, s.height - 1 - y);                      // bottom, left
    case 5: return s.pixel(y, x);                                     // row 0 left, column 0 top
    case 6: return s.pixel(y, shownWidth - 1 - x);                    // right, top
    case 7: return s.pixel(shownHeight - 1 - y, shownWidth - 1 - x);  // right, bottom
    case 8: return s.pixel(shownHeight - 1 - y, x);                   // left, bottom
  }
  return false;
}

TEST(StorableOrientation, EveryTiffOrientationShowsTheSameImage) {
  struct Size {
    // Apart from the single pixel the sizes are not square, so mixed-up dimensions cannot pass.
    // Some widths fill their last byte and others leave padding, both before and after
    // transposing.
    uint32_t width, height;
  } sizes[] = {{1, 1}, {13, 7}, {9, 17}, {64, 3}, {3, 64}, {100, 41}};
  for (uint32_t o = 1; o <= 8; ++o) {
    for (const Size& size : sizes) {
      SCOPED_TRACE("orientation " + std::to_string(o) + ", " + std::to_string(size.width) + " x " +
                   std::to_string(size.height));
      const Bitmap stored = noise(size.width, size.height, o * 1000 + size.width);
      auto source = std::make_unique<BitmapReader>(stored, describe(stored, o));
      std::string why;
      std::unique_ptr<RowReader> reader = storableOrientation(std::move(source), why);
      ASSERT_TRUE(reader) << why;
      const ImageDescription& d = reader->description();
      const bool transposed = o >= 5;
      // In these four the shown bottom row is stored first, as row 0 in 3 and 4 and as column 0 in
      // 7 and 8. The rows can be handed on bottom first, without being put in reverse order.
      EXPECT_EQ(d.orientation, (o == 3 || o == 4 || o == 7 || o == 8) ? kBottomLeft : kTopLeft);
      EXPECT_EQ(d.width, transposed ? size.height : size.width);
      EXPECT_EQ(d.height, transposed ? size.width : size.height);
      EXPECT_EQ(d.xResolution, transposed ? 100u : 200u);
      EXPECT_EQ(d.yResolution, transposed ? 200u : 100u);
      const Bitmap rows = readAll(*reader);
      // Shown in its own orientation, what the reader gives is what the
      // source showed.
      Bitmap expected = blank(d.width, d.height);
      for (uint32_t y = 0; y < d.height; ++y)
        for (uint32_t x = 0; x < d.width; ++x) {
          // The reader's row 0 is the bottom one when it says kBottomLeft: with a height of 7, row
          // 0 is compared with shown row 6.
          const uint32_t shownY = d.orientation == kBottomLeft ? d.height - 1 - y : y;
          if (shownPixel(stored, o, x, shownY)) expected.set(x, y);
        }
      EXPECT_EQ(rows, expected);
    }
  }
}

TEST(StorableOrientation, OneAndFourGoThroughUntouched) {
  for (uint32_t o : {kTopLeft, kBottomLeft}) {
    const Bitmap b = noise(10, 10, o);
    auto source = std::make_unique<BitmapReader>(b, describe(b, o));
    // Taken before the source is moved away, and only compared, never followed. Equal addresses
    // prove that the same reader came back without a wrapper around it.
    RowReader* raw = source.get();
    std::string why;
    EXPECT_EQ(storableOrientation(std::move(source), why).get(), raw) << o;
  }
}

TEST(StorableOrientation, RefusedWithTheOptionThatTakesTheRowsAsStored) {
  // The last two cases isolate one limit each. At orientation 6 the height of kMaxWidth + 1
  // becomes the width. At orientation 5 a row of kMaxWidth pixels takes 131072 bytes, so 2048 rows
  // fill 256 MiB and the case asks for 2049, which is still well within the width limit.
  struct Case {
    const char* name;
    uint32_t orientation, width, height;
    const char* says;
  } cases[] = {
      {"no such orientation", 0, 8, 8, "orientation 0 is not one of 1 to 8"},
      {"no such orientation", 9, 8, 8, "orientation 9 is not one of 1 to 8"},
      // Transposed, the height becomes the width.
      {"too tall to become a row", 6, 8, kMaxWidth + 1, "1048577 pixels wide"},
      {"too large to be read whole", 5, kMaxWidth,
       static_cast<uint32_t>(kMaxWholeImageBytes / bytesPerRow(kMaxWidth) + 1),
       "more than the limit of 256 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the description: a refusal reads no row.
    ImageDescription d;
    d.width = c.width;
    d.height = c.height;
    d.orientation = c.orientation;
    std::string why;
    // The bitmap is empty, so an attempt to read it would give the reader's own message in place
    // of the expected one.
    EXPECT_FALSE(storableOrientation(std::make_unique<BitmapReader>(Bitmap{}, d), why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_NE(why.find("--orientation 1 or 4"), std::string::npos) << why;
  }
}

TEST(StorableOrientation, ASourceThatFailsWhileReadWholeFailsTheTurn) {
  const Bitmap b = noise(16, 10, 3);
  // Orientation 6 needs the whole image before it can give its first row, so the source's failure
  // has to surface in storableOrientation itself and not in a later readRow.
  ImageDescription d = describe(b, 6);
  d.height = 11;  // one row more than the source holds
  std::string why;
  EXPECT_FALSE(storableOrientation(std::make_unique<BitmapReader>(b, d), why));
  EXPECT_EQ(why, "read past the last row");
}

// TMPDIR for the length of a scope.
struct TempDirFor {
  std::string old;
  bool had;
  explicit TempDirFor(const std::string& dir) {
    const char* v = std::getenv("TMPDIR");
    had = v != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (had) old = v;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  // A variable that was unset is removed again, not left empty, since the two are different states
  // for whoever reads it next.
  ~TempDirFor() {
    if (had)
      setenv("TMPDIR", old.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
};

TEST(ReversedRows, LastRowFirstThroughAnUnnamedFile) {
  ScratchDir tmp;
  // Declared after the directory and so destroyed before it: TMPDIR stops pointing there first.
  TempDirFor env(tmp.path);
  // Heights around the blocks the rows are read back in (1 MiB).
  struct Case {
    uint32_t width, height;
  } cases[] = {{1, 1}, {13, 5}, {8192, 129}, {8192, 300}, {1, 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Bitmap b = noise(c.width, c.height, c.height);
    Bitmap got;
    auto sink = std::make_unique<BitmapWriter>(&got, c.width);
    BitmapWriter* rawSink = sink.get();
    std::string why;
    std::unique_ptr<RowWriter> writer = reversedRowsWriter(std::move(sink), c.width, c.height, why);
    ASSERT_TRUE(writer) << why;
    for (uint32_t y = 0; y < b.height; ++y) ASSERT_TRUE(writer->writeRow(b.row(y), why)) << why;
    // The first row to pass on is the last to arrive, so the inner writer can get nothing while
    // rows are still coming in.
    EXPECT_EQ(got.height, 0u) << "nothing reaches the inner writer before finish";
    EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{}) << "the staging file has no name";
    ASSERT_TRUE(writer->finish(why)) << why;
    EXPECT_TRUE(rawSink->finished_);
    Bitmap expected = blank(c.width, c.height);
    for (uint32_t y = 0; y < c.height; ++y)
      std::copy(b.row(c.height - 1 - y), b.row(c.height - 1 - y) + b.stride(), expected.row(y));
    EXPECT_EQ(got, expected);
  }
}

TEST(ReversedRows, FailuresSayWhy) {
  Bitmap got;
  std::string why;
  {
    // The inner scope puts TMPDIR back before the second half, which needs a temporary file that
    // can be created.
    TempDirFor env("/nonexistent-norv-dir");
    EXPECT_FALSE(reversedRowsWriter(std::make_unique<BitmapWriter>(&got, 8), 8, 2, why));
    EXPECT_NE(why.find("cannot create a temporary file in /nonexistent-norv-dir"),
              std::string::npos)
        << why;
  }
  std::unique_ptr<RowWriter> writer =
      reversedRowsWriter(std::make_unique<BitmapWriter>(&got, 8), 8, 2, why);
  ASSERT_TRUE(writer) << why;
  // One byte is a whole row at width 8. Only one of the two promised rows is written, and the
  // shortfall is reported by finish(), not by writeRow.
  const uint8_t row = 0xFF;
  ASSERT_TRUE(writer->writeRow(&row, why));
  EXPECT_FALSE(writer->finish(why));
  EXPECT_EQ(why, "the image ended after 1 of 2 rows");
}

}  // namespace
}  // namespace norv::tool::test

// SPDX-License-Identifier: Apache-2.0
#include "orientation.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tool_limits.h"

namespace norv::tool {
namespace {

// Each byte with its bits in reverse order, worked out at compile time: 0x0B (00001011) becomes
// 0xD0 (11010000).
constexpr std::array<uint8_t, 256> kBitsReversed = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}();

// What a TIFF orientation needs to become one the format stores.
struct Turn {
  bool transpose;   // stored rows are the image's columns
  bool mirror;      // then each row is mirrored
  uint32_t stored;  // and the result is stored as 1 or 4
};

// Looks up the steps for a TIFF code. Code 6, for example, has the image's right column as row 0,
// running from the top: transposing gives the rows from the top down but right to left, so each is
// then mirrored and the result stored as 1.
bool turnFor(uint32_t orientation, Turn& turn) {
  static constexpr Turn kTurns[8] = {{false, false, kTopLeft},   {false, true, kTopLeft},
                                     {false, true, kBottomLeft}, {false, false, kBottomLeft},
                                     {true, false, kTopLeft},    {true, true, kTopLeft},
                                     {true, true, kBottomLeft},  {true, false, kBottomLeft}};
  if (orientation < 1 || orientation > 8) return false;
  turn = kTurns[orientation - 1];
  return true;
}

const char* const kTakeAsStored = "give --orientation 1 or 4 to store the rows as they are";

// Rows of the source, each mirrored.
class MirroringReader final : public RowReader {
 public:
  // The description is copied from source_, not from the parameter, which is already moved from;
  // this relies on source_ being declared before desc_.
  MirroringReader(std::unique_ptr<RowReader> source, uint32_t stored)
      : source_(std::move(source)), desc_(source_->description()) {
    desc_.orientation = stored;
  }
  const ImageDescription& description() const override { return desc_; }
  std::string warnings() const override { return source_->warnings(); }
  bool readRow(uint8_t* row, std::string& why) override {
    if (!source_->readRow(row, why)) return false;
    mirrorRow(row, desc_.width);
    return true;
  }

 private:
  std::unique_ptr<RowReader> source_;
  ImageDescription desc_;
};

// The source read whole, handed out column by column as rows.
class TransposingReader final : public RowReader {
 public:
  // Width and height change places, and so do the horizontal and vertical resolutions: 2480 x 3508
  // at 300 x 600 becomes 3508 x 2480 at 600 x 300. stride_ remains that of the source's rows.
  TransposingReader(const ImageDescription& source, const Turn& turn)
      : sourceHeight_(source.height), mirror_(turn.mirror), stride_(bytesPerRow(source.width)) {
    desc_ = source;
    desc_.width = source.height;
    desc_.height = source.width;
    desc_.xResolution = source.yResolution;
    desc_.yResolution = source.xResolution;
    desc_.statedX = source.statedY;
    desc_.statedY = source.statedX;
    desc_.orientation = turn.stored;
  }

  // Must succeed before the first readRow. The source is not needed afterwards, so its warnings
  // are copied here, once its last row has made them complete.
  bool load(RowReader& source, std::string& why) {
    whole_.assign(stride_ * sourceHeight_, 0);
    for (uint32_t y = 0; y < sourceHeight_; ++y)
      if (!source.readRow(whole_.data() + stride_ * y, why)) return false;
    warnings_ = source.warnings();
    band_.assign(8 * bytesPerRow(desc_.width), 0);
    return true;
  }

  const ImageDescription& description() const override { return desc_; }
  std::string warnings() const override { return warnings_; }

  // Row j is column j of the source. Eight of them come from one column of
  // bytes, so the source is walked once per eight rows.
  bool readRow(uint8_t* row, std::string&) override {
    const size_t n = bytesPerRow(desc_.width);
    // Rows 0, 8, 16 and so on refill the band with the next eight; the rows between are served
    // from it.
    if (next_ % 8 == 0) {
      std::fill(band_.begin(), band_.end(), 0);
      const uint8_t* column = whole_.data() + next_ / 8;
      for (uint32_t i = 0; i < sourceHeight_; ++i, column += stride_) {
        const unsigned b = *column;
        // The band starts out zeroed, so a byte without 1-bits adds nothing.
        if (b == 0) continue;
        const auto bit = static_cast<uint8_t>(0x80u >> (i % 8));
        // Bit k of the byte is source column next_ + k and goes to band row k, at pixel i. With
        // next_ = 16, i = 10 and b = 0x20, k is 2 and the bit 0x20 is set in band_[2 * n + 1]:
        // pixel 10 of row 18.
        for (unsigned k = 0; k < 8; ++k)
          if (b & (0x80u >> k)) band_[k * n + i / 8] |= bit;
      }
    }
    std::memcpy(row, band_.data() + (next_ % 8) * n, n);
    if (mirror_) mirrorRow(row, desc_.width);
    ++next_;
    return true;
  }

 private:
  uint32_t sourceHeight_;
  bool mirror_;
  size_t stride_;
  ImageDescription desc_;
  std::vector<uint8_t> whole_, band_;
  std::string warnings_;  // the source's, kept when it was read whole
  uint32_t next_ = 0;
};

// An empty TMPDIR counts as unset.
std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// Rows kept in an unnamed temporary file until finish(), then given to the
// inner writer from the last to the first.
class ReversingWriter final : public RowWriter {
 public:
  ReversingWriter(std::unique_ptr<RowWriter> inner, uint32_t width, uint32_t height)
      : inner_(std::move(inner)), rowBytes_(bytesPerRow(width)), height_(height) {}
  ~ReversingWriter() override {
    if (stage_) std::fclose(stage_);
  }

  // Must succeed before the first writeRow, which writes to stage_ without a test.
  bool open(std::string& why) {
    std::string path = tempDirectory() + "/norv-rows-XXXXXX";
    // mkstemp puts the name it chose into `path` itself, which is what unlink then removes.
    const int fd = mkstemp(path.data());
    if (fd < 0) return failed("cannot create a temporary file in " + tempDirectory(), why);
    // Unlinked at once: nothing is left behind, whatever ends the process.
    unlink(path.c_str());
    stage_ = fdopen(fd, "w+b");
    if (!stage_) {
      // A failed fdopen leaves the descriptor with us; after a successful one, fclose in the
      // destructor closes it.
      close(fd);
      return failed("cannot open a temporary file", why);
    }
    return true;
  }

  bool writeRow(const uint8_t* row, std::string& why) override {
    if (std::fwrite(row, 1, rowBytes_, stage_) != rowBytes_)
      return failed("cannot stage the rows to write them last row first", why);
    ++staged_;
    return true;
  }

  bool finish(std::string& why) override {
    // The offsets below are counted from height_, so the staged rows must match it exactly. The
    // inner writer has received nothing yet.
    if (staged_ != height_) {
      why = "the image ended after " + std::to_string(staged_) + " of " + std::to_string(height_) +
            " rows";
      return false;
    }
    // readRows reads through the descriptor, past stdio's buffer, so rows still in the buffer must
    // reach the file first.
    if (std::fflush(stage_) != 0)
      return failed("cannot stage the rows to write them last row first", why);
    // Read back in blocks of whole rows, from the end.
    const uint32_t perBlock =
        static_cast<uint32_t>(std::max<size_t>(1, kReadBlockBytes / rowBytes_));
    // Rows of 310 bytes give blocks of 3382 rows; a row longer than kReadBlockBytes still gets a
    // block of one.
    std::vector<uint8_t> block(size_t{perBlock} * rowBytes_);
    // With 10 rows and 4 to a block, the blocks start at rows 6, 2 and 0, the last one holding two
    // rows.
    for (uint32_t end = height_; end > 0;) {
      const uint32_t count = std::min(perBlock, end);
      const uint32_t first = end - count;
      if (!readRows(first, count, block.data(), why)) return false;
      // Testing before the decrement lets the unsigned index run from count - 1 down to 0 and stop
      // there.
      for (uint32_t i = count; i-- > 0;)
        if (!inner_->writeRow(block.data() + size_t{i} * rowBytes_, why)) return false;
      end = first;
    }
    return inner_->finish(why);
  }

 private:
  static constexpr size_t kReadBlockBytes = size_t{1} << 20;

  // Takes its reason from errno, so errno must hold the cause when this is called.
  bool failed(const std::string& what, std::string& why) {
    why = what + ": " + std::strerror(errno);
    return false;
  }

  bool readRows(uint32_t first, uint32_t count, uint8_t* out, std::string& why) {
    const size_t want = size_t{count} * rowBytes_;
    // Multiplied in 64 bits, as the offset of a late row can pass 4 GiB.
    const off_t at = static_cast<off_t>(uint64_t{first} * rowBytes_);
    size_t got = 0;
    while (got < want) {
      // pread may return fewer bytes than asked for, so the loop carries on from where it stopped.
      const ssize_t n = pread(fileno(stage_), out + got, want - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An early end of file sets no errno, and the message would otherwise give a stale reason.
        if (n == 0) errno = EIO;
        return failed("cannot read back the staged rows", why);
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }

  std::unique_ptr<RowWriter> inner_;
  size_t rowBytes_;
  uint32_t height_;
  uint32_t staged_ = 0;
  FILE* stage_ = nullptr;
};

}  // namespace

// Reverses the bytes, then the bits in each. For width 10, C0 40 becomes 40 C0, then 02 03; the
// six padding bits now in front are shifted out, which leaves 80 C0.
void mirrorRow(uint8_t* row, uint32_t width) {
  const size_t n = bytesPerRow(width);
  std::reverse(row, row + n);
  for (size_t i = 0; i < n; ++i) row[i] = kBitsReversed[row[i]];
  // The padding bits now lead: shift the row left over them.
  const unsigned shift = (8 - width % 8) % 8;
  if (shift == 0) return;
  for (size_t i = 0; i < n; ++i) {
    // Takes the top bits of the next byte before that byte is itself shifted, so the loop must run
    // forwards. The last byte is filled with zeros, which become the new padding.
    const unsigned low = i + 1 < n ? row[i + 1] >> (8 - shift) : 0u;
    row[i] = static_cast<uint8_t>((unsigned{row[i]} << shift) | low);
  }
}

std::unique_ptr<RowReader> storableOrientation(std::unique_ptr<RowReader> source,
                                               std::string& why) {
  const ImageDescription& d = source->description();
  Turn turn;
  if (!turnFor(d.orientation, turn)) {
    why = "TIFF orientation " + std::to_string(d.orientation) + " is not one of 1 to 8; " +
          kTakeAsStored;
    return nullptr;
  }
  // Codes 1 and 4 are what the format stores, so the source goes back unwrapped.
  if (!turn.transpose && !turn.mirror) return source;
  if (!turn.transpose) return std::make_unique<MirroringReader>(std::move(source), turn.stored);

  const std::string turned =
      "TIFF orientation " + std::to_string(d.orientation) + " stores the image's columns as rows";
  // The source's height becomes the width, so it has to meet the limit on widths.
  if (d.height > kMaxWidth) {
    why = turned + "; turned back it would be " + std::to_string(d.height) +
          " pixels wide, more than " + std::to_string(kMaxWidth) + " (" + kTakeAsStored + ")";
    return nullptr;
  }
  const uint64_t bytes = uint64_t{bytesPerRow(d.width)} * d.height;
  // Checked before load() allocates the whole image.
  if (bytes > kMaxWholeImageBytes) {
    why = turned + ", and turning it back reads it whole: " + std::to_string(bytes >> 20) +
          " MiB, more than the limit of " + std::to_string(kMaxWholeImageBytes >> 20) + " MiB (" +
          kTakeAsStored + ")";
    return nullptr;
  }
  auto reader = std::make_unique<TransposingReader>(d, turn);
  // The source is read to its end here, so damage in it shows before a row is handed out. It is
  // then destroyed on return, the reader having copied what it needs.
  if (!reader->load(*source, why)) return nullptr;
  return reader;
}

// `height` must be the exact number of rows to come, or finish() refuses. If the temporary file
// cannot be opened, `inner` is destroyed with the writer.
std::unique_ptr<RowWriter> reversedRowsWriter(std::unique_ptr<RowWriter> inner, uint32_t width,
                                              uint32_t height, std::string& why) {
  auto writer = std::make_unique<ReversingWriter>(std::move(inner), width, height);
  if (!writer->open(why)) return nullptr;
  return writer;
}

}  // namespace norv::tool

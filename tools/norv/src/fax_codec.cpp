// SPDX-License-Identifier: Apache-2.0
#include "fax_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tiff_io.h"
#include "tiff_reader.h"
#include "tool_limits.h"

namespace norv::tool {
namespace {

// libtiff's default coded buffer is the strip's decoded size; a smaller one
// is written out whenever it fills, so a tall image is coded in little more
// memory than its codes.
constexpr tmsize_t kCodedBufferBytes = 64 << 10;

// The directory put in front of the data: little-endian classic TIFF, one
// strip that starts right after the directory.
class DirectoryBuilder {
 public:
  // Each entry holds a single value, so a kShort value must fit 16 bits: file() writes just its
  // low two bytes.
  void add(uint16_t tag, uint16_t type, uint32_t value) { entries_.push_back({tag, type, value}); }

  // Header, directory (tags in ascending order, as they were added), then the data.
  std::vector<uint8_t> file(const std::vector<uint8_t>& data, bool& ok) {
    // The first IFD follows the 8-byte header. With the eight entries openCcitt adds for G4, the
    // directory takes 2 + 12 * 10 + 4 = 126 bytes, so the data starts at byte 134, the value
    // StripOffsets gets.
    constexpr size_t kHeader = 8;
    const size_t directory = 2 + 12 * (entries_.size() + 2) + 4;  // + the two strip tags
    const size_t start = kHeader + directory;
    std::vector<uint8_t> f;
    ok = false;
    try {
      // The whole file is reserved at once, so the appends below never reallocate, and running out
      // of memory for a large strip comes back as ok = false instead of an exception.
      f.reserve(start + data.size());
    } catch (const std::bad_alloc&) {
      return f;
    }
    // Byte order "II", the magic number 42, and 8 as the offset of the first directory, all
    // little-endian as put() writes them.
    f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<Entry> all = entries_;
    all.push_back({273, kLong, static_cast<uint32_t>(start)});        // StripOffsets
    all.push_back({279, kLong, static_cast<uint32_t>(data.size())});  // StripByteCounts
    // TIFF wants ascending tags, and the two strip tags belong among the caller's, before 277 and
    // after 278.
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    put(f, static_cast<uint32_t>(all.size()), 2);
    for (const Entry& e : all) {
      put(f, e.tag, 2);
      put(f, e.type, 2);
      put(f, 1, 4);
      // The value field is four bytes wide and a SHORT sits in its first two, so two zero bytes
      // fill it up and every entry stays 12 bytes long.
      put(f, e.value, e.type == kShort ? 2 : 4);
      if (e.type == kShort) put(f, 0, 2);
    }
    put(f, 0, 4);  // no next directory
    f.insert(f.end(), data.begin(), data.end());
    ok = true;
    return f;
  }

  static constexpr uint16_t kShort = 3, kLong = 4;

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  static void put(std::vector<uint8_t>& f, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<Entry> entries_;
};

// The TIFF reader over the file it reads from, which it must not outlive.
class CcittReader final : public RowReader {
 public:
  explicit CcittReader(std::vector<uint8_t> file) : file_(std::move(file)) {}
  // Must succeed before any other method is called, since those go straight to inner_.
  bool open(std::string& why) {
    inner_ = openTiffMemory(file_.data(), file_.size(), TiffReadOptions{}, why);
    return inner_ != nullptr;
  }
  const ImageDescription& description() const override { return inner_->description(); }
  bool readRow(uint8_t* row, std::string& why) override { return inner_->readRow(row, why); }
  std::string warnings() const override { return inner_->warnings(); }

 private:
  std::vector<uint8_t> file_;
  // Declared after file_ so that it is destroyed first, while the bytes it reads are still there.
  std::unique_ptr<RowReader> inner_;
};

// Lets libtiff write a one-strip TIFF into `out`, then cuts the file down to the strip in
// finish(). Until finish() returns true, `out` holds a partial TIFF and not bare codes. The
// caller's vector is held by reference and must outlive the coder.
class G4Coder final : public RowWriter {
 public:
  G4Coder(uint32_t width, uint32_t height, std::vector<uint8_t>& out)
      : width_(width), height_(height), out_(out), row_(bytesPerRow(width)) {
    out_.clear();
    stream_.grown = &out_;
  }
  ~G4Coder() override {
    // Reached when the coder is dropped without a successful finish(). stream_ still exists here,
    // which matters because closing a file opened for writing can write to it.
    if (tif_) TIFFClose(tif_);
  }

  bool open(std::string& why) {
    tif_ = tiffOpenStream(stream_, "w", kMaxWholeImageBytes);
    if (!tif_) return failed("cannot start the G4 coder", why);
    // RowsPerStrip equal to the height gives the single strip that finish() takes out, and
    // min-is-white makes 1-bits black. The buffer size has to be set before the first scanline, or
    // libtiff sets up its default one.
    const bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, width_) &&
                    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, height_) &&
                    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 1) &&
                    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                    TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
                    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
                    TIFFSetField(tif_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
                    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                    TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, height_) &&
                    TIFFWriteBufferSetup(tif_, nullptr, kCodedBufferBytes);
    if (!ok) return failed("cannot set up the G4 coder", why);
    return true;
  }

  bool writeRow(const uint8_t* row, std::string& why) override {
    std::memcpy(row_.data(), row, row_.size());  // libtiff may code in place
    if (TIFFWriteScanline(tif_, row_.data(), rowIndex_, 0) < 0)
      return failed("cannot code row " + std::to_string(rowIndex_), why);
    ++rowIndex_;
    return true;
  }

  bool finish(std::string& why) override {
    // Flushing the data ends the strip (the end-of-block mark) and sets
    // where it lies; the directory that closing writes after it is dropped.
    if (rowIndex_ != height_ || TIFFFlushData(tif_) != 1)
      return failed("cannot finish the G4 codes", why);
    // Both values must be read before TIFFClose, which frees the handle. Strip 0 is the whole
    // image.
    const uint64_t offset = TIFFGetStrileOffset(tif_, 0);
    const uint64_t count = TIFFGetStrileByteCount(tif_, 0);
    TIFFClose(tif_);
    tif_ = nullptr;
    // Checked after closing, so that an error while closing counts too. The count is compared with
    // what remains after the offset, which avoids a sum that could wrap.
    if (stream_.ioErrno != 0 || !stream_.error.empty() || offset > out_.size() ||
        count > out_.size() - offset)
      return failed("cannot finish the G4 codes", why);
    // Source and target may overlap, hence memmove. With offset 8 and count 100, bytes 8 to 107
    // move to 0 to 99, and the resize drops everything behind them.
    std::memmove(out_.data(), out_.data() + offset, static_cast<size_t>(count));
    out_.resize(static_cast<size_t>(count));
    return true;
  }

 private:
  // A system error takes precedence over libtiff's own message, and the bare `what` is the last
  // resort. It returns false so that callers can return its result directly.
  bool failed(const std::string& what, std::string& why) {
    if (stream_.ioErrno != 0)
      why = what + ": " + std::strerror(stream_.ioErrno);
    else
      why = stream_.error.empty() ? what : what + " (" + stream_.error + ")";
    return false;
  }

  uint32_t width_, height_;
  std::vector<uint8_t>& out_;
  TiffStream stream_;
  TIFF* tif_ = nullptr;
  std::vector<uint8_t> row_;
  uint32_t rowIndex_ = 0;
};

}  // namespace

std::string ccittName(const CcittParameters& p) {
  if (p.k < 0) return "G4";
  return p.k == 0 ? "G3 1-D" : "G3 2-D";
}

std::unique_ptr<RowReader> openCcitt(std::vector<uint8_t> data, const CcittParameters& p,
                                     std::string& why) {
  // A `rows` left at its default of 0 is refused here: the directory needs the real height, both
  // as the image length and as the rows of its one strip.
  if (p.columns == 0 || p.columns > kMaxWidth || p.rows == 0) {
    why = "CCITT data of " + std::to_string(p.columns) + " columns and " + std::to_string(p.rows) +
          " rows";
    return nullptr;
  }
  DirectoryBuilder d;
  using B = DirectoryBuilder;
  d.add(256, B::kLong, p.columns);
  d.add(257, B::kLong, p.rows);
  d.add(258, B::kShort, 1);
  uint16_t compression = COMPRESSION_CCITTFAX4;
  uint32_t t4Options = 0;
  if (p.k < 0) {
    // The Group 4 options entry written below is 0, so it has no way to announce either of these
    // variations.
    if (p.byteAlign || p.endOfLine) {
      why = "its G4 data has " + std::string(p.byteAlign ? "byte-aligned rows" : "EOL codes") +
            ", which libtiff's decoder does not read";
      return nullptr;
    }
  } else if (p.endOfLine) {
    compression = COMPRESSION_CCITTFAX3;
    // Two-dimensional rows with byte alignment give 1 | 4 = 5; plain one-dimensional rows give 0.
    t4Options = (p.k > 0 ? GROUP3OPT_2DENCODING : 0) | (p.byteAlign ? GROUP3OPT_FILLBITS : 0);
  } else if (p.k == 0 && p.byteAlign) {
    compression = COMPRESSION_CCITTRLE;  // one-dimensional rows, each on a byte, no EOL
  } else {
    why = "its " + ccittName(p) +
          " data has no EOL codes, which libtiff's decoder needs (but for byte-aligned 1-D rows)";
    return nullptr;
  }
  d.add(259, B::kShort, compression);
  d.add(262, B::kShort, PHOTOMETRIC_MINISWHITE);
  d.add(277, B::kShort, 1);
  d.add(278, B::kLong, p.rows);
  if (compression == COMPRESSION_CCITTFAX3) d.add(292, B::kLong, t4Options);
  if (compression == COMPRESSION_CCITTFAX4) d.add(293, B::kLong, 0);
  bool ok = false;
  std::vector<uint8_t> file = d.file(data, ok);
  if (!ok) {
    why = "out of memory for " + std::to_string(data.size()) + " bytes of CCITT data";
    return nullptr;
  }
  // `file` has its own copy of the codes, so the original is released before decoding starts and
  // the two are not held together.
  data.clear();
  data.shrink_to_fit();
  // The bytes reach their final place in the reader before open() hands out a pointer to them.
  auto reader = std::make_unique<CcittReader>(std::move(file));
  if (!reader->open(why)) return nullptr;
  return reader;
}

std::unique_ptr<RowWriter> createG4Coder(uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                                         std::string& why) {
  auto coder = std::make_unique<G4Coder>(width, height, out);
  if (!coder->open(why)) return nullptr;
  return coder;
}

}  // namespace norv::tool

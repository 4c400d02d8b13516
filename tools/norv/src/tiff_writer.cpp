// SPDX-License-Identifier: Apache-2.0
#include "tiff_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tiff_io.h"
#include "tool_limits.h"

namespace norv::tool {
namespace {

// Streams packed 1-bit rows into a TIFF through libtiff, as a file of one page or as the pages of
// a document. A page writer sets its tags in open(), takes the rows from the top in writeRow() and
// ends the page in finish(). createTiffWriter hands the writer the target itself, so finish() also
// closes the file; TiffDocument keeps the target and lends it to one writer after another until
// its own close(). Failures come back as false or null with the reason in `why`.
uint16_t libtiffCode(TiffCompression c) {
  switch (c) {
    case TiffCompression::G4: return COMPRESSION_CCITTFAX4;
    case TiffCompression::G3: return COMPRESSION_CCITTFAX3;
    case TiffCompression::None: return COMPRESSION_NONE;
    case TiffCompression::Lzw: return COMPRESSION_LZW;
    case TiffCompression::Deflate: return COMPRESSION_ADOBE_DEFLATE;
    case TiffCompression::PackBits: return COMPRESSION_PACKBITS;
  }
  return COMPRESSION_NONE;
}

// libtiff holds a whole strip of coded data before it writes it, and so do
// readers: a fax page goes in strips of at most 8 MiB of pixels, which keeps
// any real page (A4 at 600 dpi is 4.3 MiB) in one strip, as fax readers
// expect, and an image of any height in bounded memory.
constexpr size_t kFaxStripPixelBytes = size_t{8} << 20;

// At least one row, at most the height. A packed row of 620 bytes allows 13530 rows, so a page
// 7016 rows high is one strip; a row of 128 KiB gives strips of 64 rows. The row size is the
// divisor, so the width must not be 0.
uint32_t faxRowsPerStrip(const ImageDescription& d) {
  const size_t rows = std::max<size_t>(1, kFaxStripPixelBytes / bytesPerRow(d.width));
  return static_cast<uint32_t>(std::min<size_t>(rows, d.height));
}

// Sets the tags of the page about to be written.
bool setPageTags(TIFF* tif, const ImageDescription& d, TiffCompression compression,
                 const TiffPageTags* document, uint16_t (&colours)[3][2]) {
  const uint16_t code = libtiffCode(compression);
  const bool fax = compression == TiffCompression::G4 || compression == TiffCompression::G3;
  const Palette& p = d.palette;
  uint16_t photometric = PHOTOMETRIC_PALETTE;
  if (isBlackAndWhite(p))
    photometric = p.entry[0] == kWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
  // The chain stops at the first tag refused. Rows per strip come last because
  // TIFFDefaultStripSize computes them from the width, bits and samples set before it.
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, d.width) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, d.height) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, code) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
            TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(d.orientation)) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                         fax ? faxRowsPerStrip(d) : TIFFDefaultStripSize(tif, 0));
  // A 0 in either means no resolution, and all three tags are left out. The casts matter:
  // TIFFSetField is variadic and reads a double here.
  if (ok && d.xResolution && d.yResolution)
    ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(d.xResolution)) &&
         TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(d.yResolution)) &&
         TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (ok && photometric == PHOTOMETRIC_PALETTE) {
    for (int i = 0; i < 2; ++i) {
      // 257 repeats the byte in both halves of a 16-bit value, which maps 255 to 65535 and 128 to
      // 32896, the full range of a TIFF colour map.
      colours[0][i] = static_cast<uint16_t>(p.entry[i].r * 257);
      colours[1][i] = static_cast<uint16_t>(p.entry[i].g * 257);
      colours[2][i] = static_cast<uint16_t>(p.entry[i].b * 257);
    }
    ok = TIFFSetField(tif, TIFFTAG_COLORMAP, colours[0], colours[1], colours[2]);
  }
  // Null for a file of one page. PageNumber is a pair of 16-bit values: the fourth page of ten
  // gets 3 and 10.
  if (ok && document) {
    ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
         TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(document->page),
                      static_cast<uint16_t>(document->pages));
    if (ok && !document->documentName.empty())
      ok = TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, document->documentName.c_str());
    if (ok && !document->dateTime.empty())
      ok = TIFFSetField(tif, TIFFTAG_DATETIME, document->dateTime.c_str());
    if (ok && !document->software.empty())
      ok = TIFFSetField(tif, TIFFTAG_SOFTWARE, document->software.c_str());
  }
  return ok;
}

// libtiff over the output, shared by the pages of a document.
struct TiffTarget {
  TiffStream stream;
  TIFF* tif = nullptr;

  // Closes a handle that close() never reached, as after a failed row; the members still exist
  // while this body runs, so libtiff can still use the stream.
  ~TiffTarget() {
    if (tif) TIFFClose(tif);
  }
  bool open(FILE* out, std::string& why) {
    stream.file = out;
    tif = tiffOpenStream(stream, "w", kMaxWholeImageBytes);
    return tif || failed("cannot start the TIFF file", why);
  }
  // Closes the file and writes out what stdio holds.
  bool close(std::string& why) {
    // TIFFClose returns no status, so the flush before it supplies one; errors the stream records
    // during the close itself are caught by the test below.
    const bool flushed = TIFFFlush(tif) == 1;
    TIFFClose(tif);
    // Cleared before any return, or the destructor would close the handle twice.
    tif = nullptr;
    if (!flushed || !stream.error.empty() || stream.ioErrno != 0)
      return failed("cannot finish the TIFF file", why);
    if (std::fflush(stream.file) != 0) {
      why = std::string("write error: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A system error outranks libtiff's message, which otherwise follows `what` in brackets. The
  // result is false in each case, so callers can return it directly.
  bool failed(const std::string& what, std::string& why) {
    if (stream.ioErrno != 0)
      why = std::string("write error: ") + std::strerror(stream.ioErrno);
    else
      why = stream.error.empty() ? what : what + " (" + stream.error + ")";
    return false;
  }
};

// The rows of one page. A page of a document ends with its directory; a
// file of one page is closed at its end.
class TiffPageWriter final : public RowWriter {
 public:
  TiffPageWriter(TiffTarget& target, std::unique_ptr<TiffTarget> owned, const ImageDescription& d)
      : target_(target), owned_(std::move(owned)), row_(bytesPerRow(d.width)), height_(d.height) {}

  bool open(const ImageDescription& d, TiffCompression compression, const TiffPageTags* document,
            std::string& why) {
    if (!setPageTags(target_.tif, d, compression, document, colours_))
      return target_.failed("cannot set the TIFF tags", why);
    return true;
  }

  bool writeRow(const uint8_t* row, std::string& why) override {
    // libtiff may encode in place, so it gets a copy.
    std::memcpy(row_.data(), row, row_.size());
    if (TIFFWriteScanline(target_.tif, row_.data(), rowIndex_, 0) < 0)
      return target_.failed("cannot write row " + std::to_string(rowIndex_), why);
    // The index moves on only after a row was written, so it is also the count that finish()
    // compares with the height.
    ++rowIndex_;
    return true;
  }

  bool finish(std::string& why) override {
    if (owned_) return owned_->close(why);
    // A page short of rows gets no directory. TIFFWriteDirectory also starts an empty one, which
    // is why each page sets all its tags anew.
    if (rowIndex_ != height_ || TIFFWriteDirectory(target_.tif) != 1)
      return target_.failed("cannot finish the TIFF page", why);
    return true;
  }

 private:
  // The object owned_ holds, or the document's, which must outlive this writer.
  TiffTarget& target_;
  std::unique_ptr<TiffTarget> owned_;  // a file of one page
  std::vector<uint8_t> row_;
  uint32_t height_;
  uint32_t rowIndex_ = 0;
  uint16_t colours_[3][2] = {};  // the colour map, which libtiff reads when it writes
};

}  // namespace

bool parseTiffCompression(const std::string& name, TiffCompression& out) {
  static const struct {
    const char* name;
    TiffCompression value;
  } kNames[] = {{"g4", TiffCompression::G4},
                {"g3", TiffCompression::G3},
                {"none", TiffCompression::None},
                {"lzw", TiffCompression::Lzw},
                {"deflate", TiffCompression::Deflate},
                {"packbits", TiffCompression::PackBits},
                // The names libtiff's and other toolkits' tools give the same codings.
                {"zip", TiffCompression::Deflate},
                {"group4", TiffCompression::G4},
                {"group3", TiffCompression::G3}};
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& n : kNames)
    if (lower == n.name) {
      out = n.value;
      return true;
    }
  return false;
}

std::unique_ptr<RowWriter> createTiffWriter(FILE* out, const ImageDescription& desc,
                                            TiffCompression compression, std::string& why) {
  auto target = std::make_unique<TiffTarget>();
  if (!target->open(out, why)) return nullptr;
  // Taken before the move, which empties `target` but leaves the object where it is.
  TiffTarget& t = *target;
  auto writer = std::make_unique<TiffPageWriter>(t, std::move(target), desc);
  if (!writer->open(desc, compression, nullptr, why)) return nullptr;
  return writer;
}

struct TiffDocument::Target : TiffTarget {};

// Defined here, where Target is complete, because the unique_ptr must be able to delete it.
TiffDocument::TiffDocument() = default;
TiffDocument::~TiffDocument() = default;

bool TiffDocument::open(FILE* out, std::string& why) {
  target_ = std::make_unique<Target>();
  return target_->open(out, why);
}

std::unique_ptr<RowWriter> TiffDocument::beginPage(const ImageDescription& desc,
                                                   TiffCompression compression,
                                                   const TiffPageTags& tags, std::string& why) {
  // Without ownership, finish() ends the page and leaves the file open. open() must have succeeded
  // first, as target_ is dereferenced.
  auto writer = std::make_unique<TiffPageWriter>(*target_, nullptr, desc);
  if (!writer->open(desc, compression, &tags, why)) return nullptr;
  return writer;
}

bool TiffDocument::close(std::string& why) { return target_->close(why); }

}  // namespace norv::tool

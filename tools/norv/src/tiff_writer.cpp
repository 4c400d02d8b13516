#include "tiff_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tool_limits.h"
#include "tiff_io.h"

namespace norv::tool {
namespace {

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

uint32_t faxRowsPerStrip(const ImageDescription& d) {
  const size_t rows = std::max<size_t>(1, kFaxStripPixelBytes / bytesPerRow(d.width));
  return static_cast<uint32_t>(std::min<size_t>(rows, d.height));
}

class TiffWriter final : public RowWriter {
 public:
  TiffWriter(FILE* out, const ImageDescription& desc) : desc_(desc), row_(bytesPerRow(desc.width)) {
    stream_.file = out;
  }
  ~TiffWriter() override {
    if (tif_) TIFFClose(tif_);
  }

  bool open(TiffCompression compression, std::string& why) {
    tif_ = tiffOpenStream(stream_, "w", kMaxWholeImageBytes);
    if (!tif_) return failed("cannot start the TIFF file", why);
    const uint16_t code = libtiffCode(compression);
    const bool fax = compression == TiffCompression::G4 || compression == TiffCompression::G3;
    const Palette& p = desc_.palette;
    uint16_t photometric = PHOTOMETRIC_PALETTE;
    if (isBlackAndWhite(p))
      photometric = p.entry[0] == kWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, desc_.width) &&
              TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, desc_.height) &&
              TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 1) &&
              TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tif_, TIFFTAG_COMPRESSION, code) &&
              TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, photometric) &&
              TIFFSetField(tif_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
              TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif_, TIFFTAG_ORIENTATION, static_cast<uint16_t>(desc_.orientation)) &&
              TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP,
                           fax ? faxRowsPerStrip(desc_) : TIFFDefaultStripSize(tif_, 0));
    if (ok && desc_.xResolution && desc_.yResolution)
      ok = TIFFSetField(tif_, TIFFTAG_XRESOLUTION, static_cast<double>(desc_.xResolution)) &&
           TIFFSetField(tif_, TIFFTAG_YRESOLUTION, static_cast<double>(desc_.yResolution)) &&
           TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (ok && photometric == PHOTOMETRIC_PALETTE) {
      for (int i = 0; i < 2; ++i) {
        red_[i] = static_cast<uint16_t>(p.entry[i].r * 257);
        green_[i] = static_cast<uint16_t>(p.entry[i].g * 257);
        blue_[i] = static_cast<uint16_t>(p.entry[i].b * 257);
      }
      ok = TIFFSetField(tif_, TIFFTAG_COLORMAP, red_, green_, blue_);
    }
    if (!ok) return failed("cannot set the TIFF tags", why);
    return true;
  }

  bool writeRow(const uint8_t* row, std::string& why) override {
    // libtiff may encode in place, so it gets a copy.
    std::memcpy(row_.data(), row, row_.size());
    if (TIFFWriteScanline(tif_, row_.data(), rowIndex_, 0) < 0)
      return failed("cannot write row " + std::to_string(rowIndex_), why);
    ++rowIndex_;
    return true;
  }

  bool finish(std::string& why) override {
    const bool flushed = TIFFFlush(tif_) == 1;
    TIFFClose(tif_);
    tif_ = nullptr;
    if (!flushed || !stream_.error.empty() || stream_.ioErrno != 0)
      return failed("cannot finish the TIFF file", why);
    if (std::fflush(stream_.file) != 0) {
      why = std::string("write error: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  bool failed(const std::string& what, std::string& why) {
    if (stream_.ioErrno != 0)
      why = std::string("write error: ") + std::strerror(stream_.ioErrno);
    else
      why = stream_.error.empty() ? what : what + " (" + stream_.error + ")";
    return false;
  }

  TiffStream stream_;
  TIFF* tif_ = nullptr;
  ImageDescription desc_;
  std::vector<uint8_t> row_;
  uint32_t rowIndex_ = 0;
  uint16_t red_[2] = {}, green_[2] = {}, blue_[2] = {};
};

}  // namespace

bool parseTiffCompression(const std::string& name, TiffCompression& out) {
  static const struct {
    const char* name;
    TiffCompression value;
  } kNames[] = {{"g4", TiffCompression::G4},   {"g3", TiffCompression::G3},
                {"none", TiffCompression::None}, {"lzw", TiffCompression::Lzw},
                {"deflate", TiffCompression::Deflate}, {"packbits", TiffCompression::PackBits}};
  for (const auto& n : kNames)
    if (name == n.name) {
      out = n.value;
      return true;
    }
  return false;
}

std::unique_ptr<RowWriter> createTiffWriter(FILE* out, const ImageDescription& desc,
                                            TiffCompression compression, std::string& why) {
  auto writer = std::make_unique<TiffWriter>(out, desc);
  if (!writer->open(compression, why)) return nullptr;
  return writer;
}

}  // namespace norv::tool

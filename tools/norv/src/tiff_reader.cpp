#include "tiff_reader.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "tool_limits.h"
#include "tiff_io.h"

namespace norv::tool {
namespace {

uint32_t toDpi(float value, uint16_t unit) {
  const double dpi = unit == RESUNIT_CENTIMETER ? value * 2.54 : value;
  if (!(dpi >= 1.0) || dpi > 1e6) return 0;
  return static_cast<uint32_t>(std::lround(dpi));
}

class TiffReader final : public RowReader {
 public:
  explicit TiffReader(TiffStream stream) : stream_(std::move(stream)) {}
  ~TiffReader() override {
    if (tif_) TIFFClose(tif_);
  }

  const ImageDescription& description() const override { return desc_; }

  bool open(const TiffReadOptions& options, std::string& why) {
    tif_ = tiffOpenStream(stream_, "r", kMaxWholeImageBytes);
    if (!tif_) return libtiffFailed("not a readable TIFF file", why);
    if (options.page < 1 || !TIFFSetDirectory(tif_, static_cast<tdir_t>(options.page - 1))) {
      why = "has no page " + std::to_string(options.page) + " (pages: " +
            std::to_string(TIFFNumberOfDirectories(tif_)) + ")";
      return false;
    }
    uint32_t w = 0, h = 0;
    uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISWHITE, compression = 1;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    // Without the tag, take the fax convention.
    TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric);
    if (w == 0 || h == 0 || w > kMaxWidth) {
      why = "the image is " + std::to_string(w) + " x " + std::to_string(h) +
            " pixels; the width must be 1 to " + std::to_string(kMaxWidth);
      return false;
    }
    if (bps != 1 || spp != 1) {
      why = "not a bilevel TIFF (" + std::to_string(bps) + " bits per sample, " +
            std::to_string(spp) + " samples per pixel)";
      return false;
    }
    if (!TIFFIsCODECConfigured(compression)) {
      why = "TIFF compression " + std::to_string(compression) + " is not supported by libtiff";
      return false;
    }
    desc_.width = w;
    desc_.height = h;
    switch (photometric) {
      case PHOTOMETRIC_MINISWHITE:
        break;
      case PHOTOMETRIC_MINISBLACK:
        invert_ = true;
        break;
      case PHOTOMETRIC_PALETTE: {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif_, TIFFTAG_COLORMAP, &red, &green, &blue)) {
          why = "palette TIFF without a colour map";
          return false;
        }
        Palette p;
        for (int i = 0; i < 2; ++i)
          p.entry[i] = Rgb{static_cast<uint8_t>(red[i] >> 8), static_cast<uint8_t>(green[i] >> 8),
                           static_cast<uint8_t>(blue[i] >> 8)};
        invert_ = !oneIsDarker(p);
        desc_.palette = invert_ ? Palette{{p.entry[1], p.entry[0]}} : p;
        break;
      }
      default:
        why = "TIFF photometric interpretation " + std::to_string(photometric) +
              " is not bilevel";
        return false;
    }
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit != RESUNIT_NONE && TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &xres) &&
        TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &yres)) {
      desc_.xResolution = toDpi(xres, unit);
      desc_.yResolution = toDpi(yres, unit);
      desc_.hasResolution = desc_.xResolution && desc_.yResolution;
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tif_, TIFFTAG_ORIENTATION, &orientation)) desc_.hasOrientation = true;
    desc_.orientation = orientation;

    if (TIFFIsTiled(tif_)) return readTiles(why);
    const tmsize_t lineSize = TIFFScanlineSize(tif_);
    if (lineSize <= 0 || static_cast<size_t>(lineSize) < bytesPerRow(w))
      return libtiffFailed("bad scanline size", why);
    line_.resize(static_cast<size_t>(lineSize));
    return true;
  }

  bool readRow(uint8_t* row, std::string& why) override {
    const size_t n = bytesPerRow(desc_.width);
    if (!whole_.empty()) {
      std::memcpy(row, whole_.data() + n * rowIndex_, n);
    } else {
      if (TIFFReadScanline(tif_, line_.data(), rowIndex_, 0) < 0)
        return libtiffFailed("row " + std::to_string(rowIndex_) + " cannot be decoded", why);
      std::memcpy(row, line_.data(), n);
    }
    ++rowIndex_;
    if (invert_) invertRow(row, desc_.width);
    else clearPadding(row, desc_.width);
    return true;
  }

 private:
  bool libtiffFailed(const std::string& what, std::string& why) {
    why = stream_.error.empty() ? what : what + " (" + stream_.error + ")";
    return false;
  }

  bool readTiles(std::string& why) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
    const size_t n = bytesPerRow(desc_.width);
    const uint64_t total = uint64_t{n} * desc_.height;
    if (total > kMaxWholeImageBytes) {
      why = "tiled TIFF too large to read whole (" + std::to_string(total >> 20) + " MiB, limit " +
            std::to_string(kMaxWholeImageBytes >> 20) + " MiB)";
      return false;
    }
    // Tile widths are multiples of 16, so every tile starts on a whole byte.
    if (tw == 0 || th == 0 || tw % 16 != 0) return libtiffFailed("bad tile size", why);
    const tmsize_t tileRowBytes = TIFFTileRowSize(tif_);
    const tmsize_t tileSize = TIFFTileSize(tif_);
    // A tile's tags alone say its size: bound it like the whole image.
    if (tileRowBytes <= 0 || tileSize <= 0 || static_cast<uint64_t>(tileSize) > kMaxWholeImageBytes)
      return libtiffFailed("bad tile size", why);
    std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
    whole_.assign(static_cast<size_t>(total), 0);
    for (uint32_t ty = 0; ty < desc_.height; ty += th) {
      for (uint32_t tx = 0; tx < desc_.width; tx += tw) {
        if (TIFFReadTile(tif_, tile.data(), tx, ty, 0, 0) < 0) {
          whole_.clear();
          return libtiffFailed("tile at " + std::to_string(tx) + ", " + std::to_string(ty) +
                                   " cannot be decoded",
                               why);
        }
        const size_t copy = std::min(static_cast<size_t>(tileRowBytes), n - tx / 8);
        for (uint32_t y = ty; y < desc_.height && y < ty + th; ++y)
          std::memcpy(whole_.data() + n * y + tx / 8,
                      tile.data() + static_cast<size_t>(tileRowBytes) * (y - ty), copy);
      }
    }
    return true;
  }

  TiffStream stream_;
  TIFF* tif_ = nullptr;
  ImageDescription desc_;
  bool invert_ = false;
  uint32_t rowIndex_ = 0;
  std::vector<uint8_t> line_, whole_;
};

std::unique_ptr<RowReader> openStream(TiffStream stream, const TiffReadOptions& options,
                                      std::string& why) {
  auto reader = std::make_unique<TiffReader>(std::move(stream));
  if (!reader->open(options, why)) return nullptr;
  return reader;
}

}  // namespace

std::unique_ptr<RowReader> openTiffMemory(const uint8_t* data, size_t size,
                                          const TiffReadOptions& options, std::string& why) {
  TiffStream s;
  s.data = data;
  s.size = size;
  return openStream(std::move(s), options, why);
}

std::unique_ptr<RowReader> openTiffFile(FILE* file, const TiffReadOptions& options,
                                        std::string& why) {
  TiffStream s;
  s.file = file;
  return openStream(std::move(s), options, why);
}

bool countTiffPages(FILE* file, uint32_t& pages, std::string& broken, std::string& why) {
  TiffStream s;
  s.file = file;
  TIFF* tif = tiffOpenStream(s, "r", kMaxWholeImageBytes);
  if (!tif) {
    why = s.error.empty() ? "not a readable TIFF file" : "not a readable TIFF file (" + s.error + ")";
    return false;
  }
  // Only what goes wrong while walking the chain counts here.
  s.error.clear();
  pages = TIFFNumberOfDirectories(tif);
  broken = s.error;
  TIFFClose(tif);
  return true;
}

}  // namespace norv::tool

// SPDX-License-Identifier: Apache-2.0
#include "tiff_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sample_rows.h"
#include "tiff_io.h"
#include "tool_limits.h"

namespace norv::tool {
namespace {

// A resolution in dots per inch rounded to a whole number, saturated (the
// caller refuses what it cannot store).
uint32_t wholeDpi(double dpi) {
  // Saturating first keeps the later cast in range, and readResolution() passes only finite values
  // above 0. A stated 203.2 becomes 203.
  if (dpi >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(std::lround(dpi));
}

// Used only together with a bilevel page, to choose decoding a strip at a time in open().
bool isFax(uint16_t compression) {
  return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
         compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// Turns one TIFF page into packed rows whose 1-bits are the darker colour. open() must succeed
// before the first readRow(), and rows then come strictly from top to bottom. Each row passes
// through the same steps: stored bytes from libtiff, reduction to one bit when the samples are
// wider, then inversion or clearing of the padding. Tiled pages and pages read ahead for their
// colours enter that path part of the way along.
class TiffReader final : public RowReader {
 public:
  explicit TiffReader(TiffStream stream) : stream_(std::move(stream)) {}
  // The body runs before the members are destroyed, so stream_ still exists while libtiff closes
  // the handle. tif_ is null when libtiff could not open the stream.
  ~TiffReader() override {
    if (tif_) TIFFClose(tif_);
  }

  const ImageDescription& description() const override { return desc_; }

  // Quotes the first warning and counts the others, so three warnings end in "(and 2 more)". The
  // text can grow while rows are read, since storedRow() adds decoder damage to the same count.
  std::string warnings() const override {
    if (stream_.warnings == 0) return {};
    std::string s = "libtiff warning: " + stream_.firstWarning;
    if (stream_.warnings > 1) s += " (and " + std::to_string(stream_.warnings - 1) + " more)";
    return s;
  }

  // Settles everything the description needs before any row is handed out. The order matters: the
  // size limits come before the buffers, and the sample layout comes before the line and tile
  // sizes that are checked against it. On failure it returns false with the reason in `why`.
  bool open(const TiffReadOptions& options, std::string& why) {
    threshold_ = options.threshold;
    tif_ = tiffOpenStream(stream_, "r", kMaxWholeImageBytes);
    if (!tif_) return libtiffFailed("not a readable TIFF file", why);
    // Pages count from 1 and libtiff's directories from 0. Page 0 is refused first, because
    // subtracting 1 from it would wrap round.
    if (options.page < 1 || !TIFFSetDirectory(tif_, static_cast<tdir_t>(options.page - 1))) {
      why = "has no page " + std::to_string(options.page) +
            " (pages: " + std::to_string(TIFFNumberOfDirectories(tif_)) + ")";
      return false;
    }
    // The directory was reached, so an error reported on the way did not stop it. Moving it aside
    // keeps libtiffFailed() from blaming it for a later failure.
    keepErrorAsWarning(stream_);
    // Both stay 0 when their tag is missing, and the size check below then refuses the page.
    uint32_t w = 0, h = 0;
    uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression_);
    // Without the tag, take the fax convention.
    TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric);
    if (w == 0 || h == 0 || w > kMaxWidth) {
      why = "the image is " + std::to_string(w) + " x " + std::to_string(h) +
            " pixels; the width must be 1 to " + std::to_string(kMaxWidth);
      return false;
    }
    // Codecs are optional when libtiff is built, so a known compression number may still have no
    // decoder. Asking here names the compression instead of failing at the first row.
    if (!TIFFIsCODECConfigured(compression_)) {
      why = "TIFF compression " + std::to_string(compression_) + " is not supported by libtiff";
      return false;
    }
    if (!withinPixelLimit(w, h, options.maxPixels, why)) return false;
    desc_.width = w;
    desc_.height = h;
    // Both conditions are needed: 1-bit samples with a second sample per pixel, such as alpha,
    // take the sample path.
    const bool bilevel = bps == 1 && spp == 1;
    if (bilevel && !openBilevel(photometric, why)) return false;
    if (!bilevel && !openSamples(bps, spp, photometric, why)) return false;
    readResolution();
    // An absent tag is described as top-left too, but hasOrientation then stays unset, so the
    // caller can tell a stated orientation from an assumed one.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tif_, TIFFTAG_ORIENTATION, &orientation)) desc_.hasOrientation = true;
    desc_.orientation = orientation;

    // readTiles() leaves the finished page in whole_, so none of the strip and line set-up below
    // is needed for it.
    if (TIFFIsTiled(tif_)) return readTiles(why);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip_);
    // The tag's default is the largest 32-bit number, meaning one strip for the whole page.
    // Clamping turns that into h, and replacing 0 keeps the divisions by rowsPerStrip_ in
    // storedRow() valid.
    if (rowsPerStrip_ == 0 || rowsPerStrip_ > h) rowsPerStrip_ = h;
    const tmsize_t lineSize = TIFFScanlineSize(tif_);
    // A shorter line would let the copy or the reduction read past the buffer. A bilevel row of
    // 1728 pixels needs 216 bytes.
    if (lineSize <= 0 || static_cast<uint64_t>(lineSize) < storedBytes(w))
      return libtiffFailed("bad scanline size", why);
    lineBytes_ = static_cast<size_t>(lineSize);
    const tmsize_t stripSize = TIFFStripSize(tif_);
    // A fax strip larger than the limit is not held whole; it falls back to being decoded line by
    // line.
    wholeStrips_ = bilevel && isFax(compression_) && stripSize > 0 &&
                   static_cast<uint64_t>(stripSize) <= kMaxWholeImageBytes;
    bufferBytes_ = wholeStrips_ ? static_cast<size_t>(stripSize) : lineBytes_;
    buffer_ = allocateZeroed(bufferBytes_);
    if (!buffer_) return outOfMemory(bufferBytes_, why);
    // Without a threshold the palette and the darker colour are known only from the pixels.
    // Reading ahead here makes description() complete by the time open() returns.
    if (reducer_ && !reducer_->thresholded()) return meetColours(why);
    return true;
  }

  // Takes the row from the decoded page, from the rows read ahead, or from libtiff. The caller
  // asks for at most description().height rows. A row that fails leaves rowIndex_ where it was.
  bool readRow(uint8_t* row, std::string& why) override {
    const size_t n = bytesPerRow(desc_.width);
    // The rows in whole_ are already one bit per pixel but not yet inverted, so they still go
    // through the last step below.
    if (whole_) {
      std::memcpy(row, whole_.get() + n * rowIndex_, n);
    } else if (reducer_ && !reducer_->thresholded() && rowIndex_ <= heldRow_) {
      // Rows read ahead by meetColours(): all of the first colour, then the
      // row that showed the second.
      if (rowIndex_ < heldRow_)
        std::memset(row, 0, n);
      else
        std::memcpy(row, held_.get(), n);
    } else {
      // After a read-ahead the first row to arrive here is heldRow_ + 1, exactly where
      // meetColours() stopped, so libtiff still sees the rows in order.
      const uint8_t* stored;
      if (!storedRow(rowIndex_, stored, why) || !toBilevel(stored, row, why)) return false;
    }
    ++rowIndex_;
    // Inversion waits until here so that all sources share it. The stored padding may hold
    // anything: a row of 1725 pixels leaves 3 spare bits in its last byte.
    if (invert_)
      invertRow(row, desc_.width);
    else
      clearPadding(row, desc_.width);
    return true;
  }

 private:
  // Always returns false, so that callers can return it directly. The quoted error belongs to the
  // failing call only because keepErrorAsWarning() runs after the calls that succeed.
  bool libtiffFailed(const std::string& what, std::string& why) {
    why = stream_.error.empty() ? what : what + " (" + stream_.error + ")";
    return false;
  }

  bool outOfMemory(uint64_t bytes, std::string& why) {
    why = "out of memory for " + std::to_string(bytes) + " bytes of decoded TIFF data";
    return false;
  }

  // Decides only the polarity: invert_ is set when a stored 1 is the lighter colour. No reducer is
  // made, and its absence is what marks a bilevel page in the other methods.
  bool openBilevel(uint16_t photometric, std::string& why) {
    switch (photometric) {
      case PHOTOMETRIC_MINISWHITE: return true;
      case PHOTOMETRIC_MINISBLACK: invert_ = true; return true;
      case PHOTOMETRIC_PALETTE: {
        // The three arrays belong to libtiff, so the two entries are copied out. Colour map values
        // have 16 bits and the high byte is kept: 65535 becomes 255.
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
        // The description must match the rows after inversion. With entry 0 black and entry 1
        // white, the rows are inverted and the palette is swapped to white, black.
        desc_.palette = invert_ ? Palette{{p.entry[1], p.entry[0]}} : p;
        return true;
      }
      default:
        why = "TIFF photometric interpretation " + std::to_string(photometric) + " is not bilevel";
        return false;
    }
  }

  // A page of wider samples: what they stand for, or why it is not read.
  bool openSamples(uint16_t bps, uint16_t spp, uint16_t photometric, std::string& why) {
    const std::string shape =
        std::to_string(bps) + " bits per sample, " + std::to_string(spp) + " samples per pixel";
    uint16_t sampleFormat = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    if (sampleFormat != SAMPLEFORMAT_UINT) {
      why = "TIFF of sample format " + std::to_string(sampleFormat) +
            " is not read (only unsigned integers)";
      return false;
    }
    if (bps != 1 && bps != 2 && bps != 4 && bps != 8 && bps != 16) {
      why = "TIFF of " + shape + " is not read (1, 2, 4, 8 or 16 bits per sample)";
      return false;
    }
    // A pixel's key holds at most four samples; more extra samples than alpha
    // are passed over, but a line of them still has to fit in memory.
    if (spp > 8) {
      why = "TIFF of " + shape + " is not read (at most 8 samples per pixel)";
      return false;
    }
    // With one sample per pixel both planar layouts store the same bytes, so the tag matters only
    // above one.
    if (spp > 1 && planar != PLANARCONFIG_CONTIG) {
      why = "TIFF with its samples in separate planes is not read";
      return false;
    }
    SampleFormat f;
    f.bits = bps;
    f.samplesPerPixel = spp;
    // How many leading samples make up the colour. It is also the index of the first extra sample,
    // which is how alpha is found below.
    unsigned colourSamples = 1;
    switch (photometric) {
      case PHOTOMETRIC_MINISWHITE:
      case PHOTOMETRIC_MINISBLACK:
        f.model = SampleFormat::Model::Grey;
        f.zeroIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
        type_ = "grey";
        break;
      case PHOTOMETRIC_RGB:
        f.model = SampleFormat::Model::Rgb;
        colourSamples = 3;
        type_ = "RGB";
        break;
      case PHOTOMETRIC_YCBCR:
        if (compression_ != COMPRESSION_JPEG) {
          why = "YCbCr TIFF is read only when JPEG-compressed";
          return false;
        }
        // libtiff's JPEG codec converts to RGB, upsampled, 8 bits a sample.
        TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        // The colour mode has to be set before open() asks for scanline or tile sizes, which then
        // count three full samples for each pixel.
        f.model = SampleFormat::Model::Rgb;
        colourSamples = 3;
        type_ = "YCbCr";
        break;
      case PHOTOMETRIC_PALETTE: {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        // The width is tested first: samples of 16 bits are not accepted as palette indices, and
        // their map is never fetched.
        if (bps > 8 || !TIFFGetField(tif_, TIFFTAG_COLORMAP, &red, &green, &blue)) {
          why = "palette TIFF without a colour map of 2, 4, 16 or 256 colours";
          return false;
        }
        f.model = SampleFormat::Model::Palette;
        // The stored value is the index into this palette, so every possible value gets an entry:
        // 16 of them for 4-bit samples.
        for (unsigned i = 0; i < (1u << bps); ++i)
          f.palette.push_back(Rgb{static_cast<uint8_t>(red[i] >> 8),
                                  static_cast<uint8_t>(green[i] >> 8),
                                  static_cast<uint8_t>(blue[i] >> 8)});
        type_ = "palette";
        break;
      }
      default:
        why = "TIFF photometric interpretation " + std::to_string(photometric) +
              " is not read (min-is-white, min-is-black, RGB, palette or JPEG YCbCr are)";
        return false;
    }
    if (spp < colourSamples) {
      why = "TIFF of " + shape + " is not read (" + type_ + " needs " +
            std::to_string(colourSamples) + ")";
      return false;
    }
    uint16_t extras = 0;
    uint16_t* extraTypes = nullptr;
    // Only the first extra sample can be alpha. For RGB with four samples that is index 3; an
    // extra sample of another type leaves alphaSample unset and is passed over.
    if (spp > colourSamples && TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extras, &extraTypes) &&
        extras > 0 &&
        (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA)) {
      f.alphaSample = static_cast<int>(colourSamples);
      f.premultiplied = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    // The JPEG codec delivers 8-bit samples here, whatever BitsPerSample says.
    if (photometric == PHOTOMETRIC_YCBCR) f.bits = 8;
    // storedBytes() uses these two to check the buffers, so they have to describe the decoded
    // samples, not the tags.
    storedBits_ = f.bits;
    storedSamples_ = spp;
    // Until here type_ is the bare name used in the message above. It now becomes a phrase such as
    // "8-bit RGB TIFF, JPEG-compressed" for the errors of reduce().
    type_ = std::to_string(f.bits) + "-bit " + type_ + " TIFF" +
            (compression_ == COMPRESSION_JPEG ? ", JPEG-compressed" : "");
    reducer_ = std::make_unique<SampleReducer>(f, threshold_);
    return true;
  }

  void readResolution() {
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Written as !(x > 0) rather than x <= 0 so that a NaN is refused as well.
    if (!TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &xres) ||
        !TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &yres) || !(xres > 0) || !(yres > 0) ||
        !std::isfinite(xres) || !std::isfinite(yres))
      return;  // none, or none that means anything
    // Without a unit the two numbers give only the shape of a pixel, so no dots per inch are
    // derived from them.
    if (unit == RESUNIT_NONE) {
      desc_.statedX = xres;
      desc_.statedY = yres;
      desc_.aspectOnly = true;
      return;
    }
    // A resolution of 80 per centimetre is stated as 203.2 per inch and rounded to 203.
    const double perInch = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    desc_.statedX = xres * perInch;
    desc_.statedY = yres * perInch;
    desc_.xResolution = wholeDpi(desc_.statedX);
    desc_.yResolution = wholeDpi(desc_.statedY);
    desc_.hasResolution = true;
  }

  // The stored bytes of `count` pixels: a row or a tile's row must hold that
  // many for the reductions, which read them.
  uint64_t storedBytes(uint32_t count) const {
    // The product is widened to 64 bits before it is formed, and partial bytes round up: 10 pixels
    // of three 4-bit samples are 120 bits, or 15 bytes.
    return (uint64_t{count} * storedSamples_ * storedBits_ + 7) / 8;
  }

  // A strip whose bytes run past the end of the file: libtiff would say
  // "Read error at scanline 4294967295" for its first row; we say which rows.
  bool stripCutShort(uint32_t strip, std::string& why) {
    const uint64_t offset = TIFFGetStrileOffset(tif_, strip);
    const uint64_t count = TIFFGetStrileByteCount(tif_, strip);
    const uint64_t size = tiffStreamSize(stream_);
    // When either size is unknown, libtiff is left to try. Comparing count with size - offset
    // avoids a sum that could wrap. In a file of 1000 bytes, a strip of 300 bytes at offset 900 is
    // cut short, with 100 there.
    if (count == 0 || size == 0 || (offset <= size && count <= size - offset)) return false;
    const uint32_t first = strip * rowsPerStrip_;
    // The last strip may hold fewer rows than the others: with 2200 rows in strips of 500, strip 4
    // runs from row 2000 to 2199.
    const uint32_t last = first + std::min(rowsPerStrip_, desc_.height - first) - 1;
    const uint64_t there = offset < size ? size - offset : 0;
    why = "row " + std::to_string(first) + " cannot be decoded: the file is cut short in strip " +
          std::to_string(strip) + " (rows " + std::to_string(first) + " to " +
          std::to_string(last) + "), of whose " + std::to_string(count) + " bytes " +
          std::to_string(there) + " are there";
    return true;
  }

  // The stored row y (asked for in order), from a whole fax strip or a line.
  bool storedRow(uint32_t y, const uint8_t*& stored, std::string& why) {
    const uint32_t strip = y / rowsPerStrip_;
    if (!wholeStrips_) {
      // The check is made once per strip, at its first row, before libtiff reads any of it.
      if (y % rowsPerStrip_ == 0 && stripCutShort(strip, why)) return false;
      if (TIFFReadScanline(tif_, buffer_.get(), y, 0) < 0)
        return libtiffFailed("row " + std::to_string(y) + " cannot be decoded", why);
      // The decoder may have reported damage and still given a row. That row is used, and the
      // report goes to warnings().
      keepErrorAsWarning(stream_);
      // `stored` points into buffer_, so it is valid only until the next call.
      stored = buffer_.get();
      return true;
    }
    if (strip != bufferedStrip_) {
      if (stripCutShort(strip, why)) return false;
      // Rows the decoder does not reach (it stops at a premature end of the
      // page) stay blank: the lighter colour, which is what libtiff's tools
      // give for a MINISWHITE page.
      std::memset(buffer_.get(), invert_ ? 0xFF : 0x00, bufferBytes_);
      if (TIFFReadEncodedStrip(tif_, strip, buffer_.get(), static_cast<tmsize_t>(bufferBytes_)) < 0)
        return libtiffFailed("row " + std::to_string(y) + " cannot be decoded", why);
      keepErrorAsWarning(stream_);
      // Set only after the strip was decoded, so a failed strip is never taken for a buffered one.
      bufferedStrip_ = strip;
    }
    // Row 2100 with 500 rows per strip is row 100 of buffered strip 4.
    stored = buffer_.get() + lineBytes_ * (y - strip * rowsPerStrip_);
    return true;
  }

  // A stored row made bilevel (1 for the second colour met, when reduced
  // without a threshold; readRow() inverts).
  bool toBilevel(const uint8_t* stored, uint8_t* row, std::string& why) {
    // A bilevel row is copied as it is stored, padding included, which readRow() clears
    // afterwards.
    if (!reducer_) {
      std::memcpy(row, stored, bytesPerRow(desc_.width));
      return true;
    }
    // The reduction starts from a blank row, as it does for tiles in the zeroed whole_. This
    // matters for held_, which meetColours() uses again for every row.
    std::memset(row, 0, bytesPerRow(desc_.width));
    return reduce(stored, desc_.width, row, 0, rowIndex_, why);
  }

  // `x` is the pixel of `row` where the samples begin, not 0 for the tiles further right. `y`
  // serves only the messages. A third colour can be met only without a threshold, hence the advice
  // to give one.
  bool reduce(const uint8_t* samples, uint32_t count, uint8_t* row, uint32_t x, uint32_t y,
              std::string& why) {
    std::string what;
    if (reducer_->reduce(samples, count, row, x, what)) return true;
    if (reducer_->thirdColour())
      why = "not bilevel: row " + std::to_string(y) + " has a third colour (" + type_ +
            (compression_ == COMPRESSION_JPEG ? ", whose pixels are rarely exactly two colours"
                                              : "") +
            "); give --threshold N";
    else
      why = "row " + std::to_string(y) + " " + what;
    return false;
  }

  // Reads rows until the second colour appears (or the page ends): every row
  // before it is all of the first colour, so only that row is kept. The
  // palette is known from then on.
  bool meetColours(std::string& why) {
    const size_t n = bytesPerRow(desc_.width);
    held_ = allocateZeroed(n);
    if (!held_) return outOfMemory(n, why);
    // The value that stands if no second colour appears: every rowIndex_ is then below heldRow_,
    // so readRow() gives blank rows and never touches held_.
    heldRow_ = desc_.height;
    for (uint32_t y = 0; y < desc_.height; ++y) {
      const uint8_t* stored;
      if (!storedRow(y, stored, why)) return false;
      // toBilevel() takes the row number for its messages from rowIndex_, so it has to follow the
      // loop.
      rowIndex_ = y;
      if (!toBilevel(stored, held_.get(), why)) return false;
      if (reducer_->coloursSeen() == 2) {
        heldRow_ = y;
        break;
      }
    }
    // Back to the top for readRow(), which replays the rows up to heldRow_ without asking libtiff
    // for them again.
    rowIndex_ = 0;
    desc_.palette = reducer_->palette();
    invert_ = reducer_->invert();
    return true;
  }

  // Decodes every tile and puts its pixels into whole_ as one bit each, not yet inverted. A
  // failure drops the page and makes open() fail, so errors in tiled pages show before any row is
  // handed out.
  bool readTiles(std::string& why) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
    const size_t n = bytesPerRow(desc_.width);
    // Tile widths are multiples of 16, so every tile starts on a whole byte.
    if (tw == 0 || th == 0 || tw % 16 != 0) return libtiffFailed("bad tile size", why);
    const tmsize_t tileRowBytes = TIFFTileRowSize(tif_);
    const tmsize_t tileSize = TIFFTileSize(tif_);
    if (tileRowBytes <= 0 || tileSize <= 0) return libtiffFailed("bad tile size", why);
    // The page and one tile are held at once: their sum is bounded, and a
    // tile's tags alone say its size.
    const uint64_t total = uint64_t{n} * desc_.height;
    const uint64_t held = total + static_cast<uint64_t>(tileSize);
    if (static_cast<uint64_t>(tileSize) > kMaxWholeImageBytes)
      return libtiffFailed("bad tile size", why);
    if (held > kMaxWholeImageBytes) {
      // Rounded up to whole MiB, so that a page one byte over the limit is not reported as equal
      // to it.
      why = "tiled TIFF too large to read whole (" + std::to_string((held + (1 << 20) - 1) >> 20) +
            " MiB with one tile, limit " + std::to_string(kMaxWholeImageBytes >> 20) + " MiB)";
      return false;
    }
    // Each tile row is read for up to tw pixels, so it must hold at least their bytes.
    if (static_cast<uint64_t>(tileRowBytes) < storedBytes(tw))
      return libtiffFailed("bad tile size", why);
    auto tile = allocateZeroed(static_cast<size_t>(tileSize));
    whole_ = allocateZeroed(static_cast<size_t>(total));
    if (!tile || !whole_) {
      whole_.reset();
      return outOfMemory(held, why);
    }
    for (uint32_t ty = 0; ty < desc_.height; ty += th) {
      for (uint32_t tx = 0; tx < desc_.width; tx += tw) {
        // libtiff finds the tile from the pixel position of its corner. Depth and sample plane are
        // 0 because the samples lie together in one plane.
        if (TIFFReadTile(tif_, tile.get(), tx, ty, 0, 0) < 0) {
          whole_.reset();
          return libtiffFailed(
              "tile at " + std::to_string(tx) + ", " + std::to_string(ty) + " cannot be decoded",
              why);
        }
        keepErrorAsWarning(stream_);
        // Tiles at the right edge reach past the page. With a width of 1728 and tiles of 512, the
        // tile at 1536 gives 192 pixels.
        const uint32_t across = std::min(tw, desc_.width - tx);
        for (uint32_t y = ty; y < desc_.height && y < ty + th; ++y) {
          const uint8_t* from = tile.get() + static_cast<size_t>(tileRowBytes) * (y - ty);
          uint8_t* to = whole_.get() + n * y;
          if (!reducer_) {
            // The copy is limited by the tile's row and by what is left of the page's row: for
            // that tile at 1536, 24 of its 64 bytes. This keeps it from running into the next row.
            std::memcpy(to + tx / 8, from, std::min(static_cast<size_t>(tileRowBytes), n - tx / 8));
          } else if (!reduce(from, across, to, tx, y, why)) {
            whole_.reset();
            return false;
          }
        }
      }
    }
    // The inversion is final only once all tiles have been reduced, so it is recorded here and
    // applied by readRow().
    if (reducer_ && !reducer_->thresholded()) {
      desc_.palette = reducer_->palette();
      invert_ = reducer_->invert();
    }
    return true;
  }

  // The source and the error state that libtiff's handle works with; it has to live as long as
  // tif_.
  TiffStream stream_;
  TIFF* tif_ = nullptr;
  ImageDescription desc_;
  uint16_t compression_ = COMPRESSION_NONE;
  int threshold_ = -1;
  bool invert_ = false;  // stored rows (or reduced ones) have 1 for the lighter colour
  // The next row to hand out; meetColours() borrows it while reading ahead.
  uint32_t rowIndex_ = 0;
  uint32_t rowsPerStrip_ = 1;
  std::unique_ptr<SampleReducer> reducer_;       // null for a bilevel page
  std::string type_;                             // of a page with wider samples, for messages
  unsigned storedBits_ = 1, storedSamples_ = 1;  // per sample, per pixel, as decoded
  size_t lineBytes_ = 0;                         // one stored row
  bool wholeStrips_ = false;  // fax strips, decoded a strip at a time into buffer_
  size_t bufferBytes_ = 0;    // a fax strip, or one stored row
  // Starts at a number that no strip has, so the first row asked for loads its strip.
  uint32_t bufferedStrip_ = 0xFFFFFFFFu;
  uint32_t heldRow_ = 0;  // the row read ahead that showed the second colour
  // Each is allocated only on its own path: buffer_ for pages in strips, held_ for the read-ahead,
  // whole_ for tiled pages. readRow() tests whole_ to tell a tiled page.
  std::unique_ptr<uint8_t[]> buffer_, held_, whole_;
};

std::unique_ptr<RowReader> openStream(TiffStream stream, const TiffReadOptions& options,
                                      std::string& why) {
  // The stream is moved into the reader before open() gives it to libtiff, so the handle works
  // with the copy that stays. If open() fails, the reader's destructor closes whatever was opened.
  auto reader = std::make_unique<TiffReader>(std::move(stream));
  if (!reader->open(options, why)) return nullptr;
  return reader;
}

}  // namespace

std::unique_ptr<RowReader> openTiffMemory(const uint8_t* data, size_t size,
                                          const TiffReadOptions& options, std::string& why) {
  // `file` and `grown` stay null, which is what selects the memory buffer as the source.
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

namespace {

// Opens `file` to walk its chain of directories; only what goes wrong while
// walking it is then left in `s.error`.
TIFF* openForWalk(FILE* file, TiffStream& s, std::string& why) {
  // `s` belongs to the caller and must outlive the returned handle, which the caller closes.
  s.file = file;
  TIFF* tif = tiffOpenStream(s, "r", kMaxWholeImageBytes);
  if (!tif) {
    why =
        s.error.empty() ? "not a readable TIFF file" : "not a readable TIFF file (" + s.error + ")";
    return nullptr;
  }
  s.error.clear();
  return tif;
}

}  // namespace

bool countTiffPages(FILE* file, uint32_t& pages, std::string& broken, std::string& why) {
  TiffStream s;
  TIFF* tif = openForWalk(file, s, why);
  if (!tif) return false;
  // Counting makes libtiff follow the chain of directories. An error on the way ends up in
  // s.error, which the next line takes before closing can add to it.
  pages = TIFFNumberOfDirectories(tif);
  broken = s.error;
  TIFFClose(tif);
  return true;
}

namespace {

// Codes that differ only in their registration share a name, as the two Deflate codes do. A code
// without a case is shown by its number.
std::string compressionName(uint16_t c) {
  switch (c) {
    case COMPRESSION_NONE: return "uncompressed";
    case COMPRESSION_CCITTRLE: return "CCITT modified Huffman";
    case COMPRESSION_CCITTFAX3: return "CCITT G3";
    case COMPRESSION_CCITTFAX4: return "CCITT G4";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG: return "JPEG";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "Deflate";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_JBIG: return "JBIG";
    default: return "compression " + std::to_string(c);
  }
}

std::string photometricName(uint16_t p) {
  switch (p) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white";
    case PHOTOMETRIC_MINISBLACK: return "min-is-black";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    default: return "photometric " + std::to_string(p);
  }
}

// Describes the directory that `tif` currently stands on; `page` is only printed. A missing tag is
// shown as its initial value here, except the resolution, which is reported as absent.
std::string pageLine(TIFF* tif, uint32_t page) {
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISWHITE;
  uint16_t orientation = ORIENTATION_TOPLEFT, unit = RESUNIT_INCH;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  std::string line = "page " + std::to_string(page) + ": " + std::to_string(w) + " x " +
                     std::to_string(h) + ", " + std::to_string(bps) +
                     (bps == 1 ? " bit" : " bits") +
                     (spp > 1 ? " x " + std::to_string(spp) + " samples" : std::string()) + ", " +
                     photometricName(photometric) + ", " + compressionName(compression);
  float xres = 0, yres = 0;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) &&
      TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) && xres > 0 && yres > 0 &&
      std::isfinite(xres) && std::isfinite(yres)) {
    // Without a unit the factor is 1, so the two numbers are printed as stored and labelled as a
    // ratio.
    const double perInch = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    line += ", " + decimal(xres * perInch) + " x " + decimal(yres * perInch) +
            (unit == RESUNIT_NONE ? " (aspect ratio, no unit)" : " dpi");
  } else {
    line += ", no resolution";
  }
  return line + ", orientation " + std::to_string(orientation);
}

}  // namespace

bool describeTiffPages(FILE* file, std::vector<std::string>& lines, std::string& broken,
                       std::string& why) {
  TiffStream s;
  TIFF* tif = openForWalk(file, s, why);
  if (!tif) return false;
  // Opening has already loaded the first directory, so its line is written before the loop moves
  // on to the next.
  uint32_t page = 1;
  lines.push_back(pageLine(tif, page));
  while (TIFFReadDirectory(tif)) lines.push_back(pageLine(tif, ++page));
  // The loop ends in the same way at the last page and at a broken link; only the error text tells
  // them apart. The lines gathered before a break are kept, and the result is still true.
  broken = s.error;
  TIFFClose(tif);
  return true;
}

}  // namespace norv::tool

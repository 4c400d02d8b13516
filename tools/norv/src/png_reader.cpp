// SPDX-License-Identifier: Apache-2.0
#include "png_reader.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "sample_rows.h"
#include "tool_limits.h"

namespace norv::tool {
namespace {

// What libpng's callbacks reach: the input and the last error message. libpng
// reports errors by longjmp; every function below that calls into it sets its
// own jump point and keeps no object with a destructor in that frame.
struct PngContext {
  ByteSource* src = nullptr;
  char message[160] = {};
  char firstWarning[160] = {};
  unsigned warnings = 0;
};

void onError(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg);
  png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  if (ctx->warnings++ == 0) std::snprintf(ctx->firstWarning, sizeof ctx->firstWarning, "%s", msg);
}

void onRead(png_structp png, png_bytep out, size_t count) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (sourceRead(*ctx->src, out, count) != count)
    png_error(png, ctx->src->readError ? "read error" : "truncated");
}

// How the decoded rows become bilevel rows.
enum class Mode {
  Packed,   // 1-bit rows as they come (grey or palette), maybe inverted
  Indexed,  // one palette index per byte (palette of <= 2 colours, depth > 1)
  Samples,  // the stored samples, reduced by a SampleReducer
};

class PngReader final : public RowReader {
 public:
  PngReader(ByteSource& src, const PngReadOptions& options)
      : threshold_(options.threshold), maxPixels_(options.maxPixels) {
    ctx_.src = &src;
  }

  ~PngReader() override {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }

  const ImageDescription& description() const override { return desc_; }

  std::string warnings() const override {
    if (ctx_.warnings == 0) return {};
    std::string s = std::string("libpng warning: ") + ctx_.firstWarning;
    if (ctx_.warnings > 1) s += " (and " + std::to_string(ctx_.warnings - 1) + " more)";
    return s;
  }

  // Reads up to the first image data and decides the mode; without a
  // threshold, reads on until the image has shown both of its colours.
  bool open(std::string& why) {
    if (!start(why)) return false;
    if (width_ == 0 || height_ == 0 || width_ > kMaxWidth) {
      why = "the image is " + std::to_string(width_) + " x " + std::to_string(height_) +
            " pixels; the width must be 1 to " + std::to_string(kMaxWidth);
      return false;
    }
    if (!withinPixelLimit(width_, height_, maxPixels_, why)) return false;
    desc_.width = width_;
    desc_.height = height_;
    if (mode_ == Mode::Samples)
      reducer_ = std::make_unique<SampleReducer>(sampleFormat(), threshold_);
    if (interlaced_) {
      // The decoded image is the whole allocation: libpng is handed one row
      // at a time, pass after pass, so no table of row pointers is needed.
      const uint64_t total = uint64_t{rowBytes_} * height_;
      if (total > kMaxWholeImageBytes) {
        why = "interlaced PNG too large to read whole (" +
              std::to_string((total + (1 << 20) - 1) >> 20) + " MiB, limit " +
              std::to_string(kMaxWholeImageBytes >> 20) + " MiB)";
        return false;
      }
      whole_ = allocateZeroed(static_cast<size_t>(total));
      if (!whole_) return outOfMemory(total, why);
      if (!readWhole()) return fail(why);
    } else {
      line_ = allocateZeroed(rowBytes_);
      if (!line_) return outOfMemory(rowBytes_, why);
    }
    if (mode_ == Mode::Samples && threshold_ < 0) return meetColours(why);
    return true;
  }

  // The header chunks alone, as describePng() tells them.
  bool describe(std::string& line, std::string& why) {
    if (!start(why)) return false;
    line = std::to_string(width_) + " x " + std::to_string(height_) + ", " + describeType();
    if (interlaced_) line += ", interlaced";
    if (desc_.hasResolution)
      line += ", " + decimal(desc_.statedX) + " x " + decimal(desc_.statedY) + " dpi";
    else if (desc_.aspectOnly)
      line += ", " + decimal(desc_.statedX) + " x " + decimal(desc_.statedY) +
              " (aspect ratio, no unit)";
    else
      line += ", no resolution";
    return true;
  }

  bool readRow(uint8_t* row, std::string& why) override {
    if (failed_) {
      why = "unreadable after an earlier error";
      return false;
    }
    const size_t n = bytesPerRow(width_);
    if (mode_ == Mode::Samples && threshold_ < 0 && rowIndex_ <= heldRow_) {
      // Rows read ahead by meetColours(): all of the first colour, then the
      // row that showed the second.
      if (rowIndex_ < heldRow_)
        std::memset(row, 0, n);
      else
        std::memcpy(row, held_.get(), n);
    } else {
      const uint8_t* decoded;
      if (!nextDecoded(decoded)) return fail(why);
      if (!toBilevel(decoded, row, why)) {
        failed_ = true;
        return false;
      }
    }
    if (invertSamples_) invertRow(row, width_);
    ++rowIndex_;
    return true;
  }

 private:
  // The read and info structs, and the header chunks read through them.
  bool start(std::string& why) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx_, onError, onWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) {
      why = "out of memory";
      return false;
    }
    if (!openHeader()) return fail(why);
    return true;
  }

  bool fail(std::string& why) {
    failed_ = true;
    why = std::string("PNG error: ") + ctx_.message;
    return false;
  }

  bool outOfMemory(uint64_t bytes, std::string& why) {
    failed_ = true;
    why = "out of memory for " + std::to_string(bytes) + " bytes of decoded rows";
    return false;
  }

  std::string describeType() const {
    const char* type = "unknown colour type";
    switch (colorType_) {
      case PNG_COLOR_TYPE_GRAY: type = "grey"; break;
      case PNG_COLOR_TYPE_GRAY_ALPHA: type = "grey with alpha"; break;
      case PNG_COLOR_TYPE_RGB: type = "RGB"; break;
      case PNG_COLOR_TYPE_RGB_ALPHA: type = "RGB with alpha"; break;
      case PNG_COLOR_TYPE_PALETTE: type = "palette"; break;
    }
    std::string s = std::to_string(bitDepth_) + "-bit " + type;
    if (colorType_ == PNG_COLOR_TYPE_PALETTE)
      s += " of " + std::to_string(paletteSize_) + " colours";
    return s;
  }

  bool openHeader() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, &ctx_, onRead);
    // Our own limit on the width is checked afterwards with our own message.
    png_set_user_limits(png_, 0x7FFFFFFF, 0x7FFFFFFF);
    // Chunks that libpng would read whole into a buffer sized by their length
    // field, and that we never use: skipped unread, so that a 90-byte file
    // claiming a 1.9 GB sPLT makes no allocation of that size.
    static const png_byte kSkipped[] = "iCCP\0sPLT\0tEXt\0zTXt\0iTXt\0eXIf\0pCAL\0sCAL";
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kSkipped, 8);
    png_read_info(png_, info_);
    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(png_, info_, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
    width_ = w;
    height_ = h;
    bitDepth_ = depth;
    colorType_ = color;
    interlaced_ = interlace != PNG_INTERLACE_NONE;
    if (w == 0 || h == 0 || w > kMaxWidth) return true;  // refused by the caller

    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(png_, info_, &xppm, &yppm, &unit) && xppm && yppm) {
      if (unit == PNG_RESOLUTION_METER) {
        desc_.statedX = xppm * 0.0254;
        desc_.statedY = yppm * 0.0254;
        desc_.xResolution = static_cast<uint32_t>(std::lround(desc_.statedX));
        desc_.yResolution = static_cast<uint32_t>(std::lround(desc_.statedY));
        desc_.hasResolution = true;
      } else {
        desc_.statedX = xppm;
        desc_.statedY = yppm;
        desc_.aspectOnly = true;
      }
    }

    png_colorp plte = nullptr;
    int count = 0;
    if (color == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png_, info_, &plte, &count);
    paletteSize_ = count;
    if (color == PNG_COLOR_TYPE_GRAY && depth == 1) {
      mode_ = Mode::Packed;
      invert_ = true;  // grey 1 is white
    } else if (color == PNG_COLOR_TYPE_PALETTE && count >= 1 && count <= 2) {
      mode_ = depth == 1 ? Mode::Packed : Mode::Indexed;
      if (depth > 1) png_set_packing(png_);
      const Rgb c0{plte[0].red, plte[0].green, plte[0].blue};
      // A one-colour palette: the unused 1-bit gets the colour that contrasts.
      const Rgb c1 = count == 2 ? Rgb{plte[1].red, plte[1].green, plte[1].blue}
                                : (luminance1000(c0) >= 127500 ? kBlack : kWhite);
      Palette p{{c0, c1}};
      invert_ = !oneIsDarker(p);
      desc_.palette = invert_ ? Palette{{c1, c0}} : p;
    } else {
      // The samples as stored: no expansion, no gamma, no conversion to grey.
      mode_ = Mode::Samples;
    }
    if (interlaced_) passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    rowBytes_ = static_cast<uint32_t>(png_get_rowbytes(png_, info_));
    return true;
  }

  // What the stored samples of a Samples image stand for. Only libpng's
  // getters here, which never report errors.
  SampleFormat sampleFormat() {
    SampleFormat f;
    f.bits = static_cast<unsigned>(bitDepth_);
    f.bigEndian = true;
    f.samplesPerPixel = png_get_channels(png_, info_);
    if (colorType_ & PNG_COLOR_MASK_ALPHA) f.alphaSample = static_cast<int>(f.samplesPerPixel) - 1;
    f.model = colorType_ == PNG_COLOR_TYPE_PALETTE  ? SampleFormat::Model::Palette
              : (colorType_ & PNG_COLOR_MASK_COLOR) ? SampleFormat::Model::Rgb
                                                    : SampleFormat::Model::Grey;
    png_colorp plte = nullptr;
    int count = 0;
    if (colorType_ == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png_, info_, &plte, &count);
    for (int i = 0; i < count; ++i)
      f.palette.push_back(Rgb{plte[i].red, plte[i].green, plte[i].blue});
    png_bytep transAlpha = nullptr;
    int transCount = 0;
    png_color_16p transColour = nullptr;
    if (!png_get_tRNS(png_, info_, &transAlpha, &transCount, &transColour)) return f;
    if (colorType_ == PNG_COLOR_TYPE_PALETTE) {
      if (transAlpha) f.paletteAlpha.assign(transAlpha, transAlpha + transCount);
    } else if (transColour) {
      f.hasTransparentKey = true;
      if (colorType_ & PNG_COLOR_MASK_COLOR) {
        f.transparentKey[0] = transColour->red;
        f.transparentKey[1] = transColour->green;
        f.transparentKey[2] = transColour->blue;
      } else {
        f.transparentKey[0] = transColour->gray;
      }
    }
    return f;
  }

  bool readLine() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, line_.get(), nullptr);
    return true;
  }

  bool readWhole() {
    if (setjmp(png_jmpbuf(png_))) return false;
    for (int pass = 0; pass < passes_; ++pass)
      for (uint32_t y = 0; y < height_; ++y)
        png_read_row(png_, whole_.get() + size_t{rowBytes_} * y, nullptr);
    return true;
  }

  // The decoded row `rowIndex_` (each is asked for once, in order).
  bool nextDecoded(const uint8_t*& decoded) {
    if (interlaced_) {
      decoded = whole_.get() + size_t{rowBytes_} * rowIndex_;
      return true;
    }
    decoded = line_.get();
    return readLine();
  }

  // Reads rows until the second colour appears (or the image ends): every
  // row before it is all of the first colour, so only that row is kept. The
  // palette is known from then on.
  bool meetColours(std::string& why) {
    held_ = allocateZeroed(bytesPerRow(width_));
    if (!held_) return outOfMemory(bytesPerRow(width_), why);
    heldRow_ = height_;
    for (uint32_t y = 0; y < height_; ++y, ++rowIndex_) {
      const uint8_t* decoded;
      if (!nextDecoded(decoded)) return fail(why);
      if (!toBilevel(decoded, held_.get(), why)) return false;
      if (reducer_->coloursSeen() == 2) {
        heldRow_ = y;
        break;
      }
    }
    rowIndex_ = 0;
    desc_.palette = reducer_->palette();
    invertSamples_ = reducer_->invert();
    return true;
  }

  bool toBilevel(const uint8_t* in, uint8_t* row, std::string& why) {
    const size_t n = bytesPerRow(width_);
    switch (mode_) {
      case Mode::Packed:
        std::memcpy(row, in, n);
        if (invert_)
          invertRow(row, width_);
        else
          clearPadding(row, width_);
        return true;
      case Mode::Indexed:
        std::memset(row, 0, n);
        for (uint32_t x = 0; x < width_; ++x) {
          if (in[x] >= paletteSize_) {
            why = "row " + std::to_string(rowIndex_) + " holds a palette index beyond the palette";
            return false;
          }
          if (in[x] ^ (invert_ ? 1u : 0u)) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        }
        return true;
      case Mode::Samples: {
        std::memset(row, 0, n);
        std::string what;
        if (reducer_->reduce(in, width_, row, 0, what)) return true;
        if (reducer_->thirdColour())
          why = "not bilevel: row " + std::to_string(rowIndex_) + " has a third colour (" +
                describeType() + " PNG); give --threshold N";
        else
          why = "row " + std::to_string(rowIndex_) + " " + what;
        return false;
      }
    }
    return false;
  }

  PngContext ctx_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int threshold_;
  uint64_t maxPixels_;
  ImageDescription desc_;
  uint32_t width_ = 0, height_ = 0, rowBytes_ = 0, rowIndex_ = 0;
  int bitDepth_ = 0, colorType_ = 0, paletteSize_ = 0, passes_ = 1;
  bool interlaced_ = false, invert_ = false;
  bool failed_ = false;
  Mode mode_ = Mode::Samples;
  std::unique_ptr<SampleReducer> reducer_;
  bool invertSamples_ = false;  // reduced rows have 1 for the lighter colour
  uint32_t heldRow_ = 0;        // the row read ahead that showed the second colour
  std::unique_ptr<uint8_t[]> line_, whole_, held_;
};

}  // namespace

bool describePng(ByteSource& src, std::string& line, std::string& why) {
  PngReader reader(src, PngReadOptions{});
  return reader.describe(line, why);
}

std::unique_ptr<RowReader> openPng(ByteSource& src, const PngReadOptions& options,
                                   std::string& why) {
  auto reader = std::make_unique<PngReader>(src, options);
  if (!reader->open(why)) return nullptr;
  return reader;
}

}  // namespace norv::tool

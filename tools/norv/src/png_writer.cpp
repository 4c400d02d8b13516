// SPDX-License-Identifier: Apache-2.0
#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "tool_limits.h"

namespace norv::tool {
namespace {

// Writes a two-colour image as a 1-bit PNG through libpng. createPngWriter builds the writer and
// sends the header at once; writeRow then copies a row, flips its bits if the palette asks for it
// and passes it on, and finish writes the closing chunk and flushes the stream. When libpng meets
// trouble, the callbacks leave a message, and an errno for stream failures, in the shared context
// and jump back into the private step that made the call. That step returns false, and fail()
// turns the context into the caller's text and marks the writer as failed.
struct PngContext {
  char message[160] = {};
  FILE* file = nullptr;
  int writeErrno = 0;  // errno of the write that failed, 0 if none
};

void onError(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg);
  // libpng requires that its error handler never returns; the jump lands in the setjmp of the step
  // that is running, so each step must set its own before its first libpng call.
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// libpng's own writer says only "Write Error"; ours keeps the system's reason.
void writeData(png_structp png, png_bytep data, size_t size) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  errno = 0;
  if (std::fwrite(data, 1, size, ctx->file) != size) {
    // A short write that sets no errno still becomes EIO, since fail() takes 0 to mean that the
    // stream was not the cause.
    ctx->writeErrno = errno ? errno : EIO;
    png_error(png, "write error");
  }
}

void flushData(png_structp) {}  // finish() flushes the stream

// An inch is 0.0254 m, so 300 dpi gives 11811.02, rounded to 11811.
uint32_t pixelsPerMetre(uint32_t dpi) { return static_cast<uint32_t>(std::lround(dpi / 0.0254)); }

// Every function that calls libpng sets its own jump point (libpng reports
// errors by longjmp) and keeps no object with a destructor in that frame.
class PngWriter final : public RowWriter {
 public:
  PngWriter(FILE* out, const ImageDescription& desc)
      : out_(out),
        desc_(desc),
        grey_(isBlackAndWhite(desc.palette)),
        invert_(grey_ && desc.palette.entry[0] == kWhite),
        row_(bytesPerRow(desc.width)) {}

  ~PngWriter() override {
    if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
  }

  bool open(std::string& why) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx_, onError, onWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) {
      why = "out of memory";
      return false;
    }
    if (!writeHeader()) return fail(why);
    return true;
  }

  bool writeRow(const uint8_t* row, std::string& why) override {
    // Once a step has jumped out, the libpng state is not used for more output; later calls repeat
    // the stored reason.
    if (failed_) return fail(why);
    std::memcpy(row_.data(), row, row_.size());
    // With white as entry 0 a 0 bit means white, while grey 0 in PNG is black. The flip is done on
    // the copy because the caller's row is const.
    if (invert_) invertRow(row_.data(), desc_.width);
    if (!writeLine()) return fail(why);
    return true;
  }

  bool finish(std::string& why) override {
    if (failed_ || !writeEnd()) return fail(why);
    // The stream may still hold buffered bytes, so a full disk can show up only here, outside
    // libpng and its context.
    if (std::fflush(out_) != 0) {
      why = std::string("write error: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  bool fail(std::string& why) {
    failed_ = true;
    why = ctx_.writeErrno ? std::string("write error: ") + std::strerror(ctx_.writeErrno)
                          : std::string("PNG error: ") + ctx_.message;
    return false;
  }

  bool writeHeader() {
    if (setjmp(png_jmpbuf(png_))) return false;
    ctx_.file = out_;
    png_set_write_fn(png_, &ctx_, writeData, flushData);
    // libpng's default user limits (1,000,000 pixels) would refuse widths and
    // heights that the tool serves; PNG itself allows 2^31 - 1.
    png_set_user_limits(png_, kMaxWidth, 0x7FFFFFFF);
    png_set_IHDR(png_, info_, desc_.width, desc_.height, 1,
                 grey_ ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!grey_) {
      png_color plte[2];
      for (int i = 0; i < 2; ++i)
        plte[i] = {desc_.palette.entry[i].r, desc_.palette.entry[i].g, desc_.palette.entry[i].b};
      png_set_PLTE(png_, info_, plte, 2);
    }
    // pHYs is left out unless both resolutions are known. Like the palette, it must be set before
    // png_write_info, which writes the header chunks.
    if (desc_.xResolution && desc_.yResolution)
      png_set_pHYs(png_, info_, pixelsPerMetre(desc_.xResolution),
                   pixelsPerMetre(desc_.yResolution), PNG_RESOLUTION_METER);
    png_write_info(png_, info_);
    return true;
  }

  bool writeLine() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_row(png_, row_.data());
    return true;
  }

  bool writeEnd() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_end(png_, nullptr);
    return true;
  }

  // libpng keeps the address of this member, so the writer must stay where it was built.
  PngContext ctx_;
  FILE* out_;
  ImageDescription desc_;
  bool grey_, invert_;
  bool failed_ = false;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<RowWriter> createPngWriter(FILE* out, const ImageDescription& desc,
                                           std::string& why) {
  auto writer = std::make_unique<PngWriter>(out, desc);
  if (!writer->open(why)) return nullptr;
  return writer;
}

}  // namespace norv::tool

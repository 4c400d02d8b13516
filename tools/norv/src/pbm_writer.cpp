// SPDX-License-Identifier: Apache-2.0
#include "pbm_writer.h"

#include <cstring>
#include <vector>

namespace norv::tool {
namespace {

// Streams a bilevel image out as PBM: createPbmWriter prints the header, each writeRow call
// appends one row, and finish flushes. The rows aren't counted, so the caller must supply exactly
// desc.height of them to match the header.
class PbmWriter final : public RowWriter {
 public:
  PbmWriter(FILE* out, const ImageDescription& desc, bool plain)
      : out_(out),
        width_(desc.width),
        plain_(plain),
        invert_(!oneIsDarker(desc.palette)),
        row_(bytesPerRow(desc.width)) {
    // Room for a row with its newlines: width 36 makes 36 digits and 2 newlines, within the 39
    // reserved.
    if (plain_) text_.reserve(size_t{desc.width} + desc.width / 35 + 2);
  }

  bool writeRow(const uint8_t* row, std::string& why) override {
    // The caller's row is const, so inverting and clearing work on a copy.
    std::memcpy(row_.data(), row, row_.size());
    if (invert_) invertRow(row_.data(), width_);
    clearPadding(row_.data(), width_);
    bool ok;
    if (plain_) {
      // 35 pixels to a line keeps lines under the 70 characters netpbm asks for.
      text_.clear();
      for (uint32_t x = 0; x < width_; ++x) {
        // Pixel 10 is bit 5 of byte 1.
        text_.push_back((row_[x / 8] >> (7 - x % 8)) & 1 ? '1' : '0');
        if (x % 35 == 34 || x + 1 == width_) text_.push_back('\n');
      }
      ok = std::fwrite(text_.data(), 1, text_.size(), out_) == text_.size();
    } else {
      ok = std::fwrite(row_.data(), 1, row_.size(), out_) == row_.size();
    }
    if (!ok) why = std::string("write error: ") + std::strerror(errno);
    return ok;
  }

  bool finish(std::string& why) override {
    // Rows may still sit in stdio's buffer, so a full disk can first show here; `out_` stays open.
    if (std::fflush(out_) != 0) {
      why = std::string("write error: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  FILE* out_;
  uint32_t width_;
  bool plain_;
  bool invert_;
  std::vector<uint8_t> row_;
  std::string text_;
};

}  // namespace

std::unique_ptr<RowWriter> createPbmWriter(FILE* out, const ImageDescription& desc, bool plain,
                                           std::string& why) {
  if (std::fprintf(out, "%s\n%u %u\n", plain ? "P1" : "P4", desc.width, desc.height) < 0) {
    why = std::string("write error: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<PbmWriter>(out, desc, plain);
}

}  // namespace norv::tool

#include "pbm_reader.h"

#include <cstring>
#include <vector>

#include "tool_limits.h"

namespace norv::tool {
namespace {

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips whitespace and comments before a header number.
void skipSpaceAndComments(ByteSource& src) {
  for (;;) {
    uint8_t c;
    if (sourcePeek(src, &c, 1) != 1) return;
    if (c == '#') {
      int d;
      do d = sourceGetByte(src);
      while (d != -1 && d != '\n' && d != '\r');
    } else if (isSpace(c)) {
      sourceGetByte(src);
    } else {
      return;
    }
  }
}

// A header number: decimal digits, at most `limit`.
bool readNumber(ByteSource& src, const char* what, uint32_t limit, uint32_t& value,
                std::string& why) {
  skipSpaceAndComments(src);
  uint8_t c;
  if (sourcePeek(src, &c, 1) != 1) {
    why = std::string("header ends before the ") + what;
    return false;
  }
  if (c < '0' || c > '9') {
    why = std::string("the ") + what + " in the header is not a number";
    return false;
  }
  uint64_t v = 0;
  while (sourcePeek(src, &c, 1) == 1 && c >= '0' && c <= '9') {
    sourceGetByte(src);
    v = v * 10 + (c - '0');
    if (v > limit) {
      why = std::string("the ") + what + " is larger than " + std::to_string(limit);
      return false;
    }
  }
  value = static_cast<uint32_t>(v);
  return true;
}

class PbmReader final : public RowReader {
 public:
  PbmReader(ByteSource& src, bool plain, ImageDescription desc)
      : src_(src), plain_(plain), desc_(desc) {}

  const ImageDescription& description() const override { return desc_; }

  bool readRow(uint8_t* row, std::string& why) override {
    const size_t n = bytesPerRow(desc_.width);
    bool ok = plain_ ? readPlainRow(row, why) : readRawRow(row, n, why);
    if (!ok) return false;
    clearPadding(row, desc_.width);
    ++rowIndex_;
    return true;
  }

 private:
  bool truncated(std::string& why) const {
    why = src_.readError ? "read error" : "truncated: row " + std::to_string(rowIndex_) + " of " +
                                              std::to_string(desc_.height) + " is incomplete";
    return false;
  }

  bool readRawRow(uint8_t* row, size_t n, std::string& why) {
    if (sourceRead(src_, row, n) != n) return truncated(why);
    return true;
  }

  bool readPlainRow(uint8_t* row, std::string& why) {
    std::memset(row, 0, bytesPerRow(desc_.width));
    for (uint32_t x = 0; x < desc_.width;) {
      const int c = sourceGetByte(src_);
      if (c == -1) return truncated(why);
      if (isSpace(c)) continue;
      if (c != '0' && c != '1') {
        why = "row " + std::to_string(rowIndex_) + " holds a character other than 0, 1 or space";
        return false;
      }
      if (c == '1') row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
      ++x;
    }
    return true;
  }

  ByteSource& src_;
  bool plain_;
  ImageDescription desc_;
  uint32_t rowIndex_ = 0;
};

}  // namespace

std::unique_ptr<RowReader> openPbm(ByteSource& src, std::string& why) {
  uint8_t magic[2];
  if (sourceRead(src, magic, 2) != 2 || magic[0] != 'P' || (magic[1] != '4' && magic[1] != '1')) {
    why = "not a PBM file (no P1 or P4 magic)";
    return nullptr;
  }
  const bool plain = magic[1] == '1';
  ImageDescription desc;
  if (!readNumber(src, "width", kMaxWidth, desc.width, why) ||
      !readNumber(src, "height", kMaxHeight, desc.height, why))
    return nullptr;
  if (desc.width == 0 || desc.height == 0) {
    why = "the image is empty (" + std::to_string(desc.width) + " x " +
          std::to_string(desc.height) + ")";
    return nullptr;
  }
  // One whitespace byte ends the header; a comment there ends with it.
  int sep = sourceGetByte(src);
  if (sep == '#') {
    do sep = sourceGetByte(src);
    while (sep != -1 && sep != '\n' && sep != '\r');
  }
  if (!isSpace(sep)) {
    why = sep == -1 ? "truncated: no pixel data" : "no whitespace after the height";
    return nullptr;
  }
  return std::make_unique<PbmReader>(src, plain, desc);
}

}  // namespace norv::tool

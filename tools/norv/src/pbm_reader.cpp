// SPDX-License-Identifier: Apache-2.0
#include "pbm_reader.h"

#include <cstring>
#include <memory>

#include "tool_limits.h"

namespace norv::tool {
namespace {

// Takes an int so that the -1 sourceGetByte gives at the end of the input can be passed in
// unchecked; it matches none of these and counts as not a space.
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips whitespace and comments before a header number.
void skipSpaceAndComments(ByteSource& src) {
  for (;;) {
    uint8_t c;
    // Peeked, not read, so that the first byte of the number stays in the source for readNumber.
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
  // The byte that ends the digits is peeked but left unread: openPbm must see the separator after
  // the height itself.
  while (sourcePeek(src, &c, 1) == 1 && c >= '0' && c <= '9') {
    sourceGetByte(src);
    v = v * 10 + (c - '0');
    // Tested after every digit, so v enters each step no larger than a 32-bit limit and v * 10 + 9
    // cannot overflow 64 bits, however many digits the header holds.
    if (v > limit) {
      why = std::string("the ") + what + " is larger than " + std::to_string(limit);
      return false;
    }
  }
  value = static_cast<uint32_t>(v);
  return true;
}

enum class Encoding { Plain, Raw, Pam };

// Hands out rows in file order from a source already past its header. It keeps a reference to the
// source, which must outlive it, and does not compare rowIndex_ with the height, so the caller
// counts the rows. All three encodings give the same packed form: leftmost pixel in the highest
// bit, 1 for black.
class PbmReader final : public RowReader {
 public:
  PbmReader(ByteSource& src, Encoding encoding, ImageDescription desc,
            std::unique_ptr<uint8_t[]> samples)
      : src_(src), encoding_(encoding), desc_(desc), samples_(std::move(samples)) {}

  const ImageDescription& description() const override { return desc_; }

  bool readRow(uint8_t* row, std::string& why) override {
    const size_t n = bytesPerRow(desc_.width);
    bool ok = encoding_ == Encoding::Plain ? readPlainRow(row, why)
              : encoding_ == Encoding::Raw ? readRawRow(row, n, why)
                                           : readPamRow(row, why);
    if (!ok) return false;
    // A raw row may carry any bits after its last pixel. At width 10 the second byte holds two
    // pixels and six bits of padding.
    clearPadding(row, desc_.width);
    // Advanced only after a complete row, so an error message names the row being read, counted
    // from 0.
    ++rowIndex_;
    return true;
  }

 private:
  // Returns false in every case, so that a row method can fail with a single return statement.
  bool truncated(std::string& why) const {
    why = src_.readError ? "read error"
                         : "truncated: row " + std::to_string(rowIndex_) + " of " +
                               std::to_string(desc_.height) + " is incomplete";
    return false;
  }

  bool readRawRow(uint8_t* row, size_t n, std::string& why) {
    if (sourceRead(src_, row, n) != n) return truncated(why);
    return true;
  }

  bool readPlainRow(uint8_t* row, std::string& why) {
    std::memset(row, 0, bytesPerRow(desc_.width));
    // x moves on only for a digit, so whitespace may stand between any two pixels, or nowhere, and
    // line ends in the file need not match the rows. A '#' here is an error, not a comment.
    for (uint32_t x = 0; x < desc_.width;) {
      const int c = sourceGetByte(src_);
      if (c == -1) return truncated(why);
      if (isSpace(c)) continue;
      if (c != '0' && c != '1') {
        why = "row " + std::to_string(rowIndex_) + " holds a character other than 0, 1 or space";
        return false;
      }
      // Pixel 10 sets 0x20 in byte 1: 10 / 8 is 1, and 0x80 shifted right by 2 is 0x20.
      if (c == '1') row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
      ++x;
    }
    return true;
  }

  // One byte a pixel, 0 black and 1 white.
  bool readPamRow(uint8_t* row, std::string& why) {
    if (sourceRead(src_, samples_.get(), desc_.width) != desc_.width) return truncated(why);
    // The loop below only sets bits, so whatever the caller's buffer held must go first.
    std::memset(row, 0, bytesPerRow(desc_.width));
    for (uint32_t x = 0; x < desc_.width; ++x) {
      const uint8_t v = samples_[x];
      if (v > 1) {
        why = "row " + std::to_string(rowIndex_) + " holds the sample " + std::to_string(v) +
              ", above the MAXVAL of 1";
        return false;
      }
      // The sense is opposite to plain PBM, where the digit 1 is black: samples 0 1 1 0 set the
      // bits 0x90.
      if (v == 0) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
    return true;
  }

  ByteSource& src_;
  Encoding encoding_;
  ImageDescription desc_;
  std::unique_ptr<uint8_t[]> samples_;  // PAM: one row of samples
  uint32_t rowIndex_ = 0;
};

// A PAM header line (without its end), at most `limit` bytes; false at the end
// of the input or past the limit.
bool readLine(ByteSource& src, std::string& line, size_t limit) {
  line.clear();
  for (;;) {
    const int c = sourceGetByte(src);
    if (c == -1) return false;
    if (c == '\n') return true;
    // Tested before the byte is added, so a line of exactly `limit` bytes still passes when its
    // newline follows. A carriage return counts as a byte and stays in the line; openPam trims it
    // as whitespace.
    if (line.size() == limit) return false;
    line.push_back(static_cast<char>(c));
  }
}

// The header after "P7": its lines up to ENDHDR, checked to be bilevel.
std::unique_ptr<RowReader> openPam(ByteSource& src, std::string& why) {
  // A header line holds a keyword and a number or a tuple type name: longer
  // lines are not a PAM header. The count of lines is bounded for the same
  // reason (comments included).
  constexpr size_t kMaxLine = 256;
  constexpr int kMaxLines = 1000;
  int c = sourceGetByte(src);
  if (c != '\n') {
    why = "not a PAM file (no new line after P7)";
    return nullptr;
  }
  struct Field {
    const char* keyword;
    uint64_t value;
    bool seen;
  } fields[] = {
      {"WIDTH", 0, false}, {"HEIGHT", 0, false}, {"DEPTH", 0, false}, {"MAXVAL", 0, false}};
  std::string tupleType, line;
  for (int lines = 0;; ++lines) {
    if (lines == kMaxLines || !readLine(src, line, kMaxLine)) {
      why = "PAM header without ENDHDR";
      return nullptr;
    }
    size_t at = 0;
    while (at < line.size() && isSpace(static_cast<uint8_t>(line[at]))) ++at;
    if (at == line.size() || line[at] == '#') continue;
    size_t end = at;
    while (end < line.size() && !isSpace(static_cast<uint8_t>(line[end]))) ++end;
    const std::string keyword = line.substr(at, end - at);
    while (end < line.size() && isSpace(static_cast<uint8_t>(line[end]))) ++end;
    std::string value = line.substr(end);
    while (!value.empty() && isSpace(static_cast<uint8_t>(value.back()))) value.pop_back();
    // readLine has consumed the newline after ENDHDR, so the source now stands at the first
    // sample.
    if (keyword == "ENDHDR") break;
    if (keyword == "TUPLTYPE") {
      // Repeated TUPLTYPE lines add up to one name, joined by spaces, so two of them never match
      // the single words accepted below.
      tupleType += (tupleType.empty() ? "" : " ") + value;
      continue;
    }
    Field* field = nullptr;
    for (Field& f : fields)
      if (keyword == f.keyword) field = &f;
    if (!field) {
      why = "PAM header has the unknown keyword '" + keyword + "'";
      return nullptr;
    }
    uint64_t v = 0;
    bool digits = !value.empty();
    for (char d : value) {
      // Once v has passed 32 bits no more digits are added, which keeps it from overflowing. The
      // test after the loop catches a last digit that goes over: 4294967296 reaches 429496729,
      // then 2^32, and is refused there.
      if (d < '0' || d > '9' || v > 0xFFFFFFFFu)
        digits = false;
      else
        v = v * 10 + static_cast<unsigned>(d - '0');
    }
    if (!digits || v > 0xFFFFFFFFu) {
      why = "the PAM " + keyword + " '" + value + "' is not a number below 2^32";
      return nullptr;
    }
    // A keyword given twice keeps its last value.
    field->value = v;
    field->seen = true;
  }
  for (const Field& f : fields)
    if (!f.seen) {
      why = std::string("PAM header without ") + f.keyword;
      return nullptr;
    }
  const uint64_t width = fields[0].value, height = fields[1].value, depth = fields[2].value,
                 maxval = fields[3].value;
  // TUPLTYPE is optional; without it, DEPTH and MAXVAL alone decide.
  const bool bilevelType =
      tupleType.empty() || tupleType == "BLACKANDWHITE" || tupleType == "GRAYSCALE";
  if (depth != 1 || maxval != 1 || !bilevelType) {
    why = "not a bilevel PAM (TUPLTYPE " + (tupleType.empty() ? std::string("none") : tupleType) +
          ", DEPTH " + std::to_string(depth) + ", MAXVAL " + std::to_string(maxval) +
          "); only DEPTH 1, MAXVAL 1 (BLACKANDWHITE or GRAYSCALE) is read";
    return nullptr;
  }
  if (width == 0 || height == 0) {
    why = "the image is empty (" + std::to_string(width) + " x " + std::to_string(height) + ")";
    return nullptr;
  }
  if (width > kMaxWidth) {
    why = "the width is larger than " + std::to_string(kMaxWidth);
    return nullptr;
  }
  ImageDescription desc;
  desc.width = static_cast<uint32_t>(width);
  desc.height = static_cast<uint32_t>(height);
  // One row of samples, reused for each row. The width has been checked by now, so a header cannot
  // ask for more than kMaxWidth bytes.
  auto samples = allocateZeroed(desc.width);
  if (!samples) {
    why = "out of memory";
    return nullptr;
  }
  return std::make_unique<PbmReader>(src, Encoding::Pam, desc, std::move(samples));
}

}  // namespace

// Reads the magic and the header and returns a reader placed at the first pixel, or null with the
// reason in `why`. The bytes read are not put back on failure.
std::unique_ptr<RowReader> openPbm(ByteSource& src, std::string& why) {
  uint8_t magic[2];
  if (sourceRead(src, magic, 2) != 2 || magic[0] != 'P' ||
      (magic[1] != '4' && magic[1] != '1' && magic[1] != '7')) {
    why = "not a PBM file (no P1, P4 or P7 magic)";
    return nullptr;
  }
  if (magic[1] == '7') return openPam(src, why);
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
  // Just one byte is taken, not a run of whitespace: in a raw file the next byte is pixel data and
  // may itself have the value of a space, 0x20.
  if (!isSpace(sep)) {
    why = sep == -1 ? "truncated: no pixel data" : "no whitespace after the height";
    return nullptr;
  }
  // No sample buffer: only readPamRow uses one.
  return std::make_unique<PbmReader>(src, plain ? Encoding::Plain : Encoding::Raw, desc, nullptr);
}

}  // namespace norv::tool

// SPDX-License-Identifier: Apache-2.0
#include "byte_source.h"

#include <algorithm>
#include <cstring>

namespace norv::tool {

ByteSource memorySource(const uint8_t* data, size_t size) {
  ByteSource s;
  s.data = data;
  s.size = size;
  return s;
}

ByteSource fileSource(FILE* file) {
  ByteSource s;
  s.file = file;
  return s;
}

size_t sourceRead(ByteSource& src, void* out, size_t count) {
  auto* dst = static_cast<uint8_t*>(out);
  if (!src.file) {
    const size_t n = std::min(count, src.size - src.pos);
    // At the end n is 0 and the copy is skipped, as "data" may be null.
    if (n) std::memcpy(dst, src.data + src.pos, n);
    src.pos += n;
    return n;
  }
  size_t done = 0;
  const size_t buffered = std::min(count, src.aheadEnd - src.aheadStart);
  if (buffered) {
    std::memcpy(dst, src.ahead + src.aheadStart, buffered);
    src.aheadStart += buffered;
    done = buffered;
  }
  if (done < count) {
    done += std::fread(dst + done, 1, count - done, src.file);
    if (std::ferror(src.file)) src.readError = true;
  }
  return done;
}

int sourceGetByte(ByteSource& src) {
  uint8_t b;
  return sourceRead(src, &b, 1) == 1 ? b : -1;
}

size_t sourcePeek(ByteSource& src, uint8_t* out, size_t count) {
  count = std::min(count, sizeof src.ahead);
  if (!src.file) {
    const size_t n = std::min(count, src.size - src.pos);
    if (n) std::memcpy(out, src.data + src.pos, n);
    return n;
  }
  if (src.aheadEnd - src.aheadStart < count) {
    // Move what is left to the front, then top it up.
    const size_t have = src.aheadEnd - src.aheadStart;
    // The ranges can overlap, hence memmove: with aheadStart 2 and aheadEnd 10, eight bytes move
    // down by two.
    std::memmove(src.ahead, src.ahead + src.aheadStart, have);
    src.aheadStart = 0;
    src.aheadEnd = have + std::fread(src.ahead + have, 1, count - have, src.file);
    if (std::ferror(src.file)) src.readError = true;
  }
  const size_t n = std::min(count, src.aheadEnd - src.aheadStart);
  std::memcpy(out, src.ahead + src.aheadStart, n);
  return n;
}

}  // namespace norv::tool

// SPDX-License-Identifier: Apache-2.0
// Sequential bytes from a memory buffer or a stdio stream, with a little
// look-ahead so that a format can be told by its first bytes even on a pipe.
// The readers take their input only through this record, so that the same
// parser runs on files, standard input and the fuzzers' buffers.
#ifndef NORV_TOOL_BYTE_SOURCE_H
#define NORV_TOOL_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace norv::tool {

struct ByteSource {
  FILE* file = nullptr;           // read from here when not null
  const uint8_t* data = nullptr;  // else from this buffer
  size_t size = 0;
  size_t pos = 0;          // next byte of `data`
  uint8_t ahead[16] = {};  // bytes peeked from `file` and not yet consumed
  size_t aheadStart = 0, aheadEnd = 0;
  bool readError = false;  // the stream reported an error (not just its end)
};

ByteSource memorySource(const uint8_t* data, size_t size);
ByteSource fileSource(FILE* file);

// Reads up to `count` bytes; fewer only at the end of the input or on an error.
size_t sourceRead(ByteSource& src, void* out, size_t count);
// The next byte, or -1 at the end.
int sourceGetByte(ByteSource& src);
// Copies up to `count` (at most 16) of the next bytes without consuming them.
size_t sourcePeek(ByteSource& src, uint8_t* out, size_t count);

}  // namespace norv::tool

#endif  // NORV_TOOL_BYTE_SOURCE_H

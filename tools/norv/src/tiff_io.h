// SPDX-License-Identifier: Apache-2.0
// The ground under the TIFF units: libtiff's client procedures over a memory
// buffer, a file held in memory or a seekable stdio stream, and errors
// reported per handle (libtiff's handlers are otherwise process-wide, which
// jobs on several threads cannot share).
#ifndef NORV_TOOL_TIFF_IO_H
#define NORV_TOOL_TIFF_IO_H

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace norv::tool {

struct TiffStream {
  FILE* file = nullptr;                   // when not null: read, write and seek here
  std::vector<uint8_t>* grown = nullptr;  // else, when not null: a file in memory, written,
                                          // read and sought like one
  const uint8_t* data = nullptr;          // else read from this buffer
  uint64_t size = 0;
  uint64_t pos = 0;
  std::string error;         // first error libtiff reported on this handle
  int ioErrno = 0;           // errno of the first write or seek of `file` that failed
                             // (a seek writes out stdio's buffer), 0 if none
  unsigned errors = 0;       // errors reported since `error` was last cleared
  std::string firstWarning;  // first warning, or error of a call that succeeded
  unsigned warnings = 0;     // how many of those
};

// After a call that succeeded in spite of an error report (libtiff's fax
// decoders report damage they step over as errors): the error becomes a
// warning, so that the first error is again that of a failing call.
void keepErrorAsWarning(TiffStream& stream);

// The size of the file or buffer behind `stream`, 0 when it cannot be told.
uint64_t tiffStreamSize(TiffStream& stream);

// Opens `stream` with libtiff; mode as TIFFOpen takes it ("r" or "w").
TIFF* tiffOpenStream(TiffStream& stream, const char* mode, uint64_t maxSingleAlloc);

}  // namespace norv::tool

#endif  // NORV_TOOL_TIFF_IO_H

// SPDX-License-Identifier: Apache-2.0
#include "tiff_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace norv::tool {
namespace {

// Lets libtiff work on a TiffStream, which stands for a stdio file, a growing memory buffer or a
// fixed block of memory. tiffOpenStream registers the procedures and message handlers with the
// stream as their handle, and libtiff then does its input and output through them. The stream
// holds the memory position, the first system error, and the first message and count of errors and
// warnings, which callers can consult after a libtiff call. It must therefore outlive the TIFF
// handle.
TiffStream& streamOf(thandle_t h) { return *static_cast<TiffStream*>(h); }

tmsize_t readProc(thandle_t h, void* buf, tmsize_t size) {
  TiffStream& s = streamOf(h);
  if (size < 0) return -1;
  if (s.file) return static_cast<tmsize_t>(std::fread(buf, 1, static_cast<size_t>(size), s.file));
  if (s.grown) {
    // A write may have resized the buffer and moved its storage, so pointer and size are fetched
    // anew for each read.
    s.data = s.grown->data();
    s.size = s.grown->size();
  }
  // Clamps to what is left: at position 90 of 100, a request for 20 gives 10. A position past the
  // end gives 0 instead of wrapping below zero.
  const uint64_t n =
      std::min<uint64_t>(static_cast<uint64_t>(size), s.size - std::min(s.pos, s.size));
  if (n) std::memcpy(buf, s.data + s.pos, static_cast<size_t>(n));
  s.pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t writeProc(thandle_t h, void* buf, tmsize_t size) {
  TiffStream& s = streamOf(h);
  if (size < 0) return -1;
  if (s.grown) {
    const size_t n = static_cast<size_t>(size);
    // Keeps the sum below from overflowing.
    if (s.pos > SIZE_MAX - n) return -1;
    if (s.pos + n > s.grown->size()) {
      try {
        // The buffer only grows: a write further back overwrites in place, and a gap left by
        // seeking past the end is filled with zeros.
        s.grown->resize(static_cast<size_t>(s.pos + n));
      } catch (const std::bad_alloc&) {
        // Exceptions must not pass through libtiff's C code, so the failure becomes an errno. The
        // first reason is kept, as later ones tend to be consequences.
        if (s.ioErrno == 0) s.ioErrno = ENOMEM;
        return -1;
      }
    }
    if (n) std::memcpy(s.grown->data() + s.pos, buf, n);
    s.pos += n;
    return size;
  }
  if (!s.file) return -1;
  errno = 0;
  const size_t n = std::fwrite(buf, 1, static_cast<size_t>(size), s.file);
  // libtiff names only a symptom of a failed write or seek ("Maximum TIFF
  // file size exceeded" on a full disk); the writer reports this reason.
  if (n != static_cast<size_t>(size) && s.ioErrno == 0) s.ioErrno = errno ? errno : EIO;
  return static_cast<tmsize_t>(n);
}

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  TiffStream& s = streamOf(h);
  if (s.file) {
    // toff_t is unsigned, and a larger value would not fit the signed off_t.
    if (off > static_cast<toff_t>(INT64_MAX)) return static_cast<toff_t>(-1);
    errno = 0;
    if (fseeko(s.file, static_cast<off_t>(off), whence) != 0) {
      if (s.ioErrno == 0) s.ioErrno = errno ? errno : EIO;
      return static_cast<toff_t>(-1);
    }
    const off_t at = ftello(s.file);
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
  }
  if (s.grown) s.size = s.grown->size();
  // Unsigned addition wraps, so base 10 plus the complement of -4 gives 6. Positions past the end
  // are accepted; reads there return nothing and writes extend a growing buffer.
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.pos : s.size;
  // libtiff passes negative offsets as their two's complement.
  s.pos = base + off;
  return s.pos;
}

// Reports success but closes nothing: the file or buffer stays with the caller after TIFFClose.
int closeProc(thandle_t) { return 0; }

toff_t sizeProc(thandle_t h) {
  TiffStream& s = streamOf(h);
  if (s.grown) return s.grown->size();
  if (!s.file) return s.size;
  const off_t here = ftello(s.file);
  if (here < 0 || fseeko(s.file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(s.file);
  // Asking for the size must not disturb the position at which libtiff goes on reading or writing.
  fseeko(s.file, here, SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}

// Zero means that no mapping is available, which sends libtiff to readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

std::string format(const char* module, const char* fmt, va_list ap) {
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  return (module && *module ? std::string(module) + ": " : std::string()) + text;
}

int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffStream*>(user);
  // Only the first message is stored, cut to 255 characters before the module name is added; later
  // ones are just counted.
  if (s->errors++ == 0) s->error = format(module, fmt, ap);
  return 1;  // handled: the process-wide handler stays silent
}

int onWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffStream*>(user);
  if (s->warnings++ == 0) s->firstWarning = format(module, fmt, ap);
  return 1;
}

}  // namespace

uint64_t tiffStreamSize(TiffStream& stream) { return sizeProc(&stream); }

// Turns recorded errors into warnings so that the stream counts as error-free again: 2 errors and
// 1 warning become 3 warnings, and the earlier warning's text stays. Resetting the count also lets
// onError store the next message.
void keepErrorAsWarning(TiffStream& stream) {
  if (stream.errors == 0) return;
  if (stream.warnings == 0) stream.firstWarning = stream.error;
  stream.warnings += stream.errors;
  stream.errors = 0;
  stream.error.clear();
}

TIFF* tiffOpenStream(TiffStream& stream, const char* mode, uint64_t maxSingleAlloc) {
  // What libtiff reports before a handle exists would go to stderr otherwise.
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  // Limits each single allocation, so a damaged file's huge counts cannot demand unlimited memory
  // at once.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(maxSingleAlloc));
  TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &stream);
  TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &stream);
  // "m": no memory mapping, every byte goes through the procedures above.
  const std::string m = std::string(mode) + "m";
  TIFF* tif = TIFFClientOpenExt("tiff", m.c_str(), &stream, readProc, writeProc, seekProc,
                                closeProc, sizeProc, mapProc, unmapProc, options);
  // libtiff has taken over the settings by now, so the options can go whether or not the open
  // succeeded; a failed open returns null.
  TIFFOpenOptionsFree(options);
  return tif;
}

}  // namespace norv::tool

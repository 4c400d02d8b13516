// SPDX-License-Identifier: Apache-2.0
// Our stand-in for the host's kernel library: the eight services the filter
// imports, over the operating system's file descriptors and the C heap. One
// source for Linux (libnorvkrn.so) and Windows (QXKRN14NU.dll, exported by
// ordinal through kernel/QXKRN14NU.def).
//
// The host passes the C runtime's low-level open values for access flags and
// permissions; they are translated bit by bit, so that a flag we do not know
// fails the open instead of meaning something else on the other system.
#if !defined(_WIN32)
#define _FILE_OFFSET_BITS 64  // open files above 2 GiB on i686 too
#endif

#include "host/kernel_services.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

namespace norv::kernel {
namespace {

// The C runtime's values, as the host passes them.
constexpr int32_t kAccessMask = 0x0003;
constexpr int32_t kAccessReadOnly = 0x0000;
constexpr int32_t kAccessWriteOnly = 0x0001;
constexpr int32_t kAccessReadWrite = 0x0002;
constexpr int32_t kCreate = 0x0100;
constexpr int32_t kTruncate = 0x0200;
constexpr int32_t kExclusive = 0x0400;
constexpr int32_t kKnownFlags = kAccessMask | kCreate | kTruncate | kExclusive;
constexpr int32_t kPermWrite = 0x0080;
constexpr int32_t kPermRead = 0x0100;

// One transfer never exceeds what the 32-bit result can report.
constexpr uint32_t kMaxTransfer = INT32_MAX;

#ifdef _WIN32
using IoCount = unsigned int;
using IoResult = int;
int sysOpen(const char* name, int flags, int mode) { return ::_open(name, flags, mode); }
IoResult sysRead(int fd, void* buffer, IoCount count) { return ::_read(fd, buffer, count); }
IoResult sysWrite(int fd, const void* buffer, IoCount count) { return ::_write(fd, buffer, count); }
int64_t sysSeek(int fd, int64_t offset, int origin) { return ::_lseeki64(fd, offset, origin); }
int sysClose(int fd) { return ::_close(fd); }
bool interrupted() { return false; }
#else
using IoCount = size_t;
using IoResult = ssize_t;
int sysOpen(const char* name, int flags, int mode) {
  return ::open(name, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}
IoResult sysRead(int fd, void* buffer, IoCount count) { return ::read(fd, buffer, count); }
IoResult sysWrite(int fd, const void* buffer, IoCount count) { return ::write(fd, buffer, count); }
int64_t sysSeek(int fd, int64_t offset, int origin) { return ::lseek(fd, offset, origin); }
int sysClose(int fd) { return ::close(fd); }
bool interrupted() { return errno == EINTR; }
#endif

// -1 when the flags hold a bit or an access mode that has no meaning here.
int openFlags(int32_t access) {
  if ((access & ~kKnownFlags) != 0) return -1;
  int flags = 0;
  switch (access & kAccessMask) {
    case kAccessReadOnly: flags = O_RDONLY; break;
    case kAccessWriteOnly: flags = O_WRONLY; break;
    case kAccessReadWrite: flags = O_RDWR; break;
    default: return -1;
  }
  if (access & kCreate) flags |= O_CREAT;
  if (access & kExclusive) flags |= O_EXCL;
  // The host's flags carry no truncate bit when it saves, and the filter writes
  // from offset 0 on: a shorter file written over a longer one must not keep the
  // old tail, so opening for writing always empties the file.
  if ((access & kTruncate) || (access & kAccessMask) != kAccessReadOnly) flags |= O_TRUNC;
#ifdef _WIN32
  // The flags carry no mode bit; text mode would rewrite 0x0A and stop at 0x1A.
  flags |= O_BINARY;
#endif
  return flags;
}

int permissionMode(int32_t permission) {
#ifdef _WIN32
  int mode = 0;
  if (permission & kPermRead) mode |= _S_IREAD;
  if (permission & kPermWrite) mode |= _S_IWRITE;
  return mode;
#else
  // Under the C runtime every file is readable and the write bit alone means
  // read-write; the umask then narrows these as for any other program.
  int mode = 0;
  if (permission & (kPermRead | kPermWrite)) mode |= S_IRUSR | S_IRGRP | S_IROTH;
  if (permission & kPermWrite) mode |= S_IWUSR | S_IWGRP | S_IWOTH;
  return mode;
#endif
}

}  // namespace
}  // namespace norv::kernel

using namespace norv::kernel;

extern "C" {

int32_t FLT_CALL krnOpen(const char* fileName, int32_t accessFlags, int32_t permission) {
  if (fileName == nullptr) return KRN_BAD_HANDLE;
  const int flags = openFlags(accessFlags);
  if (flags < 0) return KRN_BAD_HANDLE;
  const int fd = sysOpen(fileName, flags, permissionMode(permission));
  return fd < 0 ? KRN_BAD_HANDLE : fd;
}

// Fills the buffer as far as the file goes: fewer bytes only at its end.
int32_t FLT_CALL krnRead(int32_t handle, void* buffer, uint32_t count) {
  if (count > kMaxTransfer) count = kMaxTransfer;
  uint32_t done = 0;
  while (done < count) {
    const IoResult got = sysRead(handle, static_cast<uint8_t*>(buffer) + done, count - done);
    if (got < 0) {
      if (interrupted()) continue;
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  return static_cast<int32_t>(done);
}

int32_t FLT_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  const int64_t position = sysSeek(handle, offset, origin);
  return (position < 0 || position > INT32_MAX) ? -1 : static_cast<int32_t>(position);
}

// Bytes written; a failure after a partial write reports the part, which the
// caller sees as a short write.
int32_t FLT_CALL krnWrite(int32_t handle, const void* buffer, uint32_t count) {
  if (count > kMaxTransfer) count = kMaxTransfer;
  uint32_t done = 0;
  while (done < count) {
    const IoResult put = sysWrite(handle, static_cast<const uint8_t*>(buffer) + done, count - done);
    if (put < 0) {
      if (interrupted()) continue;
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    if (put == 0) break;
    done += static_cast<uint32_t>(put);
  }
  return static_cast<int32_t>(done);
}

int32_t FLT_CALL krnClose(int32_t handle) { return sysClose(handle) == 0 ? 0 : -1; }

// malloc(0) may answer null, which the filter would take for exhaustion.
void* FLT_CALL krnAlloc(uint32_t byteCount) { return std::malloc(byteCount == 0 ? 1 : byteCount); }

int32_t FLT_CALL krnFree(void* block) {
  std::free(block);
  return 1;
}

// Our hosts keep the address of their 8-byte palette storage in the bitmap's
// word at 0x28 and pass it here; a host without one passes 0.
int32_t FLT_CALL krnSetPalette(FltBitmap* /*bitmap*/, const uint8_t* entries, FltWord paletteWord) {
  if (paletteWord == 0 || entries == nullptr) return 0;
  std::memcpy(reinterpret_cast<void*>(paletteWord), entries, 8);
  return 1;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// The eight kernel services over the calling thread's context, and the
// sources and sinks behind them. Nothing here is shared between threads: the
// context pointer is the thread's own, and each object has its own input or
// output.
#if !defined(_WIN32)
#define _FILE_OFFSET_BITS 64  // files above 2 GiB on i686 too
#endif

#include "libnorv/context.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/vfs.h>
#include <unistd.h>
#include <ctime>
#endif

#include "host/kernel_services.h"

namespace norv::lib {
namespace {

thread_local Context* current = nullptr;

#ifdef _WIN32
int sysOpenRead(const char* path) { return ::_open(path, _O_RDONLY | _O_BINARY); }
// One transfer is at most what an int counts.
unsigned int ioCount(size_t count) {
  return count > INT_MAX ? static_cast<unsigned int>(INT_MAX) : static_cast<unsigned int>(count);
}
ptrdiff_t sysRead(int fd, void* buffer, size_t count) {
  return ::_read(fd, buffer, ioCount(count));
}
ptrdiff_t sysWrite(int fd, const void* data, size_t count) {
  return ::_write(fd, data, ioCount(count));
}
int sysClose(int fd) { return ::_close(fd); }
bool interrupted() { return false; }
#else
int sysOpenRead(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
ptrdiff_t sysRead(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ptrdiff_t sysWrite(int fd, const void* data, size_t count) { return ::write(fd, data, count); }
int sysClose(int fd) { return ::close(fd); }
bool interrupted() { return errno == EINTR; }
#endif

ptrdiff_t readFile(void* user, void* buffer, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(user));
  for (;;) {
    const ptrdiff_t got = sysRead(fd, buffer, size);
    if (got >= 0 || !interrupted()) return got;
  }
}

int writeFile(void* user, const void* data, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(user));
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ptrdiff_t put = sysWrite(fd, bytes, size);
    if (put < 0 && interrupted()) continue;
    if (put == 0) errno = EIO;  // no progress and no reason: say it as the disk's
    if (put <= 0) return -1;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return 0;
}

void* mallocBlock(void* /*user*/, size_t size) { return std::malloc(size); }
void freeBlock(void* /*user*/, void* block) { std::free(block); }

// Up to `count` bytes from the stream itself, its first bytes kept in head.
// -1 (and the source failed) on an error or a callback that claims more than
// it was asked; 0 from the first end on.
ptrdiff_t pull(Source& source, uint8_t* out, size_t count) {
  if (source.failed) return -1;
  if (source.ended) return 0;
  const ptrdiff_t got = source.read(source.user, out, count);
  if (got < 0 || static_cast<size_t>(got) > count) {
    if (got < 0 && source.fd >= 0) source.osError = errno;
    source.failed = true;
    return -1;
  }
  // The end stays the end, as a file's would.
  if (got == 0) source.ended = true;
  const uint64_t start = source.streamed;
  if (start < LONG_HEADER_SIZE) {
    const size_t keep = static_cast<size_t>(got) < LONG_HEADER_SIZE - start
                            ? static_cast<size_t>(got)
                            : static_cast<size_t>(LONG_HEADER_SIZE - start);
    std::memcpy(source.head + start, out, keep);
  }
  source.streamed += static_cast<uint64_t>(got);
  return got;
}

// Fills `count` bytes as far as the input goes: fewer only at its end.
int32_t readSource(Source& source, uint8_t* out, uint32_t count) {
  if (source.memory) {
    const uint64_t left = source.position < source.size ? source.size - source.position : 0;
    const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
    if (n > 0) std::memcpy(out, source.data + source.position, n);
    source.position += n;
    return static_cast<int32_t>(n);
  }
  uint32_t done = 0;
  // Bytes read once already: the header, after a move back into it.
  while (done < count && source.position < source.streamed) {
    out[done++] = source.head[source.position++];
  }
  while (done < count) {
    const ptrdiff_t got = pull(source, out + done, count - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
    source.position += static_cast<uint64_t>(got);
  }
  return static_cast<int32_t>(done);
}

// Moves as a file would: not before the start, and beyond the end only to
// find nothing there. A stream moves back only into the bytes it keeps, and
// forward by reading.
int32_t seekSource(Source& source, int32_t offset, int32_t origin) {
  const int64_t base = origin == KRN_SEEK_SET ? 0 : static_cast<int64_t>(source.position);
  if (origin != KRN_SEEK_SET && origin != KRN_SEEK_CUR) return -1;
  const int64_t target = base + offset;
  if (target < 0) return -1;
  const auto to = static_cast<uint64_t>(target);
  if (source.memory) {
    source.position = to;
  } else if (to <= source.streamed) {
    if (source.streamed > LONG_HEADER_SIZE && to < source.streamed) return -1;
    source.position = to;
  } else {
    uint8_t skipped[256];
    source.position = source.streamed;
    while (source.streamed < to) {
      const uint64_t want = to - source.streamed;
      const auto piece = static_cast<size_t>(want < sizeof skipped ? want : sizeof skipped);
      const ptrdiff_t got = pull(source, skipped, piece);
      if (got < 0) return -1;
      if (got == 0) break;
    }
    source.position = source.streamed;
  }
  return source.position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(source.position);
}

// A memory sink grows by doubling, with a copy: the allocator has no resize.
bool growSink(const Context& context, Sink& sink, size_t need) {
  size_t capacity = sink.capacity < 4096 ? 4096 : sink.capacity;
  while (capacity < need) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  auto* data = static_cast<uint8_t*>(allocate(context, capacity));
  if (data == nullptr) return false;
  if (sink.size > 0) std::memcpy(data, sink.data, sink.size);
  if (sink.data != nullptr) release(context, sink.data);
  sink.data = data;
  sink.capacity = capacity;
  return true;
}

}  // namespace

Enter::Enter(Context& context) : saved_(current) { current = &context; }
Enter::~Enter() { current = saved_; }

norv_allocator defaultAllocator() { return norv_allocator{mallocBlock, freeBlock, nullptr}; }

void* allocate(const Context& context, size_t count) {
  return context.allocator.alloc(context.allocator.user, count == 0 ? 1 : count);
}

void release(const Context& context, void* block) {
  context.allocator.free(context.allocator.user, block);
}

bool openSourceFile(Source& source, const char* path) {
  const int fd = sysOpenRead(path);
  if (fd < 0) {
    source.osError = errno;
    return false;
  }
  source.fd = fd;
  source.read = readFile;
  source.user = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  return true;
}

bool closeSourceFile(Source& source) {
  if (source.fd < 0) return true;
  const bool closed = sysClose(source.fd) == 0;
  source.fd = -1;
  return closed;
}

bool writeToSink(const Context& context, Sink& sink, const void* bytes, size_t count) {
  if (sink.failure != NORV_OK) return false;
  if (!sink.memory) {
    if (sink.write(sink.user, bytes, count) == 0) return true;
    if (sink.fd >= 0) sink.osError = errno;
    sink.failure = NORV_ERR_WRITE;
    return false;
  }
  if (count > SIZE_MAX - sink.size) {
    sink.failure = NORV_ERR_NO_MEMORY;
    return false;
  }
  if (sink.size + count > sink.capacity && !growSink(context, sink, sink.size + count)) {
    sink.failure = NORV_ERR_NO_MEMORY;
    return false;
  }
  if (count > 0) std::memcpy(sink.data + sink.size, bytes, count);
  sink.size += count;
  return true;
}

// ---- the sink's file ----------------------------------------------------------
//
// A path that names a regular file, or nothing yet, is written to a temporary
// file beside it (same directory: the rename cannot cross file systems, named
// ".NAME.norv-XXXXXX", created exclusively) and renamed over it only by a
// finish that succeeded. A symbolic link is followed: the file it points to
// is replaced and the link stays. A device, a FIFO or a file reached through
// /proc (/dev/stdout) is written in place. Nothing that was there before is
// ever removed: only the temporary file, when the output is abandoned.
namespace {

// The kernel's bounds on a path and on a chain of symbolic links.
constexpr size_t kPathMax = 4096;
constexpr int kMaxLinkHops = 40;
// Names tried for the temporary file before giving up.
constexpr int kTempAttempts = 64;
constexpr char kTempTag[] = ".norv-";
constexpr size_t kTempLetters = 6;

enum class Placement { Replace, InPlace, Refused };

// A path refused before any call of the system's failed says why as one
// would: a directory is EISDIR, a chain of links too long ELOOP.
Placement refused(int osError) {
  errno = osError;
  return Placement::Refused;
}

struct Piece {
  const char* text;
  size_t size;
};

// The pieces one after the other in a block of the allocator, null-ended.
char* joinText(const Context& context, const Piece* pieces, int count) {
  size_t total = 1;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].size > SIZE_MAX - total) return nullptr;
    total += pieces[i].size;
  }
  auto* text = static_cast<char*>(allocate(context, total));
  if (text == nullptr) return nullptr;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].size > 0) std::memcpy(text + at, pieces[i].text, pieces[i].size);
    at += pieces[i].size;
  }
  text[at] = '\0';
  return text;
}

void releasePaths(const Context& context, Sink& sink) {
  if (sink.finalPath != nullptr) release(context, sink.finalPath);
  if (sink.tempPath != nullptr) release(context, sink.tempPath);
  sink.finalPath = nullptr;
  sink.tempPath = nullptr;
}

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

// The length of the directory part of `path`, with its separator; 0 for a
// bare name.
size_t directoryLength(const char* path) {
  size_t end = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (isSeparator(path[i])) end = i + 1;
  }
  return end;
}

// Letters for a temporary name, from what differs between objects, processes
// and moments: a clash only costs another try, O_EXCL makes it harmless.
void tempLetters(const Sink& sink, int attempt, char out[kTempLetters]) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint64_t x = reinterpret_cast<uintptr_t>(&sink) ^ (static_cast<uint64_t>(attempt) << 48);
#ifdef _WIN32
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  x ^= static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull;
  x ^= static_cast<uint64_t>(GetCurrentProcessId()) << 32;
#else
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  x ^= (static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec)) *
       0x9E3779B97F4A7C15ull;
  x ^= static_cast<uint64_t>(getpid()) << 32;
#endif
  // splitmix64's finaliser spreads every input bit over the letters.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  for (size_t i = 0; i < kTempLetters; ++i) {
    out[i] = alphabet[x % (sizeof alphabet - 1)];
    x /= sizeof alphabet - 1;
  }
}

#ifdef _WIN32

// Where the bytes for `path` go. Windows: an existing file that is not a
// regular one (NUL, CON) is written in place.
Placement place(const char* path, char (&final)[kPathMax]) {
  const size_t length = std::strlen(path);
  if (length >= kPathMax) return refused(ENAMETOOLONG);
  struct _stat64 st;
  if (::_stat64(path, &st) == 0) {
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) return refused(EISDIR);
    if ((st.st_mode & _S_IFMT) != _S_IFREG) return Placement::InPlace;
  }
  std::memcpy(final, path, length + 1);
  return Placement::Replace;
}

int openInPlace(const char* path) { return ::_open(path, _O_WRONLY | _O_TRUNC | _O_BINARY); }

int createTemp(const char* path, bool /*replaces*/) {
  return ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool tempExists() { return errno == EEXIST; }

void noteReplaced(Sink& sink) {
  struct _stat64 st;
  sink.replaces = ::_stat64(sink.finalPath, &st) == 0;
}

// MoveFileEx replaces the file in one step; a plain rename refuses an
// existing target on Windows.
bool putInPlace(const Sink& sink) { return ::_commit(sink.fd) == 0; }
bool renameOver(const Sink& sink) {
  if (MoveFileExA(sink.tempPath, sink.finalPath,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return true;
  }
  // MoveFileEx says why in Windows' own numbers; the message wants errno's.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO; break;
  }
  return false;
}
void removeFile(const char* path) { ::_unlink(path); }

#else

// Whether `path`'s directory lies in /proc: /dev/stdout and /dev/fd/N lead
// there, whose links stand for open files, not for names a rename replaces.
bool inProc(const char* path, size_t directory) {
  char dir[kPathMax];
  if (directory == 0) {
    dir[0] = '.';
    dir[1] = '\0';
  } else {
    std::memcpy(dir, path, directory);
    dir[directory] = '\0';
  }
  struct statfs fs;
  constexpr long kProcMagic = 0x9FA0;
  return ::statfs(dir, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// Where the bytes for `path` go: a regular file to replace (`final`, the path
// with its symbolic links followed; a dangling link names the file to
// create), a file to write in place, or nothing (a directory, a loop).
Placement place(const char* path, char (&final)[kPathMax]) {
  struct stat st;
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return refused(EISDIR);
    if (!S_ISREG(st.st_mode)) return Placement::InPlace;
  }
  const size_t length = std::strlen(path);
  if (length >= kPathMax) return refused(ENAMETOOLONG);
  std::memcpy(final, path, length + 1);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    const size_t directory = directoryLength(final);
    if (inProc(final, directory)) return Placement::InPlace;
    struct stat link;
    if (::lstat(final, &link) != 0 || !S_ISLNK(link.st_mode)) return Placement::Replace;
    char to[kPathMax];
    const ssize_t n = ::readlink(final, to, sizeof to);
    if (n < 0) return Placement::Refused;  // errno says why
    if (n == 0 || static_cast<size_t>(n) >= sizeof to) return refused(ENAMETOOLONG);
    const auto toLength = static_cast<size_t>(n);
    // A relative link is relative to the directory of the link.
    const size_t keep = to[0] == '/' ? 0 : directory;
    if (keep + toLength >= kPathMax) return refused(ENAMETOOLONG);
    std::memcpy(final + keep, to, toLength);
    final[keep + toLength] = '\0';
  }
  return refused(ELOOP);
}

int openInPlace(const char* path) {
  return ::open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
}

// A new file gets the mode any new file gets, 0666 under the umask (read
// without changing it, which no thread could do safely). One that replaces
// another starts private and takes that file's mode at the finish.
int createTemp(const char* path, bool replaces) {
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, replaces ? 0600 : 0666);
}

bool tempExists() { return errno == EEXIST; }

void noteReplaced(Sink& sink) {
  struct stat st;
  if (::stat(sink.finalPath, &st) != 0) return;
  sink.replaces = true;
  sink.mode = st.st_mode & 07777;
  sink.owner = st.st_uid;
  sink.group = st.st_gid;
}

// The replaced file's mode and owner (only root may give a file away, and a
// set-id bit stays only with its owner), and the bytes on the disk before
// the name moves to them.
bool putInPlace(const Sink& sink) {
  if (sink.replaces) {
    mode_t mode = static_cast<mode_t>(sink.mode);
    struct stat now;
    if (::fstat(sink.fd, &now) != 0) return false;
    if ((now.st_uid != sink.owner || now.st_gid != sink.group) &&
        ::fchown(sink.fd, sink.owner, sink.group) != 0) {
      mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
    }
    if (::fchmod(sink.fd, mode) != 0) return false;
  }
  return ::fsync(sink.fd) == 0;
}
bool renameOver(const Sink& sink) { return ::rename(sink.tempPath, sink.finalPath) == 0; }
void removeFile(const char* path) { ::unlink(path); }

#endif

void useFile(Sink& sink, int fd) {
  sink.fd = fd;
  sink.write = writeFile;
  sink.user = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

// The temporary file beside sink.finalPath.
norv_status createBeside(const Context& context, Sink& sink) {
  const char* final = sink.finalPath;
  const size_t directory = directoryLength(final);
  const size_t length = std::strlen(final);
  char letters[kTempLetters];
  const Piece pieces[] = {{final, directory},
                          {".", 1},
                          {final + directory, length - directory},
                          {kTempTag, sizeof kTempTag - 1},
                          {letters, kTempLetters}};
  tempLetters(sink, 0, letters);
  sink.tempPath = joinText(context, pieces, 5);
  if (sink.tempPath == nullptr) return NORV_ERR_NO_MEMORY;
  char* lettersAt = sink.tempPath + std::strlen(sink.tempPath) - kTempLetters;
  for (int attempt = 1; attempt <= kTempAttempts; ++attempt) {
    const int fd = createTemp(sink.tempPath, sink.replaces);
    if (fd >= 0) {
      useFile(sink, fd);
      return NORV_OK;
    }
    if (!tempExists()) break;
    tempLetters(sink, attempt, lettersAt);
  }
  // EEXIST after the last name tried.
  sink.osError = errno;
  return NORV_ERR_CREATE;
}

}  // namespace

norv_status createSinkFile(const Context& context, Sink& sink, const char* path) {
  char final[kPathMax];
  const Placement placement = place(path, final);
  if (placement == Placement::Refused) {
    sink.osError = errno;
    return NORV_ERR_CREATE;
  }
  if (placement == Placement::InPlace) {
    const int fd = openInPlace(path);
    if (fd < 0) {
      sink.osError = errno;
      return NORV_ERR_CREATE;
    }
    useFile(sink, fd);
    return NORV_OK;
  }
  const Piece piece{final, std::strlen(final)};
  sink.finalPath = joinText(context, &piece, 1);
  if (sink.finalPath == nullptr) return NORV_ERR_NO_MEMORY;
  noteReplaced(sink);
  const norv_status status = createBeside(context, sink);
  if (status != NORV_OK) releasePaths(context, sink);
  return status;
}

norv_status commitSinkFile(const Context& context, Sink& sink) {
  if (sink.fd < 0) return NORV_OK;
  const bool temporary = sink.tempPath != nullptr;
  bool ok = !temporary || putInPlace(sink);
  if (!ok) sink.osError = errno;
  // A file's last bytes may reach the disk only at its close.
  if (sysClose(sink.fd) != 0 && ok) {
    sink.osError = errno;
    ok = false;
  }
  sink.fd = -1;
  if (temporary) {
    if (ok && !renameOver(sink)) {
      sink.osError = errno;
      ok = false;
    }
    if (!ok) removeFile(sink.tempPath);
    releasePaths(context, sink);
  }
  return ok ? NORV_OK : NORV_ERR_WRITE;
}

void abandonSinkFile(const Context& context, Sink& sink) {
  if (sink.fd >= 0) sysClose(sink.fd);
  sink.fd = -1;
  if (sink.tempPath != nullptr) removeFile(sink.tempPath);
  releasePaths(context, sink);
}

}  // namespace norv::lib

using norv::lib::current;
using norv::lib::OBJECT_HANDLE;

// The services the codec imports. Outside a call of the API, or for another
// handle than the object's, they fail as a kernel would.
extern "C" {

int32_t FLT_CALL krnOpen(const char* /*fileName*/, int32_t /*accessFlags*/,
                         int32_t /*permission*/) {
  return KRN_BAD_HANDLE;  // libnorv opens its files itself
}

int32_t FLT_CALL krnRead(int32_t handle, void* buffer, uint32_t count) {
  if (current == nullptr || current->source == nullptr || handle != OBJECT_HANDLE) return -1;
  return norv::lib::readSource(*current->source, static_cast<uint8_t*>(buffer), count);
}

int32_t FLT_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  if (current == nullptr || current->source == nullptr || handle != OBJECT_HANDLE) return -1;
  return norv::lib::seekSource(*current->source, offset, origin);
}

int32_t FLT_CALL krnWrite(int32_t handle, const void* buffer, uint32_t count) {
  if (current == nullptr || current->sink == nullptr || handle != OBJECT_HANDLE) return -1;
  if (!norv::lib::writeToSink(*current, *current->sink, buffer, count)) return -1;
  return static_cast<int32_t>(count);
}

int32_t FLT_CALL krnClose(int32_t /*handle*/) { return 0; }

void* FLT_CALL krnAlloc(uint32_t byteCount) {
  if (current == nullptr) return nullptr;
  return norv::lib::allocate(*current, byteCount);
}

int32_t FLT_CALL krnFree(void* block) {
  if (current == nullptr) return 0;
  norv::lib::release(*current, block);
  return 1;
}

int32_t FLT_CALL krnSetPalette(FltBitmap* /*bitmap*/, const uint8_t* /*entries*/,
                               FltWord /*paletteWord*/) {
  return 0;  // libnorv reads the palette from the header itself
}

}  // extern "C"

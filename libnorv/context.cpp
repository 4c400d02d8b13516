// The eight kernel services over the calling thread's context, and the
// sources and sinks behind them. Nothing here is shared between threads: the
// context pointer is the thread's own, and each object has its own input or
// output.
#if !defined(_WIN32)
#define _FILE_OFFSET_BITS 64  // files above 2 GiB on i686 too
#endif

#include "libnorv/context.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

#include "host/kernel_services.h"

namespace norv::lib {
namespace {

thread_local Context* current = nullptr;

#ifdef _WIN32
int sysOpenRead(const char* path) { return ::_open(path, _O_RDONLY | _O_BINARY); }
int sysCreate(const char* path) {
  return ::_open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
// One transfer is at most what an int counts.
unsigned int ioCount(size_t count) {
  return count > INT_MAX ? static_cast<unsigned int>(INT_MAX) : static_cast<unsigned int>(count);
}
ptrdiff_t sysRead(int fd, void* buffer, size_t count) { return ::_read(fd, buffer, ioCount(count)); }
ptrdiff_t sysWrite(int fd, const void* data, size_t count) {
  return ::_write(fd, data, ioCount(count));
}
int sysClose(int fd) { return ::_close(fd); }
bool interrupted() { return false; }
#else
int sysOpenRead(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
int sysCreate(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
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
  if (fd < 0) return false;
  source.fd = fd;
  source.read = readFile;
  source.user = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  return true;
}

bool createSinkFile(Sink& sink, const char* path) {
  const int fd = sysCreate(path);
  if (fd < 0) return false;
  sink.fd = fd;
  sink.write = writeFile;
  sink.user = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  return true;
}

bool closeSourceFile(Source& source) {
  if (source.fd < 0) return true;
  const bool closed = sysClose(source.fd) == 0;
  source.fd = -1;
  return closed;
}

bool closeSinkFile(Sink& sink) {
  if (sink.fd < 0) return true;
  const bool closed = sysClose(sink.fd) == 0;
  sink.fd = -1;
  return closed;
}

bool writeToSink(const Context& context, Sink& sink, const void* bytes, size_t count) {
  if (sink.failure != NORV_OK) return false;
  if (!sink.memory) {
    if (sink.write(sink.user, bytes, count) == 0) return true;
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

}  // namespace norv::lib

using norv::lib::current;
using norv::lib::OBJECT_HANDLE;

// The services the codec imports. Outside a call of the API, or for another
// handle than the object's, they fail as a kernel would.
extern "C" {

int32_t FLT_CALL krnOpen(const char* /*fileName*/, int32_t /*accessFlags*/, int32_t /*permission*/) {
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

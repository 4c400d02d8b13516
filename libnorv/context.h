// SPDX-License-Identifier: Apache-2.0
// What one decoder or encoder lends the codec while a call of the API runs:
// its allocator, and the input or output behind the one file handle the codec
// is given. The codec reaches them through the eight kernel services, which
// libnorv defines itself (context.cpp) over the context of the calling thread;
// so the load's and the save's own steps and row coders run unchanged, and
// objects on different threads never meet.
#ifndef NORV_LIBNORV_CONTEXT_H
#define NORV_LIBNORV_CONTEXT_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "format/header.h"
#include "norv.h"

namespace norv::lib {

// The handle the codec is given for the object's input or output.
inline constexpr int32_t OBJECT_HANDLE = 3;

// Where a decoder's bytes come from: a block of memory, or a stream (the
// caller's read callback, or a file we opened) read front to back. The load
// moves back only within the header it has just read (a long header's size
// field may point into it), so a stream keeps its first bytes to read them
// again.
struct Source {
  bool memory = false;
  const uint8_t* data = nullptr;  // memory: the caller's bytes
  size_t size = 0;
  norv_read_fn read = nullptr;  // stream
  void* user = nullptr;
  int fd = -1;                          // a file we opened (its reader is readFile)
  uint64_t position = 0;                // the next byte the codec gets
  uint64_t streamed = 0;                // stream: bytes taken from it so far
  uint8_t head[LONG_HEADER_SIZE] = {};  // stream: its first bytes
  bool failed = false;                  // the callback or the file reported an error
  bool ended = false;                   // the stream said it had no more bytes
  int osError = 0;                      // the errno of a file that failed to open or read
};

// Where an encoder's bytes go: memory it collects, or a stream (the caller's
// write callback, or a file we opened). A file that replaces a regular one,
// or is new, is written under a temporary name beside it and renamed over it
// at the finish; anything else (a device, a FIFO) is written in place.
struct Sink {
  bool memory = false;
  uint8_t* data = nullptr;  // memory: the bytes so far, from the allocator
  size_t size = 0;
  size_t capacity = 0;
  norv_write_fn write = nullptr;
  void* user = nullptr;
  int fd = -1;
  char* finalPath = nullptr;  // the file the finish replaces, its links followed
  char* tempPath = nullptr;   // the file we created and write; both from the allocator
  bool replaces = false;      // finalPath exists: its mode and owner carry over
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  norv_status failure = NORV_OK;  // why the last write failed
  int osError = 0;                // the errno of the file's first failure, or 0
};

struct Context {
  norv_allocator allocator{};
  Source* source = nullptr;
  Sink* sink = nullptr;
};

// Makes `context` the one the kernel services use on this thread for as long
// as the guard lives; the one before comes back after (a callback may use
// another object).
class Enter {
 public:
  explicit Enter(Context& context);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;

 private:
  Context* saved_;
};

// The allocator a null norv_allocator stands for: malloc and free.
norv_allocator defaultAllocator();

// `count` bytes from the object's allocator, or null; at least one byte.
void* allocate(const Context& context, size_t count);
void release(const Context& context, void* block);

// A new decoder or encoder (T has a `context`) in a block of the given
// allocator, or of the default one for null: NORV_ERR_ARGUMENT for an
// allocator without both functions, NORV_ERR_NO_MEMORY when it gives none.
template <typename T>
norv_status createObject(T** out, const norv_allocator* allocator) {
  if (out == nullptr) return NORV_ERR_ARGUMENT;
  *out = nullptr;
  const norv_allocator chosen = allocator != nullptr ? *allocator : defaultAllocator();
  if (chosen.alloc == nullptr || chosen.free == nullptr) return NORV_ERR_ARGUMENT;
  Context context;
  context.allocator = chosen;
  void* block = allocate(context, sizeof(T));
  if (block == nullptr) return NORV_ERR_NO_MEMORY;
  *out = new (block) T;
  (*out)->context = context;
  return NORV_OK;
}

// Ends a createObject's object and gives its block back to its allocator.
template <typename T>
void destroyObject(T* object) {
  const Context context = object->context;
  object->~T();
  release(context, object);
}

// Opens `path` for the source; false (and source.osError says why) when it
// cannot be.
bool openSourceFile(Source& source, const char* path);
// Closes a file the source opened; false when the close failed.
bool closeSourceFile(Source& source);

// Opens the sink's file for `path`: NORV_ERR_CREATE when neither it nor a
// temporary file beside it can be (sink.osError says why), NORV_ERR_NO_MEMORY
// for the paths' blocks.
norv_status createSinkFile(const Context& context, Sink& sink, const char* path);
// Ends the sink's file: closes it, and renames a temporary file over the one
// it replaces. NORV_ERR_WRITE when a byte may be lost or the rename fails
// (sink.osError says why); the temporary file is removed then.
norv_status commitSinkFile(const Context& context, Sink& sink);
// Closes the sink's file and removes a temporary file that was never put in
// place; nothing else is removed. Gives back the paths.
void abandonSinkFile(const Context& context, Sink& sink);

// Whether `rows` rows of `rowBytes` bytes each, `stride` apart from `base`,
// lie in one block as C allows one: their span, stride * (rows - 1) +
// rowBytes (0 for no rows), neither overflows a size_t nor passes
// PTRDIFF_MAX, and does not run past the end of the address space.
inline bool rowsFit(const void* base, size_t stride, size_t rowBytes, uint32_t rows, size_t& span) {
  span = 0;
  if (rows == 0) return true;
  const size_t before = rows - 1;
  if (before > 0 && stride > (SIZE_MAX - rowBytes) / before) return false;
  span = stride * before + rowBytes;
  if (span > static_cast<size_t>(PTRDIFF_MAX)) return false;
  return reinterpret_cast<uintptr_t>(base) <= UINTPTR_MAX - span;
}

// All of `count` bytes to the sink; the sink's failure (and, for a file,
// its osError) says why not.
bool writeToSink(const Context& context, Sink& sink, const void* bytes, size_t count);

}  // namespace norv::lib

#endif  // NORV_LIBNORV_CONTEXT_H

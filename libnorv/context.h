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
  int fd = -1;              // a file we opened (its reader is readFile)
  uint64_t position = 0;    // the next byte the codec gets
  uint64_t streamed = 0;    // stream: bytes taken from it so far
  uint8_t head[LONG_HEADER_SIZE] = {};  // stream: its first bytes
  bool failed = false;      // the callback or the file reported an error
  bool ended = false;       // the stream said it had no more bytes
};

// Where an encoder's bytes go: memory it collects, or a stream (the caller's
// write callback, or a file we created).
struct Sink {
  bool memory = false;
  uint8_t* data = nullptr;  // memory: the bytes so far, from the allocator
  size_t size = 0;
  size_t capacity = 0;
  norv_write_fn write = nullptr;
  void* user = nullptr;
  int fd = -1;
  norv_status failure = NORV_OK;  // why the last write failed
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

// Opens `path` for the source or the sink; false when it cannot be.
bool openSourceFile(Source& source, const char* path);
bool createSinkFile(Sink& sink, const char* path);
// Closes a file the source or the sink opened; false when the close failed
// (for a sink, the last bytes may be lost).
bool closeSourceFile(Source& source);
bool closeSinkFile(Sink& sink);

// All of `count` bytes to the sink; the sink's failure says why not.
bool writeToSink(const Context& context, Sink& sink, const void* bytes, size_t count);

}  // namespace norv::lib

#endif  // NORV_LIBNORV_CONTEXT_H

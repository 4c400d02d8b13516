// SPDX-License-Identifier: Apache-2.0
// The lean kernel: see memory_kernel.h. The open flags are the C runtime's
// low-level values that the filter passes: access mode in the low two bits,
// create at 0x100.
#include "support/memory_kernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "host/kernel_services.h"

namespace memory_kernel {
namespace {

constexpr int32_t kAccessMask = 0x0003;
// Slot 0 of the handle table is handle 3, slot 1 is handle 4 and so on, so 0, 1, 2 and negative
// numbers are never valid handles.
constexpr int32_t kFirstHandle = 3;
// A block's size sits in front of it; 16 bytes keep malloc's alignment.
constexpr size_t kBlockHeader = 16;

// One entry of the handle table. It borrows the file's vector from Kernel::files and does not own
// it, so the map entry must outlive the open handle.
struct Handle {
  std::vector<uint8_t>* bytes = nullptr;  // null: the slot is free
  size_t position = 0;
  bool writable = false;
  bool byHost = false;
};

struct Kernel {
  std::map<std::string, std::unique_ptr<std::vector<uint8_t>>> files;
  std::vector<Handle> handles;
  Counters counters;
};

Kernel& kernel() {
  thread_local Kernel k;
  return k;
}

// Turns a handle number into its table entry, or null when it is out of range or closed. The
// pointer goes into a vector that openHandle may grow, so don't keep it across an open.
Handle* handleOf(int32_t handle) {
  Kernel& k = kernel();
  if (handle < kFirstHandle) return nullptr;
  const size_t slot = static_cast<size_t>(handle - kFirstHandle);
  if (slot >= k.handles.size() || k.handles[slot].bytes == nullptr) return nullptr;
  return &k.handles[slot];
}

int32_t openHandle(std::vector<uint8_t>* bytes, bool writable, bool byHost) {
  Kernel& k = kernel();
  // The lowest free slot is reused before the table grows: with 3, 4 and 5 open, closing 4 makes
  // the next open return 4.
  size_t slot = 0;
  while (slot < k.handles.size() && k.handles[slot].bytes != nullptr) ++slot;
  if (slot == k.handles.size()) k.handles.emplace_back();
  k.handles[slot] = Handle{bytes, 0, writable, byHost};
  // Host handles stay out of the count, so openHandles shows only what the filter has left open.
  if (!byHost) ++k.counters.openHandles;
  return static_cast<int32_t>(slot) + kFirstHandle;
}

}  // namespace

void putFile(const std::string& name, const uint8_t* data, size_t size) {
  auto& slot = kernel().files[name];
  // An existing vector is refilled rather than replaced, because open handles point at the vector
  // object itself.
  if (!slot) slot = std::make_unique<std::vector<uint8_t>>();
  slot->assign(data, data + size);
}

const std::vector<uint8_t>* file(const std::string& name) {
  auto it = kernel().files.find(name);
  return it == kernel().files.end() ? nullptr : it->second.get();
}

void removeFile(const std::string& name) { kernel().files.erase(name); }

int32_t hostOpen(const std::string& name) {
  auto it = kernel().files.find(name);
  if (it == kernel().files.end()) return KRN_BAD_HANDLE;
  return openHandle(it->second.get(), false, true);
}

void hostClose(int32_t handle) {
  Handle* h = handleOf(handle);
  if (h != nullptr) *h = Handle{};
}

int64_t position(int32_t handle) {
  Handle* h = handleOf(handle);
  return h == nullptr ? -1 : static_cast<int64_t>(h->position);
}

const Counters& counters() { return kernel().counters; }

// The live counts and openHandles are kept: later frees and closes still subtract from them, and
// the unsigned counters would wrap below zero.
void resetCounters() {
  Counters& c = kernel().counters;
  c.reads = c.readBytes = c.allocs = 0;
  c.peakBytes = c.liveBytes;
  c.misuse = 0;
}

}  // namespace memory_kernel

using memory_kernel::Handle;
using memory_kernel::handleOf;
using memory_kernel::kernel;

extern "C" {

int32_t FLT_CALL krnOpen(const char* fileName, int32_t accessFlags, int32_t /*permission*/) {
  auto& k = kernel();
  if (fileName == nullptr) return KRN_BAD_HANDLE;
  // Any access mode other than plain reading counts as writable, and so empties the file below,
  // with or without the create flag.
  const bool writable = (accessFlags & memory_kernel::kAccessMask) != KRN_OPEN_READ;
  auto it = k.files.find(fileName);
  if (it == k.files.end()) {
    if (!(accessFlags & KRN_OPEN_CREATE)) return KRN_BAD_HANDLE;
    it = k.files.emplace(fileName, std::make_unique<std::vector<uint8_t>>()).first;
  }
  if (writable) it->second->clear();
  return memory_kernel::openHandle(it->second.get(), writable, false);
}

int32_t FLT_CALL krnRead(int32_t handle, void* buffer, uint32_t count) {
  Handle* h = handleOf(handle);
  auto& c = kernel().counters;
  ++c.reads;
  if (h == nullptr || buffer == nullptr) {
    ++c.misuse;
    return -1;
  }
  const size_t size = h->bytes->size();
  // The position can lie past the end, after a seek or after another open emptied the file;
  // testing that first keeps the subtraction from wrapping. With 10 bytes, position 8 and count 5,
  // n is 2; at the end it is 0, which is not an error.
  size_t n = h->position >= size ? 0 : std::min<size_t>(count, size - h->position);
  // The result is a signed 32-bit count, so a larger n would come back negative and look like a
  // failure.
  n = std::min<size_t>(n, INT32_MAX);
  if (n != 0) std::memcpy(buffer, h->bytes->data() + h->position, n);
  h->position += n;
  c.readBytes += n;
  return static_cast<int32_t>(n);
}

int32_t FLT_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  Handle* h = handleOf(handle);
  if (h == nullptr) {
    ++kernel().counters.misuse;
    return -1;
  }
  // Every origin except KRN_SEEK_CUR counts from the start of the file.
  const int64_t base = origin == KRN_SEEK_CUR ? static_cast<int64_t>(h->position) : 0;
  const int64_t target = base + offset;
  // A refused target leaves the position unchanged and is not counted as misuse. A target past the
  // end is accepted: reads there deliver 0 bytes.
  if (target < 0 || target > INT32_MAX) return -1;
  h->position = static_cast<size_t>(target);
  return static_cast<int32_t>(target);
}

int32_t FLT_CALL krnWrite(int32_t handle, const void* buffer, uint32_t count) {
  Handle* h = handleOf(handle);
  if (h == nullptr || !h->writable || buffer == nullptr || count > INT32_MAX) {
    ++kernel().counters.misuse;
    return -1;
  }
  const size_t end = h->position + count;
  // Writing past the end fills the gap with zeros: 4 bytes, position 10 and count 2 give 12 bytes,
  // with bytes 4 to 9 zero. Writing inside the file overwrites and never shortens it.
  if (end > h->bytes->size()) h->bytes->resize(end);
  if (count != 0) std::memcpy(h->bytes->data() + h->position, buffer, count);
  h->position = end;
  return static_cast<int32_t>(count);
}

int32_t FLT_CALL krnClose(int32_t handle) {
  Handle* h = handleOf(handle);
  // A handle from hostOpen is refused and stays open, so a filter that closes the host's handle
  // shows up in misuse.
  if (h == nullptr || h->byHost) {
    ++kernel().counters.misuse;
    return -1;
  }
  *h = Handle{};
  --kernel().counters.openHandles;
  return 0;
}

void* FLT_CALL krnAlloc(uint32_t byteCount) {
  auto* base = static_cast<unsigned char*>(std::malloc(memory_kernel::kBlockHeader + byteCount));
  if (base == nullptr) return nullptr;
  // krnFree reads the size back from here, since it receives only the pointer past the header.
  std::memcpy(base, &byteCount, sizeof byteCount);
  auto& c = kernel().counters;
  ++c.allocs;
  c.liveBytes += byteCount;
  c.peakBytes = std::max(c.peakBytes, c.liveBytes);
  ++c.liveBlocks;
  return base + memory_kernel::kBlockHeader;
}

// Takes only pointers that krnAlloc returned, on the same thread, because the size is read from in
// front of the block and subtracted from this thread's counters.
int32_t FLT_CALL krnFree(void* block) {
  auto& c = kernel().counters;
  if (block == nullptr) {
    ++c.misuse;
    return -1;
  }
  auto* base = static_cast<unsigned char*>(block) - memory_kernel::kBlockHeader;
  uint32_t byteCount;
  std::memcpy(&byteCount, base, sizeof byteCount);
  c.liveBytes -= byteCount;
  --c.liveBlocks;
  std::free(base);
  return 0;
}

// Accepts any palette and keeps nothing of it.
int32_t FLT_CALL krnSetPalette(FltBitmap* /*bitmap*/, const uint8_t* /*entries*/,
                               FltWord /*paletteWord*/) {
  return 0;
}

}  // extern "C"

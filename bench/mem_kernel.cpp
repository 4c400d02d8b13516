// The benchmark's kernel: memory files by name, blocks over malloc. See
// mem_kernel.h. The open flags follow the C runtime's low-level values that
// the filter passes: access mode in the low two bits, create at 0x100.
#include "bench/mem_kernel.h"

#include "host/kernel_services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace norv::bench::memk {
namespace {

constexpr int32_t kAccessMask = 0x0003;
constexpr int32_t kFirstHandle = 3;  // keeps clear of 0..2, as the C runtime's do

struct Handle {
  // The pointer doubles as the in-use mark of the slot. It is borrowed from Kernel::files, which
  // owns the vector.
  std::vector<uint8_t>* bytes = nullptr;  // null: the slot is free
  // May lie past the end of the file: krnSeek checks it only against 0 and INT32_MAX. A read there
  // gives 0 bytes, a write fills the gap.
  size_t position = 0;
  bool writable = false;
};

// A block's size sits in front of it; 16 bytes keep malloc's alignment.
constexpr size_t kBlockHeader = 16;

struct Kernel {
  // Each vector sits behind its own pointer, so its address holds while the map grows. Open
  // handles and the pointers that file() returns rely on that.
  std::map<std::string, std::unique_ptr<std::vector<uint8_t>>> files;
  // Indexed by handle minus kFirstHandle, so handle 4 is slot 1. Slots are reused but not erased,
  // which keeps the numbers of open handles valid; growth may move the elements, so a Handle* must
  // not be kept across krnOpen.
  std::vector<Handle> handles;
  uint64_t live = 0;
  uint64_t peak = 0;
  uint32_t blocks = 0;
};

Kernel& kernel() {
  static Kernel k;
  return k;
}

Handle* handleOf(int32_t handle) {
  Kernel& k = kernel();
  if (handle < kFirstHandle) return nullptr;
  size_t slot = static_cast<size_t>(handle - kFirstHandle);
  if (slot >= k.handles.size() || k.handles[slot].bytes == nullptr) return nullptr;
  return &k.handles[slot];
}

}  // namespace

void putFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  auto& slot = kernel().files[name];
  // An existing vector is filled in place, not replaced, so handles already open on this name see
  // the new bytes.
  if (!slot) slot = std::make_unique<std::vector<uint8_t>>();
  *slot = bytes;
}

const std::vector<uint8_t>* file(const std::string& name) {
  auto it = kernel().files.find(name);
  return it == kernel().files.end() ? nullptr : it->second.get();
}

uint64_t liveBytes() { return kernel().live; }
uint64_t peakBytes() { return kernel().peak; }
// Starts from the live count, not 0, because blocks still held are part of the next peak.
void resetPeak() { kernel().peak = kernel().live; }
uint32_t liveBlocks() { return kernel().blocks; }

uint32_t openHandles() {
  uint32_t n = 0;
  for (const Handle& h : kernel().handles) n += h.bytes != nullptr;
  return n;
}

}  // namespace norv::bench::memk

using norv::bench::memk::Handle;
using norv::bench::memk::handleOf;
using norv::bench::memk::kernel;

extern "C" {

int32_t FLT_CALL krnOpen(const char* fileName, int32_t accessFlags, int32_t /*permission*/) {
  auto& k = kernel();
  if (fileName == nullptr) return KRN_BAD_HANDLE;
  // The mask drops the create bit first: flags that only add 0x100 to a read leave the file
  // unemptied and the handle read-only.
  bool writable = (accessFlags & norv::bench::memk::kAccessMask) != KRN_OPEN_READ;
  auto it = k.files.find(fileName);
  if (it == k.files.end()) {
    if (!(accessFlags & KRN_OPEN_CREATE)) return KRN_BAD_HANDLE;
    it = k.files.emplace(fileName, std::make_unique<std::vector<uint8_t>>()).first;
  }
  // A save rewrites the file from offset 0: empty it, keep its storage.
  if (writable) it->second->clear();
  // Takes the lowest free slot, so the number of a closed handle comes back at the next open.
  size_t slot = 0;
  while (slot < k.handles.size() && k.handles[slot].bytes != nullptr) ++slot;
  if (slot == k.handles.size()) k.handles.emplace_back();
  k.handles[slot] = Handle{it->second.get(), 0, writable};
  return static_cast<int32_t>(slot) + norv::bench::memk::kFirstHandle;
}

int32_t FLT_CALL krnRead(int32_t handle, void* buffer, uint32_t count) {
  Handle* h = handleOf(handle);
  if (h == nullptr || buffer == nullptr) return -1;
  size_t size = h->bytes->size();
  // The test comes before the subtraction, which would wrap for a position past the end. With 10
  // bytes, position 8 and count 5, n is 2.
  size_t n = h->position >= size ? 0 : std::min<size_t>(count, size - h->position);
  n = std::min<size_t>(n, INT32_MAX);
  if (n != 0) std::memcpy(buffer, h->bytes->data() + h->position, n);
  h->position += n;
  return static_cast<int32_t>(n);
}

int32_t FLT_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  Handle* h = handleOf(handle);
  if (h == nullptr) return -1;
  int64_t base = origin == KRN_SEEK_CUR ? static_cast<int64_t>(h->position) : 0;
  // Summed in 64 bits, so the range check sees the true target. A rejected seek leaves the
  // position as it was.
  int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) return -1;
  h->position = static_cast<size_t>(target);
  return static_cast<int32_t>(target);
}

int32_t FLT_CALL krnWrite(int32_t handle, const void* buffer, uint32_t count) {
  Handle* h = handleOf(handle);
  if (h == nullptr || !h->writable || buffer == nullptr || count > INT32_MAX) return -1;
  size_t end = h->position + count;
  // Grows but never shrinks, and resize zeroes the gap: 4 bytes, position 10 and count 2 give 12
  // bytes, with bytes 4 to 9 zero.
  if (end > h->bytes->size()) h->bytes->resize(end);
  if (count != 0) std::memcpy(h->bytes->data() + h->position, buffer, count);
  h->position = end;
  return static_cast<int32_t>(count);
}

// Frees the slot only; the file stays in the map for later opens and for file(). Closing a free
// slot returns -1.
int32_t FLT_CALL krnClose(int32_t handle) {
  Handle* h = handleOf(handle);
  if (h == nullptr) return -1;
  *h = Handle{};
  return 0;
}

void* FLT_CALL krnAlloc(uint32_t byteCount) {
  auto* base =
      static_cast<unsigned char*>(std::malloc(norv::bench::memk::kBlockHeader + byteCount));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &byteCount, sizeof byteCount);
  auto& k = kernel();
  // Counts the bytes asked for, without the header, so krnFree can subtract exactly the number
  // stored in the block.
  k.live += byteCount;
  k.peak = std::max(k.peak, k.live);
  ++k.blocks;
  return base + norv::bench::memk::kBlockHeader;
}

int32_t FLT_CALL krnFree(void* block) {
  if (block == nullptr) return -1;
  // Undoes the offset that krnAlloc added, so the block must come from krnAlloc; for another
  // pointer the size read here would be meaningless.
  auto* base = static_cast<unsigned char*>(block) - norv::bench::memk::kBlockHeader;
  uint32_t byteCount;
  std::memcpy(&byteCount, base, sizeof byteCount);
  auto& k = kernel();
  k.live -= byteCount;
  --k.blocks;
  std::free(base);
  return 0;
}

int32_t FLT_CALL krnSetPalette(FltBitmap* /*bitmap*/, const uint8_t* /*entries*/,
                               FltWord /*paletteWord*/) {
  return 0;
}

}  // extern "C"

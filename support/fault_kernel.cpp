// SPDX-License-Identifier: Apache-2.0
// The test kernel: memory files, counted blocks, a call log and injected faults.
#include "support/fault_kernel.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "host/kernel_services.h"

namespace fault_kernel {
namespace {

// Keeps one shared World of files, handles, blocks and counters, and lets the kernel services act
// on it instead of on a real system. A service takes the mutex, raises its own call counter,
// compares that number with the plan to decide on a fault, does its work and logs the outcome.
// Misuse is written down as a problem and answered, not aborted on, so a test runs to its end and
// then asks problems(). The host functions work on the same files and handles but leave counters
// and log alone.
struct OpenFile {
  std::string name;
  uint64_t position = 0;
  // False for handles from hostOpen: these are left out of openFiles, and krnClose on one counts
  // as misuse.
  bool byFilter = true;
  bool writable = false;
};

struct World {
  std::mutex mutex;
  Plan plan;
  Counters counters;
  std::vector<Call> calls;
  std::map<std::string, std::vector<uint8_t>> files;
  std::map<int32_t, OpenFile> handles;
  // Each live block with the size asked for, which krnFree needs to lower liveBytes.
  std::map<void*, size_t> blocks;
  std::vector<std::string> problems;
  // Only goes up, also across reset(), so a closed handle's number is not given out again and a
  // late use of it is found as unknown.
  int32_t nextHandle = 3;
};

World& world() {
  // Built on first use, so a call made while other statics are being initialised still finds it
  // ready.
  static World w;
  return w;
}

void log(World& w, Op op, int64_t a1, int64_t a2, int64_t result) {
  w.calls.push_back(Call{op, a1, a2, result});
}

// The caller must already hold the mutex, which is not recursive. The pointer stays good while
// other handles come and go, but not once this one is erased.
OpenFile* findHandle(World& w, int32_t handle, const char* what) {
  auto it = w.handles.find(handle);
  if (it == w.handles.end()) {
    ++w.counters.misuse;
    w.problems.push_back(std::string(what) + " on unknown handle " + std::to_string(handle));
    return nullptr;
  }
  return &it->second;
}

}  // namespace

// The call counters restart at zero, so the plan's call numbers count from here. Files, handles
// and blocks stay.
void reset(const Plan& plan) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.plan = plan;
  // Blocks and handles that survive a reset are still reported by problems().
  Counters fresh;
  fresh.liveBlocks = static_cast<uint32_t>(w.blocks.size());
  for (auto& [h, f] : w.handles) fresh.openFiles += f.byFilter ? 1u : 0u;
  fresh.liveBytes = 0;
  for (auto& [p, n] : w.blocks) fresh.liveBytes += n;
  w.counters = fresh;
  w.calls.clear();
  w.problems.clear();
}

// Both references show the live state: later service calls and reset() change what the caller sees
// through them.
const Counters& counters() { return world().counters; }
const std::vector<Call>& calls() { return world().calls; }

std::string problems() {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  std::ostringstream out;
  if (!w.blocks.empty()) out << w.blocks.size() << " block(s) not freed\n";
  uint32_t open = 0;
  // Counted from the handles themselves, leaving out those that the host opened.
  for (auto& [h, f] : w.handles) open += f.byFilter ? 1u : 0u;
  if (open != 0) out << open << " file(s) left open\n";
  for (auto& p : w.problems) out << p << "\n";
  return out.str();
}

void putFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.files[name] = bytes;
}

std::vector<uint8_t> fileBytes(const std::string& name) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.files.find(name);
  return it == w.files.end() ? std::vector<uint8_t>{} : it->second;
}

bool fileExists(const std::string& name) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.files.count(name) != 0;
}

void removeAllFiles() {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.files.clear();
}

int32_t hostOpen(const std::string& name) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  // Opens existing files only. The call does not raise `opens`, so it cannot shift the number that
  // failOpenAt waits for.
  if (w.files.count(name) == 0) return KRN_BAD_HANDLE;
  int32_t h = w.nextHandle++;
  w.handles[h] = OpenFile{name, 0, false, false};
  return h;
}

void hostClose(int32_t handle) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.handles.erase(handle);
}

int64_t handlePosition(int32_t handle) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.handles.find(handle);
  return it == w.handles.end() ? -1 : static_cast<int64_t>(it->second.position);
}

}  // namespace fault_kernel

using namespace fault_kernel;

extern "C" {

int32_t FLT_CALL krnOpen(const char* fileName, int32_t accessFlags, int32_t permission) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  uint32_t n = ++w.counters.opens;
  int32_t result = KRN_BAD_HANDLE;
  // Tested before the file is touched, so an injected failure leaves the old contents in place. A
  // null name uses up a call number too.
  if (fileName != nullptr && n != w.plan.failOpenAt) {
    std::string name(fileName);
    bool writable = (accessFlags & 3) != 0;
    bool exists = w.files.count(name) != 0;
    if (exists || (accessFlags & KRN_OPEN_CREATE) != 0) {
      // The index also creates the entry when the name is new.
      if (writable) w.files[name].clear();  // opening for writing empties the file
      result = w.nextHandle++;
      w.handles[result] = OpenFile{name, 0, true, writable};
      ++w.counters.openFiles;
    }
  }
  log(w, Op::Open, accessFlags, permission, result);
  return result;
}

int32_t FLT_CALL krnRead(int32_t handle, void* buffer, uint32_t count) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  uint32_t n = ++w.counters.reads;
  int32_t result = -1;
  if (OpenFile* f = findHandle(w, handle, "read")) {
    // Neither injected answer moves the position, so a repeated read continues at the same byte.
    if (n == w.plan.failReadAt) {
      result = -1;
    } else if (n == w.plan.endReadAt) {
      result = 0;
    } else {
      const std::vector<uint8_t>& bytes = w.files[f->name];
      // A seek may have gone past the end; the test keeps the unsigned subtraction from wrapping,
      // and such a read delivers 0.
      uint64_t left = bytes.size() > f->position ? bytes.size() - f->position : 0;
      uint64_t take = count;
      // The smallest limit wins: with 10 bytes, position 8, count 4 and readPiece 3, take goes
      // from 4 to 3 to 2.
      if (w.plan.readPiece != 0 && take > w.plan.readPiece) take = w.plan.readPiece;
      if (take > left) take = left;
      // The result is a signed 32-bit count.
      if (take > 0x7FFFFFFF) take = 0x7FFFFFFF;
      if (take != 0) std::memcpy(buffer, bytes.data() + f->position, static_cast<size_t>(take));
      f->position += take;
      result = static_cast<int32_t>(take);
      // Only the answer changes; the bytes are already copied and the position has moved by the
      // true count.
      if (n == w.plan.oddReadAt) result = w.plan.oddReadResult;
    }
  }
  log(w, Op::Read, count, 0, result);
  return result;
}

int32_t FLT_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.counters.seeks;
  int32_t result = -1;
  if (OpenFile* f = findHandle(w, handle, "seek")) {
    int64_t base = origin == KRN_SEEK_CUR ? static_cast<int64_t>(f->position) : 0;
    int64_t pos = base + offset;
    // A position past the end is accepted. Another origin or a negative target returns -1 and
    // leaves the position: from 10, an offset of -4 with KRN_SEEK_CUR gives 6, and -11 fails.
    if ((origin == KRN_SEEK_SET || origin == KRN_SEEK_CUR) && pos >= 0) {
      f->position = static_cast<uint64_t>(pos);
      result = static_cast<int32_t>(pos);
    }
  }
  log(w, Op::Seek, offset, origin, result);
  return result;
}

int32_t FLT_CALL krnWrite(int32_t handle, const void* buffer, uint32_t count) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  uint32_t n = ++w.counters.writes;
  int32_t result = -1;
  if (OpenFile* f = findHandle(w, handle, "write")) {
    if (!f->writable) {
      ++w.counters.misuse;
      w.problems.push_back("write on a read-only handle");
    } else if (n != w.plan.failWriteAt) {
      uint32_t take = count;
      if (n == w.plan.shortWriteAt && take > 0) take -= 1;
      std::vector<uint8_t>& bytes = w.files[f->name];
      // Only grows the file, so overwriting its middle keeps the tail. A gap is filled with zeros:
      // 2 bytes written at position 6 of a 4-byte file make 8, with bytes 4 and 5 zero.
      if (bytes.size() < f->position + take) bytes.resize(static_cast<size_t>(f->position + take));
      if (take != 0) std::memcpy(bytes.data() + f->position, buffer, take);
      f->position += take;
      result = static_cast<int32_t>(take);
    }
  }
  log(w, Op::Write, count, 0, result);
  return result;
}

int32_t FLT_CALL krnClose(int32_t handle) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.counters.closes;
  int32_t result = -1;
  if (OpenFile* f = findHandle(w, handle, "close")) {
    if (!f->byFilter) {
      ++w.counters.misuse;
      w.problems.push_back("the filter closed a handle the host opened");
    } else {
      --w.counters.openFiles;
    }
    // A host handle is removed as well and the call still answers 0; just the recorded problem
    // tells the difference.
    w.handles.erase(handle);
    result = 0;
  }
  log(w, Op::Close, handle, 0, result);
  return result;
}

void* FLT_CALL krnAlloc(uint32_t byteCount) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  uint32_t n = ++w.counters.allocs;
  void* block = nullptr;
  if (n != w.plan.failAllocAt) {
    // malloc(0) may return null, which would look like a failed allocation.
    block = std::malloc(byteCount == 0 ? 1 : byteCount);
    if (block != nullptr) {
      std::memset(block, 0xA5, byteCount);  // blocks never come zeroed
      w.blocks[block] = byteCount;
      ++w.counters.liveBlocks;
      w.counters.liveBytes += byteCount;
      if (w.counters.liveBytes > w.counters.peakBytes) w.counters.peakBytes = w.counters.liveBytes;
    }
  }
  log(w, Op::Alloc, byteCount, 0, block != nullptr ? 1 : 0);
  return block;
}

int32_t FLT_CALL krnFree(void* block) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.counters.frees;
  // Looked up first, so that a null, unknown or already freed pointer never reaches std::free.
  auto it = w.blocks.find(block);
  if (it == w.blocks.end()) {
    ++w.counters.misuse;
    w.problems.push_back(block == nullptr ? "free of null" : "free of an unknown block");
    log(w, Op::Free, 0, 0, -1);
    return -1;
  }
  w.counters.liveBytes -= it->second;
  --w.counters.liveBlocks;
  // Logged before the erase, which invalidates `it`.
  log(w, Op::Free, static_cast<int64_t>(it->second), 0, 0);
  w.blocks.erase(it);
  std::free(block);
  return 0;
}

int32_t FLT_CALL krnSetPalette(FltBitmap* bitmap, const uint8_t* entries, FltWord paletteWord) {
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.counters.palettes;
  if (bitmap == nullptr || entries == nullptr) {
    ++w.counters.misuse;
    w.problems.push_back("palette without bitmap or entries");
  } else if (paletteWord != 0) {
    // The palette word is taken as the address of at least 8 writable bytes; 0 means there is
    // nowhere to copy to. The service answers 0 in either case, and after misuse too.
    std::memcpy(reinterpret_cast<void*>(paletteWord), entries, 8);
  }
  log(w, Op::SetPalette, static_cast<int64_t>(paletteWord), 0, 0);
  return 0;
}

}  // extern "C"

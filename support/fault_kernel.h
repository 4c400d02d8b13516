// SPDX-License-Identifier: Apache-2.0
// A kernel for tests: the eight services over memory files, with every block
// and handle counted, every call logged, and faults injected on demand. Linking
// it into a program provides the kernel symbols that the filter imports.
#ifndef NORV_SUPPORT_FAULT_KERNEL_H
#define NORV_SUPPORT_FAULT_KERNEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace fault_kernel {

// Faults to inject. Counts are 1-based call numbers since the last reset();
// 0 means never.
struct Plan {
  uint32_t failOpenAt = 0;    // the Nth krnOpen returns -1
  uint32_t failAllocAt = 0;   // the Nth krnAlloc returns null
  uint32_t shortWriteAt = 0;  // the Nth krnWrite stores one byte less than asked and says so
  uint32_t failWriteAt = 0;   // the Nth krnWrite returns -1 and stores nothing
  uint32_t failReadAt = 0;    // the Nth krnRead returns -1
  uint32_t endReadAt = 0;     // the Nth krnRead returns 0 (end of file), whatever is left
  uint32_t readPiece = 0;     // every read delivers at most this many bytes; 0: as asked
  // The Nth krnRead delivers what it can but answers oddReadResult: a service
  // that claims more than it was asked, or a negative count other than -1.
  uint32_t oddReadAt = 0;
  int32_t oddReadResult = 0;
};

enum class Op : uint8_t { Open, Read, Seek, Write, Close, Alloc, Free, SetPalette };

// One service call as the filter made it.
struct Call {
  Op op;
  int64_t arg1;    // open: flags; read/write: count asked; seek: offset; alloc: size
  int64_t arg2;    // open: permission; seek: origin
  int64_t result;  // what the service returned (alloc: 1 for a block, 0 for null)
};

struct Counters {
  uint32_t opens = 0, reads = 0, seeks = 0, writes = 0, closes = 0;
  uint32_t allocs = 0, frees = 0, palettes = 0;
  uint32_t liveBlocks = 0;  // allocated and not yet freed
  uint32_t openFiles = 0;   // opened by the filter and not yet closed
  uint64_t liveBytes = 0, peakBytes = 0;
  uint32_t misuse = 0;  // frees of unknown blocks or null, bad handles, ...
};

// Clears the counters, the call log and the plan, and installs `plan`. Files stay.
void reset(const Plan& plan = {});
const Counters& counters();
const std::vector<Call>& calls();

// Empty when every block was freed, every file the filter opened was closed and
// no service was misused; otherwise a line per problem.
std::string problems();

// Memory files, by name.
void putFile(const std::string& name, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fileBytes(const std::string& name);
bool fileExists(const std::string& name);
void removeAllFiles();

// A handle opened by the host itself (as for the probe): not counted as the
// filter's, closed with hostClose.
int32_t hostOpen(const std::string& name);
void hostClose(int32_t handle);
// The position of an open handle, for checks on what the probe left behind.
int64_t handlePosition(int32_t handle);

}  // namespace fault_kernel

#endif  // NORV_SUPPORT_FAULT_KERNEL_H

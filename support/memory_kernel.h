// SPDX-License-Identifier: Apache-2.0
// The lean kernel, beside the fault-injecting one of the tests
// (support/fault_kernel.h): the eight services over named memory files, memory
// over malloc with the live and peak bytes counted, so that a run measures
// the codec and not the disk. For the benchmarks, the fuzzers, the replay
// program and the thread test. No log, no fault plan, no lock: every thread
// has its own files, handles and counters, so that calls on different
// threads share nothing but the filter itself.
#ifndef NORV_SUPPORT_MEMORY_KERNEL_H
#define NORV_SUPPORT_MEMORY_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace memory_kernel {

// Puts (or replaces) a file of this thread. A file opened for writing is
// emptied at the open but keeps its storage, so that repeated saves into one
// name do not reallocate.
void putFile(const std::string& name, const uint8_t* data, size_t size);
// The file's bytes, or null when there is none.
const std::vector<uint8_t>* file(const std::string& name);
void removeFile(const std::string& name);

// A handle the host opens itself (the probe's); the filter must leave it open.
int32_t hostOpen(const std::string& name);
void hostClose(int32_t handle);
// Position of an open handle; -1 for an unknown one.
int64_t position(int32_t handle);

struct Counters {
  uint64_t reads = 0;      // krnRead calls
  uint64_t readBytes = 0;  // bytes they delivered
  uint64_t allocs = 0;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  uint32_t liveBlocks = 0;
  uint32_t openHandles = 0;  // opened through krnOpen and not closed
  uint32_t misuse = 0;       // bad handles, frees of null, writes to read handles
};

const Counters& counters();
// Zeroes the call counts and sets the peak to what is live now.
void resetCounters();

}  // namespace memory_kernel

#endif  // NORV_SUPPORT_MEMORY_KERNEL_H

// A kernel for the benchmark: the eight services of host/kernel_services.h
// over named files held in memory, and memory over malloc with the bytes live
// counted, so that a run measures the codec and not the disk. Single-threaded.
#ifndef NORV_BENCH_MEM_KERNEL_H
#define NORV_BENCH_MEM_KERNEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace norv::bench::memk {

// Puts (or replaces) a file. A file opened for writing is emptied at the open
// but keeps its storage, so repeated saves into one name do not reallocate.
void putFile(const std::string& name, const std::vector<uint8_t>& bytes);
// The file's bytes, or null if there is no such file.
const std::vector<uint8_t>* file(const std::string& name);

// Bytes in blocks that krnAlloc handed out and krnFree has not taken back.
uint64_t liveBytes();
// The most bytes live at once since the last resetPeak().
uint64_t peakBytes();
void resetPeak();
uint32_t liveBlocks();
uint32_t openHandles();

}  // namespace norv::bench::memk

#endif  // NORV_BENCH_MEM_KERNEL_H

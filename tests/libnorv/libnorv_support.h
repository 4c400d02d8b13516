// SPDX-License-Identifier: Apache-2.0
// Helpers of the libnorv tests: an allocator and callbacks that count and
// fail on demand, the charts and reference files, and the filter's own save
// and load (through the test host) to hold libnorv to.
#ifndef NORV_TESTS_LIBNORV_SUPPORT_H
#define NORV_TESTS_LIBNORV_SUPPORT_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "norv.h"
#include "tests/test_host.h"

namespace libnorv_test {

using test_host::Image;

// An allocator that counts its blocks and fails the Nth call (1-based; 0:
// never), for one object or several on one thread.
struct CountingAllocator {
  uint64_t calls = 0;
  uint64_t failAt = 0;
  uint64_t live = 0;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  size_t largest = 0;
  std::map<void*, size_t> blocks;
  bool misuse = false;  // a free of a block it never gave

  norv_allocator hooks();
};

// A read callback over bytes, in pieces of at most `piece` bytes, that fails
// (or ends) on its Nth call.
struct ChunkReader {
  const std::vector<uint8_t>* bytes = nullptr;
  size_t position = 0;
  size_t piece = 0;  // 0: as asked
  uint64_t calls = 0;
  uint64_t failAt = 0;
  uint64_t endAt = 0;
  static ptrdiff_t read(void* user, void* buffer, size_t size);
};

// A decoder of `bytes`, from memory, or through `reader` when one is given,
// with the allocator given (null: the default one). The status of the first
// failing call; *decoder is the decoder, for the caller to free, whenever
// one was made.
norv_status openDecoder(norv_decoder** decoder, const std::vector<uint8_t>& bytes,
                        ChunkReader* reader, const norv_allocator* allocator = nullptr);

// A write callback collecting the bytes, failing its Nth call.
struct CollectingWriter {
  std::vector<uint8_t> bytes;
  uint64_t calls = 0;
  uint64_t failAt = 0;
  static int write(void* user, const void* data, size_t size);
};

using test_host::chartsDir;
using test_host::referenceDir;
std::vector<uint8_t> referenceFile(int chart);
Image chart(int n);
// The recorded run rows of a reference chart.
std::vector<std::vector<uint16_t>> referenceRuns(int chart);

// The fields the reference charts were saved with.
norv_info referenceFields(uint32_t width, uint32_t height);

// The filter's save of an image with these fields, over the fault kernel.
std::vector<uint8_t> filterSave(const Image& image, const norv_info& fields);
// The filter's load of a file: its run rows, and its status.
struct FilterRows {
  int32_t status = 0;
  std::vector<std::vector<uint16_t>> runs;
};
FilterRows filterLoad(const std::vector<uint8_t>& file);

// The whole image through libnorv, from memory, row by row.
struct Decoded {
  norv_status status = NORV_OK;
  norv_info info{};
  Image image;
  uint32_t rows = 0;
};
Decoded decodeRows(const std::vector<uint8_t>& file);

// The image through a memory encoder, one push_row per row.
std::vector<uint8_t> encodeRows(const Image& image, const norv_info& fields,
                                norv_status* status = nullptr);

// A path for a scratch file of this test.
std::string scratchPath(const std::string& name);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// The names in a directory but "." and "..", sorted.
std::vector<std::string> namesIn(const std::string& dir);
// An empty directory of this test's own (emptied of what an earlier run left).
std::string freshDirectory(const std::string& name);

}  // namespace libnorv_test

#endif  // NORV_TESTS_LIBNORV_SUPPORT_H

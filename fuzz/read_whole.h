// SPDX-License-Identifier: Apache-2.0
// A whole file as bytes, for the fuzz tree's programs that read the charts;
// empty when it cannot be read.
#ifndef NORV_FUZZ_READ_WHOLE_H
#define NORV_FUZZ_READ_WHOLE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace norv::fuzz {

inline std::vector<uint8_t> readWhole(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

}  // namespace norv::fuzz

#endif  // NORV_FUZZ_READ_WHOLE_H

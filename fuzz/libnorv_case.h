// SPDX-License-Identifier: Apache-2.0
// The fuzz case of libnorv's probe, decoder and encoder (fuzz/libnorv_case.cpp).
#ifndef NORV_FUZZ_LIBNORV_CASE_H
#define NORV_FUZZ_LIBNORV_CASE_H

#include <cstddef>
#include <cstdint>

namespace norv::fuzz {

// The byte in front of the file: limits (bits 0-1), a reader's piece size
// (bits 2-4), the whole image instead of mixed rows from the reader (bit 5).
inline constexpr size_t kLibnorvPrefix = 1;

void libnorvCase(const uint8_t* data, size_t size);

}  // namespace norv::fuzz

#endif  // NORV_FUZZ_LIBNORV_CASE_H

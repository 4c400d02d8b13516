// SPDX-License-Identifier: Apache-2.0
// Sizes that a file or a host decides, as krnAlloc takes them: 32 bits.
#ifndef NORV_CODER_CHECKED_SIZE_H
#define NORV_CODER_CHECKED_SIZE_H

#include <cstdint>

namespace norv {

// The bytes of `count` items of `itemBytes` each and `extraBytes` more, or 0
// when they do not fit in 32 bits; every caller takes 0 as a size it cannot
// serve. The sum is taken in 64 bits, where no count below 2^32 of items of
// at most 2^16 bytes can overflow.
constexpr uint32_t checkedSize(uint64_t count, uint32_t itemBytes, uint32_t extraBytes = 0) {
  if (count > UINT32_MAX) return 0;
  const uint64_t bytes = count * itemBytes + extraBytes;
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

static_assert(checkedSize(0x3FFFFFFF, 4) == 0xFFFFFFFC && checkedSize(0x40000000, 4) == 0);
static_assert(checkedSize(0xFFFFFFFF, 1, 1) == 0 && checkedSize(0, 4, 7) == 7);

}  // namespace norv

#endif  // NORV_CODER_CHECKED_SIZE_H

// SPDX-License-Identifier: Apache-2.0
// The host kernel's services as the filter calls them. On Windows they are
// imported by ordinal from the host's kernel library; on Linux they stay
// undefined in the filter's shared library and are resolved at load time from
// the kernel library or from the host process. Every argument and result is
// 32 bits wide on the 32-bit targets.
#ifndef NORV_HOST_KERNEL_SERVICES_H
#define NORV_HOST_KERNEL_SERVICES_H

#include <stdint.h>

#include "filter/filter_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Access flags and permissions take the C runtime's low-level open values.
enum : int32_t {
  KRN_OPEN_READ = 0x0000,        // read only
  KRN_OPEN_READ_WRITE = 0x0002,  // read and write
  KRN_OPEN_CREATE = 0x0100,      // create the file if it is missing
  KRN_PERM_WRITE = 0x0080,
  KRN_PERM_READ = 0x0100,
};
enum : int32_t { KRN_BAD_HANDLE = -1 };
enum : int32_t { KRN_SEEK_SET = 0, KRN_SEEK_CUR = 1 };

int32_t FLT_CALL krnOpen(const char* fileName, int32_t accessFlags, int32_t permission);  // 189
int32_t FLT_CALL krnRead(int32_t handle, void* buffer, uint32_t count);  // 190: bytes, 0 at end, -1
int32_t FLT_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin);  // 191
int32_t FLT_CALL krnWrite(int32_t handle, const void* buffer,
                          uint32_t count);    // 192: bytes written
int32_t FLT_CALL krnClose(int32_t handle);    // 188
void* FLT_CALL krnAlloc(uint32_t byteCount);  // 282: null on failure
int32_t FLT_CALL krnFree(void* block);        // 283: never given null
int32_t FLT_CALL krnSetPalette(FltBitmap* bitmap, const uint8_t* entries,
                               FltWord paletteWord);  // 126: two 4-byte entries

#ifdef __cplusplus
}
#endif

#endif  // NORV_HOST_KERNEL_SERVICES_H

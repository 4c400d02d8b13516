// SPDX-License-Identifier: Apache-2.0
// The host boundary of the Norv Proprietary filter: the records the host passes
// to the three entry points, the callbacks those records carry, and the status
// codes every operation returns.
//
// The host lays these records out, so on 32-bit targets they are a contract at
// the level of bytes: every offset below is checked by static_assert there.
//
// x86_64: the same records, but every pointer and every opaque host word
// (`FltWord`: userData, userParamA/B, the three save slots, the palette word of
// FltBitmap) is 64 bits wide, so the fields after a widened one move; the
// offsets are then the compiler's natural ones and are checked only for the
// records that keep their 32-bit layout (FltFileInfo, FltBitmap). This build
// exists for our own tools and tests; no foreign host sees it.
#ifndef NORV_FILTER_API_H
#define NORV_FILTER_API_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// One calling convention for the entry points, the callbacks and the kernel
// services: cdecl. On x86_64 there is only one convention; wasm32 (the web
// viewer's build) has one too, and 32-bit pointers, so the 32-bit layout.
#if defined(__i386__) || defined(_M_IX86)
#define FLT_CALL __attribute__((cdecl))
#define FLT_ABI32 1
#elif defined(__wasm32__)
#define FLT_CALL
#define FLT_ABI32 1
#else
#define FLT_CALL
#define FLT_ABI32 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Signed 32-bit status. FLT_OK is the only success; a status that a host
// callback returns is passed up unchanged, whatever its value.
typedef int32_t FltStatus;
enum : int32_t {
  FLT_OK = 1,
  FLT_NOT_RECOGNIZED = 0,
  FLT_ERR_NO_MEMORY = -1,
  FLT_ERR_WRITE = -5,
  FLT_ERR_READ = -7,
  FLT_ERR_NO_FILENAME = -8,
  FLT_ERR_OPEN_READ = -10,
  FLT_ERR_OPEN_WRITE = -14,
  FLT_ERR_BITS_PER_PIXEL = -27,
};

// What a status means, in a few words, for a host to show: every status of
// the filter has its own message; any other value (a host callback's own
// status, which the filter passes up unchanged) reads "unknown status".
// Inline, so that the library exports only its three entry points.
static inline const char* fltStatusMessage(FltStatus status) {
  switch (status) {
    case FLT_OK: return "no error";
    case FLT_NOT_RECOGNIZED: return "not a Norv Proprietary file";
    case FLT_ERR_NO_MEMORY: return "out of memory, or an image too wide to serve";
    case FLT_ERR_WRITE: return "write error (disk full?)";
    case FLT_ERR_READ: return "truncated or unreadable: the coded image ends early";
    case FLT_ERR_NO_FILENAME: return "no file name";
    case FLT_ERR_OPEN_READ: return "cannot open the file";
    case FLT_ERR_OPEN_WRITE: return "cannot create the output file";
    case FLT_ERR_BITS_PER_PIXEL: return "only 1 bit per pixel can be written";
    default: return "unknown status";
  }
}

// An opaque host word: 32 bits on the 32-bit targets, pointer-sized on x86_64.
typedef uintptr_t FltWord;

// The host's code for this file format, and the name the probe reports.
enum : uint32_t { FLT_FORMAT_CODE = 26 };

// Flags of the load row callback: ROW_ALWAYS on every row, plus ROW_FIRST on
// row 0 and ROW_LAST on row height - 1.
enum : uint32_t { ROW_ALWAYS = 0x13, ROW_FIRST = 0x04, ROW_LAST = 0x08 };

// Bit that the probe sets in FltFileInfo::infoFlags.
enum : uint32_t { FLT_INFO_FLAG_PROBED = 0x40 };

typedef struct FltFileInfo {
  uint8_t reserved00[4];
  uint32_t format;  // 0x04 out: always FLT_FORMAT_CODE
  uint8_t reserved08[0x20];
  uint32_t width;         // 0x28 out
  uint32_t height;        // 0x2C out
  uint32_t bitsPerPixel;  // 0x30 out
  uint8_t reserved34[4];
  uint32_t imageSize;       // 0x38 out: rows padded to 4 bytes, times height, wrapping
  uint16_t formatName[20];  // 0x3C out: UTF-16, zero-terminated
  uint32_t orientation;     // 0x64 out (probe), in (load): 1 or 4
  uint32_t word68;          // 0x68 out: the probe stores 0
  uint32_t word6C;          // 0x6C out: the probe stores 1
  uint8_t reserved70[4];
  uint32_t xResolution;  // 0x74 out (probe), in (load)
  uint32_t yResolution;  // 0x78 out (probe), in (load)
  uint32_t infoFlags;    // 0x7C in/out: the probe sets FLT_INFO_FLAG_PROBED
} FltFileInfo;

typedef struct FltBitmap {
  uint8_t reserved00[0x0C];
  uint32_t width;   // 0x0C pixels per row
  uint32_t height;  // 0x10 rows
  uint8_t reserved14[0x14];
  FltWord paletteWord;  // 0x28 load: third argument of krnSetPalette
#if FLT_ABI32
  uint8_t reserved2C[4];
#endif
  uint32_t orientation;  // 0x30 in (save), out (load)
  uint8_t reserved34[0x14];
  uint32_t xResolution;  // 0x48 in (save), out (load)
  uint32_t yResolution;  // 0x4C in (save), out (load)
} FltBitmap;

// The row handed to the load callback: a signed 32-bit count N at offset 0,
// then N unsigned 16-bit run lengths, alternating colours, the first a run of
// 0-bits. The entries add up to the width; a run above 65535 is split as
// 65535, 0, rest. Read it through these helpers: the entries are unaligned
// with respect to nothing, but the buffer's alignment is the filter's affair.
static inline int32_t fltRunRowCount(const void* runRow) {
  int32_t n;
  memcpy(&n, runRow, sizeof n);
  return n;
}
static inline uint16_t fltRunRowEntry(const void* runRow, int32_t i) {
  uint16_t v;
  memcpy(&v, (const uint8_t*)runRow + 4 + 2 * (size_t)i, sizeof v);
  return v;
}

typedef FltStatus(FLT_CALL* FltLoadRowCallback)(FltFileInfo* fileInfo, FltBitmap* bitmap,
                                                const void* runRow, uint32_t flags,
                                                uint32_t rowIndex, int32_t one, FltWord userData);

typedef FltStatus(FLT_CALL* FltSavePrepareCallback)(FltBitmap* bitmap, FltWord* saveContext,
                                                    int32_t bitsPerPixel, FltWord* userData,
                                                    FltWord* rowBuffer, int32_t one,
                                                    FltWord userParamA, FltWord userParamB,
                                                    FltWord* paletteBlock);

typedef FltStatus(FLT_CALL* FltSaveFetchRowCallback)(FltBitmap* bitmap, FltWord saveContext,
                                                     FltWord rowBuffer, uint32_t rowIndex,
                                                     int32_t one, FltWord userData,
                                                     FltWord userParamA, FltWord userParamB,
                                                     FltWord paletteBlock);

typedef FltStatus(FLT_CALL* FltSaveFinishCallback)(FltBitmap* bitmap, FltWord* saveContext,
                                                   FltWord* userData, FltWord* rowBuffer,
                                                   FltWord* paletteBlock);

typedef struct FltInfoRequest {
  uint8_t reserved00[4];
  int32_t fileHandle;     // 0x04 a handle the host opened; left open
  FltFileInfo* fileInfo;  // 0x08
} FltInfoRequest;

typedef struct FltLoadRequest {
  const char* fileName;  // 0x00 null gives FLT_ERR_NO_FILENAME
  FltBitmap* bitmap;     // 0x04 its width and height are the load's geometry
  uint8_t reserved08[4];
  FltLoadRowCallback rowCallback;  // 0x0C
  FltWord userData;                // 0x10 last argument of every row callback
  uint8_t reserved14[0x20];
  uint32_t bufferSize;  // 0x34 size of the read buffer
  uint8_t reserved38[0x20];
  FltFileInfo* fileInfo;  // 0x58 as the probe filled it; never null
} FltLoadRequest;

#pragma pack(push, 1)
typedef struct FltSaveRequest {
  const char* fileName;  // 0x00 not tested for null
  FltBitmap* bitmap;     // 0x04
  int32_t bitsPerPixel;  // 0x08 must be exactly 1
  uint8_t reserved0C[4];
  FltWord userData;    // 0x10 written back after prepare
  FltWord userParamA;  // 0x14
  FltWord userParamB;  // 0x18
  uint8_t reserved1C[0x79D - 0x1C];
  FltSavePrepareCallback prepareCallback;    // 0x79D (unaligned)
  FltSaveFinishCallback finishCallback;      // 0x7A1 (unaligned)
  FltSaveFetchRowCallback fetchRowCallback;  // 0x7A5 (unaligned)
} FltSaveRequest;
#pragma pack(pop)

// The entry points, exported by name (and on Windows with ordinals 100, 101, 102).
FltStatus FLT_CALL fltInfo(FltInfoRequest* request);
FltStatus FLT_CALL fltLoad(FltLoadRequest* request);
FltStatus FLT_CALL fltSave(FltSaveRequest* request);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(offsetof(FltFileInfo, format) == 0x04);
static_assert(offsetof(FltFileInfo, width) == 0x28);
static_assert(offsetof(FltFileInfo, height) == 0x2C);
static_assert(offsetof(FltFileInfo, bitsPerPixel) == 0x30);
static_assert(offsetof(FltFileInfo, imageSize) == 0x38);
static_assert(offsetof(FltFileInfo, formatName) == 0x3C);
static_assert(offsetof(FltFileInfo, orientation) == 0x64);
static_assert(offsetof(FltFileInfo, word68) == 0x68);
static_assert(offsetof(FltFileInfo, word6C) == 0x6C);
static_assert(offsetof(FltFileInfo, xResolution) == 0x74);
static_assert(offsetof(FltFileInfo, yResolution) == 0x78);
static_assert(offsetof(FltFileInfo, infoFlags) == 0x7C);

static_assert(offsetof(FltBitmap, width) == 0x0C);
static_assert(offsetof(FltBitmap, height) == 0x10);
static_assert(offsetof(FltBitmap, paletteWord) == 0x28);
static_assert(offsetof(FltBitmap, orientation) == 0x30);
static_assert(offsetof(FltBitmap, xResolution) == 0x48);
static_assert(offsetof(FltBitmap, yResolution) == 0x4C);

#if FLT_ABI32
static_assert(sizeof(void*) == 4 && sizeof(FltWord) == 4);
static_assert(offsetof(FltInfoRequest, fileHandle) == 0x04);
static_assert(offsetof(FltInfoRequest, fileInfo) == 0x08);

static_assert(offsetof(FltLoadRequest, fileName) == 0x00);
static_assert(offsetof(FltLoadRequest, bitmap) == 0x04);
static_assert(offsetof(FltLoadRequest, rowCallback) == 0x0C);
static_assert(offsetof(FltLoadRequest, userData) == 0x10);
static_assert(offsetof(FltLoadRequest, bufferSize) == 0x34);
static_assert(offsetof(FltLoadRequest, fileInfo) == 0x58);

static_assert(offsetof(FltSaveRequest, fileName) == 0x00);
static_assert(offsetof(FltSaveRequest, bitmap) == 0x04);
static_assert(offsetof(FltSaveRequest, bitsPerPixel) == 0x08);
static_assert(offsetof(FltSaveRequest, userData) == 0x10);
static_assert(offsetof(FltSaveRequest, userParamA) == 0x14);
static_assert(offsetof(FltSaveRequest, userParamB) == 0x18);
static_assert(offsetof(FltSaveRequest, prepareCallback) == 0x79D);
static_assert(offsetof(FltSaveRequest, finishCallback) == 0x7A1);
static_assert(offsetof(FltSaveRequest, fetchRowCallback) == 0x7A5);
static_assert(sizeof(FltSaveRequest) == 0x7A9);
#else
// x86_64: five fields before the gap are 8 bytes wide, so the tail moves by 20.
static_assert(offsetof(FltSaveRequest, prepareCallback) == 0x79D + 20);
static_assert(offsetof(FltSaveRequest, fetchRowCallback) == 0x7A5 + 20 + 8);
#endif
#endif  // __cplusplus

#endif  // NORV_FILTER_API_H

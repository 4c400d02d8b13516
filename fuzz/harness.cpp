// SPDX-License-Identifier: Apache-2.0
// The checks of harness.h. They rely on the filter's API and on the format's
// promises, and, to hold both builds of the row coders to the same bytes, on
// the layer functions that the drivers call.
#include "fuzz/harness.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "coder/encoder.h"
#include "coder/instruction_set.h"
#include "filter/filter_api.h"
#include "fuzz/fail.h"
#include "host/kernel_services.h"
#include "rows/row_decoder.h"
#include "rows/row_encoder.h"
#include "support/memory_host.h"
#include "support/memory_kernel.h"

namespace norv::fuzz {
namespace {

// Runs the filter against an in-memory kernel and host and aborts through fail at the first broken
// promise. The case functions turn fuzzer bytes into a file or an image, and the checked probe and
// load compare status, record, rows, reads and memory with values worked out here independently.
// The round trip chains them: it saves an image, probes and loads the file, repeats the coding
// with both builds of the row coders, and then loads a shortened copy. The kernel's files and
// counters are shared state, so counters are reset before a measured step and files are removed
// after use.
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Run after the filter has returned and the host's own handles are closed, since a handle still
// open is counted as a leak whoever opened it.
void checkKernelClean(const char* where) {
  const memory_kernel::Counters& c = memory_kernel::counters();
  if (c.liveBlocks != 0 || c.liveBytes != 0) {
    fail("%s: %u block(s), %llu bytes not given back", where, c.liveBlocks,
         static_cast<unsigned long long>(c.liveBytes));
  }
  if (c.openHandles != 0) fail("%s: %u file(s) left open", where, c.openHandles);
  if (c.misuse != 0) fail("%s: %u misuse(s) of the kernel", where, c.misuse);
}

// 16 characters and the terminator, so sizeof is 17 and the first entry past the name is
// formatName[17].
const char kFormatName[] = "Norv Proprietary";

// ---- probe ---------------------------------------------------------------------

// Probes `name` through a host handle into `info`; checks everything the probe
// promises about the record and the handle. Returns the status.
FltStatus probeChecked(const std::string& name, FltFileInfo& info) {
  const std::vector<uint8_t>& bytes = *memory_kernel::file(name);
  // The fill makes writes visible: a refused probe has to leave the record byte for byte as it
  // was, and an accepted one has to keep the other bits of infoFlags. The low byte 0xA5 has bit
  // 0x40 clear, so it must become 0xE5.
  std::memset(&info, 0xA5, sizeof info);
  const FltFileInfo before = info;
  const int32_t handle = memory_kernel::hostOpen(name);
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &info;
  const FltStatus status = fltInfo(&request);

  const size_t size = bytes.size();
  // The lengths are those of the fixed fields, not of whole headers: a short file cut after 18
  // bytes is still recognized. For the long header the 34 bytes include the reserved field, so a
  // file of 30 bytes is refused although its reported fields are complete.
  const bool isShort = size >= 18 && std::memcmp(bytes.data(), "QXRI", 4) == 0;
  const bool isLong = size >= 34 && std::memcmp(bytes.data(), "QXRi", 4) == 0;
  if (status != FLT_OK && status != FLT_NOT_RECOGNIZED)
    fail("probe returned %d: %s", status, fltStatusMessage(status));
  // Checked in both directions: a fitting magic and length must be accepted whatever the fields
  // hold, and anything else must be refused.
  if ((status == FLT_OK) != (isShort || isLong)) {
    fail("probe returned %d on %zu bytes starting %02x %02x %02x %02x", status, size,
         size > 0 ? bytes[0] : 0, size > 1 ? bytes[1] : 0, size > 2 ? bytes[2] : 0,
         size > 3 ? bytes[3] : 0);
  }
  if (memory_kernel::position(handle) < 0) fail("probe closed the host's handle");
  if (status == FLT_NOT_RECOGNIZED) {
    if (std::memcmp(&info, &before, sizeof info) != 0)
      fail("probe wrote into the record and failed");
  } else {
    const uint8_t* h = bytes.data();
    const uint32_t flags = isShort ? le32(h + 4) : le32(h + 8);
    const uint32_t bpp = isShort ? le16(h + 8) : le16(h + 12);
    const uint32_t width = isShort ? le16(h + 10) : le32(h + 14);
    const uint32_t height = isShort ? le16(h + 12) : le32(h + 18);
    const uint32_t xres = isShort ? le16(h + 14) : le32(h + 22);
    const uint32_t yres = isShort ? le16(h + 16) : le32(h + 26);
    // Rows are padded to 4 bytes: 33 pixels of 1 bit give (33 + 31) >> 3 = 8 bytes. The arithmetic
    // is 32-bit and wraps for huge header fields, and the probe is held to the same wrapped value.
    const uint32_t imageSize = (((bpp * width + 31) >> 3) & ~3u) * height;
    if (info.format != FLT_FORMAT_CODE || info.width != width || info.height != height ||
        info.bitsPerPixel != bpp || info.imageSize != imageSize || info.xResolution != xres ||
        info.yResolution != yres || info.orientation != ((flags & 0xF0) != 0 ? 4u : 1u) ||
        info.word68 != 0 || info.word6C != 1 || info.infoFlags != (before.infoFlags | 0x40u)) {
      fail("probe filled the record wrongly");
    }
    for (size_t i = 0; i < sizeof kFormatName; ++i) {
      if (info.formatName[i] != static_cast<uint16_t>(static_cast<uint8_t>(kFormatName[i]))) {
        fail("probe wrote a wrong format name");
      }
    }
    if (std::memcmp(&info.formatName[17], &before.formatName[17], 6) != 0) {
      fail("probe wrote past the format name's terminator");
    }
    // The probe has to stop right behind the fixed fields, so reading ahead into the palette or
    // the body counts as a failure.
    if (memory_kernel::position(handle) != (isShort ? 18 : 34)) {
      fail("probe left the file at %lld", static_cast<long long>(memory_kernel::position(handle)));
    }
  }
  memory_kernel::hostClose(handle);
  return status;
}

// ---- load ----------------------------------------------------------------------

struct LoadWatch {
  // The addresses of the host's own record and bitmap, so that the callback can tell whether it
  // was handed these very objects and not copies.
  FltFileInfo* info;
  FltBitmap* bitmap;
  // Rows delivered so far, which is also the index that the next row must have.
  uint32_t rows = 0;
  // Expected runs of each row, for the round trip; empty for the load case.
  const std::vector<std::vector<uint8_t>>* expected = nullptr;
  const char* what = "load";
};

// Row callback of the checked loads. It tests order, flags and run structure on each row, and the
// pixels too when expected rows are given. A broken promise aborts in fail, so the load sees no
// error from here.
FltStatus watchRow(void* context, FltFileInfo* info, FltBitmap* bitmap, const void* runRow,
                   uint32_t flags, uint32_t rowIndex, int32_t one) {
  auto* watch = static_cast<LoadWatch*>(context);
  if (info != watch->info || bitmap != watch->bitmap || one != 1) fail("row callback arguments");
  if (rowIndex != watch->rows) fail("row %u delivered as row %u", watch->rows, rowIndex);
  const uint32_t height = bitmap->height;
  // In an image of one row, row 0 is first and last at once and must carry both flags.
  uint32_t wantFlags = ROW_ALWAYS;
  if (rowIndex == 0) wantFlags |= ROW_FIRST;
  if (rowIndex == height - 1) wantFlags |= ROW_LAST;
  if (flags != wantFlags) fail("row %u has flags 0x%x, not 0x%x", rowIndex, flags, wantFlags);
  const uint32_t width = bitmap->width;
  const int32_t n = fltRunRowCount(runRow);
  // Runs alternate, a run of 0-bits first. A run of 1-bits may be empty (an
  // empty run that the body codes, or the 0 of a split); a run of 0-bits
  // only at either end of the row or as the 0 of a split, since the runs of
  // 1-bits stand apart: at most 2 * width + 3 entries.
  const uint64_t maxEntries = 2 * uint64_t{width} + 3;
  if (n < 1 || static_cast<uint64_t>(n) > maxEntries) {
    fail("row %u has %d runs for width %u", rowIndex, n, width);
  }
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t run = fltRunRowEntry(runRow, i);
    sum += run;
    // A run entry holds at most 65535, so a longer run is split with an empty run of the other
    // colour between its parts: 70000 becomes 65535, 0, 4465. The colours stay tied to odd and
    // even positions, and the 0 after 65535 is legal anywhere.
    const bool splitZero = i > 0 && fltRunRowEntry(runRow, i - 1) == 65535;
    if (run == 0 && i % 2 == 0 && i > 0 && i < n - 1 && !splitZero) {
      fail("row %u: run %d of %d, of 0-bits, is empty", rowIndex, i, n);
    }
  }
  // This has to come before the pixel comparison: with the sum equal to the width, the bits set
  // below stay inside the row's bytes.
  if (sum != width) {
    fail("row %u: runs add up to %llu, not %u", rowIndex, static_cast<unsigned long long>(sum),
         width);
  }
  if (watch->expected != nullptr) {
    // Compare pixels, not runs: a row may end with an empty pair of runs.
    const std::vector<uint8_t>& want = (*watch->expected)[rowIndex];
    // Starts as all 0-bits and draws the odd runs alone. Whole bytes are compared, which works
    // because imageFrom clears the padding bits of the saved rows.
    std::vector<uint8_t> got(want.size(), 0);
    uint32_t x = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t run = fltRunRowEntry(runRow, i);
      if (i % 2 == 1)
        for (uint32_t k = x; k < x + run; ++k) got[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
      x += run;
    }
    if (got != want) {
      fail("round trip (%s): row %u of %u x %u differs from the saved one", watch->what, rowIndex,
           width, height);
    }
  }
  ++watch->rows;
  return FLT_OK;
}

struct LoadOutcome {
  FltStatus status;
  uint32_t rows;
};

// Loads a file that is already in the memory kernel. Width and height are the caller's and may
// contradict the file's header. Two results are accepted: success with exactly height rows, or a
// read error with fewer.
LoadOutcome loadChecked(const std::string& name, FltFileInfo& info, uint32_t width, uint32_t height,
                        uint32_t bufferSize, const std::vector<std::vector<uint8_t>>* expected,
                        const char* what = "load") {
  const uint64_t fileSize = memory_kernel::file(name)->size();
  FltBitmap bitmap{};
  bitmap.width = width;
  bitmap.height = height;
  LoadWatch watch{&info, &bitmap, 0, expected, what};
  // The limits on reads, bytes and memory below are meant for this one load, so what earlier steps
  // counted must not be included.
  memory_kernel::resetCounters();
  const FltStatus status =
      memory_host::load(name.c_str(), info, bitmap, bufferSize, watchRow, &watch);
  checkKernelClean("load");

  if (status == FLT_OK) {
    if (watch.rows != height) fail("load succeeded after %u of %u rows", watch.rows, height);
  } else if (status == FLT_ERR_READ) {
    if (watch.rows >= height) fail("load failed after delivering all %u rows", height);
  } else {
    fail("load returned %d, %s (width %u, height %u, buffer %u)", status, fltStatusMessage(status),
         width, height, bufferSize);
  }
  // The bitmap started zeroed. A load that fails before its first row may not have come to the
  // copying, so the fields are compared once a row has arrived.
  if (watch.rows > 0 &&
      (bitmap.xResolution != info.xResolution || bitmap.yResolution != info.yResolution ||
       bitmap.orientation != info.orientation)) {
    fail("load did not copy orientation and resolutions into the bitmap");
  }
  // Reading is bounded by the file: every read but the last delivers bytes,
  // and a long header's skip may step back by at most 7 bytes.
  const memory_kernel::Counters& c = memory_kernel::counters();
  if (c.readBytes > fileSize + 8) {
    fail("load read %llu bytes of a %llu-byte file", static_cast<unsigned long long>(c.readBytes),
         static_cast<unsigned long long>(fileSize));
  }
  // A buffer size of 0 is counted as 1 byte per read, which also avoids a division by 0. For a
  // file of 1000 bytes and a buffer of 100 the limit is 4 + 10 + 1 = 15 reads.
  const uint64_t perRead = bufferSize == 0 ? 1 : bufferSize;
  if (c.reads > 4 + (fileSize + 8) / perRead + 1) {
    fail("load made %llu reads of a %llu-byte file with a %u-byte buffer",
         static_cast<unsigned long long>(c.reads), static_cast<unsigned long long>(fileSize),
         bufferSize);
  }
  // Memory depends on the width and the buffer only.
  const uint64_t bound = uint64_t{bufferSize} + (1u << 20) + 20 * uint64_t{width};
  // Height is left out of the bound on purpose of the check: a load that collected the rows of a
  // tall image instead of streaming them would go over it.
  if (c.peakBytes > bound) {
    fail("load took %llu bytes at its peak for width %u",
         static_cast<unsigned long long>(c.peakBytes), width);
  }
  return LoadOutcome{status, watch.rows};
}

// Maps 16 fuzzer bits to a buffer size: 0 stays 0, a set top bit gives 1 to 64, and the rest gives
// 1 to 32768. For example, 0x8005 gives 6.
uint32_t bufferSizeFrom(uint32_t v) {
  if (v == 0) return 0;
  if (v & 0x8000) return 1 + (v & 0x3F);  // tiny buffers: many refills mid-symbol
  return 1 + (v & 0x7FFF);
}

// ---- save ----------------------------------------------------------------------

struct Image {
  // A bilevel image of packed rows without gaps, the leftmost pixel in the top bit. Pixel 10 is in
  // byte 1, shifted down by 7 - 2 = 5. Coordinates are not checked, so callers stay within width
  // and height.
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
  size_t stride() const { return (size_t{width} + 7) / 8; }
  const uint8_t* row(uint32_t y) const { return bits.data() + y * stride(); }
  bool pixel(uint32_t x, uint32_t y) const { return (row(y)[x / 8] >> (7 - x % 8)) & 1; }
};

// The image as the in-process host saves it.
memory_host::Picture pictureOf(const Image& image) {
  memory_host::Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.bits = image.bits.data();
  picture.bytesPerRow = image.stride();
  return picture;
}

// The filter's side of the save's contract: prepare once with 1 bit per
// pixel, every row fetched once and in order, finish once.
void checkSaveCalls(const memory_host::SaveRecord& record, uint32_t height) {
  // The third argument of the first recorded callback is taken as the bits per pixel. With no
  // callback recorded the value is 0, which fails the test below instead of reading from an empty
  // list.
  const int32_t bitsPerPixel =
      record.callbacks.empty() ? 0 : static_cast<int32_t>(record.callbacks.front().args[2]);
  if (record.prepareCalls != 1 || bitsPerPixel != 1) {
    fail("save prepared %d times, with %d bits per pixel", record.prepareCalls, bitsPerPixel);
  }
  bool inOrder = true;
  // Row y must be at position y; together with the count matching the height this proves that no
  // row was skipped or fetched twice.
  for (size_t y = 0; y < record.fetchedRows.size(); ++y)
    inOrder = inOrder && record.fetchedRows[y] == y;
  const size_t fetched = record.fetchedRows.size();
  if (!inOrder || fetched != height || record.finishCalls != 1) {
    fail("save fetched %zu rows%s, finished %d times", fetched, inOrder ? "" : " out of order",
         record.finishCalls);
  }
}

// Builds the image from the bytes after the prefix. Mode 0: the bytes are the
// packed rows, repeated; 1: each byte is a run length, colours alternating
// across rows; 2: each row is the one above with the next bytes XORed in, so
// that rows resemble their reference rows.
Image imageFrom(uint32_t width, uint32_t height, uint32_t mode, const uint8_t* data, size_t size) {
  Image image;
  image.width = width;
  image.height = height;
  const size_t stride = image.stride();
  image.bits.assign(stride * height, 0);
  if (size == 0) return image;
  size_t at = 0;
  // Starts over at the end of the data, so a few bytes can fill a large image. The early return
  // for size 0 keeps the modulo valid.
  auto next = [&]() {
    const uint8_t b = data[at];
    at = (at + 1) % size;
    return b;
  };
  if (mode == 1) {
    // x counts pixels through the whole image, so a run can cross rows: at width 4 the bytes 3, 2
    // set the last pixel of row 0 and the first of row 1. A 0 byte joins its neighbours, so 200,
    // 0, 200 makes one run of 400. Unlike the other modes the data is not repeated, and the rest
    // stays 0.
    uint64_t x = 0;
    const uint64_t total = uint64_t{width} * height;
    bool on = false;
    for (size_t i = 0; i < size && x < total; ++i) {
      const uint64_t end = x + data[i];
      for (; x < end && x < total; ++x) {
        if (!on) continue;
        const uint32_t y = static_cast<uint32_t>(x / width), col = static_cast<uint32_t>(x % width);
        image.bits[y * stride + col / 8] |= static_cast<uint8_t>(0x80 >> (col % 8));
      }
      on = !on;
    }
  } else {
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = image.bits.data() + y * stride;
      // The copy comes before the XOR, so a data byte of 0 leaves eight pixels equal to those
      // above.
      if (mode == 2 && y > 0) std::memcpy(row, row - stride, stride);
      for (size_t i = 0; i < stride; ++i)
        row[i] = static_cast<uint8_t>(mode == 2 ? row[i] ^ next() : next());
    }
  }
  // The bits past the width are the host's padding: keep them 0.
  if (width % 8 != 0) {
    // At width 10 the shift by 2 gives 0x3FC0, whose low byte 0xC0 keeps two pixels. A width
    // divisible by 8 must skip this, as the mask would be 0 and would erase eight real pixels.
    const uint8_t keep = static_cast<uint8_t>(0xFF00u >> (width % 8));
    for (uint32_t y = 0; y < height; ++y) image.bits[y * stride + stride - 1] &= keep;
  }
  return image;
}

// The body that one build of the row coders writes for the image, through
// the layer functions as the save driver calls them.
std::vector<uint8_t> bodyWith(InstructionSet set, const Image& image, uint32_t bufferSize) {
  const int32_t file = krnOpen("build.body", KRN_OPEN_CREATE | KRN_OPEN_READ_WRITE, KRN_PERM_WRITE);
  CoderState* state = nullptr;
  FltStatus status = coderCreate(&state, file, image.width, bufferSize);
  if (status == FLT_OK) {
    // Replaces whatever coderCreate chose. It has to be set before the first symbol is coded, so
    // that one build codes the whole body.
    state->instructionSet = set;
    status = attachReferenceRow(*state);
    if (status == FLT_OK) startEncoding(*state);
    for (uint32_t y = 0; status == FLT_OK && y < image.height; ++y)
      status = encodeRow(*state, image.row(y));
    // Has to run before the file is copied below, as the coder may still hold the end of the body.
    if (status == FLT_OK) status = finishEncoding(*state);
    coderRelease(state);
  }
  krnClose(file);
  if (status != FLT_OK)
    fail("a layer-level save returned %d: %s", status, fltStatusMessage(status));
  // A copy, because the kernel's own bytes go away with the file on the next line.
  std::vector<uint8_t> body = *memory_kernel::file("build.body");
  memory_kernel::removeFile("build.body");
  return body;
}

// Decodes a body with one build of the row coders, as the load driver does,
// and checks every row's pixels against the image's.
void decodeWith(InstructionSet set, const std::vector<uint8_t>& body, const Image& image,
                uint32_t bufferSize) {
  memory_kernel::putFile("build.body", body.data(), body.size());
  const int32_t file = krnOpen("build.body", KRN_OPEN_READ, KRN_PERM_READ);
  CoderState* state = nullptr;
  FltStatus status = coderCreate(&state, file, image.width, bufferSize);
  std::vector<uint8_t> runRow(runRowBytesFor(image.width));
  if (status == FLT_OK) {
    state->instructionSet = set;
    const uint32_t entries = transitionEntriesFor(image.width);
    // The decoder works on two rows of transitions, the reference and the current one, and the
    // capacity tells it their size. Nothing here frees them: they belong to the state, and the
    // caller's checkKernelClean shows whether coderRelease gave them back.
    state->transitionCapacity = entries;
    state->refTransitions = static_cast<int32_t*>(krnAlloc(4 * entries));
    state->curTransitions = static_cast<int32_t*>(krnAlloc(4 * entries));
    // The first row has no row above it and is decoded against an empty one.
    storeEmptyRow(state->refTransitions);
    status = startDecoding(*state);
  }
  for (uint32_t y = 0; status == FLT_OK && y < image.height; ++y) {
    int32_t changes = 0;
    status = decodeRow(*state, changes);
    if (status != FLT_OK) break;
    const int32_t n =
        runRowFromDecodedRow(state->curTransitions, changes, runRow.data(), state->width);
    // The row just decoded becomes the reference of the next. Swapping before the run row is built
    // would convert the older row instead.
    std::swap(state->curTransitions, state->refTransitions);
    uint32_t x = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t run = fltRunRowEntry(runRow.data(), i);
      for (uint32_t k = x; k < x + run; ++k) {
        // Odd runs are those of 1-bits, the same rule that watchRow uses.
        if (image.pixel(k, y) != (i % 2 == 1))
          fail("the layer-level load differs in row %u at %u", y, k);
      }
      x += run;
    }
  }
  if (state != nullptr) coderRelease(state);
  krnClose(file);
  memory_kernel::removeFile("build.body");
  if (status != FLT_OK)
    fail("a layer-level load returned %d: %s", status, fltStatusMessage(status));
}

}  // namespace

void probeCase(const uint8_t* data, size_t size) {
  memory_kernel::putFile("probe.qxr", data, size);
  FltFileInfo info;
  probeChecked("probe.qxr", info);
  checkKernelClean("probe");
  memory_kernel::removeFile("probe.qxr");
}

// The prefix gives width (bytes 0 and 1), height (byte 2) and buffer size (bytes 3 and 4); the
// rest is the file. As the geometry does not come from the header, the load may be asked for more
// rows than the body holds, or for fewer.
void loadCase(const uint8_t* data, size_t size) {
  if (size < kLoadPrefix) return;
  const uint32_t width = 1 + le16(data) % kMaxWidth;
  const uint32_t height = 1 + data[2] % kMaxHeight;
  const uint32_t bufferSize = bufferSizeFrom(le16(data + 3));
  memory_kernel::putFile("load.qxr", data + kLoadPrefix, size - kLoadPrefix);
  FltFileInfo info;
  if (probeChecked("load.qxr", info) != FLT_OK) {
    // A file that the probe rejects may still reach a load: give it a record.
    std::memset(&info, 0, sizeof info);
    // The memset matters because a refused probe leaves its 0xA5 fill in the record. Orientation 1
    // is then set because 0 is not one that the probe can report.
    info.orientation = 1;
  }
  loadChecked("load.qxr", info, width, height, bufferSize, nullptr);
  memory_kernel::removeFile("load.qxr");
}

// Bytes 0 to 2 give the geometry, byte 3 the orientation in its lowest bit and the image mode in
// the bits above, bytes 4 and 5 the buffer size, and the rest the pixels. Unlike loadCase, each
// failure of the first save, probe or load is an error here, since the input file is the filter's
// own.
void roundTripCase(const uint8_t* data, size_t size) {
  if (size < kRoundTripPrefix) return;
  const uint32_t width = 1 + le16(data) % kMaxWidth;
  const uint32_t height = 1 + data[2] % kMaxHeight;
  const uint32_t mode = (data[3] >> 1) % 3;
  const uint32_t orientation = (data[3] & 1) != 0 ? 4 : 1;
  uint32_t bufferSize = bufferSizeFrom(le16(data + 4));
  if (bufferSize == 0) bufferSize = 1;
  const Image image =
      imageFrom(width, height, mode, data + kRoundTripPrefix, size - kRoundTripPrefix);

  memory_host::Picture picture = pictureOf(image);
  picture.orientation = orientation;
  // Derived from the geometry so that a lost or exchanged field is likely to show. The short
  // header stores 16 bits, so kMaxWidth must keep 100 + width within 65535.
  picture.xResolution = 100 + width;
  picture.yResolution = 7 * height;
  // The entries start at bytes 8 and 12. Their fourth bytes are 0x7F so that the test below can
  // see them replaced by 0 in the file.
  const uint8_t block[16] = {0,    0,    0,    0,    0,    0,    0,    0,
                             0xFF, 0xFF, 0xFF, 0x7F, 0x10, 0x20, 0x30, 0x7F};
  std::memcpy(picture.paletteBlock, block, sizeof block);
  memory_host::SaveRecord record;
  memory_kernel::resetCounters();
  const FltStatus saved = memory_host::save(picture, "rt.qxr", &record);
  checkKernelClean("save");
  if (saved != FLT_OK)
    fail("save of %u x %u returned %d: %s", width, height, saved, fltStatusMessage(saved));
  checkSaveCalls(record, height);

  // Refers to the kernel's own bytes, so rt.qxr may be removed only after the last use of file.
  const std::vector<uint8_t>& file = *memory_kernel::file("rt.qxr");
  if (file.size() < 28 + 3 || std::memcmp(file.data(), "QXRI", 4) != 0)
    fail("save wrote no short header");
  const uint8_t palette[8] = {0xFF, 0xFF, 0xFF, 0, 0x10, 0x20, 0x30, 0};
  if (std::memcmp(file.data() + 20, palette, 8) != 0) fail("save wrote a wrong palette");

  FltFileInfo info;
  if (probeChecked("rt.qxr", info) != FLT_OK) fail("probe rejects a saved file");
  if (info.width != width || info.height != height || info.orientation != orientation ||
      info.xResolution != picture.xResolution || info.yResolution != picture.yResolution) {
    fail("probe of a saved file reports other fields");
  }
  // Copies of the packed rows, padding bits included, for watchRow to compare with.
  std::vector<std::vector<uint8_t>> expected(height);
  for (uint32_t y = 0; y < height; ++y)
    expected[y].assign(image.row(y), image.row(y) + image.stride());
  const LoadOutcome loaded =
      loadChecked("rt.qxr", info, width, height, bufferSize, &expected, "whole file");
  if (loaded.status != FLT_OK) {
    fail("load of a saved %u x %u returned %d: %s", width, height, loaded.status,
         fltStatusMessage(loaded.status));
  }

  // Both builds of the row coders, where the processor has the second: the
  // body that the save wrote, and the image's rows from it.
  const std::vector<uint8_t> savedBody(file.begin() + 28, file.end());
  for (InstructionSet set : {InstructionSet::Baseline, InstructionSet::Extended}) {
    // Code built for the extended set could stop on an illegal instruction where the processor
    // lacks it, so that round is skipped.
    if (set == InstructionSet::Extended && processorInstructionSet() != InstructionSet::Extended)
      continue;
    memory_kernel::resetCounters();
    // Equal bytes are required, not just a body that decodes to the same image. The buffer size
    // comes from the fuzzer, so it must not influence the body either.
    if (bodyWith(set, image, bufferSize) != savedBody) {
      fail("the %s build of the row coders wrote another body",
           set == InstructionSet::Extended ? "extended" : "baseline");
    }
    decodeWith(set, savedBody, image, bufferSize);
    checkKernelClean("layer-level save and load");
  }

  // A body cut anywhere must either fail the load or still give back the
  // saved rows: every row delivered before the cut is the saved one.
  const size_t body = file.size() - 28;
  // The cut keeps the header and drops at least one byte: width 10, height 5 and a body of 20 give
  // 28 + 315 % 20 = 43 of 48 bytes. It depends on the input alone, so a failure can be repeated.
  // The size check after the save keeps the body from being empty here.
  const size_t cutAt = 28 + (size_t{width} * 31 + height) % body;
  const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cutAt));
  memory_kernel::putFile("cut.qxr", cut.data(), cut.size());
  // The outcome is not looked at, since both a read error and a complete load are allowed; the
  // checks inside loadChecked and watchRow do the work.
  loadChecked("cut.qxr", info, width, height, bufferSize, &expected, "cut body");
  memory_kernel::removeFile("cut.qxr");
  memory_kernel::removeFile("rt.qxr");
}

namespace {

// Appends a row as its run count followed by the runs, so that rows can be told apart in one flat
// list: the runs 3 and 5 add 2, 3, 5.
FltStatus collectRow(void* context, FltFileInfo*, FltBitmap*, const void* runRow, uint32_t,
                     uint32_t, int32_t) {
  auto* runs = static_cast<std::vector<uint32_t>*>(context);
  const int32_t n = fltRunRowCount(runRow);
  runs->push_back(static_cast<uint32_t>(n));
  for (int32_t i = 0; i < n; ++i) runs->push_back(fltRunRowEntry(runRow, i));
  return FLT_OK;
}

}  // namespace

// Returns the save's status instead of aborting. The bits must hold height rows of (width + 7) / 8
// bytes, which is not checked, and palette and resolutions keep the defaults of Picture.
FltStatus saveImage(uint32_t width, uint32_t height, const std::vector<uint8_t>& bits,
                    uint32_t orientation, std::vector<uint8_t>& file) {
  Image image;
  image.width = width;
  image.height = height;
  image.bits = bits;
  memory_host::Picture picture = pictureOf(image);
  picture.orientation = orientation;
  const FltStatus status = memory_host::save(picture, "save.qxr");
  file = *memory_kernel::file("save.qxr");
  memory_kernel::removeFile("save.qxr");
  return status;
}

// Takes the geometry from the file's own header through the probe, and returns the probe's status
// if that refuses. Rows are appended to runs without clearing it, and those delivered before a
// failing load stay there, so check the status first.
FltStatus loadImage(const std::vector<uint8_t>& file, uint32_t bufferSize,
                    std::vector<uint32_t>& runs) {
  memory_kernel::putFile("load.qxr", file.data(), file.size());
  FltFileInfo info{};
  const int32_t handle = memory_kernel::hostOpen("load.qxr");
  FltInfoRequest probe{};
  probe.fileHandle = handle;
  probe.fileInfo = &info;
  FltStatus status = fltInfo(&probe);
  memory_kernel::hostClose(handle);
  if (status == FLT_OK) {
    FltBitmap bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    status = memory_host::load("load.qxr", info, bitmap, bufferSize, collectRow, &runs);
  }
  memory_kernel::removeFile("load.qxr");
  return status;
}

}  // namespace norv::fuzz

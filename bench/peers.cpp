// SPDX-License-Identifier: Apache-2.0
#include "bench/peers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

extern "C" {
#include <jbig.h>
}

namespace norv::bench {
namespace {

// A TIFF file image in a vector: the handle libtiff passes to the procedures.
struct MemStream {
  // One of the two pointers is set: bytes for a stream being written, readOnly for one being read.
  // The callbacks tell the direction by whether readOnly is null. The vectors belong to the
  // caller.
  std::vector<uint8_t>* bytes;
  const std::vector<uint8_t>* readOnly;
  uint64_t position;
  size_t size() const { return readOnly ? readOnly->size() : bytes->size(); }
};

tmsize_t streamRead(thandle_t h, void* buffer, tmsize_t count) {
  auto* s = static_cast<MemStream*>(h);
  uint64_t size = s->size();
  if (count < 0 || s->position >= size) return 0;
  // Near the end the count is cut to what is left: with 100 bytes, position 90 and a request for
  // 20, 10 are copied. At or past the end the result is 0.
  size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t(count), size - s->position));
  const uint8_t* data = s->readOnly ? s->readOnly->data() : s->bytes->data();
  std::memcpy(buffer, data + s->position, n);
  s->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t streamWrite(thandle_t h, void* buffer, tmsize_t count) {
  auto* s = static_cast<MemStream*>(h);
  if (s->readOnly || count < 0) return -1;
  size_t end = static_cast<size_t>(s->position) + static_cast<size_t>(count);
  // The vector only grows here, so a write after a seek back overwrites bytes in place, as libtiff
  // does to patch offsets. A gap left by a seek past the end is filled with zeros.
  if (end > s->bytes->size()) s->bytes->resize(end);
  std::memcpy(s->bytes->data() + s->position, buffer, static_cast<size_t>(count));
  s->position = end;
  return count;
}

toff_t streamSeek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<MemStream*>(h);
  switch (whence) {
    case SEEK_SET: s->position = offset; break;
    // toff_t is unsigned, so a negative offset arrives as a huge value and the wrapping sum still
    // moves the position back.
    case SEEK_CUR: s->position += offset; break;
    case SEEK_END: s->position = s->size() + offset; break;
    default: return static_cast<toff_t>(-1);
  }
  return s->position;
}

int streamClose(thandle_t) { return 0; }
toff_t streamSize(thandle_t h) { return static_cast<MemStream*>(h)->size(); }

// Reading maps the buffer, so that the decoder takes the strip where it lies.
int streamMap(thandle_t h, void** base, toff_t* size) {
  auto* s = static_cast<MemStream*>(h);
  // Returning 0 means no mapping. A vector being written may move its storage as it grows, so no
  // address into it could be lent out.
  if (!s->readOnly) return 0;
  *base = const_cast<uint8_t*>(s->readOnly->data());
  *size = s->readOnly->size();
  return 1;
}
void streamUnmap(thandle_t, void*, toff_t) {}

// libtiff keeps the pointer to stream, which must therefore outlive the TIFF; the callers close
// the TIFF before their local stream goes.
TIFF* openStream(MemStream& stream, const char* mode) {
  return TIFFClientOpen("memory", mode, &stream, streamRead, streamWrite, streamSeek, streamClose,
                        streamSize, streamMap, streamUnmap);
}

// jbigkit hands over the BIE in pieces, in order, during jbg_enc_out; file is the vector given to
// jbg_enc_init.
void appendBie(unsigned char* start, size_t len, void* file) {
  auto* bie = static_cast<std::vector<uint8_t>*>(file);
  bie->insert(bie->end(), start, start + len);
}

}  // namespace

bool g4Encode(const Page& page, std::vector<uint8_t>& tiff) {
  tiff.clear();
  MemStream stream{&tiff, nullptr, 0};
  TIFF* tif = openStream(stream, "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  // Matches Page, where a 1-bit is black, so the rows go in without inversion.
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip spans the whole page, which is why strip 0 alone is written here and read in
  // g4Decode.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
  // The G4 encoder only reads the strip.
  void* strip = const_cast<uint8_t*>(page.bits.data());
  bool ok = TIFFWriteEncodedStrip(tif, 0, strip, static_cast<tmsize_t>(page.bits.size())) >= 0;
  // Closing also writes the directory, so tiff is a complete file only after this call.
  TIFFClose(tif);
  return ok;
}

bool g4Decode(const std::vector<uint8_t>& tiff, uint8_t* out, size_t outSize) {
  MemStream stream{nullptr, &tiff, 0};
  TIFF* tif = openStream(stream, "r");
  if (tif == nullptr) return false;
  tmsize_t n = TIFFReadEncodedStrip(tif, 0, out, static_cast<tmsize_t>(outSize));
  TIFFClose(tif);
  // A strip that decodes to fewer bytes than outSize counts as a failure, as does the -1 of an
  // error.
  return n == static_cast<tmsize_t>(outSize);
}

uint64_t g4CodeBytes(const std::vector<uint8_t>& tiff) {
  MemStream stream{nullptr, &tiff, 0};
  TIFF* tif = openStream(stream, "r");
  if (tif == nullptr) return 0;
  uint64_t* counts = nullptr;
  uint64_t bytes = 0;
  // counts points into memory that libtiff owns, so the value is taken before TIFFClose.
  if (TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts != nullptr) bytes = counts[0];
  TIFFClose(tif);
  return bytes;
}

bool jbigEncode(const Page& page, std::vector<uint8_t>& bie) {
  bie.clear();
  // jbigkit takes the plane as non-const but only reads it.
  unsigned char* planes[1] = {const_cast<uint8_t*>(page.bits.data())};
  jbg_enc_state state;
  jbg_enc_init(&state, page.width, page.height, 1, planes, appendBie, &bie);
  jbg_enc_out(&state);
  jbg_enc_free(&state);
  return !bie.empty();
}

bool jbigDecode(const std::vector<uint8_t>& bie, uint8_t* out, size_t outSize) {
  jbg_dec_state state;
  jbg_dec_init(&state);
  size_t used = 0;
  int result = jbg_dec_in(&state, const_cast<uint8_t*>(bie.data()), bie.size(), &used);
  // Only a BIE decoded to its end gives JBG_EOK; one that stops early asks for more data and
  // counts as a failure.
  bool ok = result == JBG_EOK;
  if (ok && out != nullptr) {
    // The size is compared before the copy, so a BIE of another geometry cannot overrun out.
    ok = jbg_dec_getsize(&state) == outSize;
    if (ok) std::memcpy(out, jbg_dec_getimage(&state, 0), outSize);
  }
  // The decoded plane belongs to state, so it is freed after the copy, and on the failure paths
  // too.
  jbg_dec_free(&state);
  return ok;
}

// The handler is global to libtiff, so one call covers the TIFFs opened later.
void quietPeers() { TIFFSetWarningHandler(nullptr); }

}  // namespace norv::bench

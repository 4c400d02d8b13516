// SPDX-License-Identifier: Apache-2.0
// The peers the benchmark compares us with, each working in memory: CCITT G4
// through libtiff (a TIFF file image opened with TIFFClientOpen on a buffer)
// and JBIG1 through jbigkit (a BIE in a buffer).
#ifndef NORV_BENCH_PEERS_H
#define NORV_BENCH_PEERS_H

#include <cstdint>
#include <vector>

#include "bench/page.h"

namespace norv::bench {

// Writes the page as a one-strip G4 TIFF (min-is-white) into tiff, which keeps
// its storage between calls.
bool g4Encode(const Page& page, std::vector<uint8_t>& tiff);
// Decodes the strip of a TIFF that g4Encode wrote into out (height rows of
// bytesPerRow bytes).
bool g4Decode(const std::vector<uint8_t>& tiff, uint8_t* out, size_t outSize);
// Bytes of G4 code in the TIFF's strip (the TIFF's directory not counted).
uint64_t g4CodeBytes(const std::vector<uint8_t>& tiff);

// Encodes the page as a sequential single-layer BIE with jbigkit's defaults
// (typical prediction on, stripes of a 35th of the height
// but at most 128 rows, adaptive template pixel up to 8 columns away).
bool jbigEncode(const Page& page, std::vector<uint8_t>& bie);
// Decodes a BIE; if out is not null, copies the plane into it (outSize bytes).
bool jbigDecode(const std::vector<uint8_t>& bie, uint8_t* out, size_t outSize);

// libtiff says nothing on stderr while the benchmark runs.
void quietPeers();

}  // namespace norv::bench

#endif  // NORV_BENCH_PEERS_H

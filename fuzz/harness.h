// SPDX-License-Identifier: Apache-2.0
// What the fuzzers and the replay program run on one input: the probe on the
// raw bytes, the load under a geometry and buffer size taken from the input's
// first bytes, and a save/load round trip of an image built from the input.
// Each checks the filter against what the format promises and aborts, with a
// line on standard error, at the first broken promise.
#ifndef NORV_FUZZ_HARNESS_H
#define NORV_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/filter_api.h"

namespace norv::fuzz {

// Bytes in front of the file that the load case takes for its geometry:
// width (2 bytes), height (1), buffer size (2).
inline constexpr size_t kLoadPrefix = 5;
// Bytes in front of the pixels that the round trip takes: width (2), height
// (1), mode (1), buffer size (2).
inline constexpr size_t kRoundTripPrefix = 6;

inline constexpr uint32_t kMaxWidth = 2000;
inline constexpr uint32_t kMaxHeight = 64;

void probeCase(const uint8_t* data, size_t size);
void loadCase(const uint8_t* data, size_t size);
void roundTripCase(const uint8_t* data, size_t size);

// Plain save and load over this thread's memory files, for the seed maker and
// the thread test. `bits` holds packed rows of (width + 7) / 8 bytes.
FltStatus saveImage(uint32_t width, uint32_t height, const std::vector<uint8_t>& bits,
                    uint32_t orientation, std::vector<uint8_t>& file);
// Loads `file` with the probe's geometry; appends each row's run count and
// runs to `runs`.
FltStatus loadImage(const std::vector<uint8_t>& file, uint32_t bufferSize,
                    std::vector<uint32_t>& runs);

}  // namespace norv::fuzz

#endif  // NORV_FUZZ_HARNESS_H

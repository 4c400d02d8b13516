// SPDX-License-Identifier: Apache-2.0
#include "rows/row_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "coder/checked_size.h"
#include "coder/debug_check.h"
#include "coder/instruction_set.h"
#include "format/symbol_stream.h"

// The row decoder of one build (coder/instruction_set.h).
NORV_ROW_BUILD_BEGIN
namespace norv::NORV_ROW_BUILD {
namespace {

// Adds a change to 1-bits at x, `out` being the next entry. Where the last
// change to 0-bits stands, the two runs of 1-bits are one and the change
// between them goes instead.
inline void appendChangeToOne(int32_t*& out, int32_t x) {
  if (x == out[-1]) {
    out -= 1;
    return;
  }
  *out = x;
  out += 1;
}

// The row is built as the list of its changes, one entry per change: a
// vertical mode adds its a1, a horizontal mode its a1 and a2, a pass mode
// nothing, and the row's last change closes a run of 1-bits or is dropped.
// A run may be empty: a change to 0-bits is always kept, even where the
// change to 1-bits before it stands, so that an empty run of 1-bits (a
// horizontal mode with a run of 1-bits of 0) stays in the list, and the next
// row finds its two changes as b1 and b2. Only a change to 1-bits where a
// run of 1-bits has just ended joins the two runs.
//
// The runs of a horizontal mode, out of line, so that the loop over the
// modes keeps the registers in machine registers.
[[gnu::noinline]] FltStatus readRun(DecoderRegisters& r, CoderState& state, AdaptiveModel& model,
                                    int32_t& length) {
  return decodeRun(r, state, model, length);
}

// a0's bounds, in one place. The format's modes keep a0 within the row: a
// horizontal mode's runs are clipped to the width, a pass goes to b2, which
// lies beyond a0, and only a vertical mode's a1 = b1 + 4 - symbol may fall
// outside a0 .. width, by up to 3 pixels either way. Beyond the width it
// stops at the width. Behind a0 the format leaves the row open (a run of
// negative length, or a0 stepping back over changes already recorded): a1
// stays where a0 is, so that a0 never moves back and the list stays sorted.
// In 1-bits a0 before the row stands at 0, where its run of 1-bits starts.
inline int32_t verticalWithin(int32_t a0, int32_t a1, int32_t width, int32_t opposite) {
  if (a1 > width) return width;
  return std::max(a1, opposite == 0 ? std::max(a0, 0) : a0);
}

// A mode may leave a0 where it is: a horizontal mode with two empty runs, a
// vertical mode with a1 = a0. The list does not grow with them: a change to
// 1-bits where the change before it stands joins the runs, so the changes to
// 1-bits lie strictly apart within 0..width, and the list holds at most
// 2 * width + 2 changes however many come. But each may take only a small
// fraction of a bit of the body, and the format's reader would go on reading
// them as long as the body lasts. A row takes as many of them as it can hold
// changes, so that its work stays within a few times that of the busiest row
// of its width; a valid body has none. Where the format leaves the row open,
// at the one after those, the row fails as the format's reader fails when
// the body ends in such a row: FLT_ERR_READ, at once.
inline uint32_t stillModesFor(int32_t width) { return 2 * static_cast<uint32_t>(width) + 2; }
inline bool noStillModeLeft(uint32_t& left) {
  if (left == 0) return true;
  left -= 1;
  return false;
}

}  // namespace

// The coder's registers and the mode context (format/symbol_stream.h) stay
// in locals for the row; the run decoder works on a copy, and they go back
// into the state when the row ends. A failed symbol leaves the history as it
// was.
FltStatus decodeRow(CoderState& state, int32_t& changes) {
  const int32_t width = state.width;
  const int32_t* ref = state.refTransitions;
  int32_t* const cur = state.curTransitions;
  cur[0] = TRANSITION_START;
  int32_t* out = cur + 1;
  int32_t cursor = 1;
  int32_t a0 = -1;
  int32_t opposite = 1;  // the colour that b1 changes to, the opposite of a0's
  DecoderRegisters r = loadRegisters(state);
  ModeContext context = loadModeContext(state);
  uint32_t stillLeft = stillModesFor(width);
  FltStatus status = FLT_OK;
  for (;;) {
    int32_t mode = 0;
    status = decodeMode(r, state, context, mode);
    if (status != FLT_OK) break;
    if (static_cast<uint32_t>(mode - 1) < static_cast<uint32_t>(MODE_PASS - 1)) {
      const int32_t b1 = findB1(ref, cursor, a0, width, opposite);
      int32_t a1 = b1 + MODE_VERTICAL_0 - mode;
      if (static_cast<uint32_t>(a1 - a0 - 1) < static_cast<uint32_t>(width - a0)) [[likely]] {
        // a1 lies beyond every change so far.
        *out = a1;
        out += 1;
      } else {
        a1 = verticalWithin(a0, a1, width, opposite);
        if (a1 == a0 && noStillModeLeft(stillLeft)) {
          status = FLT_ERR_READ;
          break;
        }
        // Before the row (a0 = -1 in 0-bits) the change stands at 0.
        const int32_t change = std::max(a1, 0);
        if (opposite == 1) {
          appendChangeToOne(out, change);
        } else {
          *out = change;
          out += 1;
        }
      }
      opposite ^= 1;
      a0 = a1;
    } else if (mode == MODE_HORIZONTAL) {
      int32_t r1 = 0;
      int32_t r2 = 0;
      AdaptiveModel& first = opposite == 1 ? state.zeroRunModel : state.oneRunModel;
      AdaptiveModel& second = opposite == 1 ? state.oneRunModel : state.zeroRunModel;
      // A copy goes out, so that r itself can stay in machine registers.
      DecoderRegisters runs = r;
      status = readRun(runs, state, first, r1);
      if (status == FLT_OK) status = readRun(runs, state, second, r2);
      r = runs;
      if (status != FLT_OK) break;
      // Each run is clipped to the row, as long as its symbols made it.
      const int32_t start = std::max(a0, 0);
      const int32_t p1 = start + std::min(r1, width - start);
      const int32_t p2 = p1 + std::min(r2, width - p1);
      if (opposite == 1) {  // a run of 0-bits, then one of 1-bits
        appendChangeToOne(out, p1);
        *out = p2;
        out += 1;
      } else {
        *out = p1;
        out += 1;
        appendChangeToOne(out, p2);
      }
      if (p2 == a0 && noStillModeLeft(stillLeft)) {
        status = FLT_ERR_READ;
        break;
      }
      a0 = p2;
    } else {
      // b2 lies beyond b1, which lies beyond a0.
      const int32_t b2 = findB2(ref, cursor, a0, width, opposite);
      NORV_CHECK(b2 > a0);
      a0 = b2;
    }
    NORV_CHECK(static_cast<uint32_t>(out - cur) + TRANSITION_END_COUNT + 1 <=
               state.transitionCapacity);
    NORV_CHECK(opposite == ((out - cur) & 1));
    if (a0 >= width) break;
  }
  storeRegisters(state, r);
  storeModeContext(state, context);
  if (status != FLT_OK) return status;
  // A row that ends in 1-bits: its last run ends at the width, unless the
  // last change is a change to 1-bits at the width itself, which is none.
  if (opposite == 0) {
    if (out[-1] == width) {
      out -= 1;
    } else {
      *out = width;
      out += 1;
    }
  }
  for (uint32_t i = 0; i < TRANSITION_END_COUNT; ++i) out[i] = TRANSITION_END;
  changes = static_cast<int32_t>(out - cur) - 1;
  return FLT_OK;
}

}  // namespace norv::NORV_ROW_BUILD
NORV_ROW_BUILD_END

// What both builds share, compiled once.
#ifndef NORV_EXTENDED_BUILD
namespace norv {
namespace {

inline void emitRun(uint8_t* runRow, int32_t& n, int32_t length) {
  while (length > RUN_ROW_MAX_ENTRY) {
    const uint16_t pair[2] = {RUN_ROW_MAX_ENTRY, 0};
    std::memcpy(runRow + 4 + 2 * static_cast<size_t>(n), pair, 4);
    n += 2;
    length -= RUN_ROW_MAX_ENTRY;
  }
  const uint16_t entry = static_cast<uint16_t>(length);
  std::memcpy(runRow + 4 + 2 * static_cast<size_t>(n), &entry, 2);
  n += 1;
}

}  // namespace

FltStatus decodeRow(CoderState& state, int32_t& changes) {
  return state.instructionSet == InstructionSet::Extended ? extended::decodeRow(state, changes)
                                                          : baseline::decodeRow(state, changes);
}

// How many changes a decoded row holds. A change to 1-bits never stands
// where the change to 0-bits before it stands (the two would join), so the
// changes to 1-bits lie strictly apart within 0..width: at most width + 1
// runs of 1-bits, empty ones included, and 2 * width + 2 changes, which
// horizontal modes of runs 1 and 0 reach, an empty run at every pixel. While
// the row is decoded one change more may stand: the last change to 1-bits,
// at the width, which the row's end drops.
uint32_t transitionEntriesFor(uint32_t width) {
  if (width > MAX_DECODE_WIDTH) return 0;
  // The start sentinel, 2 * width + 2 changes and the end sentinels, and
  // two to spare: the decoder's loop checks for one entry more than a row
  // keeps.
  return std::max(DEFAULT_TRANSITION_ENTRIES, 2 * width + 8);
}

uint32_t runRowBytesFor(uint32_t width) {
  if (width > MAX_DECODE_WIDTH) return 0;
  // A row of c changes is c + 1 runs, and a run of L pixels gains two
  // entries per 65535 beyond the first. Between two runs of 1-bits stands a
  // run of 0-bits of at least one pixel, so with P runs of 1-bits and S
  // splits width >= (P - 1) + 65535 * S, and the entries 2 * P + 1 + 2 * S
  // come to at most 2 * width + 3: a split costs more pixels than the empty
  // runs it could stand for. The count comes first.
  return checkedSize(2 * uint64_t{width} + 3, 2, 4);
}

int32_t runRowFromDecodedRow(const int32_t* list, int32_t changes, uint8_t* runRow, int32_t width) {
  uint8_t* entries = runRow + 4;
  const int32_t last = changes == 0 ? 0 : list[changes];
  int32_t n = 0;
  if (width <= RUN_ROW_MAX_ENTRY) {
    // No run needs splitting: entry k is list[k + 1] - list[k], the first
    // from 0 and the last to the width, four at a time where the target can.
    if (changes > 0) {
      const uint16_t first = static_cast<uint16_t>(list[1]);
      std::memcpy(entries, &first, 2);
    }
    int32_t k = 1;
    using Lanes = int32_t __attribute__((vector_size(16)));
    using Entries = uint16_t __attribute__((vector_size(8)));
    for (; k + 4 <= changes; k += 4) {
      Lanes from;
      Lanes to;
      std::memcpy(&from, list + k, sizeof from);
      std::memcpy(&to, list + k + 1, sizeof to);
      const Entries runs = __builtin_convertvector(to - from, Entries);
      std::memcpy(entries + 2 * static_cast<size_t>(k), &runs, sizeof runs);
    }
    for (; k < changes; ++k) {
      const uint16_t entry = static_cast<uint16_t>(list[k + 1] - list[k]);
      std::memcpy(entries + 2 * static_cast<size_t>(k), &entry, 2);
    }
    const uint16_t end = static_cast<uint16_t>(width - last);
    std::memcpy(entries + 2 * static_cast<size_t>(changes), &end, 2);
    n = changes + 1;
  } else {
    int32_t previous = 0;
    for (int32_t i = 1; i <= changes; ++i) {
      const int32_t x = list[i];
      emitRun(runRow, n, x - previous);
      previous = x;
    }
    emitRun(runRow, n, width - previous);
  }
#ifdef NORV_DEBUG_CHECKS
  NORV_CHECK(list[changes + 1] == TRANSITION_END);
  for (int32_t i = 1; i <= changes; ++i)
    NORV_CHECK(list[i] >= (i == 1 ? 0 : list[i - 1]) && list[i] <= width);
#endif
  NORV_CHECK(4 + 2 * static_cast<uint32_t>(n) <= runRowBytesFor(static_cast<uint32_t>(width)));
  std::memcpy(runRow, &n, 4);
  return n;
}

}  // namespace norv
#endif  // NORV_EXTENDED_BUILD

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

// The one bound on a0: a mode moves it forward by at least one pixel (the
// imaginary element -1 moves to 0 at least) and never past the width. A valid
// body always moves it forward and never beyond the width, so this changes
// nothing there; a corrupt one gets rows that are wrong but well formed.
inline int32_t advance(int32_t a0, int32_t target, int32_t width) {
  if (target <= a0) target = a0 + 1;
  return target > width ? width : target;
}

// Adds a change to 1-bits at x after a horizontal mode, `out` being the next
// entry. Where the last change to 0-bits stands, the two runs of 1-bits are
// one and the change between them goes instead.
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
  FltStatus status = FLT_OK;
  for (;;) {
    int32_t mode = 0;
    status = decodeMode(r, state, context, mode);
    if (status != FLT_OK) break;
    if (static_cast<uint32_t>(mode - 1) < static_cast<uint32_t>(MODE_PASS - 1)) {
      const int32_t b1 = findB1(ref, cursor, a0, width, opposite);
      const int32_t a1 = advance(a0, b1 + MODE_VERTICAL_0 - mode, width);
      // a1 lies beyond every change so far.
      *out = a1;
      out += 1;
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
      const int32_t p2 = advance(a0, p1 + std::min(r2, width - p1), width);
      if (opposite == 1) {  // a run of 0-bits, then one of 1-bits
        appendChangeToOne(out, p1);
        *out = p2;
        out += 1;
      } else {
        *out = p1;
        out += 1;
        appendChangeToOne(out, p2);
      }
      a0 = p2;
    } else {
      a0 = advance(a0, findB2(ref, cursor, a0, width, opposite), width);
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

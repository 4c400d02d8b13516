// SPDX-License-Identifier: Apache-2.0
#include "rows/row_encoder.h"

#include <algorithm>
#include <cstring>

#include "coder/checked_size.h"
#include "coder/instruction_set.h"
#include "format/symbol_stream.h"
#include "host/kernel_services.h"

// The row encoder of one build (coder/instruction_set.h).
NORV_ROW_BUILD_BEGIN
namespace norv::NORV_ROW_BUILD {
namespace {

// The runs of a horizontal mode, out of line, so that the loop over the
// modes keeps the registers in machine registers.
[[gnu::noinline]] FltStatus codeRun(EncoderRegisters& r, CoderState& state, AdaptiveModel& model,
                                    int32_t length) {
  return encodeRun(r, state, model, length);
}

inline uint32_t bitAt(const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1u; }

// Finds the changing elements in the transition lists of the row and of the
// reference row. The modes tell where a0 lands in them: a vertical mode moves
// it to a1 and a horizontal one to a2, the next changes of the row; a pass
// mode moves it to b2, before a1, so that b1 becomes the change after b2.
// Only b1 after a vertical or horizontal mode needs a walk, and it may lie
// left of the last one when a vertical mode went left.
struct ListFinder {
  const int32_t* row;
  const int32_t* ref;
  int32_t rowAt = 1;  // index of a1
  int32_t refAt = 1;  // index of b1

  // At the row's start a0 stands before pixel 0, so a change at 0 counts.
  // No entry exceeds the width: the lists end with it (buildRowList).
  int32_t firstA1() const { return row[1]; }
  int32_t firstB1() const { return ref[1]; }
  int32_t b2() const { return ref[refAt + 1]; }
  int32_t a2() const { return row[rowAt + 1]; }

  void afterPass(int32_t, int32_t&, int32_t& b1) {
    refAt += 2;
    b1 = ref[refAt];
  }
  // rowStep: 1 after a vertical mode, 2 after a horizontal one. Returns the
  // colour at a0.
  uint32_t afterChange(int32_t a0, int32_t rowStep, int32_t& a1, int32_t& b1) {
    rowAt += rowStep;
    const uint32_t colour = 1u - (static_cast<uint32_t>(rowAt) & 1u);
    a1 = row[rowAt];
    int32_t p = firstAbove(ref, refAt, a0);
    if ((static_cast<uint32_t>(p) & 1u) == colour) ++p;
    refAt = p;
    b1 = ref[p];
    return colour;
  }
};

// Finds the changing elements in the packed rows, a run at a time.
struct ByteFinder {
  const uint8_t* row;
  const uint8_t* ref;
  int32_t width;
  int32_t b1 = 0;
  int32_t a1 = 0;

  int32_t firstA1() {
    a1 = width == 0 ? 0 : (bitAt(row, 0) != 0 ? 0 : runLength(row, 0, width, zeroPrefixTable));
    return a1;
  }
  int32_t firstB1() {
    b1 = width == 0 ? 0 : (bitAt(ref, 0) != 0 ? 0 : runLength(ref, 0, width, zeroPrefixTable));
    return b1;
  }
  int32_t b2() const { return b1 >= width ? width : runEnd(ref, b1, width, bitAt(ref, b1)); }
  int32_t a2() const { return a1 == width ? width : runEnd(row, a1, width, bitAt(row, a1)); }
  uint32_t moveTo(int32_t a0, int32_t& nextA1, int32_t& nextB1) {
    const uint32_t c = bitAt(row, a0);
    a1 = runEnd(row, a0, width, c);
    const int32_t p = runEnd(ref, a0, width, 1 - c);
    b1 = runEnd(ref, p, width, c);
    nextA1 = a1;
    nextB1 = b1;
    return c;
  }
  void afterPass(int32_t a0, int32_t& nextA1, int32_t& nextB1) { moveTo(a0, nextA1, nextB1); }
  uint32_t afterChange(int32_t a0, int32_t, int32_t& nextA1, int32_t& nextB1) {
    return moveTo(a0, nextA1, nextB1);
  }
};

// The modes of one row, with the coder's registers held in `r` and the mode
// context in `context`; the state holds the registers only while the runs of
// a horizontal mode are coded.
template <typename Finder>
[[gnu::always_inline]] inline FltStatus codeModes(EncoderRegisters& r, ModeContext& context,
                                                  CoderState& state, Finder& find) {
  const int32_t width = state.width;
  int32_t a0 = 0;
  // The colour at a0. At the row's start a0 stands for the imaginary 0-bit
  // before it, even when position 0 holds a 1-bit: a horizontal mode there
  // starts with an empty 0-run.
  uint32_t colour = 0;
  int32_t a1 = find.firstA1();
  int32_t b1 = find.firstB1();
  for (;;) {
    // One place codes the mode, so that the coder is compiled into this loop once.
    const int32_t b2 = find.b2();
    const int32_t offset = b1 - a1;
    const int32_t mode = b2 < a1 ? MODE_PASS
                         : (offset >= -MAX_VERTICAL_OFFSET && offset <= MAX_VERTICAL_OFFSET)
                             ? MODE_VERTICAL_0 + offset
                             : MODE_HORIZONTAL;
    FltStatus status = encodeMode(r, state, context, mode);
    if (status != FLT_OK) return status;
    if (mode == MODE_PASS) {
      a0 = b2;
      if (a0 >= width) return FLT_OK;
      find.afterPass(a0, a1, b1);
    } else if (mode != MODE_HORIZONTAL) {
      a0 = a1;
      if (a0 >= width) return FLT_OK;
      colour = find.afterChange(a0, 1, a1, b1);
    } else {
      const int32_t a2 = find.a2();
      // A copy goes out, so that r itself can stay in machine registers.
      EncoderRegisters runs = r;
      status = codeRun(runs, state, colour != 0 ? state.oneRunModel : state.zeroRunModel, a1 - a0);
      if (status == FLT_OK)
        status =
            codeRun(runs, state, colour != 0 ? state.zeroRunModel : state.oneRunModel, a2 - a1);
      r = runs;
      if (status != FLT_OK) return status;
      a0 = a2;
      if (a0 >= width) return FLT_OK;
      colour = find.afterChange(a0, 2, a1, b1);
    }
  }
}

template <typename Finder>
[[gnu::always_inline]] inline FltStatus codeModes(CoderState& state, Finder& find) {
  EncoderRegisters r = loadEncoderRegisters(state);
  ModeContext context = loadModeContext(state);
  const FltStatus status = codeModes(r, context, state, find);
  storeModeContext(state, context);
  storeEncoderRegisters(state, r);
  return status;
}

}  // namespace

FltStatus encodeRow(CoderState& state, const uint8_t* row) {
  FltStatus status = FLT_OK;
  if (state.rowChanges != nullptr) {
    buildRowList(row, state.width, state.rowChanges);
    ListFinder find{state.rowChanges, state.refRowChanges};
    status = codeModes(state, find);
    if (status != FLT_OK) return status;
    std::swap(state.rowChanges, state.refRowChanges);
  } else {
    ByteFinder find{row, state.refRow, state.width};
    status = codeModes(state, find);
    if (status != FLT_OK) return status;
  }
  // A row of width 0 has no bytes, and its buffer may be null.
  if (state.bytesPerRow > 0) std::memcpy(state.refRow, row, static_cast<size_t>(state.bytesPerRow));
  return FLT_OK;
}

}  // namespace norv::NORV_ROW_BUILD
NORV_ROW_BUILD_END

// What both builds share, compiled once.
#ifndef NORV_EXTENDED_BUILD
namespace norv {

FltStatus encodeRow(CoderState& state, const uint8_t* row) {
  return state.instructionSet == InstructionSet::Extended ? extended::encodeRow(state, row)
                                                          : baseline::encodeRow(state, row);
}

uint32_t referenceBlockBytes(const CoderState& state) {
  const uint32_t rowBlock = checkedSize(static_cast<uint32_t>(state.bytesPerRow), 1, 1);
  if (state.width > LIST_CODING_MAX_WIDTH) return rowBlock;
  return checkedSize(2 * uint64_t{rowListEntriesFor(state.width)}, 4, (rowBlock + 3) & ~3u);
}

FltStatus attachReferenceRow(CoderState& state) {
  const uint32_t bytes = referenceBlockBytes(state);
  if (bytes == 0) return FLT_ERR_NO_MEMORY;
  state.refRowBlock = static_cast<uint8_t*>(krnAlloc(bytes));
  if (state.refRowBlock == nullptr) return FLT_ERR_NO_MEMORY;
  const uint32_t rowBlock = static_cast<uint32_t>(state.bytesPerRow) + 1;
  std::memset(state.refRowBlock, 0, rowBlock);
  state.refRow = state.refRowBlock + 1;
  if (bytes > rowBlock) {
    auto* lists = reinterpret_cast<int32_t*>(state.refRowBlock + ((rowBlock + 3) & ~3u));
    state.refRowChanges = lists;
    state.rowChanges = lists + rowListEntriesFor(state.width);
    state.refRowChanges[0] = TRANSITION_START;
    storeRowListEnd(state.refRowChanges + 1, state.width);
  }
  return FLT_OK;
}

}  // namespace norv
#endif  // NORV_EXTENDED_BUILD

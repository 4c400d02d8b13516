// SPDX-License-Identifier: Apache-2.0
// The adaptive model and the coder state: initial states, the worked examples
// of the update and the rescale, invariants under long updates, the division
// by a model's total, and every allocation failed in turn with nothing left
// behind.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coder/exact_division.h"
#include "tests/coder_test_support.h"

using namespace coder_test;
using fault_kernel::Op;
using norv::modelInit;
using norv::modelRelease;
using norv::modelUpdate;

namespace {

using ModelTest = KernelTest;

std::vector<int32_t> indexToSymbol(const AdaptiveModel& m) {
  return std::vector<int32_t>(m.indexToSymbol + 1, m.indexToSymbol + m.symbolCount + 1);
}
std::vector<uint32_t> freqs(const AdaptiveModel& m) {
  return std::vector<uint32_t>(m.freq, m.freq + m.symbolCount + 1);
}
std::vector<uint32_t> cumFreqs(const AdaptiveModel& m) {
  return std::vector<uint32_t>(m.cumFreq, m.cumFreq + m.symbolCount + 1);
}

void codeSymbol(AdaptiveModel& m, int32_t symbol) { modelUpdate(m, m.symbolToIndex[symbol]); }

TEST_F(ModelTest, FreshNineSymbolModel) {
  AdaptiveModel m{};
  ASSERT_EQ(modelInit(m, 9), FLT_OK);
  EXPECT_EQ(m.symbolCount, 9);
  EXPECT_EQ(indexToSymbol(m), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::vector<int32_t>(m.symbolToIndex, m.symbolToIndex + 9),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(freqs(m), (std::vector<uint32_t>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(cumFreqs(m), (std::vector<uint32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_TRUE(modelInvariantsHold(m));
  modelRelease(m);
}

TEST_F(ModelTest, FreshRunModel) {
  AdaptiveModel m{};
  ASSERT_EQ(modelInit(m, 104), FLT_OK);
  EXPECT_EQ(m.cumFreq[0], 104u);
  EXPECT_EQ(m.cumFreq[103], 1u);
  EXPECT_EQ(m.cumFreq[104], 0u);
  EXPECT_EQ(m.symbolToIndex[103], 104);
  EXPECT_EQ(m.indexToSymbol[104], 103);
  EXPECT_TRUE(modelInvariantsHold(m));
  modelRelease(m);
}

TEST_F(ModelTest, AllocatesFourArraysAndGivesThemBackInOrder) {
  AdaptiveModel m{};
  ASSERT_EQ(modelInit(m, 9), FLT_OK);
  modelRelease(m);
  // symbolToIndex has n entries, the others n + 1; release order is freq,
  // indexToSymbol, symbolToIndex, cumFreq.
  std::vector<std::pair<Op, int64_t>> seen;
  for (const auto& call : fault_kernel::calls()) seen.push_back({call.op, call.arg1});
  EXPECT_EQ(seen, (std::vector<std::pair<Op, int64_t>>{{Op::Alloc, 36},
                                                       {Op::Alloc, 40},
                                                       {Op::Alloc, 40},
                                                       {Op::Alloc, 40},
                                                       {Op::Free, 40},
                                                       {Op::Free, 40},
                                                       {Op::Free, 36},
                                                       {Op::Free, 40}}));
}

TEST_F(ModelTest, FailedAllocationGivesBackWhatWasTakenMostRecentFirst) {
  for (uint32_t failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    fault_kernel::Plan plan;
    plan.failAllocAt = failing;
    fault_kernel::reset(plan);
    AdaptiveModel m{};
    EXPECT_EQ(modelInit(m, 104), FLT_ERR_NO_MEMORY);
    EXPECT_EQ(m.symbolCount, 0);
    EXPECT_EQ(fault_kernel::problems(), "");
    // Frees come in the reverse order of the allocations: sizes 420, 420, 416.
    std::vector<int64_t> freed;
    for (const auto& call : fault_kernel::calls()) {
      if (call.op == Op::Free) freed.push_back(call.arg1);
    }
    const std::vector<int64_t> sizes = {416, 420, 420};
    std::vector<int64_t> expected(sizes.rbegin() + (3 - (failing - 1)), sizes.rend());
    EXPECT_EQ(freed, expected);
  }
}

TEST_F(ModelTest, WorkedExample) {
  AdaptiveModel m{};
  ASSERT_EQ(modelInit(m, 9), FLT_OK);

  codeSymbol(m, 4);  // index 5; the run of 1s begins at index 1
  EXPECT_EQ(indexToSymbol(m), (std::vector<int32_t>{4, 1, 2, 3, 0, 5, 6, 7, 8}));
  EXPECT_EQ(m.symbolToIndex[4], 1);
  EXPECT_EQ(m.symbolToIndex[0], 5);
  EXPECT_EQ(freqs(m), (std::vector<uint32_t>{0, 2, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(cumFreqs(m), (std::vector<uint32_t>{10, 8, 7, 6, 5, 4, 3, 2, 1, 0}));

  codeSymbol(m, 4);  // index 1: nothing moves
  EXPECT_EQ(indexToSymbol(m), (std::vector<int32_t>{4, 1, 2, 3, 0, 5, 6, 7, 8}));
  EXPECT_EQ(m.freq[1], 3u);
  EXPECT_EQ(m.cumFreq[0], 11u);
  EXPECT_EQ(m.cumFreq[1], 8u);

  codeSymbol(m, 0);  // index 5; its run of 1s begins at index 2
  EXPECT_EQ(indexToSymbol(m), (std::vector<int32_t>{4, 0, 2, 3, 1, 5, 6, 7, 8}));
  EXPECT_EQ(m.symbolToIndex[0], 2);
  EXPECT_EQ(m.symbolToIndex[1], 5);
  EXPECT_EQ(freqs(m), (std::vector<uint32_t>{0, 3, 2, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(cumFreqs(m), (std::vector<uint32_t>{12, 9, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_TRUE(modelInvariantsHold(m));
  modelRelease(m);
}

// The total may reach 32767 and a symbol is coded with it; the next update
// halves first.
TEST_F(ModelTest, RescaleAtExactly32767) {
  AdaptiveModel m{};
  ASSERT_EQ(modelInit(m, 9), FLT_OK);
  for (int k = 0; k < 32757; ++k) codeSymbol(m, 0);
  ASSERT_EQ(m.cumFreq[0], 32766u);
  codeSymbol(m, 0);  // 32766 is below the limit: no halving
  EXPECT_EQ(freqs(m), (std::vector<uint32_t>{0, 32759, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(m.cumFreq[0], 32767u);
  EXPECT_TRUE(modelInvariantsHold(m));

  codeSymbol(m, 1);  // halves to 16380 and eight 1s (16388), then raises index 2
  EXPECT_EQ(freqs(m), (std::vector<uint32_t>{0, 16380, 2, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(cumFreqs(m), (std::vector<uint32_t>{16389, 9, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(indexToSymbol(m), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(modelInvariantsHold(m));
  modelRelease(m);
}

// Halving maps 1 and 2 to 1 and 3 to 2: a tie created by the rescale must be
// resolved by the walk to the front of the run in the same update.
TEST_F(ModelTest, RescaleThatCreatesTiesMovesTheSymbolToTheFrontOfTheRun) {
  AdaptiveModel m{};
  ASSERT_EQ(modelInit(m, 9), FLT_OK);
  for (int k = 0; k < 32756; ++k) codeSymbol(m, 0);  // freq 32757
  codeSymbol(m, 1);                                  // freq 2
  codeSymbol(m, 2);                                  // freq 2 as well; total 32767
  ASSERT_EQ(m.cumFreq[0], 32767u);
  ASSERT_EQ(indexToSymbol(m), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(freqs(m), (std::vector<uint32_t>{0, 32757, 2, 2, 1, 1, 1, 1, 1, 1}));
  codeSymbol(m, 5);  // index 6: after halving indices 2..9 all hold 1
  EXPECT_EQ(freqs(m), (std::vector<uint32_t>{0, 16379, 2, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(indexToSymbol(m), (std::vector<int32_t>{0, 5, 2, 3, 4, 1, 6, 7, 8}));
  EXPECT_EQ(m.cumFreq[0], 16388u);
  EXPECT_TRUE(modelInvariantsHold(m));
  modelRelease(m);
}

// Long random updates, skewed so that both models rescale many times, keep the
// invariants and agree entry for entry with the literal model.
TEST_F(ModelTest, LongUpdatesKeepInvariantsAndMatchTheRules) {
  for (int32_t n : {9, 104}) {
    SCOPED_TRACE(n);
    AdaptiveModel m{};
    ASSERT_EQ(modelInit(m, n), FLT_OK);
    // The update for an alphabet size fixed when compiling, on a twin.
    AdaptiveModel fixed{};
    ASSERT_EQ(modelInit(fixed, n), FLT_OK);
    literal::Model expected(n);
    std::mt19937 rng(static_cast<uint32_t>(n));
    int rescales = 0;
    for (int k = 0; k < 300000; ++k) {
      // A drifting favourite, so that symbols overtake each other.
      const uint32_t favourite = static_cast<uint32_t>(k / 20000) % static_cast<uint32_t>(n);
      const uint32_t pick = rng() % 8;
      const int32_t symbol =
          static_cast<int32_t>(pick < 5 ? favourite : rng() % static_cast<uint32_t>(n));
      const bool halves = m.cumFreq[0] >= 32767;
      rescales += halves ? 1 : 0;
      const int32_t idx = m.symbolToIndex[symbol];
      ASSERT_EQ(idx, expected.symbolToIndex[static_cast<size_t>(symbol)]) << "update " << k;
      modelUpdate(m, idx);
      n == 9 ? norv::modelUpdateInPlace<9>(fixed, idx) : norv::modelUpdateInPlace<104>(fixed, idx);
      expected.update(idx);
      ASSERT_TRUE(modelInvariantsHold(m)) << "update " << k;
      ASSERT_EQ(cumFreqs(fixed), cumFreqs(m)) << "update " << k;
      ASSERT_EQ(indexToSymbol(fixed), indexToSymbol(m)) << "update " << k;
      if (halves || k % 997 == 0) {
        ASSERT_EQ(freqs(m), expected.freq) << "update " << k;
        ASSERT_EQ(cumFreqs(m), expected.cumFreq) << "update " << k;
        ASSERT_EQ(
            std::vector<int32_t>(m.indexToSymbol + 1, m.indexToSymbol + n + 1),
            std::vector<int32_t>(expected.indexToSymbol.begin() + 1, expected.indexToSymbol.end()))
            << "update " << k;
      }
    }
    EXPECT_GT(rescales, 10);
    EXPECT_EQ(freqs(fixed), freqs(m));
    modelRelease(m);
    modelRelease(fixed);
  }
}

// ---- coder state ----------------------------------------------------------

using CoderStateTest = KernelTest;

constexpr uint32_t MODEL_ALLOCS = 4 * MODEL_COUNT;
constexpr uint32_t CREATE_ALLOCS = 2 + MODEL_ALLOCS;  // record, ioBuffer, the models' arrays

// The coder divides products below 2^32 by totals up to MODEL_MAX_TOTAL with
// a multiply; the quotient must be the exact one wherever it can go wrong:
// at and around every multiple of the total, near 2^32, and at random.
TEST(ExactDivision, EqualsTheQuotientForEveryTotal) {
  std::mt19937 rng(17);
  uint64_t wrong = 0;
  for (uint32_t d = 1; d <= norv::MODEL_MAX_TOTAL; ++d) {
    const uint32_t top = 0xFFFFFFFFu / d * d;  // the largest multiple below 2^32
    const uint32_t cases[] = {0,
                              1,
                              d - 1,
                              d,
                              d + 1,
                              2 * d - 1,
                              2 * d,
                              top - d,
                              top - 1,
                              top,
                              0xFFFFFFFFu,
                              static_cast<uint32_t>(rng()),
                              static_cast<uint32_t>(rng()) / d * d,
                              static_cast<uint32_t>(rng()) / d * d - 1};
    for (uint32_t x : cases) {
      const uint32_t once = norv::divideByTotal(x, d);
      // divisorFor takes the totals of models: from 2.
      const uint32_t prepared = d == 1 ? x : norv::divideBy(x, norv::divisorFor(d));
      if (once != x / d || prepared != x / d) {
        ADD_FAILURE() << x << " / " << d << " gave " << once << " and " << prepared;
        if (++wrong > 10) return;
      }
    }
  }
}

TEST_F(CoderStateTest, FreshStateAndItsAllocations) {
  CoderState* state = nullptr;
  ASSERT_EQ(norv::coderCreate(&state, 7, 1728, 4096), FLT_OK);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->file, 7);
  EXPECT_EQ(state->ioCapacity, 4096u);
  EXPECT_EQ(state->width, 1728);
  EXPECT_EQ(state->bytesPerRow, 216);
  EXPECT_EQ(state->low, 0u);
  EXPECT_EQ(state->high, 0x20000u);
  EXPECT_EQ(state->value, 0u);
  EXPECT_EQ(state->lastMode, 4);
  EXPECT_EQ(state->prevMode, 4);
  EXPECT_EQ(state->pendingBits, 0);
  EXPECT_EQ(state->bitByte, 0);
  EXPECT_EQ(state->bitMask, 0);
  EXPECT_EQ(state->ioPos, 0u);
  EXPECT_EQ(state->ioFill, 0u);
  EXPECT_EQ(state->refRowBlock, nullptr);
  EXPECT_EQ(state->refRow, nullptr);
  EXPECT_EQ(state->refTransitions, nullptr);
  EXPECT_EQ(state->curTransitions, nullptr);
  EXPECT_NE(state->ioBuffer, nullptr);
  AdaptiveModel fresh9{}, fresh104{};
  ASSERT_EQ(modelInit(fresh9, 9), FLT_OK);
  ASSERT_EQ(modelInit(fresh104, 104), FLT_OK);
  for (int32_t m = 0; m < MODEL_COUNT; ++m) {
    EXPECT_EQ(snapshot(modelAt(*state, m)), snapshot(m < 81 ? fresh9 : fresh104)) << "model " << m;
  }
  modelRelease(fresh9);
  modelRelease(fresh104);

  const auto& calls = fault_kernel::calls();
  ASSERT_GE(calls.size(), CREATE_ALLOCS);
  EXPECT_EQ(calls[0].op, Op::Alloc);
  EXPECT_EQ(calls[0].arg1, static_cast<int64_t>(sizeof(CoderState)));
  EXPECT_EQ(calls[1].op, Op::Alloc);
  EXPECT_EQ(calls[1].arg1, 4096);
  // 81 models of 9 symbols, then two of 104.
  EXPECT_EQ(calls[2 + 4 * 80].arg1, 36);
  EXPECT_EQ(calls[2 + 4 * 81].arg1, 416);
  EXPECT_EQ(calls[2 + 4 * 82].arg1, 416);
  norv::coderRelease(state);
}

TEST_F(CoderStateTest, BytesPerRow) {
  struct Case {
    uint32_t width;
    int32_t bytes;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{1728, 216},
                 Case{0x7FFFFFFF, 0x10000000}}) {
    CoderState* state = nullptr;
    ASSERT_EQ(norv::coderCreate(&state, 3, c.width, 16), FLT_OK);
    EXPECT_EQ(state->bytesPerRow, c.bytes) << "width " << c.width;
    norv::coderRelease(state);
  }
}

TEST_F(CoderStateTest, EveryAllocationFailedInTurnLeavesNothing) {
  for (uint32_t failing = 1; failing <= CREATE_ALLOCS + 1; ++failing) {
    SCOPED_TRACE(failing);
    fault_kernel::Plan plan;
    plan.failAllocAt = failing;
    fault_kernel::reset(plan);
    CoderState* state = reinterpret_cast<CoderState*>(&plan);  // must be overwritten
    const FltStatus status = norv::coderCreate(&state, 3, 100, 32768);
    if (failing <= CREATE_ALLOCS) {
      ASSERT_EQ(status, FLT_ERR_NO_MEMORY);
      EXPECT_EQ(state, nullptr);
      EXPECT_EQ(fault_kernel::counters().allocs, failing) << "allocations go on after a failure";
    } else {
      ASSERT_EQ(status, FLT_OK);
      EXPECT_EQ(fault_kernel::counters().allocs, CREATE_ALLOCS);
      norv::coderRelease(state);
    }
    ASSERT_EQ(fault_kernel::problems(), "");
  }
}

// The clean-up gives back ioBuffer, the models in order (mode models, then the
// zero-run model, then the one-run model), then the record.
TEST_F(CoderStateTest, FailureOnTheLastModelGivesBackInOrder) {
  fault_kernel::Plan plan;
  plan.failAllocAt = CREATE_ALLOCS;  // cumFreq of zeroRunModel, initialised last
  fault_kernel::reset(plan);
  CoderState* state = nullptr;
  ASSERT_EQ(norv::coderCreate(&state, 3, 100, 1000), FLT_ERR_NO_MEMORY);
  std::vector<int64_t> freed;
  for (const auto& call : fault_kernel::calls()) {
    if (call.op == Op::Free) freed.push_back(call.arg1);
  }
  // zeroRunModel's own three arrays first, then ioBuffer, 81 mode models,
  // oneRunModel, the record.
  std::vector<int64_t> expected = {420, 420, 416, 1000};
  for (int m = 0; m < 81; ++m) expected.insert(expected.end(), {40, 40, 36, 40});
  expected.insert(expected.end(), {420, 420, 416, 420});
  expected.push_back(static_cast<int64_t>(sizeof(CoderState)));
  EXPECT_EQ(freed, expected);
}

TEST_F(CoderStateTest, ReleaseGivesBackAttachedBuffersFirst) {
  CoderState* state = nullptr;
  ASSERT_EQ(norv::coderCreate(&state, 3, 100, 64), FLT_OK);
  state->refRowBlock = static_cast<uint8_t*>(krnAlloc(14));
  state->refRow = state->refRowBlock + 1;
  state->refTransitions = static_cast<int32_t*>(krnAlloc(0x20000));
  state->curTransitions = static_cast<int32_t*>(krnAlloc(0x20004));
  fault_kernel::reset();
  norv::coderRelease(state);
  std::vector<int64_t> freed;
  for (const auto& call : fault_kernel::calls()) {
    if (call.op == Op::Free) freed.push_back(call.arg1);
  }
  ASSERT_EQ(freed.size(), 3u + MODEL_ALLOCS + 2u);
  EXPECT_EQ(freed[0], 14);
  EXPECT_EQ(freed[1], 0x20000);
  EXPECT_EQ(freed[2], 0x20004);
  EXPECT_EQ(freed[freed.size() - 2], 64);
  EXPECT_EQ(freed.back(), static_cast<int64_t>(sizeof(CoderState)));
}

TEST_F(CoderStateTest, WidthBeyondTheSignedRangeFails) {
  CoderState* state = nullptr;
  EXPECT_EQ(norv::coderCreate(&state, 3, 0x80000000u, 64), FLT_ERR_NO_MEMORY);
  EXPECT_EQ(state, nullptr);
}

}  // namespace

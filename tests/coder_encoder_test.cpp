// SPDX-License-Identifier: Apache-2.0
// The arithmetic encoder and its bit writer: registers after known symbols,
// the golden bodies, the renormalisation at its exact boundaries, the full
// buffer that waits for the next byte, byte-exact agreement with the literal
// coder, and every write failed in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/coder_test_support.h"

using namespace coder_test;
using fault_kernel::Op;
using norv::finishEncoding;
using norv::flushOutput;
using state_coding::encodeSymbol;

namespace {

using Bytes = std::vector<uint8_t>;

// The bit writer as the format has it, one bit at a time into bitByte, each
// completed byte into ioBuffer, and the full buffer to the file only when the
// next byte needs its room: the oracle of writeBits and putSettled.
FltStatus writeBit(CoderState& state, uint32_t bit) {
  if (bit != 0) state.bitByte = static_cast<uint8_t>(state.bitByte | state.bitMask);
  state.bitMask = static_cast<uint8_t>(state.bitMask >> 1);
  if (state.bitMask != 0) return FLT_OK;
  if (state.ioPos >= state.ioCapacity && state.ioPos != 0) {
    if (krnWrite(state.file, state.ioBuffer, state.ioPos) != static_cast<int32_t>(state.ioPos))
      return FLT_ERR_WRITE;
    state.ioPos = 0;
  }
  state.ioBuffer[state.ioPos++] = state.bitByte;
  state.bitByte = 0;
  state.bitMask = 0x80;
  return FLT_OK;
}

// A settled bit, then the opposite bits owed to it.
FltStatus writeBitPlusPending(CoderState& state, uint32_t bit) {
  FltStatus status = writeBit(state, bit);
  for (; status == FLT_OK && state.pendingBits > 0; state.pendingBits -= 1)
    status = writeBit(state, 1 - bit);
  return status;
}

class EncoderTest : public KernelTest {
 protected:
  static Bytes body() { return fault_kernel::fileBytes("body"); }
};

TEST_F(EncoderTest, EmptyImageIsFortyZeroZero) {
  Coder coder("body", Coder::Write, 32768);
  ASSERT_TRUE(coder.ok());
  EXPECT_EQ(coder->bitMask, 0x80);
  fault_kernel::reset();
  ASSERT_EQ(finishEncoding(*coder), FLT_OK);
  EXPECT_EQ(coder->pendingBits, 0);
  EXPECT_EQ(coder->bitByte, 0);
  EXPECT_EQ(coder->bitMask, 0x80);  // 24 bits: nothing left over
  EXPECT_EQ(coder->ioPos, 0u);
  EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Write, 3, 3}}));
  coder.close();
  EXPECT_EQ(body(), (Bytes{0x40, 0x00, 0x00}));
}

TEST_F(EncoderTest, SymbolFourOnce) {
  Coder coder("body", Coder::Write, 32768);
  ASSERT_TRUE(coder.ok());
  ASSERT_EQ(encodeSymbol(*coder, coder->modeModels[40], 4), FLT_OK);
  // Three quarter steps and no bit yet.
  EXPECT_EQ(coder->low, 7280u);
  EXPECT_EQ(coder->high, 123784u);
  EXPECT_EQ(coder->pendingBits, 3);
  EXPECT_EQ(coder->bitByte, 0);
  EXPECT_EQ(coder->bitMask, 0x80);
  EXPECT_EQ(coder->ioPos, 0u);
  EXPECT_EQ(coder->modeModels[40].symbolToIndex[4], 1);
  EXPECT_EQ(coder->modeModels[40].cumFreq[0], 10u);

  ASSERT_EQ(finishEncoding(*coder), FLT_OK);
  EXPECT_EQ(coder->bitMask, 0x10);  // three zero bits dropped
  EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Write, 3, 3}}));
  coder.close();
  EXPECT_EQ(body(), (Bytes{0x78, 0x00, 0x00}));
}

TEST_F(EncoderTest, SymbolFourTwice) {
  Coder coder("body", Coder::Write, 32768);
  ASSERT_TRUE(coder.ok());
  ASSERT_EQ(encodeSymbol(*coder, coder->modeModels[40], 4), FLT_OK);
  ASSERT_EQ(encodeSymbol(*coder, coder->modeModels[40], 4), FLT_OK);
  // Bits 1, 0, 0, 0, 1 settled.
  EXPECT_EQ(coder->low, 8716u);
  EXPECT_EQ(coder->high, 101920u);
  EXPECT_EQ(coder->pendingBits, 0);
  EXPECT_EQ(coder->bitByte, 0x88);
  EXPECT_EQ(coder->bitMask, 0x04);
  EXPECT_EQ(coder->modeModels[40].freq[1], 3u);
  EXPECT_EQ(coder->modeModels[40].cumFreq[0], 11u);

  ASSERT_EQ(finishEncoding(*coder), FLT_OK);
  EXPECT_EQ(coder->bitMask, 0x04);  // five zero bits dropped
  coder.close();
  EXPECT_EQ(body(), (Bytes{0x8A, 0x00, 0x00}));
}

// Registers set just so that the narrowed interval lands on a boundary of the
// renormalisation; the model is a 9-symbol model in which symbol 0 has been
// coded `warmUp` times.
struct RenormCase {
  const char* name;
  int warmUp;
  uint32_t low, high;
  int32_t pending;
  int32_t symbol;
  // narrowed to:
  uint32_t narrowedLow, narrowedHigh;
  // then:
  uint32_t low2, high2;
  int32_t pending2;
  uint8_t bitByte, bitMask;
};

void PrintTo(const RenormCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const RenormCase RENORM_CASES[] = {
    // high exactly 0x10000 settles a 0, though the quarter test would hold too
    {"HighAtHalf", 0, 0, 0x12000, 0, 1, 0xE000, 0x10000, 0, 0x20000, 0, 0x70, 0x08},
    {"HighAtHalfPending", 0, 0, 0x12000, 2, 1, 0xE000, 0x10000, 0, 0x20000, 0, 0x7C, 0x02},
    // low exactly 0x10000 settles a 1
    {"LowAtHalf", 0, 0x4000, 0x1F000, 0, 4, 0x10000, 0x13000, 0, 0x18000, 0, 0x80, 0x10},
    {"LowAtHalfPending", 0, 0x4000, 0x1F000, 3, 4, 0x10000, 0x13000, 0, 0x18000, 0, 0x80, 0x02},
    // low exactly 0x8000 with high exactly 0x18000 is a quarter step
    {"QuarterStep", 15, 0, 0x18000, 0, 0, 0x8000, 0x18000, 0, 0x20000, 1, 0x00, 0x80},
    {"QuarterStepPending", 15, 0, 0x18000, 2, 0, 0x8000, 0x18000, 0, 0x20000, 3, 0x00, 0x80},
    // the start state: three quarter steps
    {"FreshSymbolFour", 0, 0, 0x20000, 0, 4, 58254, 72817, 7280, 123784, 3, 0x00, 0x80},
};
// clang-format on

class EncoderRenorm : public KernelTest, public ::testing::WithParamInterface<RenormCase> {};

TEST_P(EncoderRenorm, SettlesBitsAtTheBoundary) {
  const RenormCase& c = GetParam();
  Coder coder("body", Coder::Write, 32768);
  ASSERT_TRUE(coder.ok());
  AdaptiveModel& m = coder->modeModels[0];
  for (int k = 0; k < c.warmUp; ++k) norv::modelUpdate(m, m.symbolToIndex[0]);
  // The narrowing that the case relies on, from the model's slice.
  const int32_t idx = m.symbolToIndex[c.symbol];
  const uint32_t range = c.high - c.low;
  ASSERT_EQ(c.low + range * m.cumFreq[idx] / m.cumFreq[0], c.narrowedLow);
  ASSERT_EQ(c.low + range * m.cumFreq[idx - 1] / m.cumFreq[0], c.narrowedHigh);

  coder->low = c.low;
  coder->high = c.high;
  coder->pendingBits = c.pending;
  ASSERT_EQ(encodeSymbol(*coder, m, c.symbol), FLT_OK);
  EXPECT_EQ(coder->low, c.low2);
  EXPECT_EQ(coder->high, c.high2);
  EXPECT_EQ(coder->pendingBits, c.pending2);
  EXPECT_EQ(coder->bitByte, c.bitByte);
  EXPECT_EQ(coder->bitMask, c.bitMask);
  EXPECT_EQ(coder->ioPos, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, EncoderRenorm, ::testing::ValuesIn(RENORM_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// renormalise() in one step against doubling one bit at a time as the format
// describes it: every low with narrow slices (long runs of doublings, the
// one-wide slice with its 17), slices on and around the halves and quarters,
// and random ones.
TEST(Renormalise, MatchesDoublingBitByBit) {
  auto check = [](uint32_t low, uint32_t high) {
    uint32_t l = low, h = high, settled = 0, settledBits = 0, straddled = 0;
    for (;;) {
      if (h <= 0x10000 || l >= 0x10000) {
        const uint32_t bit = l >= 0x10000 ? 1 : 0;
        settledBits = settledBits << 1 | bit;
        ++settled;
        if (bit != 0) {
          l -= 0x10000;
          h -= 0x10000;
        }
      } else if (l >= 0x8000 && h <= 0x18000) {
        ++straddled;
        l -= 0x8000;
        h -= 0x8000;
      } else {
        break;
      }
      l *= 2;
      h *= 2;
    }
    const norv::Renormalised got = norv::renormalise(low, high);
    if (got.low != l || got.high != h || got.settled != settled || got.settledBits != settledBits ||
        got.straddled != straddled) {
      ADD_FAILURE() << "low " << low << " high " << high << ": got " << got.low << " " << got.high
                    << " " << got.settled << " " << got.settledBits << " " << got.straddled
                    << ", expected " << l << " " << h << " " << settled << " " << settledBits << " "
                    << straddled;
      return false;
    }
    return true;
  };
  for (uint32_t low = 0; low < 0x20000; ++low) {
    for (uint32_t width : {1u, 2u, 3u, 5u, 8u, 17u, 100u, 0x801u}) {
      if (low + width <= 0x20000 && !check(low, low + width)) return;
    }
  }
  const std::vector<uint32_t> marks = {0,       1,       0x7FFF,  0x8000,  0x8001,  0xFFFF, 0x10000,
                                       0x10001, 0x17FFF, 0x18000, 0x18001, 0x1FFFF, 0x20000};
  for (uint32_t a : marks) {
    for (uint32_t b : marks) {
      for (int32_t da = -2; da <= 2; ++da) {
        for (int32_t db = -2; db <= 2; ++db) {
          const int64_t low = int64_t{a} + da, high = int64_t{b} + db;
          if (low < 0 || high > 0x20000 || low >= high) continue;
          if (!check(static_cast<uint32_t>(low), static_cast<uint32_t>(high))) return;
        }
      }
    }
  }
  std::mt19937 rng(23);
  for (int k = 0; k < 1000000; ++k) {
    const uint32_t a = static_cast<uint32_t>(rng() % 0x20001),
                   b = static_cast<uint32_t>(rng() % 0x20001);
    if (a == b) continue;
    if (!check(std::min(a, b), std::max(a, b))) return;
  }
}

// The final bit is 1 from low = 0x8000 on, then the pending opposites, then 22 zeros.
TEST_F(EncoderTest, FinishAtTheQuarterPoint) {
  struct Case {
    uint32_t low;
    int32_t pending;
    Bytes body;
  };
  // clang-format off
  const Case cases[] = {
      {0x7FFF, 0, {0x40, 0x00, 0x00}},        // 0 1, 22 zeros
      {0x8000, 0, {0x80, 0x00, 0x00}},        // 1 0, 22 zeros
      {0x7FFF, 2, {0x70, 0x00, 0x00}},        // 0 1 1 1
      {0x7FFF, 7, {0x7F, 0x80, 0x00}},        // 0 and eight 1s: 31 bits
      {0x8000, 7, {0x80, 0x00, 0x00}},        // 1 and eight 0s
      {0x8000, 10, {0x80, 0x00, 0x00, 0x00}}, // 1 and eleven 0s: 34 bits
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "low " << c.low << " pending " << c.pending);
    fault_kernel::removeAllFiles();
    Coder coder("body", Coder::Write, 32768);
    ASSERT_TRUE(coder.ok());
    coder->low = c.low;
    coder->high = 0x18001;
    coder->pendingBits = c.pending;
    ASSERT_EQ(finishEncoding(*coder), FLT_OK);
    EXPECT_EQ(coder->pendingBits, 0);
    coder.close();
    EXPECT_EQ(body(), c.body);
  }
}

// ---- the bit writer and its buffer ---------------------------------------------

uint8_t patternByte(uint32_t k) { return static_cast<uint8_t>(k * 37 + 11); }

FltStatus writeByteBits(CoderState& state, uint8_t byte) { return norv::writeBits(state, byte, 8); }

TEST_F(EncoderTest, FullBufferWaitsForTheNextByte) {
  Coder coder("body", Coder::Write, 32768);
  ASSERT_TRUE(coder.ok());
  for (uint32_t k = 0; k < 32768; ++k) ASSERT_EQ(writeByteBits(*coder, patternByte(k)), FLT_OK);
  EXPECT_EQ(coder->ioPos, 32768u);
  EXPECT_TRUE(ioCalls().empty()) << "a full buffer is written only when the next byte needs room";
  for (uint32_t k = 0; k < 32768; ++k) ASSERT_EQ(coder->ioBuffer[k], patternByte(k));

  const uint8_t next = 0xC3;
  for (int b = 7; b >= 1; --b) ASSERT_EQ(writeBit(*coder, (next >> b) & 1u), FLT_OK);
  EXPECT_TRUE(ioCalls().empty()) << "seven bits do not complete a byte";
  EXPECT_EQ(coder->ioPos, 32768u);
  ASSERT_EQ(writeBit(*coder, next & 1u), FLT_OK);
  EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Write, 32768, 32768}}));
  EXPECT_EQ(coder->ioPos, 1u);
  EXPECT_EQ(coder->ioBuffer[0], next);
  EXPECT_EQ(coder->bitMask, 0x80);
  EXPECT_EQ(coder->bitByte, 0);

  ASSERT_EQ(flushOutput(*coder), FLT_OK);
  EXPECT_EQ(coder->ioPos, 0u);
  ASSERT_EQ(flushOutput(*coder), FLT_OK);  // nothing held: no write
  EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Write, 32768, 32768}, {Op::Write, 1, 1}}));
  coder.close();
  Bytes expected;
  for (uint32_t k = 0; k < 32768; ++k) expected.push_back(patternByte(k));
  expected.push_back(next);
  EXPECT_EQ(body(), expected);
}

TEST_F(EncoderTest, FlushWritesAFullBuffer) {
  Coder coder("body", Coder::Write, 32768);
  ASSERT_TRUE(coder.ok());
  for (uint32_t k = 0; k < 32768; ++k) ASSERT_EQ(writeByteBits(*coder, patternByte(k)), FLT_OK);
  ASSERT_EQ(finishEncoding(*coder), FLT_OK);
  // The full buffer goes out when the first byte of the end needs room; the
  // end's three bytes go with the last flush.
  EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Write, 32768, 32768}, {Op::Write, 3, 3}}));
  coder.close();
  EXPECT_EQ(body().size(), 32771u);
}

TEST_F(EncoderTest, ExactlyFullAtTheEnd) {
  Coder coder("body", Coder::Write, 8);
  ASSERT_TRUE(coder.ok());
  for (uint32_t k = 0; k < 5; ++k) ASSERT_EQ(writeByteBits(*coder, patternByte(k)), FLT_OK);
  ASSERT_EQ(finishEncoding(*coder), FLT_OK);  // 5 + 3 bytes: full, written by the flush
  EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Write, 8, 8}}));
}

// A failed or short write is FLT_ERR_WRITE at every place that writes.
TEST_F(EncoderTest, FailedWrites) {
  for (bool shortWrite : {false, true}) {
    SCOPED_TRACE(shortWrite ? "short write" : "failed write");
    fault_kernel::Plan plan;
    (shortWrite ? plan.shortWriteAt : plan.failWriteAt) = 1;
    {
      Coder coder("body", Coder::Write, 4);
      ASSERT_TRUE(coder.ok());
      for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(writeByteBits(*coder, 0xAA), FLT_OK);
      fault_kernel::reset(plan);
      ASSERT_EQ(norv::writeBits(*coder, 0x7F, 7), FLT_OK);
      EXPECT_EQ(norv::writeBits(*coder, 1, 1), FLT_ERR_WRITE) << "in writeBits at the full buffer";
    }
    {
      Coder coder("body", Coder::Write, 4);
      ASSERT_TRUE(coder.ok());
      ASSERT_EQ(writeByteBits(*coder, 0xAA), FLT_OK);
      fault_kernel::reset(plan);
      EXPECT_EQ(flushOutput(*coder), FLT_ERR_WRITE) << "in flushOutput";
    }
    {
      Coder coder("body", Coder::Write, 32768);
      ASSERT_TRUE(coder.ok());
      fault_kernel::reset(plan);
      EXPECT_EQ(finishEncoding(*coder), FLT_ERR_WRITE) << "in finishEncoding";
    }
    {
      // 0 1 1 1 1 ... : the owed bits fill a one-byte buffer at once, in
      // one piece and in the pieces of a longer chain.
      for (int32_t pending : {20, 60}) {
        Coder coder("body", Coder::Write, 1);
        ASSERT_TRUE(coder.ok());
        ASSERT_EQ(norv::writeBits(*coder, 0, 8), FLT_OK);
        coder->pendingBits = pending;
        fault_kernel::reset(plan);
        EXPECT_EQ(state_coding::putSettled(*coder, 0, 1), FLT_ERR_WRITE)
            << "in putSettled, " << pending << " owed";
      }
    }
  }
}

// ---- whole streams -----------------------------------------------------------

struct EncodeTrace {
  FltStatus status = FLT_OK;
  size_t failedAt = 0;  // index of the failing symbol; the sequence's size for finishEncoding
  std::vector<literal::Registers> after;
  std::vector<uint64_t> doublingsAfter;
  std::vector<uint64_t> bytesAfter;  // bytes completed (written or held) after each symbol
  bool modelKeptOnFailure = true;
};

// Encodes a sequence over a coder's 83 models and finishes, stopping at the
// first failure.
EncodeTrace encodeWithFilter(const std::vector<Coded>& sequence, uint32_t capacity,
                             bool watchModels = false) {
  EncodeTrace trace;
  Coder coder("body", Coder::Write, capacity);
  if (!coder.ok()) {
    trace.status = FLT_ERR_NO_MEMORY;
    return trace;
  }
  uint64_t written = 0;
  size_t seenCalls = fault_kernel::calls().size();
  for (size_t k = 0; k < sequence.size(); ++k) {
    AdaptiveModel& m = coder.model(sequence[k].model);
    const ModelSnapshot before = watchModels ? snapshot(m) : ModelSnapshot{};
    const FltStatus status = encodeSymbol(*coder, m, sequence[k].symbol);
    if (status != FLT_OK) {
      trace.status = status;
      trace.failedAt = k;
      trace.modelKeptOnFailure = !watchModels || snapshot(m) == before;
      return trace;
    }
    const auto& calls = fault_kernel::calls();
    for (; seenCalls < calls.size(); ++seenCalls) {
      if (calls[seenCalls].op == Op::Write && calls[seenCalls].result > 0) {
        written += static_cast<uint64_t>(calls[seenCalls].result);
      }
    }
    trace.after.push_back({coder->low, coder->high});
    trace.doublingsAfter.push_back(doublingsSoFar(*coder, written));
    trace.bytesAfter.push_back(written + coder->ioPos);
  }
  trace.failedAt = sequence.size();
  trace.status = finishEncoding(*coder);
  return trace;
}

// Settled bits go out in one call as they would bit by bit: the same bytes,
// the same stores at the same points, the same partial byte after it. The
// owed bits run from none to chains longer than one call takes; with no bit
// settled they stay owed.
TEST_F(EncoderTest, SettledBitsMatchTheBitWriter) {
  struct Case {
    uint32_t lead;    // bits already in bitByte
    int32_t pending;  // opposite bits owed
    uint32_t count;   // settled bits
    uint32_t bits;
  };
  const Case cases[] = {
      {0, 0, 0, 0},         {5, 9, 0, 0},     {0, 30, 0, 0}, {0, 0, 1, 1},   {0, 0, 8, 0xA5},
      {3, 0, 17, 0x1ABCD},  {7, 0, 9, 0x155}, {0, 1, 1, 0},  {5, 3, 4, 0x9}, {2, 7, 17, 0x10001},
      {6, 7, 17, 0x0FFFF},  {1, 22, 2, 0x2},  {4, 23, 1, 1}, {0, 23, 2, 1},  {3, 31, 5, 0x10},
      {7, 60, 17, 0x1F0F0}, {2, 100, 3, 0x3}};
  for (const Case& c : cases) {
    for (uint32_t capacity : {1u, 3u, 4u, 32768u}) {
      SCOPED_TRACE(testing::Message() << "lead " << c.lead << " pending " << c.pending << " count "
                                      << c.count << " capacity " << capacity);
      fault_kernel::removeAllFiles();
      Coder fast("fast", Coder::Write, capacity);
      Coder slow("slow", Coder::Write, capacity);
      ASSERT_TRUE(fast.ok() && slow.ok());
      for (uint32_t i = 0; i < c.lead; ++i) {
        ASSERT_EQ(writeBit(*fast, i & 1), FLT_OK);
        ASSERT_EQ(writeBit(*slow, i & 1), FLT_OK);
      }
      fast->pendingBits = c.pending;
      slow->pendingBits = c.pending;
      fault_kernel::reset();
      ASSERT_EQ(state_coding::putSettled(*fast, c.bits, c.count), FLT_OK);
      const uint32_t fastWrites = fault_kernel::counters().writes;
      fault_kernel::reset();
      if (c.count != 0) {
        uint32_t i = c.count - 1;
        ASSERT_EQ(writeBitPlusPending(*slow, (c.bits >> i) & 1), FLT_OK);
        while (i-- > 0) ASSERT_EQ(writeBit(*slow, (c.bits >> i) & 1), FLT_OK);
      }
      EXPECT_EQ(fastWrites, fault_kernel::counters().writes);
      EXPECT_EQ(fast->pendingBits, slow->pendingBits);
      EXPECT_EQ(fast->bitByte, slow->bitByte);
      EXPECT_EQ(fast->bitMask, slow->bitMask);
      ASSERT_EQ(fast->ioPos, slow->ioPos);
      EXPECT_EQ(Bytes(fast->ioBuffer, fast->ioBuffer + fast->ioPos),
                Bytes(slow->ioBuffer, slow->ioBuffer + slow->ioPos));
      fast.close();
      slow.close();
      EXPECT_EQ(fault_kernel::fileBytes("fast"), fault_kernel::fileBytes("slow"));
    }
  }
}

// Page-like random sequences over all 83 models, with rescales: the body and
// the registers after every symbol agree with the literal coder, whatever the
// buffer size, and the writes come one per full buffer.
TEST_F(EncoderTest, RandomSequencesMatchTheLiteralCoder) {
  for (uint32_t seed : {1u, 2u}) {
    const std::vector<Coded> sequence = randomSequence(seed, 120000);
    const literal::Encoder expected = literal::encodeAll(sequence);
    const uint64_t s = expected.doublings;
    ASSERT_EQ(expected.body.size(), (s + 24) / 8);
    for (uint32_t capacity : {32768u, 4096u, 13u, 1u}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " capacity " << capacity);
      fault_kernel::removeAllFiles();
      fault_kernel::reset();
      const EncodeTrace trace = encodeWithFilter(sequence, capacity);
      ASSERT_EQ(trace.status, FLT_OK);
      size_t firstDiff = 0;
      while (firstDiff < sequence.size() && trace.after[firstDiff] == expected.after[firstDiff] &&
             trace.doublingsAfter[firstDiff] == expected.doublingsAfter[firstDiff]) {
        ++firstDiff;
      }
      ASSERT_EQ(firstDiff, sequence.size()) << "registers differ after this symbol";
      const Bytes got = body();
      ASSERT_EQ(got.size(), expected.body.size());
      EXPECT_TRUE(got == expected.body);

      const std::vector<IoCall> io = ioCalls();
      const size_t full = expected.body.size() / capacity;
      const uint32_t rest = static_cast<uint32_t>(expected.body.size() % capacity);
      ASSERT_EQ(io.size(), full + (rest != 0 ? 1 : 0));
      for (size_t k = 0; k < full; ++k) {
        ASSERT_EQ(io[k], (IoCall{Op::Write, capacity, capacity})) << k;
      }
      if (rest != 0) {
        EXPECT_EQ(io.back(), (IoCall{Op::Write, rest, rest}));
      }
    }
  }
}

// Write k of a stream, failed or short: the symbol that completes the byte
// after the k-th full buffer returns FLT_ERR_WRITE and leaves its model as it
// was; every symbol before it succeeds; the file holds exactly the good
// bytes before that write (or the short write's part of it).
TEST_F(EncoderTest, EveryWriteFailedInTurn) {
  const std::vector<Coded> sequence = randomSequence(7, 3000);
  const uint32_t capacity = 13;
  fault_kernel::reset();
  const EncodeTrace good = encodeWithFilter(sequence, capacity);
  ASSERT_EQ(good.status, FLT_OK);
  const Bytes goodBody = body();
  const uint32_t writes = static_cast<uint32_t>((goodBody.size() + capacity - 1) / capacity);
  ASSERT_GT(writes, 20u);

  for (bool shortWrite : {false, true}) {
    for (uint32_t k = 1; k <= writes; ++k) {
      SCOPED_TRACE(testing::Message() << (shortWrite ? "short" : "failed") << " write " << k);
      // The k-th write goes out when byte k * capacity + 1 completes; the last
      // one is the flush at the end of the stream.
      size_t expectedAt = sequence.size();
      if (k < writes) {
        expectedAt = 0;
        while (expectedAt < sequence.size() &&
               good.bytesAfter[expectedAt] <= uint64_t{k} * capacity) {
          ++expectedAt;
        }
      }
      fault_kernel::removeAllFiles();
      fault_kernel::Plan plan;
      (shortWrite ? plan.shortWriteAt : plan.failWriteAt) = k;
      fault_kernel::reset(plan);
      const EncodeTrace failed = encodeWithFilter(sequence, capacity, true);
      ASSERT_EQ(failed.status, FLT_ERR_WRITE);
      ASSERT_EQ(failed.failedAt, expectedAt);
      EXPECT_TRUE(failed.modelKeptOnFailure);
      EXPECT_EQ(fault_kernel::counters().writes, k) << "no write after the failed one";
      const size_t kept = (k - 1) * capacity + (shortWrite ? capacity - 1 : 0);
      const size_t keptOfLast = shortWrite && k == writes ? goodBody.size() - 1 : kept;
      EXPECT_EQ(body(), Bytes(goodBody.begin(),
                              goodBody.begin() + static_cast<std::ptrdiff_t>(keptOfLast)));
    }
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The arithmetic decoder and its bit reader: priming and the golden bodies,
// slice boundaries, round trips over all 83 models at many buffer sizes with
// the registers and the bits taken checked after every symbol, bodies cut at
// every length, failed reads, and garbage that must decode without failing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/coder_test_support.h"

using namespace coder_test;
using fault_kernel::Op;
using norv::startDecoding;
using state_coding::decodeSymbol;

namespace {

using Bytes = std::vector<uint8_t>;

class DecoderTest : public KernelTest {};

std::string putBody(const Bytes& bytes) {
  fault_kernel::putFile("body", bytes);
  return "body";
}

// A decoder over `bytes`, primed, with the kernel's log and plan started afresh.
struct Decoder {
  explicit Decoder(const Bytes& bytes, uint32_t capacity = 32768,
                   const fault_kernel::Plan& plan = {})
      : coder(putBody(bytes), Coder::Read, capacity) {
    fault_kernel::reset(plan);
    if (coder.ok()) primeStatus = startDecoding(*coder);
  }
  uint64_t bitsTaken() { return coder_test::bitsTaken(*coder, bytesDelivered()); }
  Coder coder;
  FltStatus primeStatus = FLT_ERR_NO_MEMORY;
};

TEST_F(DecoderTest, PrimingTakesSeventeenBits) {
  for (uint32_t capacity : {32768u, 1u}) {
    SCOPED_TRACE(capacity);
    Decoder d({0x40, 0x00, 0x00}, capacity);
    ASSERT_EQ(d.primeStatus, FLT_OK);
    EXPECT_EQ(d.coder->value, 0x8000u);
    EXPECT_EQ(d.coder->bitMask, 0x80);  // the first bit of the third byte
    EXPECT_EQ(d.bitsTaken(), 17u);
    if (capacity == 1) {
      EXPECT_EQ(ioCalls(),
                (std::vector<IoCall>{{Op::Read, 1, 1}, {Op::Read, 1, 1}, {Op::Read, 1, 1}}));
    } else {
      EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Read, 32768, 3}}));
    }
  }
}

TEST_F(DecoderTest, SymbolFourTwice) {
  Decoder d({0x8A, 0x00, 0x00}, 1);
  ASSERT_EQ(d.primeStatus, FLT_OK);
  EXPECT_EQ(d.coder->value, 0x11400u);
  int32_t symbol = -1;
  ASSERT_EQ(decodeSymbol(*d.coder, d.coder->modeModels[40], symbol), FLT_OK);
  EXPECT_EQ(symbol, 4);
  EXPECT_EQ(d.coder->low, 7280u);
  EXPECT_EQ(d.coder->high, 123784u);
  EXPECT_EQ(d.bitsTaken(), 20u);
  ASSERT_EQ(decodeSymbol(*d.coder, d.coder->modeModels[40], symbol), FLT_OK);
  EXPECT_EQ(symbol, 4);
  EXPECT_EQ(d.coder->low, 8716u);
  EXPECT_EQ(d.coder->high, 101920u);
  EXPECT_EQ(d.bitsTaken(), 22u);
  EXPECT_EQ(d.coder->bitMask, 0x04);
  EXPECT_EQ(ioCalls().size(), 3u) << "no byte beyond the body";
  EXPECT_EQ(d.coder->modeModels[40].freq[1], 3u);
}

TEST_F(DecoderTest, SymbolFourOnce) {
  Decoder d({0x78, 0x00, 0x00}, 1);
  ASSERT_EQ(d.primeStatus, FLT_OK);
  EXPECT_EQ(d.coder->value, 0xF000u);
  int32_t symbol = -1;
  ASSERT_EQ(decodeSymbol(*d.coder, d.coder->modeModels[40], symbol), FLT_OK);
  EXPECT_EQ(symbol, 4);
  EXPECT_EQ(d.coder->low, 7280u);
  EXPECT_EQ(d.coder->high, 123784u);
  EXPECT_EQ(d.bitsTaken(), 20u);
  EXPECT_EQ(d.coder->bitMask, 0x10);
  EXPECT_EQ(ioCalls().size(), 3u);
}

TEST_F(DecoderTest, TwoBytesCannotPrime) {
  Decoder shortBody({0x40, 0x00});
  EXPECT_EQ(shortBody.primeStatus, FLT_ERR_READ);
  fault_kernel::Plan plan;
  plan.failReadAt = 1;
  Decoder failing({0x40, 0x00, 0x00}, 32768, plan);
  EXPECT_EQ(failing.primeStatus, FLT_ERR_READ);
}

// Bits come most significant first, bytes in file order; a read is made only
// when the buffer is used up, and the end of the file is FLT_ERR_READ.
TEST_F(DecoderTest, ReadBitsTakesBytesInOrder) {
  const Bytes bytes = {0x8A, 0x01, 0xF0};
  Coder coder(putBody(bytes), Coder::Read, 2);
  ASSERT_TRUE(coder.ok());
  fault_kernel::reset();
  for (size_t k = 0; k < 24; ++k) {
    uint32_t bit = 7;
    ASSERT_EQ(state_coding::readBits(*coder, 1, bit), FLT_OK) << k;
    EXPECT_EQ(bit, (bytes[k / 8] >> (7 - k % 8)) & 1u) << k;
    EXPECT_EQ(ioCalls().size(), k < 16 ? 1u : 2u) << k;
  }
  uint32_t bit = 7;
  EXPECT_EQ(state_coding::readBits(*coder, 1, bit), FLT_ERR_READ);
  EXPECT_EQ(ioCalls(), (std::vector<IoCall>{{Op::Read, 2, 2}, {Op::Read, 2, 1}, {Op::Read, 2, 0}}));
}

// Every slice includes its lower end and excludes its upper one: for each
// symbol, the lowest and the highest value of the encoder's sub-interval
// decode to it, the value just below decodes to the next index, and the
// registers afterwards are the encoder's. Register settings include the
// renormalisation boundaries (high exactly 0x10000, low exactly 0x10000, low
// and high exactly on the quarters).
TEST_F(DecoderTest, SliceBoundaries) {
  struct Setting {
    uint32_t low, high;
    int warmUp;  // symbol 0 coded this often first, so that the slices differ
  };
  std::vector<Setting> settings = {{0, 0x20000, 0},       {0, 0x12000, 0},
                                   {0x4000, 0x1F000, 0},  {0, 0x18000, 15},
                                   {0x7FFF, 0x18001, 40}, {0xFFFF, 0x10001 + 0x8000, 200},
                                   {0, 0x20000, 32758},   {0x1234, 0x1ABCD, 1000}};
  std::mt19937 rng(11);
  for (int k = 0; k < 6; ++k) {
    // Any state the encoder can leave: low < half < high, not inside the quarters.
    uint32_t low = static_cast<uint32_t>(rng() % 0x10000),
             high = static_cast<uint32_t>(0x10001 + rng() % 0x10000);
    if (low >= 0x8000 && high <= 0x18000) high = static_cast<uint32_t>(0x18001 + rng() % 0x7FFF);
    settings.push_back({low, high, static_cast<int>(rng() % 3000)});
  }
  // Bits for the renormalisations: plenty of anything.
  Bytes bits(1 << 17);
  for (size_t k = 0; k < bits.size(); ++k) bits[k] = static_cast<uint8_t>(rng());
  Decoder d(bits);
  ASSERT_EQ(d.primeStatus, FLT_OK);

  for (int32_t n : {1, 2, 3, 4, 5, 9, 104}) {
    for (const Setting& s : settings) {
      SCOPED_TRACE(testing::Message() << "n " << n << " low " << s.low << " high " << s.high
                                      << " warm-up " << s.warmUp);
      for (int32_t symbol = 0; symbol < n; ++symbol) {
        for (int which = 0; which < 3; ++which) {
          AdaptiveModel m{};
          ASSERT_EQ(norv::modelInit(m, n), FLT_OK);
          literal::Model lm(n);
          for (int w = 0; w < s.warmUp; ++w) {
            norv::modelUpdate(m, m.symbolToIndex[0]);
            lm.update(lm.symbolToIndex[0]);
          }
          const int32_t idx = lm.symbolToIndex[static_cast<size_t>(symbol)];
          const uint32_t range = s.high - s.low;
          const uint32_t sliceLow =
              s.low + range * lm.cumFreq[static_cast<size_t>(idx)] / lm.cumFreq[0];
          const uint32_t sliceHigh =
              s.low + range * lm.cumFreq[static_cast<size_t>(idx - 1)] / lm.cumFreq[0];
          uint32_t value = which == 0 ? sliceLow : sliceHigh - 1;
          int32_t expectedSymbol = symbol;
          literal::Encoder e;
          e.low = s.low;
          e.high = s.high;
          if (which == 2) {
            if (idx == n) {
              norv::modelRelease(m);
              continue;
            }
            value = sliceLow - 1;
            expectedSymbol = lm.indexToSymbol[static_cast<size_t>(idx + 1)];
          }
          e.encode(lm, expectedSymbol);

          d.coder->low = s.low;
          d.coder->high = s.high;
          d.coder->value = value;
          int32_t got = -1;
          ASSERT_EQ(decodeSymbol(*d.coder, m, got), FLT_OK);
          EXPECT_EQ(got, expectedSymbol) << "value " << value;
          EXPECT_EQ(d.coder->low, e.low) << "value " << value;
          EXPECT_EQ(d.coder->high, e.high) << "value " << value;
          EXPECT_LE(d.coder->low, d.coder->value);
          EXPECT_LT(d.coder->value, d.coder->high);
          EXPECT_EQ(snapshot(m).freq, lm.freq);
          norv::modelRelease(m);
        }
      }
    }
  }
}

// ---- round trips ----------------------------------------------------------

struct DecodeRun {
  FltStatus status = FLT_OK;
  size_t failedAt = 0;    // the failing symbol, or the sequence's size
  size_t firstWrong = 0;  // the first symbol or register that differs, or the size
  std::string wrong;
};

// Decodes `sequence`'s symbols from the body in the kernel's file "body",
// checking each against the literal coder's record.
DecodeRun decodeAndCompare(const std::vector<Coded>& sequence, const literal::Encoder& expected,
                           uint32_t capacity, const fault_kernel::Plan& plan = {}) {
  DecodeRun run;
  Coder coder("body", Coder::Read, capacity);
  fault_kernel::reset(plan);
  run.status = startDecoding(*coder);
  run.firstWrong = sequence.size();
  if (run.status != FLT_OK) return run;
  uint64_t delivered = 0;
  size_t seenCalls = 0;
  for (size_t k = 0; k < sequence.size(); ++k) {
    int32_t symbol = -1;
    run.status = decodeSymbol(*coder, coder.model(sequence[k].model), symbol);
    if (run.status != FLT_OK) {
      run.failedAt = k;
      return run;
    }
    const auto& calls = fault_kernel::calls();
    for (; seenCalls < calls.size(); ++seenCalls) {
      if (calls[seenCalls].op == Op::Read && calls[seenCalls].result > 0) {
        delivered += static_cast<uint64_t>(calls[seenCalls].result);
      }
    }
    const uint64_t taken = bitsTaken(*coder, delivered);
    if (run.firstWrong == sequence.size() &&
        (symbol != sequence[k].symbol || coder->low != expected.after[k].low ||
         coder->high != expected.after[k].high || taken != expected.doublingsAfter[k] + 17)) {
      run.firstWrong = k;
      run.wrong = testing::PrintToString(
          std::vector<uint64_t>{static_cast<uint64_t>(symbol), coder->low, coder->high, taken,
                                static_cast<uint64_t>(sequence[k].symbol), expected.after[k].low,
                                expected.after[k].high, expected.doublingsAfter[k] + 17});
    }
  }
  run.failedAt = sequence.size();
  return run;
}

// Long page-like sequences over all 83 models, written by the literal coder,
// decode to the same symbols with the same registers and the same bit count
// after every symbol, at buffer sizes that do and do not divide the body; the
// reader asks for ioCapacity bytes each time and only when its buffer is used
// up, also when the kernel delivers less than asked.
TEST_F(DecoderTest, RandomSequencesRoundTrip) {
  for (uint32_t seed : {3u, 4u}) {
    const std::vector<Coded> sequence = randomSequence(seed, 150000);
    const literal::Encoder expected = literal::encodeAll(sequence);
    const uint64_t bytesNeeded = (expected.doublings + 17 + 7) / 8;
    struct Reading {
      uint32_t capacity;
      uint32_t piece;  // the most the kernel delivers per read; 0: as asked
    };
    for (Reading r : {Reading{32768, 0}, Reading{4096, 0}, Reading{13, 0}, Reading{7, 0},
                      Reading{1, 0}, Reading{4096, 3}, Reading{2, 1}}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " capacity " << r.capacity << " piece "
                                      << r.piece << " body " << expected.body.size());
      fault_kernel::putFile("body", expected.body);
      fault_kernel::Plan plan;
      plan.readPiece = r.piece;
      const DecodeRun run = decodeAndCompare(sequence, expected, r.capacity, plan);
      ASSERT_EQ(run.status, FLT_OK);
      ASSERT_EQ(run.firstWrong, sequence.size())
          << "symbol, low, high, bits; expected the same: " << run.wrong;

      const std::vector<IoCall> io = ioCalls();
      const uint32_t piece = r.piece != 0 ? r.piece : r.capacity;
      ASSERT_EQ(io.size(), (bytesNeeded + piece - 1) / piece);
      for (size_t k = 0; k + 1 < io.size(); ++k)
        ASSERT_EQ(io[k], (IoCall{Op::Read, r.capacity, piece})) << k;
      EXPECT_EQ(io.back().asked, r.capacity);
    }
  }
}

// A body cut at every length: priming fails below 17 bits; otherwise exactly
// the first symbol that needs a bit past the cut fails with FLT_ERR_READ, and
// every symbol before it decodes right. The same for a failed read.
TEST_F(DecoderTest, BodyCutShortFailsAtTheFirstMissingBit) {
  const std::vector<Coded> sequence = randomSequence(5, 600);
  const literal::Encoder expected = literal::encodeAll(sequence);
  const size_t length = expected.body.size();
  ASSERT_GT(length, 40u);
  for (uint32_t capacity : {1u, 5u, 4096u}) {
    for (size_t cut = 0; cut < length; ++cut) {
      SCOPED_TRACE(testing::Message()
                   << "capacity " << capacity << " cut at " << cut << " of " << length);
      size_t expectedAt = 0;
      while (expectedAt < sequence.size() && expected.doublingsAfter[expectedAt] + 17 <= 8 * cut)
        ++expectedAt;
      ASSERT_LT(expectedAt, sequence.size()) << "every cut loses a bit that the decoder needs";

      fault_kernel::putFile(
          "body",
          Bytes(expected.body.begin(), expected.body.begin() + static_cast<std::ptrdiff_t>(cut)));
      DecodeRun run = decodeAndCompare(sequence, expected, capacity);
      ASSERT_EQ(run.status, FLT_ERR_READ);
      if (8 * cut < 17) {
        EXPECT_EQ(run.failedAt, 0u);
        EXPECT_EQ(run.firstWrong, sequence.size()) << "priming failed, no symbol";
      } else {
        EXPECT_EQ(run.failedAt, expectedAt);
        EXPECT_EQ(run.firstWrong, sequence.size()) << run.wrong;
      }
      EXPECT_EQ(ioCalls().back(), (IoCall{Op::Read, capacity, 0}));

      if (capacity == 1) {
        // The same point when read cut + 1 fails instead of finding the end.
        fault_kernel::putFile("body", expected.body);
        fault_kernel::Plan plan;
        plan.failReadAt = static_cast<uint32_t>(cut + 1);
        run = decodeAndCompare(sequence, expected, capacity, plan);
        ASSERT_EQ(run.status, FLT_ERR_READ);
        EXPECT_EQ(run.failedAt, 8 * cut < 17 ? 0u : expectedAt);
        EXPECT_EQ(ioCalls().back(), (IoCall{Op::Read, 1, -1}));
        EXPECT_EQ(ioCalls().size(), cut + 1) << "no read after the failed one";
      }
    }
  }
}

// The whole body is always enough, and the last byte is always needed.
TEST_F(DecoderTest, LastByteRemovedFailsOnlyNearTheEnd) {
  for (uint32_t seed = 20; seed < 40; ++seed) {
    const std::vector<Coded> sequence = randomSequence(seed, 1 + seed * 37);
    const literal::Encoder expected = literal::encodeAll(sequence);
    fault_kernel::putFile("body", expected.body);
    DecodeRun run = decodeAndCompare(sequence, expected, 4096);
    ASSERT_EQ(run.status, FLT_OK);
    ASSERT_EQ(run.firstWrong, sequence.size());

    Bytes cut = expected.body;
    cut.pop_back();
    fault_kernel::putFile("body", cut);
    run = decodeAndCompare(sequence, expected, 4096);
    ASSERT_EQ(run.status, FLT_ERR_READ) << "seed " << seed;
    size_t expectedAt = 0;
    while (expectedAt < sequence.size() &&
           expected.doublingsAfter[expectedAt] + 17 <= 8 * cut.size()) {
      ++expectedAt;
    }
    EXPECT_EQ(run.failedAt, expectedAt) << "seed " << seed;
    EXPECT_EQ(run.firstWrong, sequence.size());
  }
}

// ---- corrupt bodies --------------------------------------------------------

// Whatever the bits, every decode succeeds until the body is used up, gives a
// symbol of the model, keeps the model's invariants and low <= value < high.
TEST_F(DecoderTest, GarbageNeverFailsNorBreaksInvariants) {
  std::vector<Bytes> bodies;
  bodies.push_back(Bytes(3000, 0x00));
  bodies.push_back(Bytes(3000, 0xFF));
  std::mt19937 rng(99);
  for (int k = 0; k < 6; ++k) {
    Bytes b(2048 + rng() % 4096);
    for (auto& byte : b) byte = static_cast<uint8_t>(rng());
    bodies.push_back(b);
  }
  Bytes sparse(4096, 0);  // mostly zero with a few set bits: long runs of one slice
  for (int k = 0; k < 40; ++k)
    sparse[rng() % sparse.size()] = static_cast<uint8_t>(1u << (rng() % 8));
  bodies.push_back(sparse);

  constexpr size_t MAX_SYMBOLS = 2000000;
  for (size_t b = 0; b < bodies.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "body " << b << " of " << bodies[b].size() << " bytes");
    const bool allOnes = b == 1;
    std::mt19937 pick(static_cast<uint32_t>(100 + b));
    Decoder d(bodies[b], 977);
    ASSERT_EQ(d.primeStatus, FLT_OK);
    CoderState& s = *d.coder;
    size_t decoded = 0;
    FltStatus status = FLT_OK;
    for (; decoded < MAX_SYMBOLS; ++decoded) {
      // Mostly the context of mode 4 after mode 4, as on a page.
      const int32_t which = pick() % 2 == 0 ? 40 : static_cast<int32_t>(pick() % MODEL_COUNT);
      AdaptiveModel& m = modelAt(s, which);
      int32_t symbol = -1;
      status = decodeSymbol(s, m, symbol);
      if (status != FLT_OK) break;
      ASSERT_GE(symbol, 0) << decoded;
      ASSERT_LT(symbol, symbolCountOf(which)) << decoded;
      ASSERT_TRUE(modelInvariantsHold(m)) << decoded;
      ASSERT_LE(s.low, s.value) << decoded;
      ASSERT_LT(s.value, s.high) << decoded;
      ASSERT_LT(s.low, 0x10000u) << decoded;
      ASSERT_GT(s.high, 0x10000u) << decoded;
      ASSERT_LE(s.high, 0x20000u) << decoded;
      ASSERT_FALSE(s.low >= 0x8000 && s.high <= 0x18000) << decoded;
    }
    if (allOnes) {
      // The top slice every time: the favourites grow so strong that the body
      // lasts for millions of symbols.
      EXPECT_EQ(status, FLT_OK);
      continue;
    }
    ASSERT_EQ(status, FLT_ERR_READ)
        << "the body should run out before " << MAX_SYMBOLS << " symbols";
    EXPECT_EQ(bytesDelivered(), bodies[b].size()) << "failed only at the end of the body";
    EXPECT_EQ(ioCalls().back(), (IoCall{Op::Read, 977, 0}));
  }
}

}  // namespace

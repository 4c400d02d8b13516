// SPDX-License-Identifier: Apache-2.0
// The symbol stream: run lengths and their make-up and terminating symbols,
// the reader's sums, the 81 mode contexts and their history, failures that
// leave the history alone, and garbage read through the grammar.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "format/symbol_stream.h"
#include "rows/row_decoder.h"
#include "tests/coder_test_support.h"

using namespace coder_test;
using norv::finishEncoding;
using norv::startDecoding;
using state_coding::decodeMode;
using state_coding::decodeRun;
using state_coding::decodeSymbol;
using state_coding::encodeMode;
using state_coding::encodeRun;
using state_coding::encodeSymbol;

namespace {

using Bytes = std::vector<uint8_t>;

// Codes symbols into an in-memory file named "body" and decodes them with a second coder that
// starts from fresh models. Both sides adapt their models as they go, so a reader agrees with the
// writer only if it takes the same symbols, from the same models, in the same order. The tests
// therefore compare model totals, snapshots and interval registers as well as decoded values.
// Reading follows a fixed order: open a Coder, check ok(), call startDecoding, then decode.
class SymbolStreamTest : public KernelTest {
 protected:
  // Writes what `write` codes into a fresh coder, finished, as the file "body".
  template <typename Write>
  static void writeBody(Write write) {
    Coder coder("body", Coder::Write, 32768);
    ASSERT_TRUE(coder.ok());
    // A fatal assertion inside the callback returns from the callback alone, so finishEncoding
    // still runs after it and the test goes on with the failure recorded.
    write(*coder);
    ASSERT_EQ(finishEncoding(*coder), FLT_OK);
  }
};

// Symbols 0 to 63 end a run and stand for themselves; 64 to 103 are make-up symbols worth 64 *
// (symbol - 63). A run takes 103 (2560) as often as it fits, then at most one smaller make-up
// symbol, then the terminating one, even when that is 0. For 10000: three 103s give 7680, 99 gives
// 2304, and 16 remains.
struct RunCase {
  int32_t length;
  std::vector<int32_t> symbols;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << "run " << c.length; }

// clang-format off
const RunCase RUN_CASES[] = {
    {0, {0}},
    {1, {1}},
    {63, {63}},
    {64, {64, 0}},
    {65, {64, 1}},
    {127, {64, 63}},
    {128, {65, 0}},
    {1728, {90, 0}},
    {2559, {102, 63}},
    {2560, {103, 0}},
    {2623, {103, 63}},
    {2624, {103, 64, 0}},
    {5183, {103, 103, 63}},
    {5184, {103, 103, 64, 0}},
    {10000, {103, 103, 103, 99, 16}},
    {32767, {103, 103, 103, 103, 103, 103, 103, 103, 103, 103, 103, 103, 94, 63}},
};
// clang-format on

class RunSymbols : public SymbolStreamTest, public ::testing::WithParamInterface<RunCase> {};

// The writer's symbols for a run length, recorded by decoding the body one
// symbol at a time with a fresh coder: the same symbols, and nothing after
// them (the decoder's registers and model then equal the writer's).
TEST_P(RunSymbols, WriterCodesTheTableSymbols) {
  const RunCase& c = GetParam();
  ModelSnapshot written;
  uint32_t low = 0, high = 0;
  writeBody([&](CoderState& s) {
    ASSERT_EQ(encodeRun(s, s.oneRunModel, c.length), FLT_OK);
    written = snapshot(s.oneRunModel);
    // The registers are taken before writeBody finishes the coder, because the reader is compared
    // with the state right after the last symbol of the run.
    low = s.low;
    high = s.high;
    EXPECT_EQ(s.zeroRunModel.cumFreq[0], 104u) << "the other run model is not touched";
    EXPECT_EQ(s.lastMode, 4);
    EXPECT_EQ(s.prevMode, 4);
  });
  // The total of a fresh run model is 104, one for each symbol, and each coded symbol adds one.
  // Length 2624 codes as 103, 64, 0, so its total becomes 107.
  EXPECT_EQ(written.cumFreq[0], 104u + c.symbols.size()) << "symbols coded";

  Coder reader("body", Coder::Read, 32768);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(startDecoding(*reader), FLT_OK);
  std::vector<int32_t> got;
  for (size_t k = 0; k < c.symbols.size(); ++k) {
    int32_t symbol = -1;
    ASSERT_EQ(decodeSymbol(*reader, reader->oneRunModel, symbol), FLT_OK);
    got.push_back(symbol);
  }
  EXPECT_EQ(got, c.symbols);
  // Equal models and registers show that the reader stands exactly where the writer stopped; an
  // additional symbol from the writer would have moved its total and interval past the reader's.
  EXPECT_EQ(snapshot(reader->oneRunModel), written);
  EXPECT_EQ(reader->low, low);
  EXPECT_EQ(reader->high, high);
}

TEST_P(RunSymbols, ReaderAddsThemUp) {
  const RunCase& c = GetParam();
  writeBody([&](CoderState& s) {
    ASSERT_EQ(encodeRun(s, s.zeroRunModel, c.length), FLT_OK);
    ASSERT_EQ(encodeRun(s, s.zeroRunModel, 7), FLT_OK);  // the next run follows at once
  });
  Coder reader("body", Coder::Read, 32768);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(startDecoding(*reader), FLT_OK);
  int32_t length = -1;
  ASSERT_EQ(decodeRun(*reader, reader->zeroRunModel, length), FLT_OK);
  EXPECT_EQ(length, c.length);
  // The second run decodes as 7 only if the first stopped at its own terminating symbol and left
  // the model adapted as the writer's was.
  ASSERT_EQ(decodeRun(*reader, reader->zeroRunModel, length), FLT_OK);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(reader->oneRunModel.cumFreq[0], 104u);
}

INSTANTIATE_TEST_SUITE_P(Table, RunSymbols, ::testing::ValuesIn(RUN_CASES),
                         [](const auto& p) { return "Length" + std::to_string(p.param.length); });

// The reader takes any make-up symbols before the terminating one, also
// sequences the writer never makes, and adds them all up, however long the
// sum: the row clips it, not the run.
TEST_F(SymbolStreamTest, ReaderSums) {
  // The symbols are coded one by one, since encodeRun would not produce these sequences: for 128
  // it codes 65, 0 and not 64, 64, 0.
  struct Case {
    std::vector<int32_t> symbols;
    int32_t length;
  };
  // clang-format off
  const Case cases[] = {
      {{64, 64, 0}, 128},
      {{103, 1}, 2561},
      {{64, 103, 103, 63}, 64 + 5120 + 63},
      {{103, 103, 5}, 5125},
      {{64, 10}, 74},
      {{103, 103, 103, 103, 103, 103, 103, 103, 103, 103, 0}, 25600},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.symbols));
    fault_kernel::removeAllFiles();
    writeBody([&](CoderState& s) {
      for (int32_t symbol : c.symbols) ASSERT_EQ(encodeSymbol(s, s.zeroRunModel, symbol), FLT_OK);
      ASSERT_EQ(encodeSymbol(s, s.zeroRunModel, 42), FLT_OK);  // a marker after them
    });
    Coder reader("body", Coder::Read, 32768);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(startDecoding(*reader), FLT_OK);
    int32_t length = -1;
    ASSERT_EQ(decodeRun(*reader, reader->zeroRunModel, length), FLT_OK);
    EXPECT_EQ(length, c.length);
    // This total must be checked before the marker is decoded, as the marker adds one more. It
    // counts the symbols that the run consumed, the terminating one included.
    EXPECT_EQ(reader->zeroRunModel.cumFreq[0], 104u + c.symbols.size());
    int32_t next = -1;
    ASSERT_EQ(decodeSymbol(*reader, reader->zeroRunModel, next), FLT_OK);
    EXPECT_EQ(next, 42);
  }
}

// A run of more make-up symbols than 32 bits can add up saturates, far above
// any row, takes every symbol, and the stream stays in step.
TEST_F(SymbolStreamTest, ReaderSumSaturates) {
  // 2560 * 838861 passes 2^31.
  constexpr int32_t kMakeUps = 900000;
  // The terminating symbol is added on top of the saturated sum, so 0 and 63 give the smallest and
  // the largest result that a saturated run can have.
  for (int32_t last : {0, 63}) {
    SCOPED_TRACE(last);
    fault_kernel::removeAllFiles();
    writeBody([&](CoderState& s) {
      for (int32_t i = 0; i < kMakeUps; ++i)
        ASSERT_EQ(encodeSymbol(s, s.zeroRunModel, 103), FLT_OK);
      ASSERT_EQ(encodeSymbol(s, s.zeroRunModel, last), FLT_OK);
      ASSERT_EQ(encodeRun(s, s.zeroRunModel, 7), FLT_OK);
    });
    Coder reader("body", Coder::Read, 32768);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(startDecoding(*reader), FLT_OK);
    int32_t length = -1;
    ASSERT_EQ(decodeRun(*reader, reader->zeroRunModel, length), FLT_OK);
    EXPECT_EQ(length, norv::RUN_SATURATED + last);
    EXPECT_GT(length, static_cast<int32_t>(norv::MAX_DECODE_WIDTH));
    ASSERT_EQ(decodeRun(*reader, reader->zeroRunModel, length), FLT_OK);
    EXPECT_EQ(length, 7);
  }
}

// Mode symbols go with modeModels[lastMode + 9 * prevMode]; run symbols leave
// the history alone; both sides keep the same history.
TEST_F(SymbolStreamTest, ModeContexts) {
  const std::vector<int32_t> modes = {4, 0, 8, 1, 7, 7, 3};
  // Contexts: (4,4) 40 twice; then (prev 4, last 0) 36; (0, 8) 8; (8, 1) 73; (1, 7) 16; (7, 7) 70.
  const std::vector<int32_t> contexts = {40, 40, 36, 8, 73, 16, 70};
  std::vector<ModelSnapshot> written;
  writeBody([&](CoderState& s) {
    for (size_t k = 0; k < modes.size(); ++k) {
      // The context is checked before coding because encodeMode moves the history on: the old
      // lastMode becomes prevMode and the new mode becomes lastMode.
      ASSERT_EQ(s.lastMode + 9 * s.prevMode, contexts[k]);
      const uint32_t before = s.modeModels[contexts[k]].cumFreq[0];
      ASSERT_EQ(encodeMode(s, modes[k]), FLT_OK);
      EXPECT_EQ(s.modeModels[contexts[k]].cumFreq[0], before + 1) << "mode " << k;
      EXPECT_EQ(s.lastMode, modes[k]);
      // Mode 0 occurs once in the list, straight after the opening 4, which is why the history
      // expected below can be written as the constants 0 and 4.
      if (modes[k] == 0) {
        ASSERT_EQ(encodeRun(s, s.zeroRunModel, 300), FLT_OK);
        ASSERT_EQ(encodeRun(s, s.oneRunModel, 0), FLT_OK);
        EXPECT_EQ(s.lastMode, 0) << "runs do not touch the history";
        EXPECT_EQ(s.prevMode, 4);
      }
    }
    int used = 0;
    // A mode model starts with a total of 9, so any other total marks it as used. Seven modes use
    // six models because context 40 serves twice, which also takes its total to 9 + 2 = 11.
    for (const AdaptiveModel& m : s.modeModels) used += m.cumFreq[0] != 9 ? 1 : 0;
    EXPECT_EQ(used, 6);
    EXPECT_EQ(s.modeModels[40].cumFreq[0], 11u);
    for (const AdaptiveModel& m : s.modeModels) written.push_back(snapshot(m));
  });

  Coder reader("body", Coder::Read, 32768);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(startDecoding(*reader), FLT_OK);
  for (size_t k = 0; k < modes.size(); ++k) {
    int32_t mode = -1;
    ASSERT_EQ(decodeMode(*reader, mode), FLT_OK);
    EXPECT_EQ(mode, modes[k]);
    EXPECT_EQ(reader->lastMode, modes[k]);
    EXPECT_EQ(reader->prevMode, k == 0 ? 4 : modes[k - 1]);
    if (mode == 0) {
      int32_t run = -1;
      ASSERT_EQ(decodeRun(*reader, reader->zeroRunModel, run), FLT_OK);
      EXPECT_EQ(run, 300);
      ASSERT_EQ(decodeRun(*reader, reader->oneRunModel, run), FLT_OK);
      EXPECT_EQ(run, 0);
    }
  }
  // All 81 models are compared, so a reader that adapted a model the writer never used would be
  // caught too.
  for (size_t m = 0; m < 81; ++m)
    EXPECT_EQ(snapshot(reader->modeModels[m]), written[m]) << "model " << m;
}

// A failed mode symbol leaves the history as it was, on both sides.
TEST_F(SymbolStreamTest, FailuresKeepTheHistory) {
  {
    Coder coder("body", Coder::Write, 1);
    ASSERT_TRUE(coder.ok());
    fault_kernel::Plan plan;
    plan.failWriteAt = 1;
    fault_kernel::reset(plan);
    std::mt19937 rng(5);
    FltStatus status = FLT_OK;
    int32_t last = 0, prev = 0;
    // A symbol need not settle enough bits to cause a write, so several may succeed before the
    // planned failure shows. The history is saved before each attempt; after the loop, last and
    // prev hold what it was just before the failing symbol.
    for (int k = 0; k < 1000 && status == FLT_OK; ++k) {
      last = coder->lastMode;
      prev = coder->prevMode;
      status = encodeMode(*coder, static_cast<int32_t>(rng() % 9));
    }
    ASSERT_EQ(status, FLT_ERR_WRITE);
    EXPECT_EQ(coder->lastMode, last);
    EXPECT_EQ(coder->prevMode, prev);
  }
  {
    // A long run fails at its first failing symbol.
    Coder coder("body", Coder::Write, 1);
    ASSERT_TRUE(coder.ok());
    fault_kernel::Plan plan;
    plan.failWriteAt = 1;
    fault_kernel::reset(plan);
    // The whole run would take 41 symbols: 39 times 103 for 99840, then 65 for 128 and 32 to end.
    // That would bring the total to 145, above the limit tested next.
    EXPECT_EQ(encodeRun(*coder, coder->zeroRunModel, 100000), FLT_ERR_WRITE);
    EXPECT_LT(coder->zeroRunModel.cumFreq[0], 104u + 40u) << "stopped before the end of the run";
  }
  writeBody([&](CoderState& s) {
    // Each of these modes falls in a context not used before, where nine equal choices cost about
    // 3.17 bits. The eight need about 25 bits, more than the 24 left after the cut to three bytes.
    for (int32_t mode : {1, 2, 3, 5, 6, 7, 8, 0}) ASSERT_EQ(encodeMode(s, mode), FLT_OK);
  });
  Bytes cut = fault_kernel::fileBytes("body");
  cut.resize(3);
  fault_kernel::putFile("body", cut);
  Coder reader("body", Coder::Read, 32768);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(startDecoding(*reader), FLT_OK);
  FltStatus status = FLT_OK;
  int32_t last = 0, prev = 0;
  for (int k = 0; k < 8 && status == FLT_OK; ++k) {
    last = reader->lastMode;
    prev = reader->prevMode;
    int32_t mode = -1;
    status = decodeMode(*reader, mode);
  }
  ASSERT_EQ(status, FLT_ERR_READ);
  EXPECT_EQ(reader->lastMode, last);
  EXPECT_EQ(reader->prevMode, prev);
  reader.close();

  // A run cut short returns nothing.
  writeBody([&](CoderState& s) { ASSERT_EQ(encodeRun(s, s.zeroRunModel, 100000), FLT_OK); });
  cut = fault_kernel::fileBytes("body");
  cut.resize(6);
  fault_kernel::putFile("body", cut);
  Coder runReader("body", Coder::Read, 32768);
  ASSERT_TRUE(runReader.ok());
  ASSERT_EQ(startDecoding(*runReader), FLT_OK);
  // The odd starting value shows whether decodeRun writes to its output on failure; a partial sum
  // must not reach the caller.
  int32_t run = 12345;
  EXPECT_EQ(decodeRun(*runReader, runReader->zeroRunModel, run), FLT_ERR_READ);
  EXPECT_EQ(run, 12345);
}

// Modes and runs shaped like pages round-trip through the grammar.
TEST_F(SymbolStreamTest, RandomModesAndRunsRoundTrip) {
  // The runs and their order have meaning only for mode 0; other modes are coded without any run
  // after them.
  struct Item {
    int32_t mode;
    int32_t first, second;
    bool zeroFirst;
  };
  std::mt19937 rng(17);
  auto runLength = [&]() -> int32_t {
    // Six in ten runs fit in one terminating symbol, three in ten lie below 2700 and so reach both
    // sides of 2560, and the rest may need several 103s.
    const uint32_t kind = static_cast<uint32_t>(rng() % 10);
    if (kind < 6) return static_cast<int32_t>(rng() % 64);
    if (kind < 9) return static_cast<int32_t>(rng() % 2700);
    return static_cast<int32_t>(rng() % 20000);
  };
  std::vector<Item> items;
  for (int k = 0; k < 60000; ++k) {
    const uint32_t pick = static_cast<uint32_t>(rng() % 100);
    Item item{4, 0, 0, true};
    if (pick >= 70 && pick < 85) item.mode = static_cast<int32_t>(1 + rng() % 7);
    if (pick >= 85 && pick < 90) item.mode = 8;
    // Braces evaluate their items from left to right, so the random draws come in a fixed order
    // and the seed gives the same items each time.
    if (pick >= 90) item = {0, runLength(), runLength(), rng() % 2 == 0};
    items.push_back(item);
  }
  writeBody([&](CoderState& s) {
    for (const Item& item : items) {
      ASSERT_EQ(encodeMode(s, item.mode), FLT_OK);
      if (item.mode != 0) continue;
      ASSERT_EQ(encodeRun(s, item.zeroFirst ? s.zeroRunModel : s.oneRunModel, item.first), FLT_OK);
      ASSERT_EQ(encodeRun(s, item.zeroFirst ? s.oneRunModel : s.zeroRunModel, item.second), FLT_OK);
    }
  });
  // The same body is read with a large and a very small capacity; the decoded items must not
  // depend on it.
  for (uint32_t capacity : {32768u, 13u}) {
    SCOPED_TRACE(capacity);
    Coder reader("body", Coder::Read, capacity);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(startDecoding(*reader), FLT_OK);
    for (size_t k = 0; k < items.size(); ++k) {
      const Item& item = items[k];
      int32_t mode = -1;
      ASSERT_EQ(decodeMode(*reader, mode), FLT_OK);
      ASSERT_EQ(mode, item.mode) << "item " << k;
      if (mode != 0) continue;
      int32_t first = -1, second = -1;
      // The stream does not say which model codes a run, so the reader has to choose by zeroFirst
      // just as the writer did.
      ASSERT_EQ(
          decodeRun(*reader, item.zeroFirst ? reader->zeroRunModel : reader->oneRunModel, first),
          FLT_OK);
      ASSERT_EQ(
          decodeRun(*reader, item.zeroFirst ? reader->oneRunModel : reader->zeroRunModel, second),
          FLT_OK);
      ASSERT_EQ(first, item.first) << "item " << k;
      ASSERT_EQ(second, item.second) << "item " << k;
    }
  }
}

// Garbage read through the grammar never fails before the body runs out and
// gives modes 0..8 and runs that stay below the saturated sum.
TEST_F(SymbolStreamTest, GarbageThroughTheGrammar) {
  std::mt19937 rng(23);
  for (int body = 0; body < 5; ++body) {
    SCOPED_TRACE(body);
    Bytes bytes(1000 + rng() % 5000);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    fault_kernel::putFile("body", bytes);
    Coder reader("body", Coder::Read, 512);
    ASSERT_TRUE(reader.ok());
    fault_kernel::reset();
    ASSERT_EQ(startDecoding(*reader), FLT_OK);
    FltStatus status = FLT_OK;
    while (status == FLT_OK) {
      int32_t mode = -1;
      status = decodeMode(*reader, mode);
      if (status != FLT_OK) break;
      ASSERT_GE(mode, 0);
      ASSERT_LE(mode, 8);
      if (mode != 0) continue;
      for (AdaptiveModel* m : {&reader->zeroRunModel, &reader->oneRunModel}) {
        int32_t run = -1;
        status = decodeRun(*reader, *m, run);
        // This break leaves only the loop over the two models; the failed status then ends the
        // outer loop as well.
        if (status != FLT_OK) break;
        ASSERT_GE(run, 0);
        // The highest possible run is a saturated make-up sum plus the largest terminating symbol,
        // 63.
        ASSERT_LE(run, norv::RUN_SATURATED + 63);
        ASSERT_TRUE(modelInvariantsHold(*m));
      }
    }
    EXPECT_EQ(status, FLT_ERR_READ);
    // The read error counts as the proper end only if the whole body had been delivered by then.
    EXPECT_EQ(bytesDelivered(), bytes.size());
  }
}

}  // namespace

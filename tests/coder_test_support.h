// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the coder tests: a coder over a fault-kernel memory file,
// the bit counts that the registers imply, snapshots of models, random symbol
// sequences over all 83 models, and a literal bit-at-a-time coder written from
// the format's rules that the production coder must match byte for byte.
#ifndef NORV_TESTS_CODER_TEST_SUPPORT_H
#define NORV_TESTS_CODER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "coder/encoder.h"
#include "coder/model.h"
#include "host/kernel_services.h"
#include "support/fault_kernel.h"
#include "tests/state_coding.h"

namespace coder_test {

using norv::AdaptiveModel;
using norv::CoderState;

inline constexpr int32_t MODEL_COUNT = norv::MODE_CONTEXTS + 2;  // 81 mode models, two run models
inline constexpr int32_t ZERO_RUN_MODEL = norv::MODE_CONTEXTS;
inline constexpr int32_t ONE_RUN_MODEL = norv::MODE_CONTEXTS + 1;

// Models numbered 0..82: the mode models, then zeroRunModel, then oneRunModel.
inline AdaptiveModel& modelAt(CoderState& state, int32_t index) {
  if (index == ZERO_RUN_MODEL) return state.zeroRunModel;
  if (index == ONE_RUN_MODEL) return state.oneRunModel;
  return state.modeModels[index];
}

inline int32_t symbolCountOf(int32_t modelIndex) {
  return modelIndex < norv::MODE_CONTEXTS ? norv::MODE_SYMBOLS : norv::RUN_SYMBOLS;
}

// A coder state over a memory file, opened as the drivers open theirs.
class Coder {
 public:
  enum Direction { Write, Read };
  Coder(const std::string& name, Direction direction, uint32_t ioCapacity, uint32_t width = 1728) {
    file_ =
        direction == Write ? krnOpen(name.c_str(), 0x102, 0x80) : krnOpen(name.c_str(), 0, 0x100);
    if (file_ < 0) return;
    status_ = norv::coderCreate(&state_, file_, width, ioCapacity);
    if (status_ == FLT_OK && direction == Write) norv::startEncoding(*state_);
  }
  ~Coder() { close(); }
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;

  bool ok() const { return state_ != nullptr; }
  CoderState& operator*() { return *state_; }
  CoderState* operator->() { return state_; }
  AdaptiveModel& model(int32_t index) { return modelAt(*state_, index); }
  void close() {
    if (state_ != nullptr) norv::coderRelease(state_);
    state_ = nullptr;
    if (file_ >= 0) krnClose(file_);
    file_ = -1;
  }

 private:
  int32_t file_ = -1;
  CoderState* state_ = nullptr;
  FltStatus status_ = FLT_ERR_NO_MEMORY;
};

// True when the maps are inverse permutations, counts are positive and
// sorted, and the cumulative totals agree with the counts.
inline bool modelInvariantsHold(const AdaptiveModel& model) {
  const int32_t n = model.symbolCount;
  if (n <= 0) return false;
  if (model.freq[0] != 0 || model.cumFreq[n] != 0) return false;
  for (int32_t s = 0; s < n; ++s) {
    const int32_t idx = model.symbolToIndex[s];
    if (idx < 1 || idx > n || model.indexToSymbol[idx] != s) return false;
  }
  for (int32_t i = 1; i <= n; ++i) {
    if (model.freq[i] < 1) return false;
    if (i > 1 && model.freq[i] > model.freq[i - 1]) return false;
    if (model.cumFreq[i - 1] != model.cumFreq[i] + model.freq[i]) return false;
  }
  return model.cumFreq[0] >= static_cast<uint32_t>(n) && model.cumFreq[0] <= norv::MODEL_MAX_TOTAL;
}

// Every test starts from an empty kernel and must leave nothing behind.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_kernel::removeAllFiles();
    fault_kernel::reset();
  }
  void TearDown() override { EXPECT_EQ(fault_kernel::problems(), ""); }
};

// Bits the encoder has settled into bytes so far: bytes written to the file,
// bytes held in ioBuffer, and the bits in bitByte.
inline uint64_t bitsEmitted(const CoderState& state, uint64_t bytesWritten) {
  uint32_t inByte = 0;
  for (uint32_t mask = 0x80; mask > state.bitMask; mask >>= 1) ++inByte;
  return 8 * (bytesWritten + state.ioPos) + inByte;
}

// Doublings of the interval so far: each one either settled a bit or owes one.
inline uint64_t doublingsSoFar(const CoderState& state, uint64_t bytesWritten) {
  return bitsEmitted(state, bytesWritten) + static_cast<uint64_t>(state.pendingBits);
}

// Bytes that the read service has delivered, from the call log.
inline uint64_t bytesDelivered() {
  uint64_t total = 0;
  for (const fault_kernel::Call& call : fault_kernel::calls()) {
    if (call.op == fault_kernel::Op::Read && call.result > 0)
      total += static_cast<uint64_t>(call.result);
  }
  return total;
}

inline uint64_t bytesWrittenSoFar() {
  uint64_t total = 0;
  for (const fault_kernel::Call& call : fault_kernel::calls()) {
    if (call.op == fault_kernel::Op::Write && call.result > 0)
      total += static_cast<uint64_t>(call.result);
  }
  return total;
}

// Bits that the decoder has taken from the body, given the bytes delivered so
// far: bitMask names the bit of bitByte taken last.
inline uint64_t bitsTaken(const CoderState& state, uint64_t delivered) {
  const uint64_t bytesTaken = delivered - state.ioFill + state.ioPos;
  uint32_t left = 0;
  if (state.bitMask != 0) {
    for (uint32_t mask = state.bitMask; mask > 1; mask >>= 1) ++left;
  }
  return 8 * bytesTaken - left;
}

// The operations of the call log, with the counts asked and the answers.
struct IoCall {
  fault_kernel::Op op;
  int64_t asked;
  int64_t result;
  bool operator==(const IoCall&) const = default;
};
inline std::vector<IoCall> ioCalls() {
  std::vector<IoCall> out;
  for (const fault_kernel::Call& call : fault_kernel::calls()) {
    if (call.op == fault_kernel::Op::Read || call.op == fault_kernel::Op::Write) {
      out.push_back({call.op, call.arg1, call.result});
    }
  }
  return out;
}
inline void PrintTo(const IoCall& call, std::ostream* os) {
  *os << (call.op == fault_kernel::Op::Read ? "read(" : "write(") << call.asked
      << ")=" << call.result;
}

// A model's whole state, for comparing two models or a model before and after.
struct ModelSnapshot {
  int32_t symbolCount = 0;
  std::vector<int32_t> symbolToIndex, indexToSymbol;
  std::vector<uint32_t> freq, cumFreq;
  bool operator==(const ModelSnapshot&) const = default;
};
inline ModelSnapshot snapshot(const AdaptiveModel& m) {
  ModelSnapshot s;
  s.symbolCount = m.symbolCount;
  const size_t n = static_cast<size_t>(m.symbolCount);
  s.symbolToIndex.assign(m.symbolToIndex, m.symbolToIndex + n);
  s.indexToSymbol.assign(m.indexToSymbol + 1, m.indexToSymbol + n + 1);  // entry 0 is never used
  s.freq.assign(m.freq, m.freq + n + 1);
  s.cumFreq.assign(m.cumFreq, m.cumFreq + n + 1);
  return s;
}

struct Coded {
  int32_t model;
  int32_t symbol;
};

// A random sequence shaped like a page: most symbols are mode 4 in context 40
// (enough to rescale that model many times), the rest spread over all 83
// models with small symbols more likely than large ones.
inline std::vector<Coded> randomSequence(uint32_t seed, size_t length) {
  std::mt19937 rng(seed);
  std::vector<Coded> out;
  out.reserve(length);
  for (size_t k = 0; k < length; ++k) {
    const uint32_t pick = static_cast<uint32_t>(rng() % 100);
    if (pick < 55) {
      out.push_back({40, rng() % 16 == 0 ? static_cast<int32_t>(rng() % 9) : 4});
      continue;
    }
    const int32_t model = static_cast<int32_t>(rng() % MODEL_COUNT);
    const uint32_t n = static_cast<uint32_t>(symbolCountOf(model));
    // Half uniform, half skewed to the small symbols.
    uint32_t symbol = static_cast<uint32_t>(rng() % n);
    if (rng() % 2 == 0) symbol = static_cast<uint32_t>(symbol * (rng() % n) / n);
    out.push_back({model, static_cast<int32_t>(symbol)});
  }
  return out;
}

// The coder written literally from the format's rules, one bit at a time,
// sharing no code with the filter. It records the registers after each symbol.
namespace literal {

struct Model {
  int32_t n;
  std::vector<int32_t> symbolToIndex, indexToSymbol;
  std::vector<uint32_t> freq, cumFreq;
  explicit Model(int32_t count) : n(count) {
    const size_t size = static_cast<size_t>(count);
    symbolToIndex.resize(size);
    indexToSymbol.resize(size + 1);
    freq.assign(size + 1, 1);
    cumFreq.resize(size + 1);
    freq[0] = 0;
    for (int32_t i = 0; i <= count; ++i)
      cumFreq[static_cast<size_t>(i)] = static_cast<uint32_t>(count - i);
    for (int32_t s = 0; s < count; ++s) {
      symbolToIndex[static_cast<size_t>(s)] = s + 1;
      indexToSymbol[static_cast<size_t>(s + 1)] = s;
    }
  }
  void update(int32_t idx) {
    auto at = [](int32_t i) { return static_cast<size_t>(i); };
    if (cumFreq[0] >= 32767) {
      uint32_t cum = 0;
      for (int32_t i = n; i >= 1; --i) {
        cumFreq[at(i)] = cum;
        freq[at(i)] = (freq[at(i)] + 1) >> 1;
        cum += freq[at(i)];
      }
      cumFreq[0] = cum;
    }
    int32_t i = idx;
    while (freq[at(i)] == freq[at(i - 1)]) --i;
    if (i < idx) {
      const int32_t a = indexToSymbol[at(i)];
      const int32_t b = indexToSymbol[at(idx)];
      indexToSymbol[at(i)] = b;
      indexToSymbol[at(idx)] = a;
      symbolToIndex[at(a)] = idx;
      symbolToIndex[at(b)] = i;
    }
    freq[at(i)] += 1;
    for (int32_t j = i - 1; j >= 0; --j) cumFreq[at(j)] += 1;
  }
};

struct Registers {
  uint32_t low, high;
  bool operator==(const Registers&) const = default;
};

struct Encoder {
  uint32_t low = 0, high = 0x20000;
  int32_t pending = 0;
  uint32_t byte = 0, mask = 0x80;
  uint64_t doublings = 0;
  std::vector<uint8_t> body;
  std::vector<Registers> after;          // low and high after each symbol
  std::vector<uint64_t> doublingsAfter;  // doublings so far after each symbol

  void bit(uint32_t b) {
    if (b != 0) byte |= mask;
    mask >>= 1;
    if (mask == 0) {
      body.push_back(static_cast<uint8_t>(byte));
      byte = 0;
      mask = 0x80;
    }
  }
  void bitPlusPending(uint32_t b) {
    bit(b);
    for (; pending > 0; --pending) bit(1 - b);
  }
  void encode(Model& m, int32_t symbol) {
    const int32_t idx = m.symbolToIndex[static_cast<size_t>(symbol)];
    const uint32_t range = high - low;
    const uint32_t total = m.cumFreq[0];
    high = low + range * m.cumFreq[static_cast<size_t>(idx - 1)] / total;
    low = low + range * m.cumFreq[static_cast<size_t>(idx)] / total;
    for (;;) {
      if (high <= 0x10000) {
        bitPlusPending(0);
      } else if (low >= 0x10000) {
        bitPlusPending(1);
        low -= 0x10000;
        high -= 0x10000;
      } else if (low >= 0x8000 && high <= 0x18000) {
        ++pending;
        low -= 0x8000;
        high -= 0x8000;
      } else {
        break;
      }
      low *= 2;
      high *= 2;
      ++doublings;
    }
    m.update(idx);
    after.push_back({low, high});
    doublingsAfter.push_back(doublings);
  }
  void finish() {
    ++pending;
    bitPlusPending(low < 0x8000 ? 0 : 1);
    for (int k = 0; k < 22; ++k) bit(0);
  }
};

// Codes a sequence over 83 fresh models and finishes the stream.
inline Encoder encodeAll(const std::vector<Coded>& sequence) {
  std::vector<Model> models;
  for (int32_t m = 0; m < MODEL_COUNT; ++m) models.emplace_back(symbolCountOf(m));
  Encoder encoder;
  for (const Coded& c : sequence) encoder.encode(models[static_cast<size_t>(c.model)], c.symbol);
  encoder.finish();
  return encoder;
}

}  // namespace literal

}  // namespace coder_test

#endif  // NORV_TESTS_CODER_TEST_SUPPORT_H

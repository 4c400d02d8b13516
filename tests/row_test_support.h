// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the row coder tests: packed rows built from runs of
// 1-bits, symbol sequences written through the symbol-stream writer, a row
// writer and a row reader over fault-kernel memory files, and a literal
// symbol chooser that works pixel by pixel from the format's definitions of
// a0, a1, a2, b1 and b2, sharing no code with the row encoder.
#ifndef NORV_TESTS_ROW_TEST_SUPPORT_H
#define NORV_TESTS_ROW_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "coder/coder_state.h"
#include "coder/decoder.h"
#include "coder/encoder.h"
#include "format/symbol_stream.h"
#include "host/kernel_services.h"
#include "rows/row_decoder.h"
#include "rows/row_encoder.h"
#include "support/fault_kernel.h"
#include "tests/coder_test_support.h"
#include "tests/state_coding.h"

namespace row_test {

using Bytes = std::vector<uint8_t>;
// Runs of 1-bits as [start, end) pairs.
using Runs = std::vector<std::pair<int32_t, int32_t>>;

inline size_t bytesFor(int32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

inline Bytes packedRow(int32_t width, const Runs& ones) {
  Bytes row(bytesFor(width), 0);
  for (auto [start, end] : ones) {
    for (int32_t x = start; x < end; ++x)
      row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
  return row;
}

inline bool bitOf(const Bytes& row, int32_t x) {
  return (row[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
}

inline Runs runsOf(const Bytes& row, int32_t width) {
  Runs runs;
  for (int32_t x = 0; x < width;) {
    if (!bitOf(row, x)) {
      ++x;
      continue;
    }
    int32_t end = x;
    while (end < width && bitOf(row, end)) ++end;
    runs.push_back({x, end});
    x = end;
  }
  return runs;
}

// One symbol of the body. Mode symbols go to the mode model of the current
// context; a run goes through the run rule; a raw run symbol is coded as it
// stands (make-up sequences the writer never produces).
struct Sym {
  enum Kind { Mode, ZeroRun, OneRun, ZeroRaw, OneRaw } kind;
  int32_t value;
  bool operator==(const Sym&) const = default;
};
inline Sym M(int32_t mode) { return {Sym::Mode, mode}; }
inline Sym Z(int32_t n) { return {Sym::ZeroRun, n}; }
inline Sym O(int32_t n) { return {Sym::OneRun, n}; }
inline Sym Zraw(int32_t symbol) { return {Sym::ZeroRaw, symbol}; }
inline Sym Oraw(int32_t symbol) { return {Sym::OneRaw, symbol}; }
using Symbols = std::vector<Sym>;

inline void PrintTo(const Sym& s, std::ostream* os) {
  static const char* names[] = {"M", "Z", "O", "Zraw", "Oraw"};
  *os << names[s.kind] << s.value;
}

// How the row encoder finds the changing elements: in the transition lists
// that the save driver attaches up to LIST_CODING_MAX_WIDTH, or in the packed
// rows, as it does above that width.
enum class RowPath { Lists, Packed };

inline const char* nameOf(RowPath path) { return path == RowPath::Lists ? "lists" : "packed"; }

// The builds of the row coders a test holds to the same bytes: both where the
// processor has the extended instructions, else the baseline twice.
inline const norv::InstructionSet BUILDS[2] = {norv::InstructionSet::Baseline,
                                               norv::InstructionSet::Extended};
inline norv::InstructionSet usable(norv::InstructionSet set) {
  return norv::processorInstructionSet() == norv::InstructionSet::Extended
             ? set
             : norv::InstructionSet::Baseline;
}
inline const char* nameOf(norv::InstructionSet set) {
  return set == norv::InstructionSet::Extended ? "extended" : "baseline";
}

// A coder state that writes into a memory file, with a reference block
// attached as the save driver attaches it, `ref` as the reference row, and
// the rows coded by the build `set` where the processor has it.
class RowWriter {
 public:
  RowWriter(const std::string& name, int32_t width, const Bytes& ref = {},
            uint32_t ioCapacity = 0x8000, RowPath path = RowPath::Lists,
            norv::InstructionSet set = norv::processorInstructionSet())
      : name_(name) {
    file_ = krnOpen(name.c_str(), 0x102, 0x80);
    if (file_ < 0) return;
    if (norv::coderCreate(&state_, file_, static_cast<uint32_t>(width), ioCapacity) != FLT_OK)
      return;
    state_->instructionSet = usable(set);
    if (norv::attachReferenceRow(*state_) != FLT_OK) {
      close();
      return;
    }
    if (!ref.empty()) std::memcpy(state_->refRow, ref.data(), bytesFor(width));
    if (path == RowPath::Packed) {
      state_->refRowChanges = nullptr;
      state_->rowChanges = nullptr;
    } else if (state_->refRowChanges != nullptr) {
      norv::buildRowList(state_->refRow, width, state_->refRowChanges);
    }
    norv::startEncoding(*state_);
  }
  ~RowWriter() { close(); }
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  bool ok() const { return state_ != nullptr; }
  norv::CoderState& state() { return *state_; }

  FltStatus row(const Bytes& packed) { return norv::encodeRow(*state_, packed.data()); }

  FltStatus symbols(const Symbols& symbols) {
    for (const Sym& s : symbols) {
      FltStatus status = FLT_OK;
      switch (s.kind) {
        case Sym::Mode: status = state_coding::encodeMode(*state_, s.value); break;
        case Sym::ZeroRun:
          status = state_coding::encodeRun(*state_, state_->zeroRunModel, s.value);
          break;
        case Sym::OneRun:
          status = state_coding::encodeRun(*state_, state_->oneRunModel, s.value);
          break;
        case Sym::ZeroRaw:
          status = state_coding::encodeSymbol(*state_, state_->zeroRunModel, s.value);
          break;
        case Sym::OneRaw:
          status = state_coding::encodeSymbol(*state_, state_->oneRunModel, s.value);
          break;
      }
      if (status != FLT_OK) return status;
    }
    return FLT_OK;
  }

  // Ends the stream, releases everything and returns the body.
  Bytes finish() {
    if (state_ == nullptr) return {};
    const FltStatus status = norv::finishEncoding(*state_);
    close();
    if (status != FLT_OK) return {};
    return fault_kernel::fileBytes(name_);
  }

 private:
  void close() {
    if (state_ != nullptr) norv::coderRelease(state_);
    state_ = nullptr;
    if (file_ >= 0) krnClose(file_);
    file_ = -1;
  }
  std::string name_;
  int32_t file_ = -1;
  norv::CoderState* state_ = nullptr;
};

// The body of some rows coded by the row encoder, the first against `ref`.
inline Bytes bodyOfRows(int32_t width, const std::vector<Bytes>& rows, const Bytes& ref = {},
                        RowPath path = RowPath::Lists,
                        norv::InstructionSet set = norv::processorInstructionSet()) {
  RowWriter writer("rows.body", width, ref, 0x8000, path, set);
  for (const Bytes& row : rows) {
    if (writer.row(row) != FLT_OK) return {};
  }
  return writer.finish();
}

// The body of a symbol sequence coded from a fresh coder state.
inline Bytes bodyOfSymbols(const Symbols& symbols) {
  RowWriter writer("symbols.body", 8);
  if (writer.symbols(symbols) != FLT_OK) return {};
  return writer.finish();
}

// A transition list: the start sentinel, the pairs, the end sentinel three times.
inline std::vector<int32_t> transitionList(const Runs& runs) {
  std::vector<int32_t> list{norv::TRANSITION_START};
  for (auto [start, end] : runs) {
    list.push_back(start);
    list.push_back(end);
  }
  for (int i = 0; i < 3; ++i) list.push_back(norv::TRANSITION_END);
  return list;
}

// The pairs of a complete list.
inline Runs pairsOf(const int32_t* list) {
  Runs runs;
  for (int32_t i = 1; list[i] < norv::TRANSITION_END; i += 2)
    runs.push_back({list[i], list[i + 1]});
  return runs;
}

// The entries of a complete list between its sentinels.
inline int32_t changesOf(const int32_t* list) {
  int32_t n = 0;
  while (list[n + 1] < norv::TRANSITION_END) ++n;
  return n;
}

// A coder state that reads a body from a memory file, with the two
// transition lists attached as the load driver attaches them, decoding with
// the build `set` where the processor has it.
class RowReader {
 public:
  RowReader(const std::string& name, const Bytes& body, int32_t width, uint32_t bufferSize = 0x8000,
            const Runs& ref = {}, norv::InstructionSet set = norv::processorInstructionSet()) {
    fault_kernel::putFile(name, body);
    file_ = krnOpen(name.c_str(), 0, 0x100);
    if (file_ < 0) return;
    if (norv::coderCreate(&state_, file_, static_cast<uint32_t>(width), bufferSize) != FLT_OK)
      return;
    state_->instructionSet = usable(set);
    const uint32_t entries = norv::transitionEntriesFor(static_cast<uint32_t>(width));
    state_->transitionCapacity = entries;
    state_->refTransitions = static_cast<int32_t*>(krnAlloc(4 * entries));
    state_->curTransitions = static_cast<int32_t*>(krnAlloc(4 * entries));
    const std::vector<int32_t> list = transitionList(ref);
    std::memcpy(state_->refTransitions, list.data(), 4 * list.size());
    started_ = norv::startDecoding(*state_);
  }
  ~RowReader() { close(); }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  bool ok() const { return state_ != nullptr && started_ == FLT_OK; }
  norv::CoderState& state() { return *state_; }

  // Decodes the next row; on success `runs` holds its pairs, and the row
  // becomes the reference of the next one.
  FltStatus row(Runs& runs) {
    int32_t changes = -1;
    const FltStatus status = norv::decodeRow(*state_, changes);
    if (status != FLT_OK) return status;
    EXPECT_EQ(changes, changesOf(state_->curTransitions));
    runs = pairsOf(state_->curTransitions);
    std::swap(state_->refTransitions, state_->curTransitions);
    return FLT_OK;
  }
  // The run row of the row decoded last, as the load hands it to the host.
  std::vector<uint16_t> lastRunRow() const {
    const std::vector<int32_t> list = lastList();
    std::vector<uint8_t> buffer(norv::runRowBytesFor(static_cast<uint32_t>(state_->width)));
    const int32_t n = norv::runRowFromDecodedRow(list.data(), changesOf(list.data()), buffer.data(),
                                                 state_->width);
    std::vector<uint16_t> entries;
    for (int32_t i = 0; i < n; ++i) entries.push_back(fltRunRowEntry(buffer.data(), i));
    return entries;
  }
  // The list of the row decoded last, sentinels included.
  std::vector<int32_t> lastList() const {
    std::vector<int32_t> list;
    const int32_t* p = state_->refTransitions;
    size_t i = 0;
    do {
      list.push_back(p[i]);
    } while (p[i++] < norv::TRANSITION_END);
    list.push_back(p[i]);
    list.push_back(p[i + 1]);
    return list;
  }

 private:
  void close() {
    if (state_ != nullptr) norv::coderRelease(state_);
    state_ = nullptr;
    if (file_ >= 0) krnClose(file_);
    file_ = -1;
  }
  int32_t file_ = -1;
  norv::CoderState* state_ = nullptr;
  FltStatus started_ = FLT_ERR_READ;
};

// The symbols of one row as the format defines them, pixel by pixel: a0
// starts on the imaginary 0-bit before the row; a1 is the first position
// after a0 whose bit differs from a0's colour; a2 the next change after a1;
// b1 the first changing element of the reference row after a0 whose colour
// is opposite to a0's; b2 the next changing element after b1. Pass when
// b2 < a1, vertical when |b1 - a1| <= 3, else horizontal.
inline Symbols literalSymbols(int32_t width, const Bytes& ref, const Bytes& row) {
  auto pix = [&](const Bytes& r, int32_t x) { return x < 0 ? 0 : (bitOf(r, x) ? 1 : 0); };
  auto changes = [&](const Bytes& r, int32_t x) { return pix(r, x) != pix(r, x - 1); };
  Symbols out;
  int32_t a0 = -1;
  int32_t colour = 0;
  while (a0 < width) {
    int32_t a1 = a0 + 1;
    while (a1 < width && pix(row, a1) == colour) ++a1;
    int32_t a2 = a1;
    if (a1 < width) {
      ++a2;
      while (a2 < width && pix(row, a2) != colour) ++a2;
    }
    int32_t b1 = a0 + 1;
    while (b1 < width && !(changes(ref, b1) && pix(ref, b1) != colour)) ++b1;
    int32_t b2 = b1;
    if (b1 < width) {
      ++b2;
      while (b2 < width && !changes(ref, b2)) ++b2;
    }
    if (b2 < a1) {
      out.push_back(M(8));
      a0 = b2;
    } else if (b1 - a1 >= -3 && b1 - a1 <= 3) {
      out.push_back(M(4 + b1 - a1));
      a0 = a1;
      colour = 1 - colour;
    } else {
      out.push_back(M(0));
      const int32_t from = a0 < 0 ? 0 : a0;
      out.push_back(colour == 0 ? Z(a1 - from) : O(a1 - from));
      out.push_back(colour == 0 ? O(a2 - a1) : Z(a2 - a1));
      a0 = a2;
    }
  }
  return out;
}

// The row decoder written literally from the format's rules, sharing no
// code with the filter: the previous row's list searched from its start for
// b1 and b2, runs of 1-bits recorded with appendRun, which joins a run that
// continues the one before and keeps an empty run as a pair, every run
// clipped to the row, and a0 left where it is by a horizontal mode with two
// empty runs. Where the format leaves the row open, it takes the filter's
// choices: a vertical a1 behind a0 stays at a0 (in 1-bits at least 0) and
// one beyond the width stops there; and once a row has had as many modes
// that leave a0 in place as it can hold changes, 2 * width + 2, the next one
// fails the row.
class LiteralRowDecoder {
 public:
  LiteralRowDecoder(int32_t width, std::vector<int32_t> ref)
      : width_(width), stillModes_(2 * static_cast<uint32_t>(width) + 2), ref_(std::move(ref)) {
    start();
  }

  // The colour of a0: the run model of a horizontal mode's first run.
  int32_t colour() const { return colour_; }
  bool rowDone() const { return a0_ >= width_; }
  // The row after the complete ones failed; no mode applies any more.
  bool failed() const { return failed_; }

  // Applies one mode (r1 and r2 for a horizontal one). When it ends the row,
  // the row's list becomes the reference and the next row starts.
  void mode(int32_t mode, int32_t r1 = 0, int32_t r2 = 0) {
    if (failed_) return;
    const int32_t before = a0_;
    if (mode >= 1 && mode <= 7) {
      int32_t a1 = std::min(find(0) + 4 - mode, width_);
      if (colour_ == 1 && a0_ < 0) a0_ = 0;
      a1 = std::max(a1, a0_);
      if (colour_ == 1) appendRun(a0_, a1 - a0_);
      colour_ = 1 - colour_;
      a0_ = a1;
    } else if (mode == 8) {
      const int32_t b2 = find(1);
      if (colour_ == 1 && a0_ < 0) a0_ = 0;
      if (colour_ == 1) appendRun(a0_, b2 - a0_);
      a0_ = b2;
    } else {
      if (a0_ < 0) a0_ = 0;
      r1 = std::min(r1, width_ - a0_);
      if (colour_ == 1) appendRun(a0_, r1);
      a0_ += r1;
      r2 = std::min(r2, width_ - a0_);
      if (colour_ == 0) appendRun(a0_, r2);
      a0_ += r2;
    }
    if (a0_ == before && still_++ == stillModes_) {
      failed_ = true;
      return;
    }
    if (rowDone()) {
      for (int i = 0; i < 3; ++i) cur_.push_back(norv::TRANSITION_END);
      rows_.push_back(cur_);
      ref_ = cur_;
      start();
    }
  }
  // The complete lists of the rows ended so far.
  const std::vector<std::vector<int32_t>>& rows() const { return rows_; }

 private:
  void start() {
    cur_.assign(1, norv::TRANSITION_START);
    a0_ = -1;
    colour_ = 0;
    still_ = 0;
  }
  // b1 (skip 0) or b2 (skip 1): the first entry above a0, moved on by one
  // when its parity says it changes to a0's own colour.
  int32_t find(int skip) const {
    size_t p = 1;
    while (ref_[p] <= a0_) ++p;
    if (static_cast<int32_t>(p & 1) != 1 - colour_) ++p;
    return std::min(ref_[p + static_cast<size_t>(skip)], width_);
  }
  void appendRun(int32_t start, int32_t length) {
    if (start == cur_.back()) {
      cur_.back() += length;
    } else {
      cur_.push_back(start);
      cur_.push_back(start + length);
    }
  }

  int32_t width_;
  uint32_t stillModes_;
  uint32_t still_ = 0;
  bool failed_ = false;
  std::vector<int32_t> ref_, cur_;
  int32_t a0_ = -1, colour_ = 0;
  std::vector<std::vector<int32_t>> rows_;
};

// The run row of a complete list as the format builds it: the run of 0-bits
// before the first entry, then from each entry to the next, every value
// capped at the width, each run above 65535 split as 65535, 0 and the rest.
inline std::vector<uint16_t> literalRunRow(const std::vector<int32_t>& list, int32_t width) {
  std::vector<uint16_t> out;
  auto emit = [&out](int32_t n) {
    for (; n > 65535; n -= 65535) out.insert(out.end(), {65535, 0});
    out.push_back(static_cast<uint16_t>(n));
  };
  emit(std::min(list[1], width));
  for (size_t i = 1; list[i] < norv::TRANSITION_END; ++i)
    emit(std::min(list[i + 1], width) - std::min(list[i], width));
  return out;
}

// Random rows shaped like scanned pages: runs of both colours with lengths
// drawn from a mix of short and long, and a coding row that follows its
// reference with edges moved by a few pixels, some dropped, some new.
struct RowPair {
  Bytes ref, row;
};

inline Bytes randomRunsRow(std::mt19937& rng, int32_t width, int32_t longest) {
  Bytes row(bytesFor(width), 0);
  bool on = rng() % 2 == 0;
  for (int32_t x = 0; x < width;) {
    const int32_t pick = static_cast<int32_t>(rng() % 10);
    int32_t length = pick < 6 ? 1 + static_cast<int32_t>(rng() % 8)
                              : 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(longest));
    if (x + length > width) length = width - x;
    if (on) {
      for (int32_t i = x; i < x + length; ++i)
        row[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    x += length;
    on = !on;
  }
  return row;
}

inline Bytes followRow(std::mt19937& rng, int32_t width, const Bytes& ref) {
  std::vector<int32_t> edges;
  for (int32_t x = 0; x < width; ++x) {
    if (bitOf(ref, x) != (x > 0 && bitOf(ref, x - 1))) edges.push_back(x);
  }
  std::vector<int32_t> moved;
  for (int32_t e : edges) {
    const uint32_t pick = rng() % 16;
    if (pick == 0) continue;  // dropped
    if (pick == 1)
      moved.push_back(static_cast<int32_t>(rng() % static_cast<uint32_t>(width)));  // new
    moved.push_back(e + static_cast<int32_t>(rng() % 11) - 5);
  }
  Bytes row(bytesFor(width), 0);
  std::sort(moved.begin(), moved.end());
  bool on = false;
  int32_t x = 0;
  for (int32_t e : moved) {
    e = std::clamp(e, 0, width);
    for (; x < e; ++x) {
      if (on) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    on = !on;
  }
  for (; x < width; ++x) {
    if (on) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
  return row;
}

using coder_test::KernelTest;

}  // namespace row_test

#endif  // NORV_TESTS_ROW_TEST_SUPPORT_H

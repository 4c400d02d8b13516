// SPDX-License-Identifier: Apache-2.0
// Whole files whose bodies no writer makes, for every door that decodes: a
// short header and a body coded symbol by symbol, with the run rows that the
// format's rules give for them, or the body's end before the last row.
#ifndef NORV_TESTS_DAMAGED_BODIES_H
#define NORV_TESTS_DAMAGED_BODIES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/row_test_support.h"
#include "tests/test_host.h"

namespace damaged_bodies {

using RunRows = std::vector<std::vector<uint16_t>>;

struct Case {
  std::string name;
  uint32_t width, height;
  std::vector<uint8_t> body;
  RunRows runs;  // every row's; empty: the body ends before the last row
};

inline std::vector<uint8_t> fileOf(const Case& c) {
  test_host::HeaderFields fields;
  fields.width = c.width;
  fields.height = c.height;
  std::vector<uint8_t> file = test_host::shortHeader(fields);
  file.insert(file.end(), c.body.begin(), c.body.end());
  return file;
}

inline std::vector<Case> cases() {
  using namespace row_test;
  std::vector<Case> all;
  // A run of 1-bits of 64 + 64 + 5 in a row of 16: all three symbols are
  // read, the run is clipped, and the second row follows.
  all.push_back({"run past the width",
                 16,
                 2,
                 bodyOfSymbols({M(0), Z(3), Oraw(64), Oraw(64), Oraw(5), M(0), Z(2), O(7), M(4)}),
                 {{3, 13, 0}, {2, 7, 7}}});
  // Runs 0, 0, 8: a horizontal mode with two empty runs leaves a0 where it is.
  all.push_back({"H(0,0) again and again",
                 8,
                 1,
                 bodyOfSymbols({M(0), Z(0), O(0), M(0), Z(0), O(0), M(0), Z(0), O(0), M(4)}),
                 {{0, 0, 8}}});
  // The most entries a row of width 2 gives: an empty run at 0, 1 and 2.
  all.push_back({"an empty run at every pixel",
                 2,
                 1,
                 bodyOfSymbols({M(0), Z(0), O(0), M(0), Z(1), O(0), M(0), Z(1), O(0)}),
                 {{0, 0, 1, 0, 1, 0, 0}}});
  // Ones throughout: the format's reader stays in a row of modes that leave
  // a0 in place until the body ends, and fails; the decoder fails that row
  // once it holds more of them than changes.
  all.push_back({"a body of 0xFF", 100, 2000, std::vector<uint8_t>(2000, 0xFF), {}});
  return all;
}

}  // namespace damaged_bodies

#endif  // NORV_TESTS_DAMAGED_BODIES_H

// SPDX-License-Identifier: Apache-2.0
// A bilevel picture as the tests of the desktop doors hold it, and the raw
// PBM charts they compare with, read into one.
#ifndef NORV_TESTS_BILEVEL_TEST_SUPPORT_H
#define NORV_TESTS_BILEVEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bilevel_test {

// A bilevel image, rows packed MSB first.
struct Bilevel {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bits;
  size_t stride() const { return (static_cast<size_t>(width) + 7) / 8; }
  bool bit(uint32_t x, uint32_t y) const { return (bits[y * stride() + x / 8] >> (7 - x % 8)) & 1; }
  void set(uint32_t x, uint32_t y, bool on) {
    uint8_t& byte = bits[y * stride() + x / 8];
    const auto mask = static_cast<uint8_t>(0x80u >> (x % 8));
    byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  }
};

// A raw PBM (P4) file's bytes as an image: a 1 is black. `name` goes into
// the failures.
inline Bilevel parsePbm(const std::vector<uint8_t>& file, const std::string& name) {
  Bilevel image;
  size_t at = 2;
  auto number = [&]() {
    while (at < file.size() && (std::isspace(file[at]) || file[at] == '#')) {
      if (file[at] == '#') {
        while (at < file.size() && file[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    uint32_t value = 0;
    while (at < file.size() && std::isdigit(file[at])) value = value * 10 + (file[at++] - '0');
    return value;
  };
  EXPECT_TRUE(file.size() > 2 && file[0] == 'P' && file[1] == '4') << name;
  image.width = number();
  image.height = number();
  ++at;  // the one whitespace before the rows
  if (at <= file.size()) image.bits.assign(file.begin() + static_cast<ptrdiff_t>(at), file.end());
  EXPECT_EQ(image.bits.size(), image.stride() * image.height) << name;
  return image;
}

}  // namespace bilevel_test

#endif  // NORV_TESTS_BILEVEL_TEST_SUPPORT_H

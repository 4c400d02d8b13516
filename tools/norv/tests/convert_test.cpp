// SPDX-License-Identifier: Apache-2.0
// Names of the outputs of an input of several pages.
#include <gtest/gtest.h>

#include "convert.h"

namespace norv::tool {
namespace {

TEST(PagePath, TheNumberGoesBeforeTheExtension) {
  struct Case {
    const char* out;
    uint32_t page, digits;
    const char* path;
  } cases[] = {
      {"out.qxr", 1, 3, "out-001.qxr"},     {"dir/out.qxr", 12, 3, "dir/out-012.qxr"},
      {"a.b.qxr", 2, 3, "a.b-002.qxr"},     {"out", 3, 3, "out-003"},
      {"dir.d/out", 3, 3, "dir.d/out-003"},  // a dot in a directory is no extension
      {".qxr", 1, 3, ".qxr-001"},            // nor the dot of a hidden name
      {"out.qxr", 7, 4, "out-0007.qxr"},     // as many digits as the last page needs
      {"out.qxr", 1000, 3, "out-1000.qxr"},
  };
  for (const Case& c : cases) EXPECT_EQ(pagePath(c.out, c.page, c.digits), c.path) << c.out;
}

}  // namespace
}  // namespace norv::tool

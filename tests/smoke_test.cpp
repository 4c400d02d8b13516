#include <gtest/gtest.h>

#include "kernel/fault_kernel.h"
#include "tests/test_host.h"

using namespace test_host;

TEST(Smoke, OneBlankRowOfWidth8) {
  fault_kernel::reset();
  Image image = blankImage(8, 1);
  SaveResult saved = save(image);
  ASSERT_EQ(saved.status, FLT_OK);
  ASSERT_EQ(saved.file.size(), 31u);
  EXPECT_EQ(saved.file[28], 0x78);
  LoadResult loaded = load("out.qxr");
  ASSERT_EQ(loaded.status, FLT_OK);
  ASSERT_EQ(loaded.rows.size(), 1u);
  EXPECT_EQ(loaded.rows[0].runs, std::vector<uint16_t>{8});
  EXPECT_EQ(fault_kernel::problems(), "");
}

// SPDX-License-Identifier: Apache-2.0
// Interoperability with files written by an independent implementation: the
// eight CCITT charts saved with a short header (orientation 1, 300 x 300 dpi,
// white = FF FF FF, black = 00 00 00) must come out byte for byte, and their
// load must deliver exactly the recorded rows. Both builds of the row coders
// are held to that, each coding and decoding the charts' rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "support/fault_kernel.h"
#include "tests/row_test_support.h"
#include "tests/test_host.h"

using namespace test_host;

namespace {

SaveOptions referenceOptions() {
  SaveOptions options;
  options.orientation = 1;
  options.xResolution = 300;
  options.yResolution = 300;
  const uint8_t block[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
  std::memcpy(options.paletteBlock, block, 16);
  return options;
}

// A chart number.
class ReferenceChart : public ::testing::TestWithParam<int> {
 protected:
  static std::string chart() { return std::to_string(GetParam()); }
};

TEST_P(ReferenceChart, SaveEqualsReferenceFile) {
  const std::string dir = chartsDir();
  ASSERT_FALSE(dir.empty()) << "NORV_CHARTS_DIR must name the converted CCITT charts";
  const std::string n = chart();
  Image chart;
  ASSERT_TRUE(readPbm(dir + "/ccitt" + n + ".pbm", chart));
  const std::vector<uint8_t> expected = readFile(referenceDir() + "/ccitt" + n + ".qxr");
  ASSERT_FALSE(expected.empty());
  fault_kernel::reset();
  SaveResult saved = save(chart, referenceOptions());
  ASSERT_EQ(saved.status, FLT_OK);
  ASSERT_EQ(saved.file.size(), expected.size());
  size_t firstDiff = 0;
  while (firstDiff < expected.size() && saved.file[firstDiff] == expected[firstDiff]) ++firstDiff;
  EXPECT_EQ(firstDiff, expected.size()) << "first differing byte";
  EXPECT_EQ(fault_kernel::problems(), "");
}

TEST_P(ReferenceChart, LoadDeliversReferenceRows) {
  const std::string n = chart();
  std::vector<ReferenceRow> expected;
  ASSERT_TRUE(readReferenceRows(GetParam(), expected));
  fault_kernel::reset();
  LoadResult loaded = loadBytes(readFile(referenceDir() + "/ccitt" + n + ".qxr"));
  ASSERT_EQ(loaded.status, FLT_OK);
  EXPECT_EQ(loaded.info.width, 1728u);
  EXPECT_EQ(loaded.info.height, 2376u);
  ASSERT_EQ(loaded.rows.size(), expected.size());
  for (size_t y = 0; y < expected.size(); ++y) {
    ASSERT_EQ(loaded.rows[y].flags, expected[y].flags) << "row " << y;
    ASSERT_EQ(loaded.rows[y].runs, expected[y].runs) << "row " << y;
  }
  EXPECT_EQ(fault_kernel::problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Ccitt, ReferenceChart, ::testing::Range(1, 9),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "ccitt" + std::to_string(p.param);
                         });

// A chart and a build of the row coders, which codes the chart's rows into
// the reference file's body and decodes that body into the recorded rows.
class ReferenceBody : public ::testing::TestWithParam<std::tuple<int, norv::InstructionSet>> {};

TEST_P(ReferenceBody, EachBuildCodesAndDecodesIt) {
  const auto [n, set] = GetParam();
  const std::string name = "ccitt" + std::to_string(n);
  Image chart;
  ASSERT_TRUE(readPbm(chartsDir() + "/" + name + ".pbm", chart));
  const std::vector<uint8_t> file = readFile(referenceDir() + "/" + name + ".qxr");
  ASSERT_GT(file.size(), 28u);
  const std::vector<uint8_t> body(file.begin() + 28, file.end());
  std::vector<ReferenceRow> expected;
  ASSERT_TRUE(readReferenceRows(n, expected));
  fault_kernel::reset();
  const int32_t width = static_cast<int32_t>(chart.width);
  std::vector<row_test::Bytes> rows;
  for (uint32_t y = 0; y < chart.height; ++y)
    rows.emplace_back(chart.row(y), chart.row(y) + chart.stride());
  EXPECT_EQ(row_test::bodyOfRows(width, rows, {}, row_test::RowPath::Lists, set), body);
  {
    row_test::RowReader reader("reference.body", body, width, 32768, {}, set);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(expected.size(), chart.height);
    for (size_t y = 0; y < expected.size(); ++y) {
      row_test::Runs pairs;
      ASSERT_EQ(reader.row(pairs), FLT_OK) << "row " << y;
      ASSERT_EQ(reader.lastRunRow(), expected[y].runs) << "row " << y;
    }
  }
  EXPECT_EQ(fault_kernel::problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Ccitt, ReferenceBody,
                         ::testing::Combine(::testing::Range(1, 9),
                                            ::testing::ValuesIn(row_test::BUILDS)),
                         [](const ::testing::TestParamInfo<ReferenceBody::ParamType>& p) {
                           return "ccitt" + std::to_string(std::get<0>(p.param)) + "_" +
                                  row_test::nameOf(std::get<1>(p.param));
                         });

}  // namespace

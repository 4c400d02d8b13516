// Interoperability with files written by an independent implementation: the
// eight CCITT charts saved with a short header (orientation 1, 300 x 300 dpi,
// white = FF FF FF, black = 00 00 00) must come out byte for byte, and their
// load must deliver exactly the recorded rows. Both builds of the row coders
// are held to that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include <zlib.h>

#include "coder/instruction_set.h"
#include "kernel/fault_kernel.h"
#include "tests/test_host.h"

using namespace test_host;

namespace {

std::string chartsDir() {
  const char* dir = std::getenv("NORV_CHARTS_DIR");
  return dir != nullptr ? dir : "";
}

std::string referenceDir() { return std::string(NORV_TEST_DATA) + "/reference"; }

SaveOptions referenceOptions() {
  SaveOptions options;
  options.orientation = 1;
  options.xResolution = 300;
  options.yResolution = 300;
  const uint8_t block[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
  std::memcpy(options.paletteBlock, block, 16);
  return options;
}

// Reads the recorded rows ("row I flags 0xF N=n: e1 e2 ...").
bool readRuns(const std::string& path, std::vector<LoadedRow>& rows) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::string text;
  char chunk[65536];
  int got = 0;
  while ((got = gzread(in, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  gzclose(in);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string word, flags, count;
    LoadedRow row;
    fields >> word >> row.index >> word >> flags >> count;
    row.flags = static_cast<uint32_t>(std::stoul(flags, nullptr, 16));
    uint32_t value = 0;
    while (fields >> value) row.runs.push_back(static_cast<uint16_t>(value));
    rows.push_back(std::move(row));
  }
  return true;
}

// A chart number, and the build of the row coders that saves or loads it.
class ReferenceChart : public ::testing::TestWithParam<std::tuple<int, norv::InstructionSet>> {
 protected:
  void SetUp() override { before_ = norv::chooseRowCoderInstructionSet(std::get<1>(GetParam())); }
  void TearDown() override { norv::chooseRowCoderInstructionSet(before_); }
  static std::string chart() { return std::to_string(std::get<0>(GetParam())); }

 private:
  norv::InstructionSet before_ = norv::InstructionSet::Baseline;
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
  std::vector<LoadedRow> expected;
  ASSERT_TRUE(readRuns(referenceDir() + "/ccitt" + n + ".runs.gz", expected));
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

INSTANTIATE_TEST_SUITE_P(Ccitt, ReferenceChart,
                         ::testing::Combine(::testing::Range(1, 9),
                                            ::testing::Values(norv::InstructionSet::Baseline,
                                                              norv::InstructionSet::Extended)),
                         [](const ::testing::TestParamInfo<ReferenceChart::ParamType>& info) {
                           return "ccitt" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == norv::InstructionSet::Extended ? "_extended"
                                                                                             : "_baseline");
                         });

}  // namespace

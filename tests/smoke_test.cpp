// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/fault_kernel.h"
#include "tests/test_host.h"

using namespace test_host;

// Saves an image through the simulated file layer, loads it back and compares the result, then
// checks the table of status texts without touching files. The order matters in the first test:
// the fault layer is reset before saving, loading reads what the save left behind, and the layer's
// list of problems is examined last. The size assertions come before the indexing, so file[28] and
// rows[0] are reached only when they exist.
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

// Every status of the filter has a message of its own, beside the codes, for
// the hosts to show; any other value is unknown to the filter.
TEST(Smoke, EveryStatusHasItsOwnMessage) {
  const FltStatus statuses[] = {FLT_OK,
                                FLT_NOT_RECOGNIZED,
                                FLT_ERR_NO_MEMORY,
                                FLT_ERR_WRITE,
                                FLT_ERR_READ,
                                FLT_ERR_NO_FILENAME,
                                FLT_ERR_OPEN_READ,
                                FLT_ERR_OPEN_WRITE,
                                FLT_ERR_BITS_PER_PIXEL};
  const std::string unknown = fltStatusMessage(-9001);
  EXPECT_EQ(unknown, "unknown status");
  std::set<std::string> messages;
  for (FltStatus status : statuses) {
    const std::string message = fltStatusMessage(status);
    EXPECT_NE(message, unknown) << status;
    // insert returns false in second when the text is already in the set, so two statuses sharing
    // one message fail here.
    EXPECT_TRUE(messages.insert(message).second) << status << ": " << message;
  }
  EXPECT_EQ(std::string(fltStatusMessage(FLT_ERR_READ)),
            "truncated or unreadable: the coded image ends early");
}

// SPDX-License-Identifier: Apache-2.0
// fltInfo: both header variants, the edge cases of recognition, and the
// record: a failed probe leaves every byte as it was, a successful one
// writes only the fields it owns.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/fault_kernel.h"
#include "tests/row_test_support.h"
#include "tests/test_host.h"

using namespace test_host;
using row_test::Bytes;

namespace {

// The tests read what the simulated kernel kept: its files by name, the log of calls, the counters
// and the position of each handle. A test that wants a fault hands a Plan to reset() before the
// probe; the others just probe and then look.
class ProbeTest : public row_test::KernelTest {};

using Fields = HeaderFields;

// The record with room after it, every byte set to a pattern first.
struct Record {
  // The guarded part and its guard lie in one object, so that a write running past the end of info
  // stays inside Record and can be seen.
  FltFileInfo info;
  uint8_t after[64];
};
// No padding may come between the two: the first byte past info is then after[0], which bytesOf
// compares like the rest.
static_assert(offsetof(Record, after) == sizeof(FltFileInfo));

// A write that happens to store the fill value goes unseen, which is why the tests that look for
// stray writes repeat themselves with several fills.
Record patterned(uint8_t fill) {
  Record r;
  std::memset(&r, fill, sizeof r);
  return r;
}

// A copy of info and after together, so that one comparison of two snapshots covers the fields,
// any padding between them and the 64 bytes behind.
Bytes bytesOf(const Record& r) {
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// The file goes into the simulated kernel under one fixed name, so each call replaces the one
// before. When position is given, it receives where the probe left the handle.
FltStatus probeBytes(const Bytes& file, Record& record, int64_t* position = nullptr) {
  fault_kernel::putFile("probe.qxr", file);
  return probe("probe.qxr", record.info, position);
}

// The byte ranges a successful probe writes, [from, to).
bool probeWrites(size_t at) {
  // clang-format off
  const std::pair<size_t, size_t> fields[] = {
      {0x04, 0x08},  // format
      {0x28, 0x34},  // width, height, bitsPerPixel
      {0x38, 0x3C},  // imageSize
      {0x3C, 0x5E},  // formatName: 16 characters and the terminator
      {0x64, 0x70},  // orientation, the words at 0x68 and 0x6C
      {0x74, 0x7C},  // resolutions
      {0x7C, 0x80},  // infoFlags (checked on its own below)
  };
  // clang-format on
  for (auto [from, to] : fields) {
    // The end is exclusive: 0x5D is the last byte of the name's terminator, while 0x5E must keep
    // its old value, as must the gap from 0x34 to 0x38.
    if (at >= from && at < to) return true;
  }
  return false;
}

TEST_F(ProbeTest, ShortHeader) {
  Fields f;
  f.width = 100;
  f.height = 10;
  f.xResolution = 300;
  // The largest value of a 16-bit field: it has to come out as 0x0000FFFF, without sign extension.
  f.yResolution = 0xFFFF;
  Record record = patterned(0xCC);
  int64_t position = -1;
  ASSERT_EQ(probeBytes(shortHeader(f), record, &position), FLT_OK);
  const FltFileInfo& info = record.info;
  EXPECT_EQ(info.format, 26u);
  EXPECT_EQ(info.width, 100u);
  EXPECT_EQ(info.height, 10u);
  EXPECT_EQ(info.bitsPerPixel, 1u);
  // (1 * 100 + 31) >> 3 is 16 bytes for a row, already a multiple of 4, times 10 rows.
  EXPECT_EQ(info.imageSize, 160u);
  EXPECT_EQ(info.xResolution, 300u);
  EXPECT_EQ(info.yResolution, 0xFFFFu);
  EXPECT_EQ(info.orientation, 1u);
  EXPECT_EQ(info.word68, 0u);
  EXPECT_EQ(info.word6C, 1u);
  // 0xCC already has bit 0x40 set, so this shows just that the other bits survive; LongHeader
  // starts from zero and shows the bit being set.
  EXPECT_EQ(info.infoFlags, 0xCCCCCCCCu | 0x40u);
  const std::u16string name = u"Norv Proprietary";
  // 34 bytes are the 16 characters and the terminator, 2 bytes each.
  EXPECT_EQ(std::memcmp(info.formatName, name.c_str(), 34), 0);
  // The probe stands behind the 18 bytes it read, allocates nothing and
  // reads with the counts of the format: 18.
  EXPECT_EQ(position, 18);
  EXPECT_EQ(fault_kernel::counters().allocs, 0u);
  // One seek to offset 0 from the start, then one read. The assertion on the count also guards the
  // indexing below.
  ASSERT_EQ(fault_kernel::calls().size(), 2u);
  EXPECT_EQ(fault_kernel::calls()[0].op, fault_kernel::Op::Seek);
  EXPECT_EQ(fault_kernel::calls()[0].arg1, 0);
  EXPECT_EQ(fault_kernel::calls()[0].arg2, 0);
  EXPECT_EQ(fault_kernel::calls()[1].arg1, 18);
}

TEST_F(ProbeTest, LongHeader) {
  Fields f;
  // 65 is 0x41: the 4 in the high half of the low byte is what gives orientation 4.
  f.flags = 65;
  // Needs more than 16 bits: cut down to its low half, 70000 would come out as 4464.
  f.width = 70000;
  f.height = 3;
  f.xResolution = 70000;
  f.yResolution = 0xDEADBEEF;
  Record record = patterned(0x00);
  int64_t position = -1;
  ASSERT_EQ(probeBytes(longHeader(f), record, &position), FLT_OK);
  const FltFileInfo& info = record.info;
  EXPECT_EQ(info.width, 70000u);
  EXPECT_EQ(info.height, 3u);
  EXPECT_EQ(info.imageSize, 26256u);  // 8752 bytes per row
  EXPECT_EQ(info.xResolution, 70000u);
  EXPECT_EQ(info.yResolution, 0xDEADBEEFu);
  EXPECT_EQ(info.orientation, 4u);
  EXPECT_EQ(info.infoFlags, 0x40u);
  EXPECT_EQ(position, 34);
  // Seek, a read of 18 bytes, then 16 more once the magic has shown the long variant; together the
  // 34 of the position above.
  ASSERT_EQ(fault_kernel::calls().size(), 3u);
  EXPECT_EQ(fault_kernel::calls()[1].arg1, 18);
  EXPECT_EQ(fault_kernel::calls()[2].arg1, 16);
}

// A row takes ((bits * width + 31) >> 3) & ~3 bytes. Width 33 gives 64 >> 3 = 8, width 0 gives 31
// >> 3 = 3, which the mask turns into 0. With width 0xFFFFFFFF the sum wraps to 30 and the size is
// again 0.
TEST_F(ProbeTest, ImageSizeRowsPaddedToFourBytes) {
  struct Case {
    uint32_t bitsPerPixel, width, height, imageSize;
    bool isLong;
  };
  // clang-format off
  const Case cases[] = {
      {1, 1, 1, 4, false},      {1, 32, 1, 4, false},   {1, 33, 1, 8, false},
      {1, 100, 10, 160, false}, {1, 0, 5, 0, false},    {8, 3, 2, 8, false},
      {1, 70000, 3, 26256, true},
      // Unsigned 32-bit arithmetic that wraps, as the host's does.
      {1, 0xFFFFFFFF, 1, (((0xFFFFFFFFu + 31u) >> 3) & ~3u), true},
      {0xFFFF, 0xFFFFFFFF, 7, ((((0xFFFFu * 0xFFFFFFFFu) + 31u) >> 3) & ~3u) * 7u, true},
      {1, 1728, 0xFFFFFFFF, 216u * 0xFFFFFFFFu, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bitsPerPixel << " bits, " << c.width << " x " << c.height);
    Fields f;
    f.bitsPerPixel = c.bitsPerPixel;
    f.width = c.width;
    f.height = c.height;
    Record record = patterned(0xCC);
    // The short header has 16 bits for width and height, so the cases with larger values need the
    // long one.
    ASSERT_EQ(probeBytes(c.isLong ? longHeader(f) : shortHeader(f), record), FLT_OK);
    EXPECT_EQ(record.info.imageSize, c.imageSize);
    EXPECT_EQ(record.info.bitsPerPixel, c.bitsPerPixel);  // reported, never validated
  }
}

TEST_F(ProbeTest, OrientationFromTheHighBitsOfTheLowByte) {
  struct Case {
    uint32_t flags, orientation;
  };
  // Any bit of 0xF0 gives 4, anything else 1. 0x0F and 0x100 sit directly beside that mask on
  // either side, and 0x41000000 would give 4 if the bytes were read in the wrong order.
  const Case cases[] = {{1, 1},          {65, 4},         {0x80, 4},      {0x10, 4},
                        {0xF0, 4},       {0x100, 1},      {0x0F, 1},      {0, 1},
                        {0xFFFFFF0F, 1}, {0x0000FF01, 1}, {0x41000000, 1}};
  for (const Case& c : cases) {
    for (bool isLong : {false, true}) {
      Fields f;
      f.flags = c.flags;
      Record record = patterned(0xCC);
      ASSERT_EQ(probeBytes(isLong ? longHeader(f) : shortHeader(f), record), FLT_OK);
      EXPECT_EQ(record.info.orientation, c.orientation)
          << "flags " << std::hex << c.flags << (isLong ? " long" : " short");
    }
  }
}

// The cuts fall around both reads. 17 bytes cannot fill the first; with the long magic, 18 bytes
// leave nothing for the second read and 33 leave 15 of its 16.
TEST_F(ProbeTest, NotRecognised) {
  Fields f;
  f.width = 8;
  const Bytes good = shortHeader(f);
  const Bytes goodLong = longHeader(f);
  struct Case {
    const char* name;
    Bytes file;
  };
  // Takes the header by value, so good itself stays as it is, and replaces just its first four
  // bytes.
  auto withMagic = [](Bytes b, const char* magic) {
    std::memcpy(b.data(), magic, 4);
    return b;
  };
  // clang-format off
  const Case cases[] = {
      {"empty", {}},
      {"17 bytes", Bytes(good.begin(), good.begin() + 17)},
      {"long magic, 18 bytes", Bytes(goodLong.begin(), goodLong.begin() + 18)},
      {"long magic, 33 bytes", Bytes(goodLong.begin(), goodLong.begin() + 33)},
      {"lower-case first letter", withMagic(good, "qXRI")},
      {"lower-case R", withMagic(good, "QXrI")},
      {"QXRJ", withMagic(good, "QXRJ")},
      {"long magic on a header of 28 bytes", withMagic(good, "QXRi")},
      {"PBM", withMagic(good, "P4\n8")},
      {"zeros", Bytes(64, 0)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two fills, since a zero written into a record of zeros would not show.
    for (const uint8_t fill : std::initializer_list<uint8_t>{0x00, 0xCC}) {
      Record record = patterned(fill);
      const Bytes before = bytesOf(record);
      EXPECT_EQ(probeBytes(c.file, record), FLT_NOT_RECOGNIZED);
      EXPECT_EQ(bytesOf(record), before);
    }
  }
}

TEST_F(ProbeTest, RecognisedAtTheEdges) {
  Fields f;
  f.width = 8;
  f.height = 1;
  struct Case {
    const char* name;
    Bytes file;
    uint32_t width;
  };
  const Bytes s = shortHeader(f);
  Fields g = f;
  // Another width than the short header's 8, so that the result tells which of the two was read.
  g.width = 9;
  const Bytes l = longHeader(g);
  // clang-format off
  const Case cases[] = {
      // The probe needs 18 bytes of a short header and never reads the palette.
      {"short magic, exactly 18 bytes", Bytes(s.begin(), s.begin() + 18), 8},
      {"short magic, 27 bytes", Bytes(s.begin(), s.begin() + 27), 8},
      {"long magic, exactly 34 bytes", Bytes(l.begin(), l.begin() + 34), 9},
      {"long header and a body", [&] {
         Bytes b = l;
         b.insert(b.end(), {0x78, 0, 0});
         return b;
       }(), 9},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = patterned(0xCC);
    EXPECT_EQ(probeBytes(c.file, record), FLT_OK);
    EXPECT_EQ(record.info.width, c.width);
  }
}

TEST_F(ProbeTest, FieldsOfBothVariantsAtTheirOffsets) {
  // Every field a distinct value, so that a field read from a wrong offset
  // or with a wrong width shows.
  Bytes s(28);
  // The byte at offset i holds 0x80 + i, so a value names its own place: 0x8988 is the
  // little-endian pair at offsets 8 and 9.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x80 + i);
  std::memcpy(s.data(), "QXRI", 4);
  Record record = patterned(0);
  ASSERT_EQ(probeBytes(s, record), FLT_OK);
  EXPECT_EQ(record.info.bitsPerPixel, 0x8988u);
  EXPECT_EQ(record.info.width, 0x8B8Au);
  EXPECT_EQ(record.info.height, 0x8D8Cu);
  EXPECT_EQ(record.info.xResolution, 0x8F8Eu);
  EXPECT_EQ(record.info.yResolution, 0x9190u);
  EXPECT_EQ(record.info.orientation, 4u);  // flags 0x87868584: low byte 0x84

  Bytes l(44);
  // From 0x40 this time: width 0x51504F4E lies at offsets 14 to 17, the last bytes of the first
  // read, and height starts at 18 with the second.
  for (size_t i = 0; i < l.size(); ++i) l[i] = static_cast<uint8_t>(0x40 + i);
  std::memcpy(l.data(), "QXRi", 4);
  record = patterned(0);
  ASSERT_EQ(probeBytes(l, record), FLT_OK);
  EXPECT_EQ(record.info.bitsPerPixel, 0x4D4Cu);
  EXPECT_EQ(record.info.width, 0x51504F4Eu);
  EXPECT_EQ(record.info.height, 0x55545352u);
  EXPECT_EQ(record.info.xResolution, 0x59585756u);
  EXPECT_EQ(record.info.yResolution, 0x5D5C5B5Au);
  EXPECT_EQ(record.info.orientation, 4u);  // flags low byte 0x48
}

TEST_F(ProbeTest, WritesOnlyItsOwnFields) {
  Fields f;
  f.width = 1728;
  f.height = 2376;
  for (bool isLong : {false, true}) {
    // Fill 0x00 shows that bit 0x40 gets set, 0xFF that no other flag is cleared.
    for (const uint8_t fill : std::initializer_list<uint8_t>{0x00, 0xCC, 0xFF}) {
      SCOPED_TRACE(testing::Message() << (isLong ? "long" : "short") << " fill " << int{fill});
      Record record = patterned(fill);
      const Bytes before = bytesOf(record);
      ASSERT_EQ(probeBytes(isLong ? longHeader(f) : shortHeader(f), record), FLT_OK);
      const Bytes after = bytesOf(record);
      for (size_t at = 0; at < before.size(); ++at) {
        if (!probeWrites(at)) {
          EXPECT_EQ(after[at], before[at]) << "byte 0x" << std::hex << at;
        }
      }
      // infoFlags: bit 0x40 set, every other bit kept.
      uint32_t flagsBefore = 0;
      // Taken from the snapshot at 0x7C, because the probe has already changed the record.
      std::memcpy(&flagsBefore, before.data() + 0x7C, 4);
      EXPECT_EQ(record.info.infoFlags, flagsBefore | 0x40u);
    }
  }
}

TEST_F(ProbeTest, SecondProbeOfTheSameHandleStartsAgainAtZero) {
  Fields f;
  f.width = 70000;
  f.height = 2;
  fault_kernel::putFile("twice.qxr", longHeader(f));
  const int32_t handle = fault_kernel::hostOpen("twice.qxr");
  Record first = patterned(0xCC), second = patterned(0xCC);
  // Zeroed first, so that members not assigned below hold no leftovers.
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &first.info;
  ASSERT_EQ(fltInfo(&request), FLT_OK);
  // Here the second probe begins: without its own seek to 0 it would read on from byte 34.
  EXPECT_EQ(fault_kernel::handlePosition(handle), 34);
  request.fileInfo = &second.info;
  ASSERT_EQ(fltInfo(&request), FLT_OK);
  // Both records began with the same pattern, so the untouched bytes have to agree as well.
  EXPECT_EQ(bytesOf(first), bytesOf(second));
  // The probe leaves the host's handle open: closing it is the host's affair.
  EXPECT_GE(fault_kernel::handlePosition(handle), 0);
  EXPECT_EQ(fault_kernel::counters().closes, 0u);
  fault_kernel::hostClose(handle);
}

TEST_F(ProbeTest, FailedReadsAreNotRecognised) {
  Fields f;
  f.width = 70000;
  // Read 1 asks for the first 18 bytes, read 2 for the 16 after them. A short header would never
  // get to read 2, hence the width of 70000.
  for (uint32_t read : {1u, 2u}) {
    for (bool end : {false, true}) {
      // A fresh Plan each time, so that one fault is set and not both; the conditional below picks
      // the member that is assigned.
      fault_kernel::Plan plan;
      (end ? plan.endReadAt : plan.failReadAt) = read;
      fault_kernel::reset(plan);
      Record record = patterned(0xCC);
      const Bytes before = bytesOf(record);
      EXPECT_EQ(probeBytes(longHeader(f), record), FLT_NOT_RECOGNIZED) << "read " << read;
      EXPECT_EQ(bytesOf(record), before);
    }
  }
  // A read that claims more than it was asked is no header either.
  fault_kernel::reset(fault_kernel::Plan{.oddReadAt = 1, .oddReadResult = 19});
  // 19 is one more than the 18 asked for: a check for fewer than 18 bytes would let it pass.
  Record record = patterned(0xCC);
  EXPECT_EQ(probeBytes(shortHeader(f), record), FLT_NOT_RECOGNIZED);
}

TEST_F(ProbeTest, SavedFilesAreRecognised) {
  // 65536 is the first width that no longer fits 16 bits, and width 0 makes rows without any
  // bytes.
  for (auto [width, height] : {std::pair<uint32_t, uint32_t>{8, 3}, {65536, 1}, {0, 2}}) {
    SaveOptions options;
    options.xResolution = 200;
    options.yResolution = 100;
    ASSERT_EQ(save(blankImage(width, height), options).status, FLT_OK);
    Record record = patterned(0xCC);
    // The file that save made has to outlast this reset, since the probe below opens it by name.
    fault_kernel::reset();
    ASSERT_EQ(probe("out.qxr", record.info), FLT_OK);
    EXPECT_EQ(record.info.width, width);
    EXPECT_EQ(record.info.height, height);
    EXPECT_EQ(record.info.bitsPerPixel, 1u);
    EXPECT_EQ(record.info.xResolution, 200u);
    EXPECT_EQ(record.info.yResolution, 100u);
    EXPECT_EQ(record.info.orientation, 1u);
  }
}

}  // namespace

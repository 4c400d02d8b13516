// SPDX-License-Identifier: Apache-2.0
// The stand-in kernel library over real files, as built for this platform
// (libnorvkrn.so, or QXKRN14NU.dll imported by ordinal): what the filter
// relies on from each service, and the translation of the host's open flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "host/kernel_services.h"

namespace {

constexpr int32_t kSaveFlags = 0x102;  // create, read-write
constexpr int32_t kSavePermission = 0x80;
constexpr int32_t kLoadFlags = 0x000;  // read only
constexpr int32_t kLoadPermission = 0x100;

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("NORV_KERNEL_TEST_DIR");
    ASSERT_NE(dir, nullptr) << "NORV_KERNEL_TEST_DIR must name a scratch directory";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string(dir) + "/" + test->name() + ".bin";
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Writes `bytes` through the services the way a save does.
  void writeFile(const std::vector<uint8_t>& bytes) {
    const int32_t h = krnOpen(path_.c_str(), kSaveFlags, kSavePermission);
    ASSERT_GE(h, 0);
    EXPECT_EQ(krnWrite(h, bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    krnClose(h);
  }

  std::vector<uint8_t> readFile() {
    std::vector<uint8_t> bytes;
    const int32_t h = krnOpen(path_.c_str(), kLoadFlags, kLoadPermission);
    if (h < 0) return bytes;
    uint8_t chunk[7];  // an odd size, so that reads end mid-chunk
    int32_t n;
    while ((n = krnRead(h, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    EXPECT_EQ(n, 0);
    krnClose(h);
    return bytes;
  }

  std::string path_;
};

// Every byte value survives, 0x0A, 0x0D and 0x1A included: no text mode.
TEST_F(Kernel, WriteThenReadIsByteExact) {
  std::vector<uint8_t> bytes;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<uint8_t>(v));
  bytes.push_back(0x0D);
  bytes.push_back(0x0A);
  writeFile(bytes);
  EXPECT_EQ(readFile(), bytes);
}

TEST_F(Kernel, OpeningForWritingEmptiesTheFile) {
  writeFile(std::vector<uint8_t>(1000, 0x55));
  writeFile({1, 2, 3});
  EXPECT_EQ(readFile(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Kernel, ReadsAreShortAtTheEndThenZero) {
  writeFile({10, 20, 30, 40, 50});
  const int32_t h = krnOpen(path_.c_str(), kLoadFlags, kLoadPermission);
  ASSERT_GE(h, 0);
  uint8_t buffer[16] = {};
  EXPECT_EQ(krnRead(h, buffer, 3), 3);
  EXPECT_EQ(krnRead(h, buffer, 16), 2);
  EXPECT_EQ(buffer[0], 40);
  EXPECT_EQ(buffer[1], 50);
  EXPECT_EQ(krnRead(h, buffer, 16), 0);
  krnClose(h);
}

TEST_F(Kernel, SeekFromTheStartAndFromThePosition) {
  writeFile({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const int32_t h = krnOpen(path_.c_str(), kLoadFlags, kLoadPermission);
  ASSERT_GE(h, 0);
  uint8_t b = 0;
  EXPECT_EQ(krnSeek(h, 6, KRN_SEEK_SET), 6);
  EXPECT_EQ(krnRead(h, &b, 1), 1);
  EXPECT_EQ(b, 6);
  EXPECT_EQ(krnSeek(h, -4, KRN_SEEK_CUR), 3);
  EXPECT_EQ(krnRead(h, &b, 1), 1);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_SET), 0);
  EXPECT_EQ(krnRead(h, &b, 1), 1);
  EXPECT_EQ(b, 0);
  krnClose(h);
}

// The host's flags are the C runtime's: each one means the same here, and a
// value with no meaning fails instead of opening something.
TEST_F(Kernel, OpenFlags) {
  struct Case {
    const char* what;
    bool fileExists;
    int32_t flags;
    bool opens;
  };
  const Case cases[] = {
      {"read-only, missing file", false, 0x000, false},
      {"read-only, existing file", true, 0x000, true},
      {"write-only without create, missing file", false, 0x001, false},
      {"read-write without create, existing file", true, 0x002, true},
      {"create, read-write (save), missing file", false, 0x102, true},
      {"create, read-write (save), existing file", true, 0x102, true},
      {"create exclusive, existing file", true, 0x502, false},
      {"create exclusive, missing file", false, 0x501, true},
      {"truncate, read-write, existing file", true, 0x202, true},
      {"access mode 3", true, 0x003, false},
      {"unknown bit 0x0008", true, 0x0008, false},
      {"unknown bit 0x8000", true, 0x8000, false},
  };
  for (const Case& c : cases) {
    std::remove(path_.c_str());
    if (c.fileExists) writeFile({7});
    const int32_t h = krnOpen(path_.c_str(), c.flags, kSavePermission);
    EXPECT_EQ(h >= 0, c.opens) << c.what;
    if (h >= 0) {
      EXPECT_EQ(krnClose(h), 0) << c.what;
    }
  }
}

// The save's permission (write) makes a file the load can open again; read
// permission alone makes a read-only one.
TEST_F(Kernel, PermissionOfACreatedFile) {
  struct Case {
    int32_t permission;
    bool writable;
  };
  for (const Case c : {Case{0x80, true}, Case{0x180, true}, Case{0x100, false}}) {
    std::remove(path_.c_str());
    const int32_t h = krnOpen(path_.c_str(), kSaveFlags, c.permission);
    ASSERT_GE(h, 0);
    krnClose(h);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
#ifdef _WIN32
    EXPECT_EQ((st.st_mode & _S_IWRITE) != 0, c.writable) << c.permission;
#else
    EXPECT_NE(st.st_mode & S_IRUSR, 0u) << c.permission;
    EXPECT_EQ((st.st_mode & S_IWUSR) != 0, c.writable) << c.permission;
#endif
    chmod(path_.c_str(), S_IRUSR | S_IWUSR);  // so that TearDown can remove it
  }
}

TEST_F(Kernel, BadHandlesFail) {
  uint8_t b = 0;
  EXPECT_EQ(krnOpen(nullptr, kLoadFlags, kLoadPermission), KRN_BAD_HANDLE);
  EXPECT_EQ(krnRead(KRN_BAD_HANDLE, &b, 1), -1);
  EXPECT_EQ(krnWrite(KRN_BAD_HANDLE, &b, 1), -1);
  EXPECT_EQ(krnClose(KRN_BAD_HANDLE), -1);
}

TEST(KernelMemory, BlocksAreUsableAndZeroBytesIsNotAFailure) {
  void* empty = krnAlloc(0);
  EXPECT_NE(empty, nullptr);
  krnFree(empty);
  const uint32_t size = 1u << 20;
  uint8_t* block = static_cast<uint8_t*>(krnAlloc(size));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xA5, size);
  EXPECT_EQ(block[size - 1], 0xA5);
  krnFree(block);
}

// Our hosts keep the address of 8 bytes of palette storage in the bitmap's
// word at 0x28: exactly those 8 bytes are written, and nothing without one.
TEST(KernelPalette, CopiesTheTwoEntriesToTheHostsStorage) {
  FltBitmap bitmap;
  std::memset(&bitmap, 0, sizeof bitmap);
  uint8_t storage[12];
  std::memset(storage, 0xEE, sizeof storage);
  const uint8_t entries[8] = {0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x00};
  bitmap.paletteWord = reinterpret_cast<FltWord>(storage + 2);
  krnSetPalette(&bitmap, entries, bitmap.paletteWord);
  EXPECT_EQ(std::memcmp(storage + 2, entries, 8), 0);
  EXPECT_EQ(storage[0], 0xEE);
  EXPECT_EQ(storage[1], 0xEE);
  EXPECT_EQ(storage[10], 0xEE);
  EXPECT_EQ(storage[11], 0xEE);

  std::memset(storage, 0xEE, sizeof storage);
  krnSetPalette(&bitmap, entries, 0);
  for (uint8_t b : storage) EXPECT_EQ(b, 0xEE);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include "tests/libnorv/libnorv_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/fault_kernel.h"

namespace libnorv_test {
namespace {

// The call is counted before it can fail, so failAt names a place in the sequence of calls, and
// the `calls` of a clean run is the range of n a test has to try. The counters and the block map
// change only once malloc has succeeded, which keeps them matched to what countedFree takes back.
void* countedAlloc(void* user, size_t size) {
  auto& a = *static_cast<CountingAllocator*>(user);
  a.calls += 1;
  // Equality fails this one call and lets later ones succeed, so code that overlooked the failure
  // would carry on and be noticed.
  if (a.calls == a.failAt) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  a.blocks[block] = size;
  a.live += 1;
  a.liveBytes += size;
  if (a.liveBytes > a.peakBytes) a.peakBytes = a.liveBytes;
  if (size > a.largest) a.largest = size;
  return block;
}

void countedFree(void* user, void* block) {
  auto& a = *static_cast<CountingAllocator*>(user);
  auto it = a.blocks.find(block);
  // Null, a foreign pointer and a second free all land here. Returning without calling std::free
  // lets the test report the misuse instead of corrupting the heap.
  if (block == nullptr || it == a.blocks.end()) {
    a.misuse = true;
    return;
  }
  a.live -= 1;
  a.liveBytes -= it->second;
  // The size has been read by now, since erase invalidates the iterator. With the entry gone,
  // another free of the same block counts as misuse.
  a.blocks.erase(it);
  std::free(block);
}

}  // namespace

// The hooks point back at this object, so it must stay in place and outlive whatever is made with
// them.
norv_allocator CountingAllocator::hooks() {
  return norv_allocator{countedAlloc, countedFree, this};
}

ptrdiff_t ChunkReader::read(void* user, void* buffer, size_t size) {
  auto& r = *static_cast<ChunkReader*>(user);
  r.calls += 1;
  if (r.calls == r.failAt) return -1;
  // An end forced here leaves `position` alone, and a failure set for the same call wins because
  // it is tested first.
  if (r.calls == r.endAt) return 0;
  // With 10000 bytes, a piece of 4000 and a size of 32768, the calls return 4000, 4000, 2000 and
  // then 0, which is the natural end.
  size_t n = r.bytes->size() - r.position;
  if (n > size) n = size;
  if (r.piece != 0 && n > r.piece) n = r.piece;
  // An empty vector may have a null data(), which memcpy does not allow even for a length of 0.
  if (n > 0) std::memcpy(buffer, r.bytes->data() + r.position, n);
  r.position += n;
  return static_cast<ptrdiff_t>(n);
}

norv_status openDecoder(norv_decoder** decoder, const std::vector<uint8_t>& bytes,
                        ChunkReader* reader, const norv_allocator* allocator) {
  const norv_status status = norv_decoder_new(decoder, allocator);
  if (status != NORV_OK) return status;
  if (reader == nullptr) return norv_decoder_set_memory(*decoder, bytes.data(), bytes.size());
  // This replaces any `bytes` the caller had set, but `position` and the counters carry on from
  // where they were. The vector has to outlive the reads.
  reader->bytes = &bytes;
  return norv_decoder_set_reader(*decoder, ChunkReader::read, reader);
}

int CollectingWriter::write(void* user, const void* data, size_t size) {
  auto& w = *static_cast<CollectingWriter*>(user);
  w.calls += 1;
  // A failed write keeps none of its data, so `bytes` stays exactly what the earlier calls
  // delivered.
  if (w.calls == w.failAt) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  w.bytes.insert(w.bytes.end(), bytes, bytes + size);
  return 0;
}

std::vector<uint8_t> referenceFile(int chart) {
  return test_host::readFile(referenceDir() + "/ccitt" + std::to_string(chart) + ".qxr");
}

Image chart(int n) {
  Image image;
  const std::string dir = chartsDir();
  // The ASSERT_ macros need a void function, so a missing chart is only recorded as a failure and
  // the caller still gets an image back.
  EXPECT_FALSE(dir.empty()) << "NORV_CHARTS_DIR must name the converted CCITT charts";
  EXPECT_TRUE(test_host::readPbm(dir + "/ccitt" + std::to_string(n) + ".pbm", image));
  return image;
}

std::vector<std::vector<uint16_t>> referenceRuns(int chart) {
  std::vector<test_host::ReferenceRow> recorded;
  EXPECT_TRUE(test_host::readReferenceRows(chart, recorded)) << "chart " << chart;
  std::vector<std::vector<uint16_t>> rows;
  for (test_host::ReferenceRow& row : recorded) rows.push_back(std::move(row.runs));
  return rows;
}

norv_info referenceFields(uint32_t width, uint32_t height) {
  norv_info fields{};
  fields.width = width;
  fields.height = height;
  fields.x_resolution = 300;
  fields.y_resolution = 300;
  fields.orientation = 1;
  fields.palette[0] = norv_color{0xFF, 0xFF, 0xFF};
  fields.palette[1] = norv_color{0, 0, 0};
  return fields;
}

std::vector<uint8_t> filterSave(const Image& image, const norv_info& fields) {
  test_host::SaveOptions options;
  options.orientation = fields.orientation;
  options.xResolution = fields.x_resolution;
  options.yResolution = fields.y_resolution;
  std::memset(options.paletteBlock, 0x5A, sizeof options.paletteBlock);
  for (int i = 0; i < 2; ++i) {
    // Each entry takes four bytes from offset 8 on, in blue, green, red order: i = 1 writes 12, 13
    // and 14. Bytes 11 and 15 keep the 0x5A fill.
    options.paletteBlock[8 + 4 * i] = fields.palette[i].blue;
    options.paletteBlock[9 + 4 * i] = fields.palette[i].green;
    options.paletteBlock[10 + 4 * i] = fields.palette[i].red;
  }
  fault_kernel::reset();
  test_host::SaveResult saved = test_host::save(image, options);
  EXPECT_EQ(saved.status, FLT_OK);
  EXPECT_EQ(fault_kernel::problems(), "");
  return saved.file;
}

FilterRows filterLoad(const std::vector<uint8_t>& file) {
  fault_kernel::reset();
  test_host::LoadResult loaded = test_host::loadBytes(file);
  EXPECT_EQ(fault_kernel::problems(), "");
  FilterRows rows;
  // The status is handed on, not expected to be good, so a test can also load files the filter
  // refuses.
  rows.status = loaded.status;
  for (auto& row : loaded.rows) rows.runs.push_back(row.runs);
  return rows;
}

Decoded decodeRows(const std::vector<uint8_t>& file) {
  Decoded out;
  norv_decoder* d = nullptr;
  out.status = norv_decoder_new(&d, nullptr);
  if (out.status != NORV_OK) return out;
  out.status = norv_decoder_set_memory(d, file.data(), file.size());
  if (out.status == NORV_OK) out.status = norv_decoder_read_header(d, &out.info);
  if (out.status == NORV_OK) {
    out.image = test_host::blankImage(out.info.width, out.info.height);
    for (uint32_t y = 0; y < out.info.height && out.status == NORV_OK; ++y) {
      out.status = norv_decoder_next_row(d, out.image.row(y), out.image.stride());
    }
  }
  // Also reached when a row failed, so `rows` goes with the failing status; it must be asked
  // before the free.
  out.rows = norv_decoder_rows_done(d);
  norv_decoder_free(d);
  return out;
}

std::vector<uint8_t> encodeRows(const Image& image, const norv_info& fields, norv_status* status) {
  std::vector<uint8_t> file;
  norv_encoder* e = nullptr;
  norv_status s = norv_encoder_new(&e, nullptr);
  if (s == NORV_OK) s = norv_encoder_set_memory(e);
  if (s == NORV_OK) s = norv_encoder_start(e, &fields);
  for (uint32_t y = 0; y < image.height && s == NORV_OK; ++y) {
    s = norv_encoder_push_row(e, image.row(y), image.stride());
  }
  if (s == NORV_OK) s = norv_encoder_finish(e);
  const void* data = nullptr;
  size_t size = 0;
  if (s == NORV_OK) s = norv_encoder_get_memory(e, &data, &size);
  if (s == NORV_OK) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copied out while the encoder that supplied the pointer still exists.
    file.assign(bytes, bytes + size);
  }
  norv_encoder_free(e);
  // Without a status pointer, a failure shows only as an empty vector.
  if (status != nullptr) *status = s;
  return file;
}

std::string scratchPath(const std::string& name) {
  const char* dir = std::getenv("NORV_LIBNORV_TEST_DIR");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = dir != nullptr ? dir : ".";
  std::string tag =
      test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "";
  // Parameterized tests have '/' in their names, which would otherwise be taken as directories in
  // the path.
  for (char& c : tag) {
    if (c == '/') c = '_';
  }
  return base + "/" + tag + "." + name;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A missing directory gives the same empty list as an empty one; freshDirectory relies on this
  // on its first run.
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, so sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string freshDirectory(const std::string& name) {
  const std::string dir = scratchPath(name);
  for (const std::string& entry : namesIn(dir)) std::remove((dir + "/" + entry).c_str());
#ifdef _WIN32
  mkdir(dir.c_str());
#else
  // On a later run the directory already exists and mkdir fails; the result is ignored because the
  // loop above has dealt with the old entries.
  mkdir(dir.c_str(), 0777);
#endif
  return dir;
}

}  // namespace libnorv_test

// SPDX-License-Identifier: Apache-2.0
// Eight threads, each with its own libnorv decoder and encoder on its own
// chart at the same time, must get the reference file's pixels and write its
// bytes: libnorv's objects share nothing. Built with ThreadSanitizer, which
// reports any access to shared memory without order.
//
//   norv_libnorv_threads CHARTS_DIR REFERENCE_DIR [ROUNDS]
// CHARTS_DIR holds ccitt1.pbm .. ccitt8.pbm (raw PBM), REFERENCE_DIR ccittN.qxr.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/read_whole.h"
#include "norv.h"

namespace {

using norv::fuzz::readWhole;

// The pixels of a raw PBM with a plain "P4 W H" header: its last bytes.
bool pbmPixels(const std::vector<uint8_t>& pbm, uint32_t width, uint32_t height,
               std::vector<uint8_t>& bits) {
  const size_t size = (size_t{width} + 7) / 8 * height;
  if (pbm.size() < size) return false;
  bits.assign(pbm.end() - static_cast<std::ptrdiff_t>(size), pbm.end());
  return true;
}

struct Reader {
  const std::vector<uint8_t>* bytes;
  size_t position = 0;
};

ptrdiff_t readPieces(void* user, void* buffer, size_t size) {
  auto& r = *static_cast<Reader*>(user);
  const size_t n = std::min(std::min(size, r.bytes->size() - r.position), size_t{5000});
  std::memcpy(buffer, r.bytes->data() + r.position, n);
  r.position += n;
  return static_cast<ptrdiff_t>(n);
}

struct Chart {
  std::vector<uint8_t> file;
  std::vector<uint8_t> bits;
  norv_info info{};
};

std::string work(const Chart& chart) {
  // Decode from a reader, row by row.
  norv_decoder* d = nullptr;
  if (norv_decoder_new(&d, nullptr) != NORV_OK) return "decoder_new";
  Reader reader{&chart.file};
  norv_info info{};
  norv_status status = norv_decoder_set_reader(d, readPieces, &reader);
  if (status == NORV_OK) status = norv_decoder_read_header(d, &info);
  const size_t stride = (size_t{info.width} + 7) / 8;
  std::vector<uint8_t> row(stride);
  std::string why;
  for (uint32_t y = 0; y < info.height && status == NORV_OK && why.empty(); ++y) {
    status = norv_decoder_next_row(d, row.data(), stride);
    if (status == NORV_OK && std::memcmp(row.data(), chart.bits.data() + y * stride, stride) != 0) {
      why = "row " + std::to_string(y) + " differs";
    }
  }
  norv_decoder_free(d);
  if (status != NORV_OK) return std::string("decode: ") + norv_strerror(status);
  if (!why.empty()) return why;
  // Encode to memory.
  void* data = nullptr;
  size_t size = 0;
  status = norv_encode_memory(&info, chart.bits.data(), stride, &data, &size);
  if (status != NORV_OK) return std::string("encode: ") + norv_strerror(status);
  const bool same = size == chart.file.size() && std::memcmp(data, chart.file.data(), size) == 0;
  norv_free(data);
  return same ? "" : "the encoded file differs";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CHARTS_DIR REFERENCE_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const size_t rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2;
  std::vector<Chart> charts(8);
  for (size_t n = 0; n < 8; ++n) {
    Chart& c = charts[n];
    const std::string name = "ccitt" + std::to_string(n + 1);
    c.file = readWhole(std::string(argv[2]) + "/" + name + ".qxr");
    if (norv_probe(c.file.data(), c.file.size(), &c.info) != NORV_OK ||
        !pbmPixels(readWhole(std::string(argv[1]) + "/" + name + ".pbm"), c.info.width,
                   c.info.height, c.bits)) {
      std::fprintf(stderr, "%s: cannot read the chart or its reference file\n", name.c_str());
      return 2;
    }
  }
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < rounds && failures[t].empty(); ++round) {
        failures[t] = work(charts[(t + round) % 8]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int failed = 0;
  for (size_t t = 0; t < 8; ++t) {
    if (failures[t].empty()) continue;
    std::fprintf(stderr, "thread %zu: %s\n", t, failures[t].c_str());
    ++failed;
  }
  if (failed == 0) {
    std::printf("8 threads, %zu rounds: every chart decoded and encoded as one at a time\n",
                rounds);
  }
  return failed == 0 ? 0 : 1;
}

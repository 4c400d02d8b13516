// SPDX-License-Identifier: Apache-2.0
// Times of the loader on the reference charts, against libnorv's own decode
// of the same files: the whole file through gdk_pixbuf_new_from_file, through
// a GdkPixbufLoader in 4096-byte and 64-byte writes, at an eighth of its size
// (gdk_pixbuf_new_from_file_at_scale: the loader averages as it decodes), and
// norv_decode_memory to packed rows. The median of `runs` runs, in milliseconds per chart.
//   GDK_PIXBUF_MODULE_FILE=... desktop_pixbuf_bench [runs]
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "norv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Calls work once per run and times each call separately on the steady clock, which never goes
// backwards. The result is the element at size / 2 after sorting: times[4] of 9 runs, and the
// upper of the two middle times for an even count. runs must be at least 1 so that there is an
// element to return.
double medianMs(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// piece must be above zero, or the loop would never advance.
void loadInWrites(const Bytes& file, size_t piece) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-qxr", nullptr);
  bool ok = loader != nullptr;
  // The last write takes what remains: 10000 bytes in pieces of 4096 go as 4096, 4096 and 1808. A
  // refused write ends the loop.
  for (size_t at = 0; ok && at < file.size(); at += piece) {
    ok = gdk_pixbuf_loader_write(loader, file.data() + at, std::min(piece, file.size() - at),
                                 nullptr);
  }
  // Closing tells the loader that no more data follows, so an error found only at the end still
  // shows up here.
  if (ok) ok = gdk_pixbuf_loader_close(loader, nullptr);
  if (!ok) std::fprintf(stderr, "load failed\n");
  if (loader != nullptr) g_object_unref(loader);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  std::printf(
      "chart  bytes  new_from_file  writes_4096  writes_64  at_an_eighth  norv_decode_memory\n");
  for (int chart = 1; chart <= 8; ++chart) {
    const std::string path =
        std::string(NORV_TEST_DATA) + "/reference/ccitt" + std::to_string(chart) + ".qxr";
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    norv_info info{};
    if (norv_probe(file.data(), file.size(), &info) != NORV_OK) return 1;
    // Rounds up to whole bytes at one bit per pixel: width 1728 gives 216, width 9 gives 2.
    const size_t stride = (info.width + 7) / 8;
    std::vector<unsigned char> rows(stride * info.height);
    // Drops the caller's reference inside the timed work, so freeing the pixbuf counts towards
    // each time.
    auto loaded = [](GdkPixbuf* pixbuf) {
      if (pixbuf == nullptr)
        std::fprintf(stderr, "load failed\n");
      else
        g_object_unref(pixbuf);
    };
    const double whole =
        medianMs(runs, [&] { loaded(gdk_pixbuf_new_from_file(path.c_str(), nullptr)); });
    const double big = medianMs(runs, [&] { loadInWrites(file, 4096); });
    const double small = medianMs(runs, [&] { loadInWrites(file, 64); });
    const auto eighthWidth = static_cast<int>(info.width / 8);
    const auto eighthHeight = static_cast<int>(info.height / 8);
    const double eighth = medianMs(runs, [&] {
      loaded(gdk_pixbuf_new_from_file_at_scale(path.c_str(), eighthWidth, eighthHeight, FALSE,
                                               nullptr));
    });
    // Input and output buffers exist before the clock starts, so this time holds no file reading
    // or row allocation, unlike the path-based loads above.
    const double direct = medianMs(runs, [&] {
      norv_decode_memory(file.data(), file.size(), rows.data(), stride, rows.size(), nullptr);
    });
    std::printf("ccitt%d %6zu %10.2f %12.2f %11.2f %12.2f %14.2f\n", chart, file.size(), whole, big,
                small, eighth, direct);
  }
  return 0;
}

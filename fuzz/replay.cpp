// SPDX-License-Identifier: Apache-2.0
// Runs the fuzzers' filter cases (probe, load, round trip) on each file named on
// the command line, or on every file of each directory named, without
// libFuzzer: for the i686 build under valgrind, and for replaying a corpus or
// a crasher under a debugger. A broken promise aborts with a message. Built
// with NORV_REPLAY_LIBNORV, it runs libnorv's case instead.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#ifdef NORV_REPLAY_LIBNORV
#include "fuzz/libnorv_case.h"
#else
#include "fuzz/harness.h"
#endif

namespace {

bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bytes.clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    files.push_back(path);  // reported as unreadable below
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    collect(path + "/" + name, files);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], files);
  int unreadable = 0;
  std::vector<uint8_t> bytes;
  for (const std::string& path : files) {
    if (!readWhole(path, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      ++unreadable;
      continue;
    }
#ifdef NORV_REPLAY_LIBNORV
    norv::fuzz::libnorvCase(bytes.data(), bytes.size());
#else
    norv::fuzz::probeCase(bytes.data(), bytes.size());
    norv::fuzz::loadCase(bytes.data(), bytes.size());
    norv::fuzz::roundTripCase(bytes.data(), bytes.size());
#endif
  }
  std::printf("replayed %zu file(s)\n", files.size() - static_cast<size_t>(unreadable));
  return unreadable == 0 ? 0 : 1;
}

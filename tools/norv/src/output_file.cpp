#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace norv::tool {
namespace {

// Paths of the temporary files not yet committed, for the signal handler. A
// slot is claimed by setting `used` after the path is written, so the handler
// never reads a half-written path.
constexpr int kSlots = 128;
constexpr size_t kPathMax = 4096;
char slotPath[kSlots][kPathMax];
std::atomic<bool> slotUsed[kSlots];

int claimSlot(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  static std::mutex claiming;
  std::lock_guard<std::mutex> lock(claiming);
  for (int i = 0; i < kSlots; ++i) {
    if (!slotUsed[i].load()) {
      std::memcpy(slotPath[i], path.c_str(), path.size() + 1);
      slotUsed[i].store(true);
      return i;
    }
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) slotUsed[slot].store(false);
}

void onSignal(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (slotUsed[i].load()) unlink(slotPath[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

mode_t creationMode() {
  // The mode an ordinary new file gets: 0666 narrowed by the umask, read once.
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// mkstemp with a FILE* on it, read-write, and the ordinary mode.
FILE* createTemp(std::string& pattern, std::string& why) {
  std::string buf = pattern;
  const int fd = mkstemp(buf.data());
  if (fd < 0) {
    why = std::string("cannot create a temporary file beside it: ") + std::strerror(errno);
    return nullptr;
  }
  pattern = buf;
  fchmod(fd, creationMode());
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    why = std::string("cannot open the temporary file: ") + std::strerror(errno);
    close(fd);
    unlink(pattern.c_str());
    return nullptr;
  }
  return f;
}

bool copyToStdout(FILE* from, std::string& why) {
  if (std::fseek(from, 0, SEEK_SET) != 0) {
    why = std::string("cannot reread the output: ") + std::strerror(errno);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, from)) > 0) {
    if (std::fwrite(buf, 1, n, stdout) != n) {
      why = std::string("cannot write to standard output: ") + std::strerror(errno);
      return false;
    }
  }
  if (std::ferror(from) || std::fflush(stdout) != 0) {
    why = std::string("cannot write to standard output: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool outputBegin(const std::string& target, OutputFile& out, std::string& why) {
  out = OutputFile{};
  out.target = target;
  std::string pattern;
  if (target == "-") {
    pattern = tempDirectory() + "/norv-stdout-XXXXXX";
  } else {
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      why = "is a directory";
      return false;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    pattern = dir + "." + base + ".norv-XXXXXX";
  }
  out.file = createTemp(pattern, why);
  if (!out.file) return false;
  out.tempPath = pattern;
  out.slot = claimSlot(out.tempPath);
  return true;
}

bool outputCommit(OutputFile& out, std::string& why) {
  bool ok = true;
  if (out.target == "-") {
    ok = copyToStdout(out.file, why);
  } else if (std::fflush(out.file) != 0 || fsync(fileno(out.file)) != 0) {
    why = std::string("write error: ") + std::strerror(errno);
    ok = false;
  }
  if (std::fclose(out.file) != 0 && ok) {
    why = std::string("write error: ") + std::strerror(errno);
    ok = false;
  }
  out.file = nullptr;
  if (ok && out.target != "-" && std::rename(out.tempPath.c_str(), out.target.c_str()) != 0) {
    why = std::string("cannot put the output in place: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok || out.target == "-") unlink(out.tempPath.c_str());
  releaseSlot(out.slot);
  out.slot = -1;
  return ok;
}

void outputAbandon(OutputFile& out) {
  if (out.file) std::fclose(out.file);
  out.file = nullptr;
  if (!out.tempPath.empty()) unlink(out.tempPath.c_str());
  releaseSlot(out.slot);
  out.slot = -1;
}

FILE* scratchFile(std::string& path, std::string& why) {
  path = tempDirectory() + "/norv-stdin-XXXXXX";
  FILE* f = createTemp(path, why);
  if (f) claimSlot(path);
  return f;
}

void scratchRemove(FILE* file, const std::string& path) {
  if (file) std::fclose(file);
  unlink(path.c_str());
  for (int i = 0; i < kSlots; ++i)
    if (slotUsed[i].load() && path == slotPath[i]) releaseSlot(i);
}

void installInterruptCleanup() {
  creationMode();  // read the umask before any thread runs
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Past a file size limit a write should fail like any other, not kill us
  // with the temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace norv::tool

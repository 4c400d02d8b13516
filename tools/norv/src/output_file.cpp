// SPDX-License-Identifier: Apache-2.0
#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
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

// The kernel's own bound on a chain of symbolic links.
constexpr int kMaxLinkHops = 40;
// Random temporary names tried before giving up: one taken is already rare.
constexpr int kNameAttempts = 100;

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

std::string errorText() { return std::strerror(errno); }

// The directory part of a path with its slash, "" for a bare name.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// A directory as a message names it.
std::string shownDirectory(const std::string& dir) {
  if (dir.empty()) return ".";
  return dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
}

std::string shownTarget(const OutputFile& out) {
  return out.target == "-" ? std::string("standard output") : out.target;
}

FILE* openStream(int fd) {
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

// mkstemp with a FILE* on it, read-write. The file keeps mode 0600 until
// commit: a writer that opens it again by name must be let in whatever the
// umask, and nobody else reads a part.
FILE* createTemp(std::string& pattern) {
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return nullptr;
  FILE* f = openStream(fd);
  if (!f) {
    const int err = errno;
    unlink(pattern.c_str());
    errno = err;
  }
  return f;
}

// An unnamed file in the directory `dir` ("" for the current one), read-write,
// mode 0600 like createTemp's; null, with errno, where the file system makes
// none (EOPNOTSUPP, or EISDIR from a kernel that does not know O_TMPFILE).
FILE* createUnnamed(const std::string& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return fd < 0 ? nullptr : openStream(fd);
}

std::string procName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether /proc/self/fd/N reaches the file open on `fd`: it is how a writer
// opens our file by name, and how an unnamed file is linked into place.
bool reachableByProc(int fd) {
  struct stat byName, byFd;
  return stat(procName(fd).c_str(), &byName) == 0 && fstat(fd, &byFd) == 0 &&
         byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

// A file in `dir` that nobody can reach by a name: unnamed, or else named and
// unlinked at once.
FILE* createAnonymous(const std::string& dir, const char* prefix) {
  FILE* f = createUnnamed(dir + "/");
  if (f) return f;
  std::string pattern = dir + "/" + prefix + "-XXXXXX";
  f = createTemp(pattern);
  if (f) unlink(pattern.c_str());
  return f;
}

// Six letters or digits for a temporary name, as mkstemp's. A name need not be
// secret: linkat never follows a link at its new name, and a name taken costs
// only another attempt.
std::string nameSuffix() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t v = (static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 30) ^
                (counter.fetch_add(1) << 50)) *
               0x9E3779B97F4A7C15u;
  std::string text;
  for (int i = 0; i < 6; ++i, v /= sizeof kAlphabet - 1)
    text += kAlphabet[v % (sizeof kAlphabet - 1)];
  return text;
}

// Whether `path` lies in /proc, its directory resolved: /dev/stdout and
// /dev/fd/N lead there, whose links stand for open files, not for names a
// rename could replace.
bool inProc(const std::string& path) {
  const std::string dir = directoryOf(path);
  char real[PATH_MAX];
  if (!realpath(dir.empty() ? "." : dir.c_str(), real)) return false;
  return std::strncmp(real, "/proc/", 6) == 0;
}

enum class Placement { Replace, InPlace };

// Where the bytes for `target` go: a regular file to replace (`finalPath`, the
// target with its symbolic links followed; a dangling link names the file to
// create), or a file written in place.
bool place(const std::string& target, Placement& placement, std::string& finalPath,
           std::string& why) {
  placement = Placement::InPlace;
  if (target == "-") return true;
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      why = "the output " + target + " is a directory";
      return false;
    }
    if (!S_ISREG(st.st_mode)) return true;
  }
  std::string path = target;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    if (inProc(path)) return true;
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      placement = Placement::Replace;
      finalPath = path;
      return true;
    }
    char text[kPathMax];
    const ssize_t n = readlink(path.c_str(), text, sizeof text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
      why = "cannot write " + target + ": cannot read the link " + path + ": " +
            (n < 0 ? errorText() : std::string("too long"));
      return false;
    }
    const std::string to(text, static_cast<size_t>(n));
    path = to[0] == '/' ? to : directoryOf(path) + to;
  }
  why = "cannot write " + target + ": too many levels of symbolic links";
  return false;
}

bool beginReplace(OutputFile& out, std::string& why) {
  struct stat st;
  if (stat(out.finalPath.c_str(), &st) == 0) {
    out.replaces = true;
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
  }
  const std::string dir = directoryOf(out.finalPath);
  // Unnamed where it can be linked in later through /proc; any failure here
  // is met again, and reported, by the named file.
  out.file = createUnnamed(dir);
  if (out.file && reachableByProc(fileno(out.file))) {
    out.unnamed = true;
    return true;
  }
  if (out.file) std::fclose(out.file);
  std::string pattern = dir + "." + out.finalPath.substr(dir.size()) + ".norv-XXXXXX";
  out.file = createTemp(pattern);
  if (!out.file) {
    why = "cannot write " + out.target + ": " +
          (errno == ENOENT ? "the directory " + shownDirectory(dir) + " does not exist"
                           : "cannot create a file in the directory " + shownDirectory(dir) + ": " +
                                 errorText());
    return false;
  }
  out.tempPath = pattern;
  out.slot = claimSlot(out.tempPath);
  return true;
}

bool beginInPlace(OutputFile& out, OutputAccess access, std::string& why) {
  const int fd = out.target == "-"
                     ? dup(STDOUT_FILENO)
                     : open(out.target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot write " + shownTarget(out) + ": " + errorText();
    return false;
  }
  if (access == OutputAccess::Stream) {
    out.file = fdopen(fd, "wb");
    if (!out.file) {
      why = "cannot write " + shownTarget(out) + ": " + errorText();
      close(fd);
      return false;
    }
    return true;
  }
  // libtiff seeks back and the filter opens a name: both get a file in the
  // temporary directory that has no name.
  out.sink = fd;
  out.file = createAnonymous(tempDirectory(), "norv-output");
  if (!out.file) {
    why = "cannot write " + shownTarget(out) +
          ": cannot create a file in the temporary directory " + tempDirectory() + ": " +
          errorText();
    close(fd);
    out.sink = -1;
    return false;
  }
  out.staged = true;
  return true;
}

// The mode and owner of the file replaced, or a new file's mode.
bool applyAttributes(const OutputFile& out, std::string& why) {
  const int fd = fileno(out.file);
  mode_t mode = creationMode();
  if (out.replaces) {
    mode = out.mode;
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_uid != out.uid || now.st_gid != out.gid) {
      // Only root may give a file away; a set-id bit stays only with its owner.
      if (fchown(fd, out.uid, out.gid) != 0) mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
    }
  }
  if (fchmod(fd, mode) != 0) {
    why = "cannot set the mode of " + out.target + ": " + errorText();
    return false;
  }
  return true;
}

// Gives the unnamed file its name. A new file is linked in at its name: it
// appears there complete or not at all. A file to replace, or a name taken
// since, gets ours linked in beside it and renamed over it; between the two
// the temporary name exists, so this thread's signals wait, and the clean-up
// table holds the name for a signal that another thread takes (only SIGKILL
// in that moment leaves it behind).
bool linkIntoPlace(OutputFile& out, std::string& why) {
  const std::string from = procName(fileno(out.file));
  auto failed = [&](const std::string& reason) {
    why = "cannot put " + out.finalPath + " in place: " + reason;
    return false;
  };
  if (!out.replaces) {
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, out.finalPath.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST) return failed(errorText());
  }
  const std::string dir = directoryOf(out.finalPath);
  const std::string stem = dir + "." + out.finalPath.substr(dir.size()) + ".norv-";
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool ok = false;
  int attempt = 0;
  for (; attempt < kNameAttempts; ++attempt) {
    const std::string temp = stem + nameSuffix();
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      failed(errorText());
      break;
    }
    out.slot = claimSlot(temp);
    if (std::rename(temp.c_str(), out.finalPath.c_str()) == 0) {
      ok = true;
    } else {
      failed(errorText());
      unlink(temp.c_str());
    }
    releaseSlot(out.slot);
    out.slot = -1;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (attempt == kNameAttempts) failed("every temporary name tried was taken");
  return ok;
}

bool copyStaged(OutputFile& out, std::string& why) {
  const int from = fileno(out.file);
  if (lseek(from, 0, SEEK_SET) != 0) {
    why = "cannot reread the staged output: " + errorText();
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = "cannot reread the staged output: " + errorText();
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.sink, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        why = "cannot write " + shownTarget(out) + ": " + errorText();
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

bool outputBegin(const std::string& target, OutputAccess access, OutputFile& out,
                 std::string& why) {
  out = OutputFile{};
  out.target = target;
  Placement placement;
  if (!place(target, placement, out.finalPath, why)) return false;
  if (placement == Placement::Replace ? !beginReplace(out, why) : !beginInPlace(out, access, why))
    return false;
  if (access == OutputAccess::Name) {
    // The name the writer opens reaches our descriptor, not a directory entry.
    const int fd = fileno(out.file);
    out.name = procName(fd);
    if (!reachableByProc(fd)) {
      why = "cannot write " + shownTarget(out) + ": " + out.name +
            " does not name the temporary file (is /proc mounted?)";
      outputAbandon(out);
      return false;
    }
  }
  return true;
}

bool outputCommit(OutputFile& out, std::string& why) {
  bool ok = true;
  auto fail = [&](const std::string& text) {
    if (ok) why = text;
    ok = false;
  };
  if (std::fflush(out.file) != 0) fail("write error: " + errorText());
  if (out.unnamed || !out.tempPath.empty()) {
    if (ok && !applyAttributes(out, why)) ok = false;
    if (ok && fsync(fileno(out.file)) != 0) fail("write error: " + errorText());
    // Linked while it is open; what close could still report, fsync has.
    if (ok && out.unnamed && !linkIntoPlace(out, why)) ok = false;
  } else if (ok && out.staged && !copyStaged(out, why)) {
    ok = false;
  }
  if (std::fclose(out.file) != 0) fail("write error: " + errorText());
  out.file = nullptr;
  if (out.sink >= 0 && close(out.sink) != 0) fail("write error: " + errorText());
  out.sink = -1;
  if (!out.tempPath.empty()) {
    if (ok && std::rename(out.tempPath.c_str(), out.finalPath.c_str()) != 0)
      fail("cannot put " + out.finalPath + " in place: " + errorText());
    if (!ok) unlink(out.tempPath.c_str());
    releaseSlot(out.slot);
    out.slot = -1;
  }
  return ok;
}

void outputAbandon(OutputFile& out) {
  if (out.file) std::fclose(out.file);
  out.file = nullptr;
  if (out.sink >= 0) close(out.sink);
  out.sink = -1;
  if (!out.tempPath.empty()) unlink(out.tempPath.c_str());
  releaseSlot(out.slot);
  out.slot = -1;
}

bool outputIsInput(const std::string& input, const std::string& target) {
  struct stat in, out;
  const int inOk = input == "-" ? fstat(STDIN_FILENO, &in) : stat(input.c_str(), &in);
  const int outOk = target == "-" ? fstat(STDOUT_FILENO, &out) : stat(target.c_str(), &out);
  return inOk == 0 && outOk == 0 && S_ISREG(out.st_mode) && in.st_dev == out.st_dev &&
         in.st_ino == out.st_ino;
}

FILE* scratchFile(std::string& why) {
  FILE* f = createAnonymous(tempDirectory(), "norv-stdin");
  if (!f)
    why = "cannot create a file in the temporary directory " + tempDirectory() + ": " + errorText();
  return f;
}

void installInterruptCleanup() {
  creationMode();  // read the umask before any thread runs
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // SIGPIPE too: a reader of standard output that goes away ends us like
  // the others do. A signal ignored already (nohup, a shell's background
  // job) stays ignored, and one that a checker (sanitizer, profiler) took
  // stays with it.
  auto take = [&sa](int sig) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) &&
        was.sa_handler == SIG_DFL)
      sigaction(sig, &sa, nullptr);
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                  SIGPROF, SIGXCPU, SIGPOLL, SIGPWR, SIGSTKFLT})
    take(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
  // Past a file size limit a write should fail like any other, not kill us
  // with the temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace norv::tool

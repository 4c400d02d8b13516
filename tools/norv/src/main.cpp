// SPDX-License-Identifier: Apache-2.0
// norv: converts bilevel images to and from the Norv Proprietary format, one
// file or a batch of them on several threads, and reports on such files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "convert.h"
#include "output_file.h"

namespace norv::tool {
namespace {

// Serialises everything norv writes to standard error, and the progress line
// that the messages must not break.
struct Reporter {
  std::mutex lock;
  bool progressShown = false;
  bool terminal = false;

  void clearProgress() {
    if (progressShown) std::fputs("\r\033[K", stderr);
    progressShown = false;
  }
  void message(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    clearProgress();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  void progress(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    progressShown = true;
  }
};

struct Task {
  std::string input;
  std::string output;
};

int runInfo(const CommandLine& cl, Reporter& reporter) {
  int status = kExitOk;
  bool first = true;
  for (const std::string& in : cl.inputs) {
    std::string text;
    const Outcome o = infoFile(in, text);
    if (o.status != kExitOk) {
      reporter.message("norv: " + in + ": " + o.reason + "\n");
      status = std::max(status, o.status);
      continue;
    }
    if (!first) std::fputs("\n", stdout);
    first = false;
    std::printf("%s:\n", in.c_str());
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      std::printf("  %s\n", text.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
  std::fflush(stdout);
  return status;
}

int runConversions(const CommandLine& cl, Reporter& reporter) {
  const bool encode = cl.command == Command::Encode;
  std::vector<Task> tasks;
  // Every input's output is claimed before any starts; the pages of an input
  // of several pages claim theirs as they go.
  OutputClaims claims;
  int status = kExitOk;
  if (cl.outDir.empty()) {
    tasks.push_back({cl.inputs[0], cl.output});
  } else {
    // A missing directory is made, with its parents, as a batch tool's users
    // expect (mkdir -p); something else at its name is left as it is.
    struct stat st;
    std::string problem;
    int failure = kExitUsage;
    if (stat(cl.outDir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) problem = "not a directory";
    } else if (errno != ENOENT) {
      problem = std::strerror(errno);
    } else {
      for (size_t at = cl.outDir.find_first_not_of('/'); problem.empty() && at != std::string::npos;
           at = cl.outDir.find_first_not_of('/', cl.outDir.find('/', at))) {
        const std::string part = cl.outDir.substr(0, cl.outDir.find('/', at));
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
          problem = "cannot make the directory " + part + ": " + std::strerror(errno);
          failure = kExitOutput;
        }
      }
      if (problem.empty() && (stat(cl.outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        problem = "not a directory";
    }
    if (!problem.empty()) {
      reporter.message("norv: " + cl.outDir + ": " + problem + "\n");
      return failure;
    }
    const std::string ext =
        encode ? ".qxr"
               : extensionFor(cl.decode.format == OutputFormat::Auto ? OutputFormat::Pbm
                                                                     : cl.decode.format);
    for (const std::string& in : cl.inputs) {
      const std::string out = outputPathFor(in, cl.outDir, ext);
      std::string owner;
      if (!claims.claim(out, in, owner)) {
        reporter.message("norv: " + in + ": its output " + out + " is also that of " + owner +
                         "; skipped\n");
        status = kExitUsage;
        continue;
      }
      tasks.push_back({in, out});
    }
  }
  DecodeOptions decodeOptions = cl.decode;
  if (!cl.outDir.empty() && decodeOptions.format == OutputFormat::Auto)
    decodeOptions.format = OutputFormat::Pbm;

  Progress progress;
  std::atomic<size_t> next{0}, done{0}, failed{0};
  std::atomic<int> worst{status};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
      const Task& t = tasks[i];
      const Outcome o = encode ? encodeFile(t.input, t.output, cl.encode, &progress, &claims)
                               : decodeFile(t.input, t.output, decodeOptions, &progress);
      if (o.status != kExitOk) {
        reporter.message("norv: " + t.input + ": " + o.reason + "\n");
        failed.fetch_add(1);
        int w = worst.load();
        while (o.status > w && !worst.compare_exchange_weak(w, o.status)) {
        }
      } else if (!o.warning.empty()) {
        reporter.message("norv: " + t.input + ": note: " + o.warning + "\n");
      }
      done.fetch_add(1);
    }
  };

  const bool showProgress = reporter.terminal && !cl.quiet;
  std::mutex waitLock;
  std::condition_variable finished;
  bool allDone = false;
  std::thread ticker;
  if (showProgress) {
    ticker = std::thread([&] {
      std::unique_lock<std::mutex> lk(waitLock);
      while (!finished.wait_for(lk, std::chrono::milliseconds(250), [&] { return allDone; })) {
        // The number of files is known from the start; the number of rows
        // is not (an input's pages show as it is read), so rows are counted
        // without a total.
        char line[160];
        std::snprintf(line, sizeof line, "norv: %zu/%zu files%s, %llu rows", done.load(),
                      tasks.size(), failed.load() ? " (some failed)" : "",
                      static_cast<unsigned long long>(progress.rowsDone.load()));
        reporter.progress(line);
      }
    });
  }
  const size_t jobs = std::min<size_t>(jobsToRun(cl.jobs), std::max<size_t>(tasks.size(), 1));
  std::vector<std::thread> pool;
  for (size_t j = 1; j < jobs; ++j) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (ticker.joinable()) {
    {
      std::lock_guard<std::mutex> g(waitLock);
      allDone = true;
    }
    finished.notify_all();
    ticker.join();
    std::lock_guard<std::mutex> g(reporter.lock);
    reporter.clearProgress();
  }
  return worst.load();
}

// decode PAGE... -o OUT: one document of all the inputs, made only when every
// one of them can be read.
int runDocument(const CommandLine& cl, Reporter& reporter) {
  Progress progress;
  const Outcome o = decodeDocument(cl.inputs, cl.output, cl.decode, &progress);
  if (o.status != kExitOk) {
    size_t start = 0;
    while (start <= o.reason.size()) {
      const size_t end = std::min(o.reason.find('\n', start), o.reason.size());
      reporter.message("norv: " + o.reason.substr(start, end - start) + "\n");
      start = end + 1;
    }
    if (cl.output != "-") reporter.message("norv: " + cl.output + ": not written\n");
  } else if (!o.warning.empty()) {
    reporter.message("norv: " + o.warning + "\n");
  }
  return o.status;
}

}  // namespace
}  // namespace norv::tool

int main(int argc, char** argv) {
  using namespace norv::tool;
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cl;
  std::string why;
  if (!parseCommandLine(args, cl, why)) {
    std::fprintf(stderr, "norv: %s\nTry 'norv --help'.\n", why.c_str());
    return kExitUsage;
  }
  switch (cl.command) {
    case Command::Help: std::fputs(helpText().c_str(), stdout); return kExitOk;
    case Command::Version: std::fputs(versionText().c_str(), stdout); return kExitOk;
    default: break;
  }
  // An image on a terminal is of no use, and garbles it; an output given
  // as '-' is written there all the same.
  if ((cl.outputImplied && isatty(STDOUT_FILENO)) || (cl.inputImplied && isatty(STDIN_FILENO))) {
    const bool input = cl.inputImplied && isatty(STDIN_FILENO);
    std::fprintf(stderr, "norv: %s\n", terminalRefusal(input).c_str());
    return kExitUsage;
  }
  installInterruptCleanup();
  Reporter reporter;
  reporter.terminal = isatty(STDERR_FILENO) != 0;
  if (cl.command == Command::Info) return runInfo(cl, reporter);
  if (cl.document) return runDocument(cl, reporter);
  return runConversions(cl, reporter);
}

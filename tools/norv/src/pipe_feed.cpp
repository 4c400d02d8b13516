// SPDX-License-Identifier: Apache-2.0
#include "pipe_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norv::tool {
namespace {

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

bool PipeFeed::start(const uint8_t* head, size_t size, int rest, std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe for standard input: ") + std::strerror(errno);
    return false;
  }
  readEnd_ = fds[0];
  writeEnd_ = fds[1];
  name_ = "/proc/self/fd/" + std::to_string(readEnd_);
  if (rest < 0) {
    // Within the pipe's buffer: the write does not wait for a reader.
    const bool ok = writeAll(writeEnd_, head, size);
    closeFd(writeEnd_);
    if (!ok) {
      why = std::string("cannot feed standard input to the pipe: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe for standard input: ") + std::strerror(errno);
    return false;
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  thread_ = std::thread(&PipeFeed::relay, this, std::vector<uint8_t>(head, head + size), rest);
  return true;
}

void PipeFeed::relay(std::vector<uint8_t> head, int rest) {
  // A reader that stopped early closes the pipe: that must end this thread
  // with EPIPE, not the process with SIGPIPE. The signal stays pending on this
  // thread and goes with it.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::vector<uint8_t> buffer(size_t{1} << 16);
  bool open = writeAll(writeEnd_, head.data(), head.size());
  while (open) {
    pollfd wait[2] = {{rest, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readError_ = std::string("read error: ") + std::strerror(errno);
      break;
    }
    if (wait[1].revents != 0) break;
    const ssize_t n = read(rest, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) readError_ = std::string("read error: ") + std::strerror(errno);
    if (n <= 0) break;
    open = writeAll(writeEnd_, buffer.data(), static_cast<size_t>(n));
  }
  closeFd(writeEnd_);
}

void PipeFeed::stop() {
  if (thread_.joinable()) {
    const uint8_t wake = 1;
    writeAll(wakeWrite_, &wake, 1);
    closeFd(readEnd_);  // a write the thread is waiting in now fails
    thread_.join();
  }
  closeFd(readEnd_);
  closeFd(writeEnd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

}  // namespace norv::tool

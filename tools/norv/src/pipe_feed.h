// SPDX-License-Identifier: Apache-2.0
// Standard input for the kernel, which opens files only by name: a pipe that
// first gives the bytes already read from the input (its header) and then,
// from a thread, the rest of the input as it arrives, under the name
// /proc/self/fd/N. Nothing is stored on disk, and a reader that stops early
// stops the thread. The probe gets a pipe of the header alone.
#ifndef NORV_TOOL_PIPE_FEED_H
#define NORV_TOOL_PIPE_FEED_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace norv::tool {

class PipeFeed {
 public:
  PipeFeed() = default;
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  ~PipeFeed() { stop(); }

  // Feeds `head`, then everything that can be read from `rest` (a file
  // descriptor, -1 for nothing more). The head must fit in the pipe's buffer
  // (a few KiB) when `rest` is -1.
  bool start(const uint8_t* head, size_t size, int rest, std::string& why);
  // The name under which the kernel opens the pipe.
  const std::string& name() const { return name_; }
  // Stops the feeding thread and closes the pipe; the reader must be done.
  void stop();
  // Why reading `rest` failed, after stop(); empty when it did not.
  const std::string& readError() const { return readError_; }

 private:
  void relay(std::vector<uint8_t> head, int rest);

  int readEnd_ = -1, writeEnd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // a byte here tells the thread to stop
  std::thread thread_;
  std::string name_;
  std::string readError_;
};

}  // namespace norv::tool

#endif  // NORV_TOOL_PIPE_FEED_H

// SPDX-License-Identifier: Apache-2.0
// Outputs that appear only when they are complete. An output that is a regular
// file, or a new one, is written to a temporary file beside it (same
// directory, so that it can be put in place without crossing file systems)
// and put in place only when the conversion succeeded; a failure, or an
// interrupt, leaves an existing target as it was. A symbolic link is followed,
// as cp does: the file it points to is replaced and the link stays. A replaced
// file's mode, and its owner where we may set it, carry over.
//
// The temporary file has no name where the file system can make one so
// (O_TMPFILE): nothing is left behind however the run ends, SIGKILL
// included. At commit it is linked in: at the target's name when that is
// still free, else at a temporary name renamed over the target at once.
// Elsewhere it is a named file (.NAME.norv-XXXXXX), removed on failure and by
// the terminating signals that can be caught.
//
// Anything else (standard output "-", a device, a FIFO, a path through
// /dev/fd) is written in place, never replaced. A writer that streams writes
// to it directly; one that seeks back (libtiff) or opens its output by name
// (the filter) writes to an unnamed file in the temporary directory, copied
// out when it is complete.
//
// A writer that opens its output by name gets /proc/self/fd/N of our own
// descriptor on the temporary file: the kernel resolves it to the file we
// created, whatever has since been put at its name in the directory.
#ifndef NORV_TOOL_OUTPUT_FILE_H
#define NORV_TOOL_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace norv::tool {

// How the writer reaches its output.
enum class OutputAccess {
  Stream,  // writes `file` front to back
  Seek,    // writes `file` and seeks back in it
  Name,    // opens `name` itself, read-write, creating and truncating
};

struct OutputFile {
  std::string target;    // the path asked for, or "-"
  std::string name;      // OutputAccess::Name: what the writer opens
  FILE* file = nullptr;  // where the bytes go until commit

  // Replacing a regular file:
  std::string finalPath;  // the file replaced: target with its links followed
  bool unnamed = false;   // `file` has no name yet: linked in at commit
  std::string tempPath;   // else the named temporary file renamed over it
  bool replaces = false;  // finalPath exists; keep its mode and owner
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int slot = -1;  // entry in the interrupt clean-up table
  // Writing in place:
  int sink = -1;        // the descriptor the staged bytes are copied to
  bool staged = false;  // `file` is an unnamed file in the temporary directory
};

// Prepares the output `target` for a writer of the given access.
bool outputBegin(const std::string& target, OutputAccess access, OutputFile& out, std::string& why);
// Completes the output: puts the temporary file in place, or copies the staged
// bytes out. On failure the temporary file is removed.
bool outputCommit(OutputFile& out, std::string& why);
// Closes and removes what outputBegin made.
void outputAbandon(OutputFile& out);

// True when the output would be the input itself (the same regular file, by
// device and inode, through any link; "-" is standard input or output).
bool outputIsInput(const std::string& input, const std::string& target);

// A scratch file in the temporary directory, without a name (it goes when it
// is closed); gives standard input a position that can be sought.
FILE* scratchFile(std::string& why);

// Makes the terminating signals that can be caught (SIGINT, SIGTERM, SIGHUP,
// SIGPIPE, SIGUSR1, SIGALRM and the rest) remove the named temporary files
// still open, where they are not ignored already; SIGXFSZ is ignored, so that
// a file size limit fails a write like any other.
void installInterruptCleanup();

}  // namespace norv::tool

#endif  // NORV_TOOL_OUTPUT_FILE_H

// Outputs that appear only when they are complete. Every output is written to
// a temporary file beside its target (same directory, so the rename cannot
// cross file systems) and renamed over the target only when the conversion
// succeeded; a failure, or an interrupt, removes the temporary file and leaves
// an existing target as it was. Standard output ("-") gets the bytes of the
// finished temporary file, which then lives in the temporary directory.
#ifndef NORV_TOOL_OUTPUT_FILE_H
#define NORV_TOOL_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace norv::tool {

struct OutputFile {
  std::string target;    // the path asked for, or "-"
  std::string tempPath;  // where the bytes go until commit
  FILE* file = nullptr;  // open on tempPath, read-write
  int slot = -1;         // entry in the interrupt clean-up table
};

// Creates the temporary file for `target`.
bool outputBegin(const std::string& target, OutputFile& out, std::string& why);
// Closes the temporary file and puts it in place (or copies it to standard
// output and removes it). On failure the temporary file is removed.
bool outputCommit(OutputFile& out, std::string& why);
// Closes and removes the temporary file.
void outputAbandon(OutputFile& out);

// A scratch file in the temporary directory, removed when closed; used to give
// standard input a name and a position that can be sought.
FILE* scratchFile(std::string& path, std::string& why);
void scratchRemove(FILE* file, const std::string& path);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files still open.
void installInterruptCleanup();

}  // namespace norv::tool

#endif  // NORV_TOOL_OUTPUT_FILE_H

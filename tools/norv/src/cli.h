// SPDX-License-Identifier: Apache-2.0
// The command line of norv: parsing into a plain record, and the help text.
#ifndef NORV_TOOL_CLI_H
#define NORV_TOOL_CLI_H

#include <string>
#include <vector>

#include "convert.h"

namespace norv::tool {

enum class Command { None, Help, Version, Info, Encode, Decode };

struct CommandLine {
  Command command = Command::None;
  std::vector<std::string> inputs;
  std::string output;  // encode/decode with two operands, or -o
  // decode with one operand or none: the output is standard output, which
  // must not be a terminal (nor standard input, when it is the input).
  bool outputImplied = false;
  bool inputImplied = false;
  bool document = false;  // decode -o OUT: every operand is a page of OUT
  std::string outDir;     // --out-dir: every operand is an input
  unsigned jobs = 1;      // 0: one a core (jobsToRun)
  bool quiet = false;     // no progress line
  EncodeOptions encode;
  DecodeOptions decode;
};

// Parses argv[1..]. On failure returns false and says why.
bool parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& why);

// Where an input goes under --out-dir: the directory, the input's base name
// with its extension replaced by `extension`.
std::string outputPathFor(const std::string& input, const std::string& outDir,
                          const std::string& extension);

// The conversions to run at a time for -j N: N, or for 0 the cores this
// process may run on (at most kMaxJobs).
unsigned jobsToRun(unsigned requested);

// What decode says when standard output (or the standard input it would
// read) is a terminal, where an image is of no use.
std::string terminalRefusal(bool input);

std::string helpText();
std::string versionText();

inline constexpr unsigned kMaxJobs = 64;

}  // namespace norv::tool

#endif  // NORV_TOOL_CLI_H

// One conversion of one file: encode (PBM, PNG, TIFF to the format), decode
// (the format to PBM, PNG, TIFF) and info. Each returns an exit status and,
// on failure, one reason without the file name; the caller names the file.
#ifndef NORV_TOOL_CONVERT_H
#define NORV_TOOL_CONVERT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "tiff_writer.h"

namespace norv::tool {

// Exit statuses, as `norv --help` lists them.
enum ExitStatus : int {
  kExitOk = 0,
  kExitBadInput = 1,  // an input is missing, of another format, corrupt or beyond a limit
  kExitUsage = 2,     // the command line is wrong
  kExitOutput = 3,    // an output could not be written
};

enum class OutputFormat { Auto, Pbm, PlainPbm, Png, Tiff };

// From a name as --to takes it ("pbm", "plain-pbm", "png", "tiff"); false if unknown.
bool parseOutputFormat(const std::string& name, OutputFormat& out);
// From the extension of a path (.pbm, .pnm, .png, .tif, .tiff); Auto when unknown.
OutputFormat formatFromExtension(const std::string& path);
const char* extensionFor(OutputFormat format);

struct EncodeOptions {
  int threshold = -1;       // -1: bilevel input only
  uint32_t page = 1;        // TIFF page, 1-based
  int64_t xResolution = -1; // -1: from the input, or the default
  int64_t yResolution = -1;
  int64_t orientation = -1; // -1: from the input (TIFF), else 1
  bool force = false;       // write even when the output's name says another format
};

struct DecodeOptions {
  OutputFormat format = OutputFormat::Auto;  // Auto: from the output's extension
  TiffCompression compression = TiffCompression::G4;
  bool force = false;  // write even when the output's name says another format than --to
};

// What a running conversion has done, for a progress line.
struct Progress {
  std::atomic<uint64_t> rowsDone{0};
  std::atomic<uint64_t> rowsTotal{0};
};

struct Outcome {
  int status = kExitOk;
  std::string reason;   // why it failed
  std::string warning;  // a note on a conversion that succeeded
};

Outcome encodeFile(const std::string& in, const std::string& out, const EncodeOptions& options,
                   Progress* progress);
Outcome decodeFile(const std::string& in, const std::string& out, const DecodeOptions& options,
                   Progress* progress);
// Fills `text` with the probe's report, one "key: value" line each.
Outcome infoFile(const std::string& in, std::string& text);

}  // namespace norv::tool

#endif  // NORV_TOOL_CONVERT_H

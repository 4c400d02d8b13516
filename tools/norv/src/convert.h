// One conversion of one file: encode (PBM, PNG, TIFF to the format), decode
// (the format to PBM, PNG, TIFF) and info. Each returns an exit status and,
// on failure, one reason without the file name; the caller names the file.
#ifndef NORV_TOOL_CONVERT_H
#define NORV_TOOL_CONVERT_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tiff_writer.h"
#include "tool_limits.h"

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

// --max-pixels none.
inline constexpr uint64_t kNoPixelLimit = UINT64_MAX;

struct EncodeOptions {
  int threshold = -1;       // -1: bilevel input only
  uint32_t page = 0;        // 0: every page, each to a file of its own; else this page (from 1)
  int64_t xResolution = -1; // -1: from the input, else none
  int64_t yResolution = -1;
  int64_t orientation = -1; // -1: the input's (TIFF), turned into 1 or 4; else the rows as stored
  bool force = false;       // write even when the output's name says another format
  uint64_t maxPixels = kDefaultMaxPixels;
};

struct DecodeOptions {
  OutputFormat format = OutputFormat::Auto;  // Auto: from the output's extension
  TiffCompression compression = TiffCompression::G4;
  bool force = false;  // write even when the output's name says another format than --to
  bool keepStoredOrder = false;  // PBM, PNG: rows as stored, even bottom row first
  uint64_t maxPixels = kDefaultMaxPixels;
};

// What the running conversions have done, for a progress line.
struct Progress {
  std::atomic<uint64_t> rowsDone{0};
};

// The outputs of one run, each with the input it belongs to, so that no two
// inputs write the same file; shared by the conversions of a batch.
class OutputClaims {
 public:
  // True when `output` is free (it becomes `input`'s) or `input`'s already;
  // else false, with the input it belongs to in `owner`.
  bool claim(const std::string& output, const std::string& input, std::string& owner);

 private:
  std::mutex lock_;
  std::map<std::string, std::string> owner_;
};

struct Outcome {
  int status = kExitOk;
  std::string reason;   // why it failed
  std::string warning;  // a note on a conversion that succeeded
};

// An input of several pages (a multi-page TIFF, PBM images one after another)
// gives one output per page, named by pagePath(out, page); a single page, or
// the one --page chooses, goes to `out` itself. `claims` may be null.
Outcome encodeFile(const std::string& in, const std::string& out, const EncodeOptions& options,
                   Progress* progress, OutputClaims* claims);
// Where page `page` of an input of several pages goes: "-NNN" (at least
// `digits` digits) before the extension of `out`, or after a name without one.
std::string pagePath(const std::string& out, uint32_t page, uint32_t digits);
Outcome decodeFile(const std::string& in, const std::string& out, const DecodeOptions& options,
                   Progress* progress);
// Fills `text` with the probe's report, one "key: value" line each.
Outcome infoFile(const std::string& in, std::string& text);

}  // namespace norv::tool

#endif  // NORV_TOOL_CONVERT_H

// SPDX-License-Identifier: Apache-2.0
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
#include <vector>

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

enum class OutputFormat { Auto, Pbm, PlainPbm, Png, Tiff, Pdf };

// Every format decode writes, as messages list them: by the names --to takes,
// and by the extensions that choose them.
inline constexpr const char* kWrittenFormats = "pbm, plain-pbm, png, tiff or pdf";
inline constexpr const char* kWrittenExtensions = ".pbm, .png, .tif or .pdf";

// From a name as --to takes it ("pbm", "plain-pbm", "png", "tiff", "pdf"); false if unknown.
bool parseOutputFormat(const std::string& name, OutputFormat& out);
// From the extension of a path (.pbm, .pnm, .png, .tif, .tiff, .pdf); Auto when unknown.
OutputFormat formatFromExtension(const std::string& path);
const char* extensionFor(OutputFormat format);

// --max-pixels none.
inline constexpr uint64_t kNoPixelLimit = UINT64_MAX;

struct EncodeOptions {
  int threshold = -1;        // -1: bilevel input only
  uint32_t page = 0;         // 0: every page, each to a file of its own; else this page (from 1)
  int64_t xResolution = -1;  // -1: from the input, else none
  int64_t yResolution = -1;
  int64_t orientation = -1;  // -1: the input's (TIFF), turned into 1 or 4; else the rows as stored
  bool force = false;        // write even when the output's name says another format
  uint64_t maxPixels = kDefaultMaxPixels;
};

// A document's date as --date gives it: a civil date and time, with its
// offset from UTC when that is known.
struct DocumentDate {
  enum class Kind { Now, None, Given } kind = Kind::Now;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool hasOffset = false;
  int offsetMinutes = 0;  // east of UTC
};

// "now", "none", or YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM|-HH:MM] (a space for the T).
bool parseDocumentDate(const std::string& text, DocumentDate& out);
// The moment `now` stands for: $SOURCE_DATE_EPOCH in UTC when it is set (a
// build that must give the same bytes sets it), else the local time.
DocumentDate resolvedDate(const DocumentDate& date);
// As a PDF date ("D:20240131120000Z", "D:20240131120000+01'00'") and as
// TIFF's DateTime ("2024:01:31 12:00:00"); "" for none.
std::string pdfDate(const DocumentDate& date);
std::string tiffDate(const DocumentDate& date);

// The size of a PDF page whose image has no resolution.
inline constexpr uint32_t kPdfDefaultDpi = 300;

struct DecodeOptions {
  OutputFormat format = OutputFormat::Auto;  // Auto: from the output's extension
  TiffCompression compression = TiffCompression::G4;
  bool force = false;            // write even when the output's name says another format than --to
  bool keepStoredOrder = false;  // PBM, PNG: rows as stored, even bottom row first
  uint64_t maxPixels = kDefaultMaxPixels;
  // Documents (PDF, and TIFF or PBM of several pages):
  uint32_t xResolution = 0;  // of the pages that have none; 0: PDF 300 dpi, others none
  uint32_t yResolution = 0;
  std::string title;  // the document's title (default: the output's name)
  bool titleGiven = false;
  DocumentDate date;  // its creation date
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
// The pages `in` into one document `out`, in order: a PDF, a TIFF of several
// pages, or PBM images one after another (a single page may go to any format
// decode writes). Every input is read and checked before the output is made;
// a failure leaves no output. The reason names the inputs it concerns, a line
// each ("b.qxr (page 2): ..."); the note begins with the output's name.
Outcome decodeDocument(const std::vector<std::string>& in, const std::string& out,
                       const DecodeOptions& options, Progress* progress);
// Fills `text` with the probe's report, one "key: value" line each; of a TIFF
// or a PDF, its pages.
Outcome infoFile(const std::string& in, std::string& text);

}  // namespace norv::tool

#endif  // NORV_TOOL_CONVERT_H

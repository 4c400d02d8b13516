// SPDX-License-Identifier: Apache-2.0
// norv as a host of the filter: the probe, the save and the load through the
// same records and callbacks as the imaging toolkit uses them, over the
// filter's shared library and our kernel stand-in.
//
// Palette entries cross the boundary as the toolkit lays them out: blue,
// green, red, then a byte the filter writes as 0.
#ifndef NORV_TOOL_FILTER_HOST_H
#define NORV_TOOL_FILTER_HOST_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "filter/filter_api.h"
#include "image.h"

namespace norv::tool {

// What the probe reports about a file of the format.
struct QxrInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t xResolution = 0;
  uint32_t yResolution = 0;
  uint32_t orientation = 0;
  uint32_t imageSize = 0;
  std::string formatName;
  FltFileInfo raw{};  // the record as the probe left it, for the load
};

enum class ProbeOutcome { Recognised, NotRecognised, CannotOpen };

// Opens `path` through the kernel, probes it, closes it.
ProbeOutcome probeQxr(const std::string& path, QxrInfo& info);

// Rows done so far, for a progress line; may be null.
using RowCounter = std::atomic<uint64_t>;

// Whose fault a failed conversion is: the input's (bad or truncated data) or
// the output's (cannot write).
enum class Fault { None, Input, Output };

// Saves the rows of `reader` into `path` with the resolutions, orientation and
// palette of `desc` (its geometry must be the reader's). Returns false with the
// reason when the save fails; the file may then hold a part.
Fault saveQxr(const std::string& path, const ImageDescription& desc, RowReader& reader,
              RowCounter* rowsDone, std::string& why);

// Creates the writer for a loaded image once its palette is known.
using WriterFactory =
    std::function<std::unique_ptr<RowWriter>(const ImageDescription& desc, std::string& why)>;

// Loads `path` (probed as `info`) row by row into the writer that `makeWriter`
// creates before the first row, and finishes that writer.
Fault loadQxr(const std::string& path, const QxrInfo& info, const WriterFactory& makeWriter,
              RowCounter* rowsDone, std::string& why);

// The message for a status of the filter.
std::string describeStatus(FltStatus status);

}  // namespace norv::tool

#endif  // NORV_TOOL_FILTER_HOST_H

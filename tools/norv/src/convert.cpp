// SPDX-License-Identifier: Apache-2.0
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "byte_source.h"
#include "filter_host.h"
#include "format/header.h"
#include "orientation.h"
#include "output_file.h"
#include "pbm_reader.h"
#include "pbm_writer.h"
#include "pdf_reader.h"
#include "pdf_writer.h"
#include "pipe_feed.h"
#include "png_reader.h"
#include "png_writer.h"
#include "sniff.h"
#include "tiff_reader.h"
#include "tool_limits.h"

namespace norv::tool {
namespace {

// The format's short header keeps resolutions in 16 bits; the tool keeps them
// there for every image, so that no value is cut.
constexpr uint32_t kMaxResolution = 0xFFFF;

Outcome failure(int status, std::string reason) {
  Outcome o;
  o.status = status;
  o.reason = std::move(reason);
  return o;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// An input opened for reading. Standard input is read as a stream; a TIFF on
// standard input is first copied to a scratch file, since libtiff seeks.
struct Input {
  FILE* file = nullptr;
  bool ownsFile = false;
  FILE* scratch = nullptr;
  FILE* seekable = nullptr;  // TIFF: the file, or the scratch copy
  ByteSource source;
  InputKind kind = InputKind::Unknown;

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (ownsFile && file) std::fclose(file);
    if (scratch) std::fclose(scratch);
  }
};

// Copies the rest of `src` (look-ahead included) into a new scratch file.
bool spool(ByteSource& src, Input& in, std::string& why) {
  in.scratch = scratchFile(why);
  if (!in.scratch) return false;
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while ((n = sourceRead(src, buf.data(), buf.size())) > 0)
    if (std::fwrite(buf.data(), 1, n, in.scratch) != n) {
      why = std::string("cannot copy standard input: ") + std::strerror(errno);
      return false;
    }
  if (src.readError) {
    why = "read error";
    return false;
  }
  if (std::fflush(in.scratch) != 0 || std::fseek(in.scratch, 0, SEEK_SET) != 0) {
    why = std::string("cannot copy standard input: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool openFile(const std::string& path, FILE*& file, std::string& why) {
  if (path == "-") {
    file = stdin;
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    why = "is a directory";
    return false;
  }
  file = std::fopen(path.c_str(), "rb");
  if (!file) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Opens an image to encode and tells its kind; a TIFF is made seekable.
bool openInput(const std::string& path, Input& in, std::string& why) {
  if (!openFile(path, in.file, why)) return false;
  in.ownsFile = in.file != stdin;
  in.source = fileSource(in.file);
  uint8_t head[8];
  const size_t n = sourcePeek(in.source, head, sizeof head);
  if (in.source.readError) {
    why = std::string("read error: ") + std::strerror(errno);
    return false;
  }
  in.kind = sniffKind(head, n);
  switch (in.kind) {
    case InputKind::Pbm:
    case InputKind::Pam:
    case InputKind::Png: return true;
    case InputKind::Tiff:
    case InputKind::Pdf:
      // libtiff and qpdf seek: a pipe or standard input goes to a scratch file first.
      in.seekable = in.file;
      if (in.file == stdin || std::fseek(in.file, 0, SEEK_SET) != 0) {
        if (!spool(in.source, in, why)) return false;
        in.seekable = in.scratch;
      }
      return true;
    case InputKind::Qxr:
      why = "is already a Norv Proprietary file (decode converts it)";
      return false;
    case InputKind::OtherNetpbm:
      why = "is a greyscale or colour netpbm file; only PBM (P1, P4) and bilevel PAM (P7) are read";
      return false;
    case InputKind::Unknown:
      why = n == 0 ? "is empty" : "is not a PBM, PNG or TIFF image, nor a PDF";
      return false;
  }
  return false;
}

// The reader of the image that starts where `src` stands: PBM or PNG.
std::unique_ptr<RowReader> openStreamImage(InputKind kind, ByteSource& src,
                                           const EncodeOptions& options, std::string& why) {
  if (kind == InputKind::Png) {
    PngReadOptions o;
    o.threshold = options.threshold;
    o.maxPixels = options.maxPixels;
    return openPng(src, o, why);
  }
  if (kind == InputKind::Pbm || kind == InputKind::Pam) return openPbm(src, why);
  why = kind == InputKind::OtherNetpbm
            ? "is a greyscale or colour netpbm image; only PBM (P1, P4) and bilevel PAM (P7) "
              "are read"
            : "is not a PBM image";
  return nullptr;
}

std::unique_ptr<RowReader> openTiffPage(Input& in, uint32_t page, const EncodeOptions& options,
                                        std::string& why) {
  TiffReadOptions o;
  o.page = page;
  o.threshold = options.threshold;
  o.maxPixels = options.maxPixels;
  // libtiff reads the file's header where the stream stands.
  if (std::fseek(in.seekable, 0, SEEK_SET) != 0) {
    why = std::string("cannot seek: ") + std::strerror(errno);
    return nullptr;
  }
  return openTiffFile(in.seekable, o, why);
}

// Extensions of image formats, so that no output gets a name that promises
// another format than it holds: the formats norv reads and writes, and the
// common ones people name files after. A name without an extension, or with
// another one, promises nothing.
struct NamedFormat {
  const char* extension;
  const char* format;
};
constexpr NamedFormat kImageExtensions[] = {
    {"qxr", "Norv Proprietary"},
    {"pbm", "PBM"},
    {"pnm", "PNM"},
    {"pgm", "PGM"},
    {"ppm", "PPM"},
    {"pam", "PAM"},
    {"png", "PNG"},
    {"tif", "TIFF"},
    {"tiff", "TIFF"},
    {"jpg", "JPEG"},
    {"jpeg", "JPEG"},
    {"gif", "GIF"},
    {"bmp", "BMP"},
    {"webp", "WebP"},
    {"jp2", "JPEG 2000"},
    {"jxl", "JPEG XL"},
    {"avif", "AVIF"},
    {"heic", "HEIF"},
    {"jbg", "JBIG"},
    {"jbig", "JBIG"},
    {"jb2", "JBIG2"},
    {"djvu", "DjVu"},
    {"pdf", "PDF"},
    {"ps", "PostScript"},
    {"eps", "PostScript"},
    {"svg", "SVG"},
    {"ico", "ICO"},
    {"pcx", "PCX"},
    {"tga", "TGA"},
    {"xbm", "XBM"},
    {"xpm", "XPM"},
};

// The extension of the last component, lower case and without the dot; "" when none.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot + 1));
}

// The image format an output's name promises, or null.
const char* formatNamedBy(const std::string& path) {
  if (path == "-") return nullptr;
  const std::string ext = extensionOf(path);
  for (const NamedFormat& f : kImageExtensions)
    if (ext == f.extension) return f.format;
  return nullptr;
}

const char* formatTitle(OutputFormat format) {
  switch (format) {
    case OutputFormat::PlainPbm: return "plain PBM";
    case OutputFormat::Png: return "PNG";
    case OutputFormat::Tiff: return "TIFF";
    case OutputFormat::Pdf: return "PDF";
    case OutputFormat::Pbm:
    case OutputFormat::Auto: break;
  }
  return "PBM";
}

// Whether the name promises what `format` writes (a plain PBM is a PBM).
bool nameFits(OutputFormat format, const std::string& path) {
  const OutputFormat named = formatFromExtension(path);
  return named == format || (format == OutputFormat::PlainPbm && named == OutputFormat::Pbm);
}

Outcome refuseSameFile(const std::string& outPath) {
  return failure(kExitUsage, "the output " +
                                 (outPath == "-" ? std::string("(standard output)") : outPath) +
                                 " is the input itself (the same file); nothing was written");
}

// A stated resolution this close to a whole number of dots per inch is taken
// as that number without a note: PNG's pixels per metre are 0.0254 dpi apart,
// so 300 dpi is stored there as 299.9994.
constexpr double kUnnotedRounding = 0.02;

// The resolutions to store: what --xres and --yres ask, else the input's to
// the nearest dot per inch, else none (0, which the format's header holds and
// the decoders pass on as no resolution at all). `note` says what was changed
// or dropped.
bool settleResolution(const EncodeOptions& options, const ImageDescription& desc, uint32_t& x,
                      uint32_t& y, std::string& note, std::string& why) {
  int64_t rx = options.xResolution, ry = options.yResolution;
  if (rx < 0 && ry < 0) {
    if (desc.aspectOnly) {
      if (desc.statedX != desc.statedY)
        note = "the input gives only the aspect ratio " + decimal(desc.statedX) + ":" +
               decimal(desc.statedY) +
               " without a unit, so no resolution is stored (give --xres or --yres, and the "
               "other follows the ratio)";
      x = y = 0;
      return true;
    }
    if (!desc.hasResolution) {
      x = y = 0;
      return true;
    }
    rx = desc.xResolution;
    ry = desc.yResolution;
    if (std::fabs(desc.statedX - static_cast<double>(rx)) > kUnnotedRounding ||
        std::fabs(desc.statedY - static_cast<double>(ry)) > kUnnotedRounding)
      note = "the resolution " + decimal(desc.statedX) + " x " + decimal(desc.statedY) +
             " dpi is stored as " + std::to_string(rx) + " x " + std::to_string(ry) +
             " dpi (the format keeps whole dots per inch)";
  } else if (rx < 0 || ry < 0) {
    // One asked for: the other is the input's, follows its aspect ratio, or
    // is the same.
    const bool xMissing = rx < 0;
    const int64_t given = xMissing ? ry : rx;
    int64_t other = given;
    if (desc.hasResolution)
      other = xMissing ? desc.xResolution : desc.yResolution;
    else if (desc.aspectOnly) {
      const double v = static_cast<double>(given) *
                       (xMissing ? desc.statedX / desc.statedY : desc.statedY / desc.statedX);
      other = v > kMaxResolution ? kMaxResolution + 1 : std::llround(v);  // refused below
    }
    (xMissing ? rx : ry) = other;
  }
  for (const auto& [v, axis] : {std::pair{rx, "x"}, std::pair{ry, "y"}})
    if (v < 1 || v > kMaxResolution) {
      why = std::string("the ") + axis + " resolution " + std::to_string(v) +
            " dpi is outside 1 to " + std::to_string(kMaxResolution) + " (give --" + axis +
            "res N)";
      return false;
    }
  x = static_cast<uint32_t>(rx);
  y = static_cast<uint32_t>(ry);
  return true;
}

void addWarning(Outcome& o, const std::string& text) {
  if (text.empty()) return;
  o.warning += (o.warning.empty() ? "" : "; ") + text;
}

uint32_t decimalDigits(uint32_t v) {
  uint32_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// Where an encode goes and what it shares with the other conversions.
struct EncodeJob {
  const std::string& input;
  const std::string& output;
  const EncodeOptions& options;
  Progress* progress;
  OutputClaims* claims;
};

// Checks a page by its header and settles what the format stores of it, before
// any output exists: the pixel limit, the orientation (turning the rows into 1
// or 4 when the input's is another), the resolutions.
Outcome preparePage(std::unique_ptr<RowReader>& reader, const EncodeOptions& options,
                    ImageDescription& desc) {
  std::string why;
  const ImageDescription& d = reader->description();
  if (!withinPixelLimit(d.width, d.height, options.maxPixels, why))
    return failure(kExitBadInput, why);
  if (options.orientation < 0) {
    reader = storableOrientation(std::move(reader), why);
    if (!reader) return failure(kExitBadInput, why);
  }
  desc = reader->description();
  if (options.orientation >= 0) desc.orientation = static_cast<uint32_t>(options.orientation);
  Outcome prepared;
  if (!settleResolution(options, desc, desc.xResolution, desc.yResolution, prepared.warning, why))
    return failure(kExitBadInput, why);
  return prepared;
}

// Saves a prepared page into a new temporary output for `target`; on success
// `out` waits to be committed.
Outcome savePage(RowReader& reader, const ImageDescription& desc, const std::string& target,
                 Progress* progress, OutputFile& out) {
  std::string why;
  if (!outputBegin(target, OutputAccess::Name, out, why)) return failure(kExitOutput, why);
  const Fault fault =
      saveQxr(out.name, desc, reader, progress ? &progress->rowsDone : nullptr, why);
  if (fault != Fault::None) {
    outputAbandon(out);
    return failure(fault == Fault::Input ? kExitBadInput : kExitOutput, why);
  }
  return {};
}

// Every page's output is claimed before it is written: it may be neither the
// input itself nor another conversion's output.
Outcome claimOutput(const EncodeJob& job, const std::string& target) {
  if (outputIsInput(job.input, target)) return refuseSameFile(target);
  std::string owner;
  if (!job.claims || job.claims->claim(target, job.input, owner)) return {};
  return failure(kExitUsage, "its output " + target + " is also that of " + owner);
}

// One page, start to end, into `target`.
Outcome encodePage(std::unique_ptr<RowReader> reader, const std::string& target,
                   const EncodeJob& job) {
  Outcome o = claimOutput(job, target);
  if (o.status != kExitOk) return o;
  ImageDescription desc;
  const Outcome prepared = preparePage(reader, job.options, desc);
  if (prepared.status != kExitOk) return prepared;
  OutputFile out;
  o = savePage(*reader, desc, target, job.progress, out);
  if (o.status != kExitOk) return o;
  std::string why;
  if (!outputCommit(out, why)) return failure(kExitOutput, why);
  Outcome done = prepared;
  addWarning(done, reader->warnings());
  return done;
}

// Commits a finished temporary output under another target than its own: its
// bytes (one coded page) go into a new output for `target`. `from` is
// abandoned either way.
Outcome commitAs(OutputFile& from, const std::string& target) {
  std::string why;
  OutputFile to;
  bool ok = outputBegin(target, OutputAccess::Stream, to, why);
  if (ok && std::fseek(from.file, 0, SEEK_SET) != 0) {
    why = std::string("cannot reread the first page: ") + std::strerror(errno);
    ok = false;
  }
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while (ok && (n = std::fread(buf.data(), 1, buf.size(), from.file)) > 0)
    if (std::fwrite(buf.data(), 1, n, to.file) != n) {
      why = std::string("write error: ") + std::strerror(errno);
      ok = false;
    }
  if (ok && std::ferror(from.file)) {
    why = std::string("cannot reread the first page: ") + std::strerror(errno);
    ok = false;
  }
  outputAbandon(from);
  if (!ok) {
    if (to.file) outputAbandon(to);
    return failure(kExitOutput, why);
  }
  if (!outputCommit(to, why)) return failure(kExitOutput, why);
  return {};
}

// The outcomes of the pages of one input, as one: the worst status, and every
// reason and note with its page.
struct PageOutcomes {
  Outcome all;
  void add(uint32_t page, const std::string& of, const Outcome& o) {
    const std::string which = "page " + std::to_string(page) + of + ": ";
    if (o.status != kExitOk) {
      all.status = std::max(all.status, o.status);
      append(all.reason, which + o.reason);
    }
    if (!o.warning.empty()) append(all.warning, which + o.warning);
  }
  static void append(std::string& to, const std::string& text) {
    to += (to.empty() ? "" : "; ") + text;
  }
};

Outcome onePageOnly(const std::string& what) {
  return failure(kExitUsage, what +
                                 ", and standard output takes one; give --page N, or an output "
                                 "file (each page then goes to a file of its own)");
}

Outcome encodeTiff(Input& in, const EncodeJob& job) {
  std::string why, broken;
  uint32_t count = 0;
  if (std::fseek(in.seekable, 0, SEEK_SET) != 0)
    return failure(kExitBadInput, std::string("cannot seek: ") + std::strerror(errno));
  if (!countTiffPages(in.seekable, count, broken, why)) return failure(kExitBadInput, why);
  auto encodeOne = [&](uint32_t page, const std::string& target) {
    std::unique_ptr<RowReader> reader = openTiffPage(in, page, job.options, why);
    return reader ? encodePage(std::move(reader), target, job) : failure(kExitBadInput, why);
  };
  if (job.options.page != 0) return encodeOne(job.options.page, job.output);
  if (count == 0)
    return failure(kExitBadInput, "its first directory cannot be read (" + broken + ")");
  if (count > 1 && job.output == "-") return onePageOnly("has " + std::to_string(count) + " pages");
  // Pages that fail are reported, and the others still converted.
  PageOutcomes outcomes;
  if (count == 1) {
    outcomes.all = encodeOne(1, job.output);
  } else {
    const std::string of = " of " + std::to_string(count);
    const uint32_t digits = std::max(3u, decimalDigits(count));
    for (uint32_t page = 1; page <= count; ++page)
      outcomes.add(page, of, encodeOne(page, pagePath(job.output, page, digits)));
  }
  if (!broken.empty())
    outcomes.add(count + 1, "",
                 failure(kExitBadInput, "its directory cannot be read (" + broken +
                                            "), so neither it nor any page after it is converted"));
  return outcomes.all;
}

bool isSpaceByte(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

enum class After { End, Image, Other };

// What follows an image of a netpbm stream: nothing but whitespace, another
// image (whose kind `next` gets), or bytes that are no image.
After whatFollows(ByteSource& src, InputKind& next) {
  uint8_t c;
  while (sourcePeek(src, &c, 1) == 1 && isSpaceByte(c)) sourceGetByte(src);
  uint8_t head[8];
  const size_t n = sourcePeek(src, head, sizeof head);
  if (n == 0) return After::End;
  next = sniffKind(head, n);
  return next == InputKind::Pbm || next == InputKind::Pam || next == InputKind::OtherNetpbm
             ? After::Image
             : After::Other;
}

bool skipRows(RowReader& reader, std::string& why) {
  const ImageDescription& d = reader.description();
  std::vector<uint8_t> row(bytesPerRow(d.width));
  for (uint32_t y = 0; y < d.height; ++y)
    if (!reader.readRow(row.data(), why)) return false;
  return true;
}

const char* const kIgnoredTail = "what follows the last image is not a netpbm image; ignored";

// PBM images one after another (netpbm's multi-image stream), or one PNG. How
// many images a stream holds shows only as it is read, so the first page goes
// to the output's own name until a second image turns up.
Outcome encodeStream(Input& in, const EncodeJob& job) {
  std::string why;
  InputKind kind = in.kind;
  std::unique_ptr<RowReader> reader = openStreamImage(kind, in.source, job.options, why);
  if (!reader) return failure(kExitBadInput, why);
  const uint32_t chosen = job.options.page;
  const bool stream = kind != InputKind::Png;
  if (chosen > 1 && !stream)
    return failure(kExitBadInput, "has no page " + std::to_string(chosen) + " (pages: 1)");
  if (chosen > 1) {
    uint32_t page = 1;
    for (; page < chosen; ++page) {
      if (!skipRows(*reader, why))
        return failure(kExitBadInput, "page " + std::to_string(page) + ": " + why);
      reader.reset();
      if (whatFollows(in.source, kind) != After::Image)
        return failure(kExitBadInput, "has no page " + std::to_string(chosen) +
                                          " (pages: " + std::to_string(page) + ")");
      reader = openStreamImage(kind, in.source, job.options, why);
      if (!reader) return failure(kExitBadInput, "page " + std::to_string(page + 1) + ": " + why);
    }
    return encodePage(std::move(reader), job.output, job);
  }
  if (chosen == 1 || !stream) return encodePage(std::move(reader), job.output, job);

  Outcome o = claimOutput(job, job.output);
  if (o.status != kExitOk) return o;
  ImageDescription desc;
  o = preparePage(reader, job.options, desc);
  if (o.status != kExitOk) return o;
  Outcome firstNotes = o;  // what preparing and reading the first page noted
  OutputFile first;
  o = savePage(*reader, desc, job.output, job.progress, first);
  if (o.status != kExitOk) return o;
  addWarning(firstNotes, reader->warnings());
  reader.reset();
  const After after = whatFollows(in.source, kind);
  if (after != After::Image) {
    if (!outputCommit(first, why)) return failure(kExitOutput, why);
    Outcome done;
    addWarning(done, firstNotes.warning);
    if (after == After::Other) addWarning(done, kIgnoredTail);
    return done;
  }
  if (job.output == "-") {
    outputAbandon(first);
    return onePageOnly("holds more than one image");
  }

  // A stream is read once: a page that fails ends it, and the message says
  // so when more follows.
  PageOutcomes outcomes;
  uint32_t page = 1;
  o = claimOutput(job, pagePath(job.output, page, 3));
  if (o.status != kExitOk)
    outputAbandon(first);
  else
    o = commitAs(first, pagePath(job.output, page, 3));
  if (o.status == kExitOk) addWarning(o, firstNotes.warning);
  for (After next = After::Image; o.status == kExitOk && next == After::Image;) {
    outcomes.add(page, "", o);
    ++page;
    reader = openStreamImage(kind, in.source, job.options, why);
    o = reader ? encodePage(std::move(reader), pagePath(job.output, page, 3), job)
               : failure(kExitBadInput, why);
    reader.reset();
    if (o.status != kExitOk) break;
    next = whatFollows(in.source, kind);
    if (next == After::Other) addWarning(o, kIgnoredTail);
  }
  uint8_t more;
  if (o.status != kExitOk && sourcePeek(in.source, &more, 1) == 1)
    o.reason += "; the rest of the input is not converted";
  outcomes.add(page, "", o);
  return outcomes.all;
}

// How many pages of a PDF the message of a refused document lists.
constexpr size_t kListedBadPages = 5;

// A PDF whose pages are each one bilevel image. Every page to convert is
// checked from its objects before any is written: a page that is something
// else (a colour page, text, two images) is named, and nothing is converted,
// since a document missing a page is easily taken for the whole one.
Outcome encodePdf(Input& in, const EncodeJob& job) {
  std::string why;
  if (std::fseek(in.seekable, 0, SEEK_SET) != 0)
    return failure(kExitBadInput, std::string("cannot seek: ") + std::strerror(errno));
  std::unique_ptr<PdfDocument> doc = PdfDocument::openFile(in.seekable, job.input, why);
  if (!doc) return failure(kExitBadInput, why);
  const uint32_t count = doc->pageCount();
  if (count == 0) return failure(kExitBadInput, "the PDF has no pages");
  const uint32_t chosen = job.options.page;
  if (chosen > count)
    return failure(kExitBadInput, "has no page " + std::to_string(chosen) +
                                      " (pages: " + std::to_string(count) + ")");
  const uint32_t first = chosen ? chosen : 1, last = chosen ? chosen : count;
  const std::string of = " of " + std::to_string(count);
  std::vector<std::string> bad;
  int worst = kExitOk;
  for (uint32_t page = first; page <= last; ++page) {
    PdfPage p;
    if (!doc->inspect(page, job.options.threshold, p, why)) {
      bad.push_back("page " + std::to_string(page) + of + " is not one bilevel image: " + why);
      worst = kExitBadInput;
    } else if (!withinPixelLimit(p.desc.width, p.desc.height, job.options.maxPixels, why)) {
      bad.push_back("page " + std::to_string(page) + of + ": " + why);
      worst = kExitBadInput;
    }
  }
  if (!bad.empty()) {
    std::string reason;
    for (size_t i = 0; i < bad.size() && i < kListedBadPages; ++i)
      reason += (i ? "; " : "") + bad[i];
    if (bad.size() > kListedBadPages)
      reason += "; and " + std::to_string(bad.size() - kListedBadPages) + " more such pages";
    reason += std::string("; nothing is converted (") +
              (chosen ? "" : "--page N takes the others; ") +
              "pdftoppm -r DPI -mono renders any page, and norv encodes what it writes)";
    return failure(worst, reason);
  }
  if (!chosen && count > 1 && job.output == "-")
    return onePageOnly("has " + std::to_string(count) + " pages");

  auto encodeOne = [&](uint32_t page, const std::string& target) {
    std::unique_ptr<RowReader> reader =
        doc->openPage(page, kMaxWholeImageBytes, job.options.threshold, why);
    return reader ? encodePage(std::move(reader), target, job) : failure(kExitBadInput, why);
  };
  // Pages whose data turns out damaged are reported, and the others still converted.
  PageOutcomes outcomes;
  if (chosen || count == 1) {
    outcomes.all = encodeOne(first, job.output);
  } else {
    const uint32_t digits = std::max(3u, decimalDigits(count));
    for (uint32_t page = 1; page <= count; ++page)
      outcomes.add(page, of, encodeOne(page, pagePath(job.output, page, digits)));
  }
  addWarning(outcomes.all, doc->note());
  addWarning(outcomes.all, doc->warnings());
  return outcomes.all;
}

}  // namespace

bool OutputClaims::claim(const std::string& output, const std::string& input, std::string& owner) {
  std::lock_guard<std::mutex> g(lock_);
  auto [it, fresh] = owner_.emplace(output, input);
  if (fresh || it->second == input) return true;
  owner = it->second;
  return false;
}

std::string pagePath(const std::string& out, uint32_t page, uint32_t digits) {
  std::string number = std::to_string(page);
  if (number.size() < digits) number.insert(0, digits - number.size(), '0');
  const size_t slash = out.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = out.rfind('.');
  if (dot == std::string::npos || dot <= base) return out + "-" + number;
  return out.substr(0, dot) + "-" + number + out.substr(dot);
}

bool parseOutputFormat(const std::string& name, OutputFormat& out) {
  const std::string n = lower(name);
  if (n == "pbm")
    out = OutputFormat::Pbm;
  else if (n == "plain-pbm")
    out = OutputFormat::PlainPbm;
  else if (n == "png")
    out = OutputFormat::Png;
  else if (n == "tiff" || n == "tif")
    out = OutputFormat::Tiff;
  else if (n == "pdf")
    out = OutputFormat::Pdf;
  else
    return false;
  return true;
}

OutputFormat formatFromExtension(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "pbm" || ext == "pnm") return OutputFormat::Pbm;
  if (ext == "png") return OutputFormat::Png;
  if (ext == "tif" || ext == "tiff") return OutputFormat::Tiff;
  if (ext == "pdf") return OutputFormat::Pdf;
  return OutputFormat::Auto;
}

const char* extensionFor(OutputFormat format) {
  switch (format) {
    case OutputFormat::Png: return ".png";
    case OutputFormat::Tiff: return ".tif";
    case OutputFormat::Pdf: return ".pdf";
    case OutputFormat::Pbm:
    case OutputFormat::PlainPbm:
    case OutputFormat::Auto: break;
  }
  return ".pbm";
}

Outcome encodeFile(const std::string& inPath, const std::string& outPath,
                   const EncodeOptions& options, Progress* progress, OutputClaims* claims) {
  if (outputIsInput(inPath, outPath)) return refuseSameFile(outPath);
  const char* named = formatNamedBy(outPath);
  if (named && extensionOf(outPath) != "qxr" && !options.force)
    return failure(kExitUsage, "the name " + outPath + " says " + named +
                                   ", but encode writes the Norv Proprietary format (.qxr); "
                                   "rename it or give --force");
  Input in;
  std::string why;
  if (!openInput(inPath, in, why)) return failure(kExitBadInput, why);
  const EncodeJob job{inPath, outPath, options, progress, claims};
  if (in.kind == InputKind::Pdf) return encodePdf(in, job);
  return in.kind == InputKind::Tiff ? encodeTiff(in, job) : encodeStream(in, job);
}

namespace {

// A file of the format, as the probe and the load take it. A regular file is
// opened by its name. Standard input, or a pipe or device given by name, is
// read once and never stored: its header is read and probed first, so that
// anything else is refused at once, and the load reads the header and the
// rest of the input through a pipe (pipe_feed.h).
struct QxrInput {
  std::string name;  // what the kernel opens
  bool fed = false;  // read once, through `feed`
  int fd = -1;       // what the feed reads after the header
  bool ownsFd = false;
  uint8_t head[LONG_HEADER_SIZE] = {};
  size_t headSize = 0;
  PipeFeed feed;

  QxrInput() = default;
  QxrInput(const QxrInput&) = delete;
  QxrInput& operator=(const QxrInput&) = delete;
  ~QxrInput() {
    feed.stop();
    if (ownsFd) close(fd);
  }
};

// Reads up to `count` bytes; fewer only at the end or on an error.
size_t readUpTo(int fd, uint8_t* out, size_t count, int& error) {
  size_t got = 0;
  error = 0;
  while (got < count) {
    const ssize_t n = read(fd, out + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Reads the header bytes of `path` ("-": standard input), probes them, and
// refuses anything that is not a file of the format.
Outcome openQxr(const std::string& path, QxrInput& q, QxrInfo& info) {
  q.fd = STDIN_FILENO;
  if (path != "-") {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return failure(kExitBadInput, "is a directory");
    q.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (q.fd < 0)
      return failure(kExitBadInput, std::string("cannot open: ") + std::strerror(errno));
    q.ownsFd = true;
    q.fed = fstat(q.fd, &st) != 0 || !S_ISREG(st.st_mode);
    if (!q.fed) q.name = path;
  } else {
    q.fed = true;
  }
  int error = 0;
  q.headSize = readUpTo(q.fd, q.head, sizeof q.head, error);
  if (error != 0) return failure(kExitBadInput, std::string("read error: ") + std::strerror(error));

  const InputKind kind = sniffKind(q.head, q.headSize);
  if (kind != InputKind::Qxr) {
    std::string what = "not a Norv Proprietary file";
    if (q.headSize == 0)
      what += " (empty)";
    else if (kind != InputKind::Unknown)
      what += std::string(" (") + kindName(kind) + ")";
    return failure(kExitBadInput, what);
  }
  std::string why;
  PipeFeed probeFeed;
  if (q.fed && !probeFeed.start(q.head, q.headSize, -1, why)) return failure(kExitBadInput, why);
  switch (probeQxr(q.fed ? probeFeed.name() : q.name, info)) {
    case ProbeOutcome::Recognised: return {};
    case ProbeOutcome::CannotOpen:
      return failure(kExitBadInput, std::string("cannot open: ") + std::strerror(errno));
    case ProbeOutcome::NotRecognised: break;
  }
  return failure(kExitBadInput, "not a Norv Proprietary file (header truncated)");
}

bool longHeader(const QxrInput& q) {
  return q.headSize >= 4 && std::memcmp(q.head, "QXRi", 4) == 0;
}

// The load skips to where a longer header than ours says the body starts: a
// seek, which a pipe cannot do.
Outcome refuseUnseekableHeader(const QxrInput& q) {
  if (!longHeader(q) || q.headSize < 8) return {};
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | q.head[4 + i];
  if (size <= LONG_HEADER_SIZE_FIELD) return {};
  return failure(kExitBadInput, "its header gives its own size as " + std::to_string(size) +
                                    " bytes, where the body starts after a skip that a pipe "
                                    "cannot make; decode it from a regular file");
}

// The format decode writes to `outPath`: what --to says, else what the
// name's extension says; a name that promises another image format than that
// is refused unless --force.
Outcome settleFormat(const std::string& outPath, const DecodeOptions& options,
                     OutputFormat& format) {
  format = options.format;
  const char* named = formatNamedBy(outPath);
  if (format == OutputFormat::Auto) {
    format = formatFromExtension(outPath);
    if (format == OutputFormat::Auto) {
      if (named)
        return failure(kExitUsage, "the name " + outPath + " says " + named +
                                       ", which decode does not write; name it " +
                                       kWrittenExtensions + " (or give --to and --force)");
      if (outPath != "-")
        return failure(kExitUsage, "cannot tell the output format from the name " + outPath +
                                       "; give --to " + kWrittenFormats);
      format = OutputFormat::Pbm;
    }
  } else if (named && !nameFits(format, outPath) && !options.force) {
    return failure(kExitUsage, "the name " + outPath + " says " + named + ", but --to asks for " +
                                   formatTitle(format) + "; rename it or give --force");
  }
  return {};
}

Outcome writeDocument(const std::vector<std::string>& in, const std::string& outPath,
                      OutputFormat format, const DecodeOptions& options, Progress* progress,
                      bool named);

// Whether decode can write the image the probe describes into `format`.
Outcome checkDecodable(const QxrInfo& info, OutputFormat format, uint64_t maxPixels) {
  if (info.bitsPerPixel != 1)
    return failure(kExitBadInput, "the header gives " + std::to_string(info.bitsPerPixel) +
                                      " bits per pixel; only 1 is decoded");
  if (info.width == 0 || info.height == 0 || info.width > kMaxWidth)
    return failure(kExitBadInput, "the image is " + std::to_string(info.width) + " x " +
                                      std::to_string(info.height) +
                                      " pixels; the width must be 1 to " +
                                      std::to_string(kMaxWidth) + " and the height at least 1");
  if (format == OutputFormat::Png && info.height > 0x7FFFFFFFu)
    return failure(kExitBadInput, "too tall for PNG (at most 2^31 - 1 rows)");
  std::string why;
  if (!withinPixelLimit(info.width, info.height, maxPixels, why))
    return failure(kExitBadInput, why);
  return {};
}

}  // namespace

Outcome decodeFile(const std::string& inPath, const std::string& outPath,
                   const DecodeOptions& options, Progress* progress) {
  if (outputIsInput(inPath, outPath)) return refuseSameFile(outPath);
  OutputFormat format;
  const Outcome settled = settleFormat(outPath, options, format);
  if (settled.status != kExitOk) return settled;

  if (format == OutputFormat::Pdf)
    return writeDocument({inPath}, outPath, format, options, progress, false);

  QxrInput q;
  QxrInfo info;
  Outcome opened = openQxr(inPath, q, info);
  if (opened.status != kExitOk) return opened;
  Outcome decodable = checkDecodable(info, format, options.maxPixels);
  if (decodable.status != kExitOk) return decodable;
  std::string why;
  std::string name = q.name;
  if (q.fed) {
    Outcome refused = refuseUnseekableHeader(q);
    if (refused.status != kExitOk) return refused;
    if (!q.feed.start(q.head, q.headSize, q.fd, why)) return failure(kExitBadInput, why);
    name = q.feed.name();
  }

  OutputFile out;
  const OutputAccess access =
      format == OutputFormat::Tiff ? OutputAccess::Seek : OutputAccess::Stream;
  if (!outputBegin(outPath, access, out, why)) return failure(kExitOutput, why);
  const TiffCompression compression = options.compression;
  FILE* file = out.file;
  // Only TIFF keeps the orientation; PBM and PNG get the rows in the order
  // that shows the image upright.
  const bool reverse =
      info.orientation == kBottomLeft && format != OutputFormat::Tiff && !options.keepStoredOrder;
  const WriterFactory makeWriter = [format, compression, file, reverse](
                                       const ImageDescription& desc, std::string& reason) {
    std::unique_ptr<RowWriter> writer;
    switch (format) {
      case OutputFormat::Png: writer = createPngWriter(file, desc, reason); break;
      case OutputFormat::Tiff: writer = createTiffWriter(file, desc, compression, reason); break;
      case OutputFormat::PlainPbm: writer = createPbmWriter(file, desc, true, reason); break;
      case OutputFormat::Pdf:  // a document: written by writeDocument
      case OutputFormat::Pbm:
      case OutputFormat::Auto: writer = createPbmWriter(file, desc, false, reason); break;
    }
    if (writer && reverse)
      writer = reversedRowsWriter(std::move(writer), desc.width, desc.height, reason);
    return writer;
  };
  Fault fault = loadQxr(name, info, makeWriter, progress ? &progress->rowsDone : nullptr, why);
  q.feed.stop();
  if (fault == Fault::Input && !q.feed.readError().empty()) why = q.feed.readError();
  if (fault != Fault::None) {
    outputAbandon(out);
    return failure(fault == Fault::Input ? kExitBadInput : kExitOutput, why);
  }
  if (!outputCommit(out, why)) return failure(kExitOutput, why);
  return {};
}

namespace {

// A page of a document: its file, what its probe said, and what it will be
// written with.
struct DocumentPage {
  std::string path;
  QxrInfo info;
  ImageDescription desc;  // geometry, resolution (defaults applied), orientation, palette (PDF)
};

// Hands the rows to a writer owned elsewhere, which finishes it itself.
class ForwardingWriter final : public RowWriter {
 public:
  explicit ForwardingWriter(RowWriter& to) : to_(to) {}
  bool writeRow(const uint8_t* row, std::string& why) override { return to_.writeRow(row, why); }
  bool finish(std::string&) override { return true; }

 private:
  RowWriter& to_;
};

// The palette of a file of the format, which only the load tells (before its
// first row): a load that stops there.
bool readPalette(const DocumentPage& page, Palette& palette, std::string& why) {
  bool got = false;
  const WriterFactory stop = [&](const ImageDescription& d, std::string& reason) {
    palette = d.palette;
    got = true;
    reason = "stopped";
    return std::unique_ptr<RowWriter>();
  };
  loadQxr(page.path, page.info, stop, nullptr, why);
  return got;
}

// Reads a page's header (and for a PDF its colours) and checks it as decode
// checks its input. A page is read twice, so it must be a regular file.
Outcome probePage(const std::string& path, OutputFormat format, const DecodeOptions& options,
                  DocumentPage& page) {
  if (path == "-")
    return failure(kExitUsage,
                   "standard input cannot be a page of a document, which reads "
                   "each page twice (its header first): give a file");
  QxrInput q;
  Outcome o = openQxr(path, q, page.info);
  if (o.status != kExitOk) return o;
  if (q.fed)
    return failure(kExitUsage,
                   "is not a regular file; a document reads each page twice (its "
                   "header first): give a file");
  o = checkDecodable(page.info, format, options.maxPixels);
  if (o.status != kExitOk) return o;
  page.path = path;
  ImageDescription& d = page.desc;
  d.width = page.info.width;
  d.height = page.info.height;
  d.orientation = page.info.orientation;
  d.hasOrientation = true;
  d.xResolution = page.info.xResolution;
  d.yResolution = page.info.yResolution;
  std::string why;
  if (format == OutputFormat::Pdf && !readPalette(page, d.palette, why))
    return failure(kExitBadInput, why);
  return {};
}

// A document's title when none is given: the output's name without its
// directory and extension.
std::string defaultTitle(const std::string& out) {
  if (out == "-") return "";
  const size_t slash = out.rfind('/');
  std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

Outcome loadPage(const DocumentPage& page, const WriterFactory& make, Progress* progress) {
  std::string why;
  const Fault f =
      loadQxr(page.path, page.info, make, progress ? &progress->rowsDone : nullptr, why);
  if (f == Fault::None) return {};
  return failure(f == Fault::Input ? kExitBadInput : kExitOutput, why);
}

// The document's writers. Each returns the failure of the page it stopped
// at, with that page's index in `failed`.
Outcome writePdfPages(FILE* out, const std::vector<DocumentPage>& pages, const PdfMeta& meta,
                      Progress* progress, size_t& failed) {
  std::vector<ImageDescription> descs;
  for (const DocumentPage& p : pages) descs.push_back(p.desc);
  const PdfPageRows rows = [&](size_t i, RowWriter& sink, std::string& why, bool& inputFault) {
    bool changed = false;
    const WriterFactory make = [&](const ImageDescription& d, std::string& reason) {
      const ImageDescription& was = pages[i].desc;
      if (d.width != was.width || d.height != was.height || d.orientation != was.orientation ||
          !(d.palette == was.palette)) {
        changed = true;
        reason = "the file changed while the document was written";
        return std::unique_ptr<RowWriter>();
      }
      return std::unique_ptr<RowWriter>(std::make_unique<ForwardingWriter>(sink));
    };
    const Outcome o = loadPage(pages[i], make, progress);
    why = o.reason;
    inputFault = changed || o.status == kExitBadInput;
    return o.status == kExitOk;
  };
  const PdfWriteResult r = writePdf(out, descs, meta, rows);
  if (r.ok) return {};
  failed = r.inputFault ? r.page : pages.size();
  return failure(r.inputFault ? kExitBadInput : kExitOutput, r.why);
}

Outcome writeTiffPages(FILE* out, const std::vector<DocumentPage>& pages,
                       const DecodeOptions& options, const TiffPageTags& common, Progress* progress,
                       size_t& failed) {
  TiffDocument doc;
  std::string why;
  failed = pages.size();
  if (!doc.open(out, why)) return failure(kExitOutput, why);
  for (size_t i = 0; i < pages.size(); ++i) {
    TiffPageTags tags = common;
    tags.page = static_cast<uint32_t>(i);
    const WriterFactory make = [&](const ImageDescription& d, std::string& reason) {
      ImageDescription desc = d;
      desc.xResolution = pages[i].desc.xResolution;
      desc.yResolution = pages[i].desc.yResolution;
      return doc.beginPage(desc, options.compression, tags, reason);
    };
    const Outcome o = loadPage(pages[i], make, progress);
    if (o.status != kExitOk) {
      failed = i;
      return o;
    }
  }
  if (!doc.close(why)) return failure(kExitOutput, why);
  return {};
}

Outcome writePbmPages(FILE* out, const std::vector<DocumentPage>& pages,
                      const DecodeOptions& options, bool plain, Progress* progress,
                      size_t& failed) {
  for (size_t i = 0; i < pages.size(); ++i) {
    const WriterFactory make = [&](const ImageDescription& d, std::string& reason) {
      std::unique_ptr<RowWriter> writer = createPbmWriter(out, d, plain, reason);
      if (writer && d.orientation == kBottomLeft && !options.keepStoredOrder)
        writer = reversedRowsWriter(std::move(writer), d.width, d.height, reason);
      return writer;
    };
    const Outcome o = loadPage(pages[i], make, progress);
    if (o.status != kExitOk) {
      failed = i;
      return o;
    }
  }
  return {};
}

// "b.qxr (page 2)", or nothing for the one input of a plain decode.
std::string pageName(const std::vector<std::string>& in, size_t i, bool named) {
  if (!named) return "";
  return in[i] + " (page " + std::to_string(i + 1) + "): ";
}

// How many pages a message lists by number.
constexpr size_t kListedPages = 10;

Outcome writeDocument(const std::vector<std::string>& in, const std::string& outPath,
                      OutputFormat format, const DecodeOptions& options, Progress* progress,
                      bool named) {
  if (in.size() > 1 && format == OutputFormat::Png)
    return failure(kExitUsage,
                   "a PNG holds one image; several pages go into a PDF (.pdf), a "
                   "TIFF (.tif) or PBM images one after another (.pbm), or with "
                   "--out-dir into a file each");
  if (format == OutputFormat::Tiff && in.size() > 0xFFFF)
    return failure(kExitUsage, "a TIFF numbers at most 65535 pages");
  for (size_t i = 0; i < in.size(); ++i)
    if (outputIsInput(in[i], outPath)) {
      Outcome o = refuseSameFile(outPath);
      o.reason = pageName(in, i, named) + o.reason;
      return o;
    }

  // Every page is checked before the output is made.
  std::vector<DocumentPage> pages(in.size());
  Outcome problems;
  std::vector<size_t> unsized;
  for (size_t i = 0; i < in.size(); ++i) {
    const Outcome o = probePage(in[i], format, options, pages[i]);
    if (o.status != kExitOk) {
      problems.status = std::max(problems.status, o.status);
      problems.reason += (problems.reason.empty() ? "" : "\n") + pageName(in, i, named) + o.reason;
      continue;
    }
    ImageDescription& d = pages[i].desc;
    if (d.xResolution == 0 || d.yResolution == 0) {
      // Given alone, one resolution stands for both.
      const uint32_t x = options.xResolution ? options.xResolution : options.yResolution;
      const uint32_t y = options.yResolution ? options.yResolution : options.xResolution;
      d.xResolution = d.yResolution = 0;
      if (x) {
        d.xResolution = x;
        d.yResolution = y;
      } else if (format == OutputFormat::Pdf) {
        d.xResolution = d.yResolution = kPdfDefaultDpi;
        unsized.push_back(i);
      }
    }
  }
  if (problems.status != kExitOk) return problems;

  std::string why;
  OutputFile out;
  const OutputAccess access =
      format == OutputFormat::Tiff ? OutputAccess::Seek : OutputAccess::Stream;
  if (!outputBegin(outPath, access, out, why)) return failure(kExitOutput, why);
  const DocumentDate date = resolvedDate(options.date);
  const std::string title = options.titleGiven ? options.title : defaultTitle(outPath);
  const std::string producer = std::string("norv ") + NORV_TOOL_VERSION;
  size_t failed = pages.size();
  Outcome written;
  switch (format) {
    case OutputFormat::Pdf:
      written =
          writePdfPages(out.file, pages, PdfMeta{title, pdfDate(date), producer}, progress, failed);
      break;
    case OutputFormat::Tiff: {
      TiffPageTags common;
      common.pages = static_cast<uint32_t>(pages.size());
      common.documentName = title;
      common.dateTime = tiffDate(date);
      common.software = producer;
      written = writeTiffPages(out.file, pages, options, common, progress, failed);
      break;
    }
    default:
      written = writePbmPages(out.file, pages, options, format == OutputFormat::PlainPbm, progress,
                              failed);
      break;
  }
  if (written.status != kExitOk) {
    outputAbandon(out);
    if (failed < pages.size()) written.reason = pageName(in, failed, named) + written.reason;
    return written;
  }
  if (!outputCommit(out, why)) return failure(kExitOutput, why);
  Outcome done;
  if (!unsized.empty()) {
    std::string which;
    for (size_t k = 0; k < unsized.size() && k < kListedPages; ++k)
      which += (k ? ", " : "") + std::to_string(unsized[k] + 1);
    if (unsized.size() > kListedPages) which += ", ...";
    done.warning = (unsized.size() == 1 ? "page " + which + " has" : "pages " + which + " have") +
                   " no resolution and " + (unsized.size() == 1 ? "is" : "are") + " sized at " +
                   std::to_string(kPdfDefaultDpi) + " dpi (--xres and --yres give another)";
  }
  return done;
}

bool parseDigits(const std::string& text, size_t& at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  at += count;
  out = v;
  return true;
}

bool expect(const std::string& text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

DocumentDate fromTm(const std::tm& t, int offsetMinutes) {
  DocumentDate d;
  d.kind = DocumentDate::Kind::Given;
  d.year = t.tm_year + 1900;
  d.month = t.tm_mon + 1;
  d.day = t.tm_mday;
  d.hour = t.tm_hour;
  d.minute = t.tm_min;
  d.second = std::min(t.tm_sec, 59);
  d.hasOffset = true;
  d.offsetMinutes = offsetMinutes;
  return d;
}

}  // namespace

Outcome decodeDocument(const std::vector<std::string>& in, const std::string& out,
                       const DecodeOptions& options, Progress* progress) {
  OutputFormat format;
  const Outcome settled = settleFormat(out, options, format);
  if (settled.status != kExitOk) return settled;
  const bool document =
      format == OutputFormat::Pdf || format == OutputFormat::Tiff || in.size() > 1;
  Outcome o = document ? writeDocument(in, out, format, options, progress, true)
                       : decodeFile(in[0], out, options, progress);
  if (!document && o.status != kExitOk) o.reason = in[0] + ": " + o.reason;
  if (!o.warning.empty()) o.warning = (document ? out : in[0]) + ": note: " + o.warning;
  return o;
}

bool parseDocumentDate(const std::string& text, DocumentDate& out) {
  out = DocumentDate{};
  if (text == "now") return true;
  if (text == "none") {
    out.kind = DocumentDate::Kind::None;
    return true;
  }
  DocumentDate d;
  d.kind = DocumentDate::Kind::Given;
  size_t at = 0;
  if (!parseDigits(text, at, 4, d.year) || !expect(text, at, '-') ||
      !parseDigits(text, at, 2, d.month) || !expect(text, at, '-') ||
      !parseDigits(text, at, 2, d.day))
    return false;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > daysIn(d.year, d.month)) return false;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    if (!parseDigits(text, at, 2, d.hour) || !expect(text, at, ':') ||
        !parseDigits(text, at, 2, d.minute))
      return false;
    if (at < text.size() && text[at] == ':' && (++at, !parseDigits(text, at, 2, d.second)))
      return false;
    if (d.hour > 23 || d.minute > 59 || d.second > 59) return false;
  }
  if (at < text.size() && text[at] == 'Z') {
    ++at;
    d.hasOffset = true;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    int h = 0, m = 0;
    if (!parseDigits(text, at, 2, h) || !expect(text, at, ':') || !parseDigits(text, at, 2, m) ||
        h > 14 || m > 59)
      return false;
    d.hasOffset = true;
    d.offsetMinutes = sign * (h * 60 + m);
  }
  if (at != text.size()) return false;
  out = d;
  return true;
}

DocumentDate resolvedDate(const DocumentDate& date) {
  if (date.kind != DocumentDate::Kind::Now) return date;
  std::tm t{};
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch && *epoch) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(epoch, &end, 10);
    const auto when = static_cast<std::time_t>(v);
    if (errno == 0 && end && *end == '\0' && v >= 0 && gmtime_r(&when, &t)) return fromTm(t, 0);
  }
  const std::time_t now = std::time(nullptr);
  if (!localtime_r(&now, &t)) return DocumentDate{DocumentDate::Kind::None};
  return fromTm(t, static_cast<int>(t.tm_gmtoff / 60));
}

std::string pdfDate(const DocumentDate& d) {
  if (d.kind != DocumentDate::Kind::Given) return "";
  char text[40];
  std::snprintf(text, sizeof text, "D:%04d%02d%02d%02d%02d%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  std::string s = text;
  if (!d.hasOffset) return s;
  if (d.offsetMinutes == 0) return s + "Z";
  const int m = std::abs(d.offsetMinutes);
  std::snprintf(text, sizeof text, "%c%02d'%02d'", d.offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
  return s + text;
}

std::string tiffDate(const DocumentDate& d) {
  if (d.kind != DocumentDate::Kind::Given) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return text;
}

namespace {

// A header's resolution; 0 is what encode stores when the input gives none.
std::string dpiText(uint32_t dpi) { return dpi ? std::to_string(dpi) + " dpi" : "none (0)"; }

}  // namespace

namespace {

std::string hexColour(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

// One line for a page of a PDF, as encode would take it.
std::string pdfPageLine(PdfDocument& doc, uint32_t page) {
  std::string why;
  PdfPage p;
  const std::string head = "page " + std::to_string(page) + ": ";
  if (!doc.inspect(page, -1, p, why)) return head + "not one bilevel image: " + why;
  const ImageDescription& d = p.desc;
  std::string line = head + std::to_string(d.width) + " x " + std::to_string(d.height) + ", " +
                     p.coding + ", " + decimal(d.statedX) + " x " + decimal(d.statedY) +
                     " dpi, orientation " + std::to_string(d.orientation);
  if (!(d.palette == Palette{}))
    line += ", colours " + hexColour(d.palette.entry[0]) + " (0) and " +
            hexColour(d.palette.entry[1]) + " (1)";
  return line;
}

// The pages of a TIFF or a PDF, from a regular file.
Outcome infoPages(const std::string& path, InputKind kind, std::string& text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return failure(kExitBadInput, std::string("cannot open: ") + std::strerror(errno));
  std::string why, broken;
  std::vector<std::string> lines;
  Outcome o;
  if (kind == InputKind::Tiff) {
    if (describeTiffPages(f, lines, broken, why)) {
      text = "format: TIFF\npages: " + std::to_string(lines.size()) + "\n";
      if (!broken.empty()) lines.push_back("the next directory cannot be read: " + broken);
    } else {
      o = failure(kExitBadInput, why);
    }
  } else if (auto doc = PdfDocument::openFile(f, path, why)) {
    text = "format: PDF " + doc->version() + "\npages: " + std::to_string(doc->pageCount()) + "\n";
    for (uint32_t page = 1; page <= doc->pageCount(); ++page)
      lines.push_back(pdfPageLine(*doc, page));
    if (!doc->note().empty()) lines.push_back("note: " + doc->note());
    if (!doc->warnings().empty()) lines.push_back("note: " + doc->warnings());
  } else {
    o = failure(kExitBadInput, why);
  }
  std::fclose(f);
  for (const std::string& l : lines) text += l + "\n";
  return o;
}

// What a netpbm image's magic says it is, for info.
std::string netpbmKind(ByteSource& src) {
  uint8_t magic[2] = {};
  if (sourcePeek(src, magic, 2) == 2 && magic[0] == 'P') {
    if (magic[1] == '1') return "plain PBM (P1)";
    if (magic[1] == '4') return "raw PBM (P4)";
    if (magic[1] == '7') return "bilevel PAM (P7)";
  }
  return "netpbm";
}

// The images of a netpbm stream, or the one of a PNG, each read through as
// encode reads it (a row at a time): a stream shows its next image only
// after the one before.
Outcome infoStream(const std::string& path, InputKind kind, std::string& text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return failure(kExitBadInput, std::string("cannot open: ") + std::strerror(errno));
  ByteSource src = fileSource(f);
  std::string why;
  std::vector<std::string> lines;
  Outcome o;
  if (kind == InputKind::Png) {
    std::string line;
    if (describePng(src, line, why)) {
      text = "format: PNG\npages: 1\n";
      lines.push_back("page 1: " + line);
    } else {
      o = failure(kExitBadInput, why);
    }
  } else {
    text = std::string("format: ") + (kind == InputKind::Pam ? "PAM" : "PBM") + "\n";
    uint32_t pages = 0;
    for (uint32_t page = 1;; ++page) {
      const std::string head = "page " + std::to_string(page) + ": ";
      const std::string magic = netpbmKind(src);
      std::unique_ptr<RowReader> reader = openStreamImage(kind, src, EncodeOptions{}, why);
      if (!reader) {
        if (page == 1) o = failure(kExitBadInput, why);
        lines.push_back(head + "cannot be read: " + why);
        break;
      }
      const ImageDescription& d = reader->description();
      pages = page;
      lines.push_back(head + std::to_string(d.width) + " x " + std::to_string(d.height) + ", " +
                      magic + ", black and white, no resolution");
      if (!skipRows(*reader, why)) {
        lines.back() += "; its rows cannot be read: " + why;
        break;
      }
      const After after = whatFollows(src, kind);
      if (after == After::Other) lines.push_back(std::string("note: ") + kIgnoredTail);
      if (after != After::Image) break;
    }
    text += "pages: " + std::to_string(pages) + "\n";
  }
  std::fclose(f);
  if (o.status != kExitOk) return o;
  for (const std::string& l : lines) text += l + "\n";
  return o;
}

// The kind of a regular file by its first bytes; Unknown for anything else,
// which is left unread (a FIFO is read once, by the probe).
InputKind regularFileKind(const std::string& path) {
  struct stat st;
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return InputKind::Unknown;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return InputKind::Unknown;
  uint8_t head[8];
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return sniffKind(head, n);
}

}  // namespace

Outcome infoFile(const std::string& inPath, std::string& text) {
  const InputKind kind = regularFileKind(inPath);
  if (kind == InputKind::Tiff || kind == InputKind::Pdf) return infoPages(inPath, kind, text);
  if (kind == InputKind::Pbm || kind == InputKind::Pam || kind == InputKind::Png)
    return infoStream(inPath, kind, text);
  QxrInput q;
  QxrInfo info;
  Outcome opened = openQxr(inPath, q, info);
  if (opened.status != kExitOk) return opened;
  text = "format: " + info.formatName + "\n" + "width: " + std::to_string(info.width) + "\n" +
         "height: " + std::to_string(info.height) + "\n" +
         "bits per pixel: " + std::to_string(info.bitsPerPixel) + "\n" +
         "x resolution: " + dpiText(info.xResolution) + "\n" +
         "y resolution: " + dpiText(info.yResolution) + "\n" +
         "orientation: " + std::to_string(info.orientation) +
         (info.orientation == kBottomLeft ? " (bottom row first)" : " (top row first)") + "\n" +
         "header: " + (longHeader(q) ? "long (32-bit geometry)" : "short (16-bit geometry)") + "\n";
  return {};
}

}  // namespace norv::tool

#include "convert.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_source.h"
#include "filter_host.h"
#include "tool_limits.h"
#include "output_file.h"
#include "pbm_reader.h"
#include "pbm_writer.h"
#include "png_reader.h"
#include "png_writer.h"
#include "sniff.h"
#include "tiff_reader.h"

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

// An input opened for reading, with its reader. Standard input is read as a
// stream; a TIFF on standard input is first copied to a scratch file, since
// libtiff seeks.
struct Input {
  FILE* file = nullptr;
  bool ownsFile = false;
  std::string scratchPath;
  FILE* scratch = nullptr;
  ByteSource source;
  InputKind kind = InputKind::Unknown;
  std::unique_ptr<RowReader> reader;

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    reader.reset();
    if (ownsFile && file) std::fclose(file);
    if (scratch) scratchRemove(scratch, scratchPath);
  }
};

// Copies the rest of `src` (look-ahead included) into a new scratch file.
bool spool(ByteSource& src, Input& in, std::string& why) {
  in.scratch = scratchFile(in.scratchPath, why);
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

bool openImage(const std::string& path, const EncodeOptions& options, Input& in,
               std::string& why) {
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
      in.reader = openPbm(in.source, why);
      break;
    case InputKind::Png: {
      PngReadOptions o;
      o.threshold = options.threshold;
      in.reader = openPng(in.source, o, why);
      break;
    }
    case InputKind::Tiff: {
      TiffReadOptions o;
      o.page = options.page;
      o.threshold = options.threshold;
      // libtiff seeks: a pipe or standard input goes to a scratch file first.
      FILE* seekable = in.file;
      if (in.file == stdin || std::fseek(in.file, 0, SEEK_SET) != 0) {
        if (!spool(in.source, in, why)) return false;
        seekable = in.scratch;
      }
      in.reader = openTiffFile(seekable, o, why);
      break;
    }
    case InputKind::Qxr:
      why = "is already a Norv Proprietary file (decode converts it)";
      return false;
    case InputKind::OtherNetpbm:
      why = "is a greyscale or colour netpbm file; only PBM (P1, P4) and bilevel PAM (P7) are read";
      return false;
    case InputKind::Unknown:
      why = n == 0 ? "is empty" : "is not a PBM, PNG or TIFF image";
      return false;
  }
  return in.reader != nullptr;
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
    {"qxr", "Norv Proprietary"}, {"pbm", "PBM"}, {"pnm", "PNM"}, {"pgm", "PGM"},
    {"ppm", "PPM"}, {"pam", "PAM"}, {"png", "PNG"}, {"tif", "TIFF"}, {"tiff", "TIFF"},
    {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"gif", "GIF"}, {"bmp", "BMP"}, {"webp", "WebP"},
    {"jp2", "JPEG 2000"}, {"jxl", "JPEG XL"}, {"avif", "AVIF"}, {"heic", "HEIF"},
    {"jbg", "JBIG"}, {"jbig", "JBIG"}, {"jb2", "JBIG2"}, {"djvu", "DjVu"}, {"pdf", "PDF"},
    {"ps", "PostScript"}, {"eps", "PostScript"}, {"svg", "SVG"}, {"ico", "ICO"},
    {"pcx", "PCX"}, {"tga", "TGA"}, {"xbm", "XBM"}, {"xpm", "XPM"},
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

std::string decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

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

}  // namespace

bool parseOutputFormat(const std::string& name, OutputFormat& out) {
  const std::string n = lower(name);
  if (n == "pbm") out = OutputFormat::Pbm;
  else if (n == "plain-pbm") out = OutputFormat::PlainPbm;
  else if (n == "png") out = OutputFormat::Png;
  else if (n == "tiff" || n == "tif") out = OutputFormat::Tiff;
  else return false;
  return true;
}

OutputFormat formatFromExtension(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "pbm" || ext == "pnm") return OutputFormat::Pbm;
  if (ext == "png") return OutputFormat::Png;
  if (ext == "tif" || ext == "tiff") return OutputFormat::Tiff;
  return OutputFormat::Auto;
}

const char* extensionFor(OutputFormat format) {
  switch (format) {
    case OutputFormat::Png: return ".png";
    case OutputFormat::Tiff: return ".tif";
    case OutputFormat::Pbm:
    case OutputFormat::PlainPbm:
    case OutputFormat::Auto: break;
  }
  return ".pbm";
}

Outcome encodeFile(const std::string& inPath, const std::string& outPath,
                   const EncodeOptions& options, Progress* progress) {
  if (outputIsInput(inPath, outPath)) return refuseSameFile(outPath);
  const char* named = formatNamedBy(outPath);
  if (named && extensionOf(outPath) != "qxr" && !options.force)
    return failure(kExitUsage, "the name " + outPath + " says " + named +
                                   ", but encode writes the Norv Proprietary format (.qxr); "
                                   "rename it or give --force");
  Input in;
  std::string why;
  if (!openImage(inPath, options, in, why)) return failure(kExitBadInput, why);
  ImageDescription desc = in.reader->description();
  std::string resolutionNote;
  if (!settleResolution(options, desc, desc.xResolution, desc.yResolution, resolutionNote, why))
    return failure(kExitBadInput, why);
  if (options.orientation >= 0) {
    desc.orientation = static_cast<uint32_t>(options.orientation);
  } else if (desc.orientation != kTopLeft && desc.orientation != kBottomLeft) {
    return failure(kExitBadInput,
                   "TIFF orientation " + std::to_string(desc.orientation) +
                       " cannot be stored: the format keeps 1 (top row first) and 4 (bottom "
                       "row first); give --orientation 1 or 4");
  }
  if (progress) progress->rowsTotal.fetch_add(desc.height);

  OutputFile out;
  if (!outputBegin(outPath, OutputAccess::Name, out, why)) return failure(kExitOutput, why);
  const Fault fault = saveQxr(out.name, desc, *in.reader,
                              progress ? &progress->rowsDone : nullptr, why);
  if (fault != Fault::None) {
    outputAbandon(out);
    return failure(fault == Fault::Input ? kExitBadInput : kExitOutput, why);
  }
  if (!outputCommit(out, why)) return failure(kExitOutput, why);
  Outcome done;
  addWarning(done, resolutionNote);
  addWarning(done, in.reader->warnings());
  return done;
}

namespace {

// Gives standard input a name that the kernel can open.
bool nameForInput(const std::string& path, Input& in, std::string& name, std::string& why) {
  if (path != "-") {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      why = std::string("cannot open: ") + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      why = "is a directory";
      return false;
    }
    name = path;
    return true;
  }
  ByteSource src = fileSource(stdin);
  if (!spool(src, in, why)) return false;
  name = in.scratchPath;
  return true;
}

// The first bytes of a file, for telling what it is; fewer when it is shorter.
size_t readHead(const std::string& name, uint8_t* head, size_t count) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return 0;
  const size_t n = std::fread(head, 1, count, f);
  std::fclose(f);
  return n;
}

Outcome probeOrFail(const std::string& name, QxrInfo& info) {
  switch (probeQxr(name, info)) {
    case ProbeOutcome::Recognised: return {};
    case ProbeOutcome::CannotOpen:
      return failure(kExitBadInput, std::string("cannot open: ") + std::strerror(errno));
    case ProbeOutcome::NotRecognised: break;
  }
  // Say what it is instead, when we can tell.
  std::string what = "not a Norv Proprietary file";
  uint8_t head[8];
  const size_t n = readHead(name, head, sizeof head);
  const InputKind kind = sniffKind(head, n);
  if (n == 0) what += " (empty)";
  else if (kind == InputKind::Qxr) what += " (header truncated)";
  else if (kind != InputKind::Unknown) what += std::string(" (") + kindName(kind) + ")";
  return failure(kExitBadInput, what);
}

}  // namespace

Outcome decodeFile(const std::string& inPath, const std::string& outPath,
                   const DecodeOptions& options, Progress* progress) {
  if (outputIsInput(inPath, outPath)) return refuseSameFile(outPath);
  OutputFormat format = options.format;
  const char* named = formatNamedBy(outPath);
  if (format == OutputFormat::Auto) {
    format = formatFromExtension(outPath);
    if (format == OutputFormat::Auto) {
      if (named)
        return failure(kExitUsage, "the name " + outPath + " says " + named +
                                       ", which decode does not write; name it .pbm, .png or "
                                       ".tif (or give --to and --force)");
      if (outPath != "-")
        return failure(kExitUsage, "cannot tell the output format from the name " + outPath +
                                       "; give --to pbm, png or tiff");
      format = OutputFormat::Pbm;
    }
  } else if (named && !nameFits(format, outPath) && !options.force) {
    return failure(kExitUsage, "the name " + outPath + " says " + named + ", but --to asks for " +
                                   formatTitle(format) + "; rename it or give --force");
  }

  Input in;
  std::string name, why;
  if (!nameForInput(inPath, in, name, why)) return failure(kExitBadInput, why);
  QxrInfo info;
  Outcome probed = probeOrFail(name, info);
  if (probed.status != kExitOk) return probed;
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
  if (progress) progress->rowsTotal.fetch_add(info.height);

  OutputFile out;
  const OutputAccess access =
      format == OutputFormat::Tiff ? OutputAccess::Seek : OutputAccess::Stream;
  if (!outputBegin(outPath, access, out, why)) return failure(kExitOutput, why);
  const TiffCompression compression = options.compression;
  FILE* file = out.file;
  const WriterFactory makeWriter = [format, compression, file](const ImageDescription& desc,
                                                               std::string& reason) {
    switch (format) {
      case OutputFormat::Png: return createPngWriter(file, desc, reason);
      case OutputFormat::Tiff: return createTiffWriter(file, desc, compression, reason);
      case OutputFormat::PlainPbm: return createPbmWriter(file, desc, true, reason);
      case OutputFormat::Pbm:
      case OutputFormat::Auto: break;
    }
    return createPbmWriter(file, desc, false, reason);
  };
  const Fault fault =
      loadQxr(name, info, makeWriter, progress ? &progress->rowsDone : nullptr, why);
  if (fault != Fault::None) {
    outputAbandon(out);
    return failure(fault == Fault::Input ? kExitBadInput : kExitOutput, why);
  }
  if (!outputCommit(out, why)) return failure(kExitOutput, why);
  Outcome done;
  if (info.orientation == kBottomLeft && format != OutputFormat::Tiff)
    done.warning = "stored bottom row first (orientation 4); written in stored order, since "
                   "this output format has no orientation";
  return done;
}

namespace {

// A header's resolution; 0 is what encode stores when the input gives none.
std::string dpiText(uint32_t dpi) { return dpi ? std::to_string(dpi) + " dpi" : "none (0)"; }

}  // namespace

Outcome infoFile(const std::string& inPath, std::string& text) {
  Input in;
  std::string name, why;
  if (!nameForInput(inPath, in, name, why)) return failure(kExitBadInput, why);
  QxrInfo info;
  Outcome probed = probeOrFail(name, info);
  if (probed.status != kExitOk) return probed;
  uint8_t magic[4];
  const bool longHeader = readHead(name, magic, 4) == 4 && std::memcmp(magic, "QXRi", 4) == 0;
  text = "format: " + info.formatName + "\n" +
         "width: " + std::to_string(info.width) + "\n" +
         "height: " + std::to_string(info.height) + "\n" +
         "bits per pixel: " + std::to_string(info.bitsPerPixel) + "\n" +
         "x resolution: " + dpiText(info.xResolution) + "\n" +
         "y resolution: " + dpiText(info.yResolution) + "\n" +
         "orientation: " + std::to_string(info.orientation) +
         (info.orientation == kBottomLeft ? " (bottom row first)" : " (top row first)") + "\n" +
         "header: " + (longHeader ? "long (32-bit geometry)" : "short (16-bit geometry)") + "\n";
  return {};
}

}  // namespace norv::tool

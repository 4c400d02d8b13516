// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include "tool_limits.h"

namespace norv::tool {
namespace {

// The most pixels an image within the limits can have: 2^20 wide, 2^32 rows.
constexpr int64_t kMostPixels = int64_t{kMaxWidth} << 32;

// Takes decimal digits alone, so a sign, a space or a unit fails. Sixteen digits stay below 10^16,
// which keeps v from overflowing, and they are just enough for the highest bound, kMostPixels =
// 2^52 = 4503599627370496. Leading zeros count towards the length: "0300" gives 300, but seventeen
// zeros fail. "out" is written only on success.
bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out) {
  if (text.empty() || text.size() > 16) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

// The commands an option means something to: one given to a command it does
// nothing for is refused rather than ignored.
enum CommandMask : unsigned { kEncode = 1, kDecode = 2, kInfo = 4 };

struct OptionUse {
  const char* name;
  unsigned commands;
};
constexpr OptionUse kOptionUses[] = {
    {"--threshold", kEncode},
    {"--page", kEncode},
    {"--orientation", kEncode},
    {"--to", kDecode},
    {"--compression", kDecode},
    {"--keep-stored-order", kDecode},
    {"--title", kDecode},
    {"--date", kDecode},
    {"--xres", kEncode | kDecode},
    {"--yres", kEncode | kDecode},
    {"--dpi", kEncode | kDecode},
    {"--max-pixels", kEncode | kDecode},
    {"--force", kEncode | kDecode},
    {"--out-dir", kEncode | kDecode},
    {"--output", kEncode | kDecode},
    {"--jobs", kEncode | kDecode},
};

// The name an option is known by in kOptionUses.
std::string canonicalName(const std::string& name) {
  if (name == "-c") return "--compression";
  if (name == "-o") return "--output";
  if (name == "-j") return "--jobs";
  return name;
}

unsigned maskOf(Command c) {
  switch (c) {
    case Command::Encode: return kEncode;
    case Command::Decode: return kDecode;
    case Command::Info: return kInfo;
    default: return kEncode | kDecode | kInfo;
  }
}

const char* commandName(Command c) {
  return c == Command::Encode ? "encode" : c == Command::Decode ? "decode" : "info";
}

// Why option `name` (as given) does nothing for `command`; "" when it does.
std::string misplacedOption(const std::string& name, Command command) {
  const std::string canonical = canonicalName(name);
  for (const OptionUse& u : kOptionUses) {
    if (canonical != u.name || (u.commands & maskOf(command))) continue;
    if (command == Command::Decode && canonical == "--page")
      return "decode takes no --page: a .qxr file holds one image, so name the file of the "
             "page you want (with -o, the operands are the pages, in order)";
    std::string which;
    for (Command c : {Command::Encode, Command::Decode, Command::Info})
      if (u.commands & maskOf(c))
        which += std::string(which.empty() ? "" : " and ") + commandName(c);
    return "option " + name + " is for " + which + ", not " + commandName(command);
  }
  return "";
}

}  // namespace

unsigned jobsToRun(unsigned requested) {
  if (requested != 0) return std::min(requested, kMaxJobs);
  // The cores this process may run on, as nproc counts them.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<unsigned>(static_cast<unsigned>(std::max(cores, 1)), 1, kMaxJobs);
}

std::string terminalRefusal(bool input) {
  if (input)
    return "standard input is a terminal, not an image; give the input "
           "(norv decode IN.qxr [OUT]) or redirect it (norv decode < IN.qxr > OUT.pbm)";
  return "standard output is a terminal, where an image is of no use; give an output "
         "(norv decode IN.qxr OUT.pbm), redirect it (> OUT.pbm, | pnmtopng > OUT.png), "
         "or give '-' as the output to write it there anyway";
}

bool parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& why) {
  out = CommandLine{};
  std::vector<std::string> operands;
  std::vector<std::string> given;  // the options, as named, for the check against the command
  bool dpiGiven = false, resGiven = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      if (out.command == Command::None) {
        if (arg == "info")
          out.command = Command::Info;
        else if (arg == "encode")
          out.command = Command::Encode;
        else if (arg == "decode")
          out.command = Command::Decode;
        else if (arg == "help")
          out.command = Command::Help;
        else {
          why = "unknown command '" + arg + "' (info, encode, decode, help)";
          return false;
        }
      } else {
        operands.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out.command = Command::Help;
      return true;
    }
    if (arg == "--version" || arg == "-V") {
      out.command = Command::Version;
      return true;
    }
    if (arg == "--quiet" || arg == "-q") {
      out.quiet = true;
      continue;
    }
    if (arg == "--force") {
      given.push_back(arg);
      out.encode.force = true;
      out.decode.force = true;
      continue;
    }
    if (arg == "--keep-stored-order") {
      given.push_back(arg);
      out.decode.keepStoredOrder = true;
      continue;
    }
    // Options with a value: "--name value", "--name=value", "-j4", "-j 4".
    std::string name = arg, value;
    bool hasValue = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    } else if (arg.rfind("-j", 0) == 0 && arg.size() > 2) {
      name = "-j";
      value = arg.substr(2);
      hasValue = true;
    } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2) {
      name = "-o";
      value = arg.substr(2);
      hasValue = true;
    } else if (arg.rfind("-c", 0) == 0 && arg.size() > 2) {
      name = "-c";
      value = arg.substr(2);
      hasValue = true;
    }
    static const char* const kValued[] = {
        "--threshold",   "--page",  "--xres",    "--yres", "--dpi",  "--orientation", "--to",
        "--compression", "-c",      "--out-dir", "-j",     "--jobs", "--max-pixels",  "-o",
        "--output",      "--title", "--date"};
    bool known = false;
    for (const char* k : kValued) known = known || name == k;
    if (!known) {
      why = "unknown option '" + arg + "'";
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        why = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    given.push_back(name);
    int64_t n = 0;
    auto number = [&](int64_t low, int64_t high) {
      if (parseNumber(value, low, high, n)) return true;
      why = "option " + name + " takes a number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not '" + value + "'";
      return false;
    };
    if (name == "--threshold") {
      if (!number(0, 256)) return false;
      out.encode.threshold = static_cast<int>(n);
    } else if (name == "--page") {
      if (!number(1, 65535)) return false;
      out.encode.page = static_cast<uint32_t>(n);
    } else if (name == "--xres" || name == "--dpi") {
      if (!number(1, 65535)) return false;
      out.encode.xResolution = n;
      out.decode.xResolution = static_cast<uint32_t>(n);
      (name == "--dpi" ? dpiGiven : resGiven) = true;
      if (name == "--dpi") {
        out.encode.yResolution = n;
        out.decode.yResolution = static_cast<uint32_t>(n);
      }
    } else if (name == "--yres") {
      if (!number(1, 65535)) return false;
      out.encode.yResolution = n;
      out.decode.yResolution = static_cast<uint32_t>(n);
      resGiven = true;
    } else if (name == "--orientation") {
      if (value != "1" && value != "4") {
        why = "option --orientation takes 1 (top row first) or 4 (bottom row first)";
        return false;
      }
      out.encode.orientation = value == "1" ? 1 : 4;
    } else if (name == "--to") {
      if (!parseOutputFormat(value, out.decode.format)) {
        why = "option --to takes " + std::string(kWrittenFormats) + ", not '" + value + "'";
        return false;
      }
    } else if (name == "--compression" || name == "-c") {
      if (!parseTiffCompression(value, out.decode.compression)) {
        why = "option " + name + " takes g4, g3, none, lzw, deflate (or zip) or packbits, not '" +
              value + "'";
        return false;
      }
    } else if (name == "--max-pixels") {
      uint64_t limit = kNoPixelLimit;
      if (value != "none") {
        if (!parseNumber(value, 1, kMostPixels, n)) {
          why = "option --max-pixels takes a number of pixels from 1 to " +
                std::to_string(kMostPixels) + ", or none, not '" + value + "'";
          return false;
        }
        limit = static_cast<uint64_t>(n);
      }
      out.encode.maxPixels = limit;
      out.decode.maxPixels = limit;
    } else if (name == "--out-dir") {
      if (value.empty()) {
        why = "option --out-dir needs a directory";
        return false;
      }
      out.outDir = value;
    } else if (name == "-o" || name == "--output") {
      if (value.empty()) {
        why = "option " + name + " needs a file";
        return false;
      }
      if (!out.output.empty()) {
        why = "option " + name + " is given twice";
        return false;
      }
      out.output = value;
      out.document = true;
    } else if (name == "--title") {
      out.decode.title = value;
      out.decode.titleGiven = true;
    } else if (name == "--date") {
      if (!parseDocumentDate(value, out.decode.date)) {
        why =
            "option --date takes now, none, or a date and time as YYYY-MM-DD[THH:MM[:SS]]"
            "[Z|+HH:MM|-HH:MM], not '" +
            value + "'";
        return false;
      }
    } else {  // -j, --jobs; 0: one a core
      if (!number(0, kMaxJobs)) return false;
      out.jobs = static_cast<unsigned>(n);
    }
  }

  if (dpiGiven && resGiven) {
    why = "--dpi gives both resolutions; give it or --xres and --yres, not both";
    return false;
  }
  switch (out.command) {
    case Command::None:
      why = "no command given (info, encode, decode; norv --help lists them)";
      return false;
    case Command::Help:
    case Command::Version: return true;
    case Command::Info:
    case Command::Encode:
    case Command::Decode: break;
  }
  for (const std::string& name : given) {
    why = misplacedOption(name, out.command);
    if (!why.empty()) return false;
  }
  switch (out.command) {
    case Command::None:
    case Command::Help:
    case Command::Version: return true;
    case Command::Info:
      if (operands.empty()) {
        why = "info needs at least one file";
        return false;
      }
      out.inputs = operands;
      return true;
    case Command::Encode:
    case Command::Decode: break;
  }
  const char* verb = out.command == Command::Encode ? "encode" : "decode";
  if (out.document) {
    // -o OUT: every operand is an input, in order; decode makes them the
    // pages of OUT, encode takes one.
    if (!out.outDir.empty()) {
      why = "-o and --out-dir exclude each other";
      return false;
    }
    if (operands.empty()) {
      why = std::string(verb) + " -o " + out.output + " needs at least one input";
      return false;
    }
    if (out.command == Command::Encode) {
      if (operands.size() != 1) {
        why =
            "encode -o OUT takes one input (the format holds one image; --out-dir DIR "
            "takes several)";
        return false;
      }
      out.document = false;
    }
    out.inputs = operands;
    return true;
  }
  if (!out.outDir.empty()) {
    if (operands.empty()) {
      why = std::string(verb) + " --out-dir DIR needs at least one input";
      return false;
    }
    for (const std::string& o : operands)
      if (o == "-") {
        why = "standard input cannot be one of the inputs of --out-dir";
        return false;
      }
    out.inputs = operands;
    return true;
  }
  if (out.command == Command::Decode && operands.size() < 2) {
    // As netpbm's tools: no output is standard output, and no input too is
    // standard input.
    out.inputImplied = operands.empty();
    out.outputImplied = true;
    out.inputs = {operands.empty() ? std::string("-") : operands[0]};
    out.output = "-";
    return true;
  }
  if (operands.size() != 2) {
    why = std::string(verb) + " takes an input and an output (or --out-dir DIR and inputs" +
          (out.command == Command::Decode
               ? "; or pages and -o OUT; or an input alone, to standard output)"
               : ")");
    return false;
  }
  out.inputs = {operands[0]};
  out.output = operands[1];
  return true;
}

// "scans/a.b.pbm" with the directory "out" and the extension ".qxr" gives "out/a.b.qxr". "outDir"
// must not be empty, and "extension" must bring its own dot. The input's directory is dropped, so
// "x/a.pbm" and "y/a.pbm" map to the same path; claimOutput in convert.cpp refuses such a clash
// when encodes share their claims.
std::string outputPathFor(const std::string& input, const std::string& outDir,
                          const std::string& extension) {
  const size_t slash = input.rfind('/');
  std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // Only the last extension goes, and a dot at the start of the name is not taken for one: ".scan"
  // stays whole and becomes ".scan.qxr". The directory was cut off first, so a dot in it cannot
  // match.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  std::string dir = outDir;
  // Adds the separator only when it is missing, so "out" and "out/" give the same path.
  if (dir.back() != '/') dir.push_back('/');
  return dir + base + extension;
}

std::string helpText() {
  return std::string(
             "Usage:\n"
             "  norv info FILE...\n"
             "  norv encode [OPTIONS] IN OUT.qxr\n"
             "  norv encode [OPTIONS] --out-dir DIR IN...\n"
             "  norv encode [OPTIONS] DOC.pdf --out-dir DIR\n"
             "  norv decode [OPTIONS] IN.qxr OUT\n"
             "  norv decode [OPTIONS] [IN.qxr] > OUT\n"
             "  norv decode [OPTIONS] --out-dir DIR IN...\n"
             "  norv decode [OPTIONS] PAGE.qxr... -o DOC\n"
             "\n"
             "Converts bilevel images to and from the Norv Proprietary format (.qxr).\n"
             "A file is told by its content, not by its name. '-' stands for standard\n"
             "input or output.\n"
             "\n"
             "info      what the header says: format, width, height, bits per pixel,\n"
             "          resolutions, orientation; one block per file. Of a PBM, PNG, TIFF\n"
             "          or PDF, its pages: size, colours (and coding), resolution and, for\n"
             "          TIFF and PDF, orientation (and of a PDF page that is not one\n"
             "          bilevel image, why).\n"
             "encode    reads PBM (P1, P4), bilevel PAM (P7), PNG, TIFF or PDF and writes\n"
             "          the format. Black is stored as the 1-bit, white as the 0-bit (palette\n"
             "          entry 0 white, entry 1 black); a 2-colour PNG or TIFF palette is\n"
             "          kept, the darker colour as the 1-bit, and so are the colours of\n"
             "          any other PNG or TIFF that has only two. A file of the format\n"
             "          holds one image, so an input of several pages (a multi-page TIFF,\n"
             "          PBM images one after another) gives one file per page, numbered\n"
             "          from 001 before the extension: OUT.qxr becomes OUT-001.qxr, OUT-002.qxr,\n"
             "          ... (with --out-dir, DIR/NAME-001.qxr, ...). A single page keeps\n"
             "          the name.\n"
             "          A PDF gives a file per page too, and must be pages that are each\n"
             "          one bilevel image (what scanners, img2pdf and decode -o write):\n"
             "          each image is taken out as it is coded, never rendered (CCITT by\n"
             "          libtiff, JBIG2 by jbig2dec, Flate and PDF's other filters by qpdf),\n"
             "          with its colours as the page shows them, its resolution from the\n"
             "          size it is drawn at and its orientation from how it is placed\n"
             "          (and the page's /Rotate). Every page is checked first: a page that\n"
             "          is anything else (colour, grey, text, two images) is named, and\n"
             "          nothing is converted. Render such a page instead, which this tool\n"
             "          does not do: pdftoppm -r DPI -mono -f N -l N DOC.pdf page, then\n"
             "          encode the PBM it writes. A PDF that is damaged, or encrypted with\n"
             "          a password, is refused.\n"
             "decode    reads the format and writes PBM, PNG (1-bit), TIFF or PDF, chosen by\n"
             "          the output's extension (.pbm, .pnm, .png, .tif, .tiff, .pdf) or --to.\n"
             "          Without an output it writes to standard output (PBM unless --to),\n"
             "          and without an input too it reads standard input, as netpbm's\n"
             "          tools do; a terminal there is refused ('-' names it all the same).\n"
             "          In PBM a pixel is 1 when its colour is the darker of the two; PNG and\n"
             "          TIFF keep the two colours. TIFF keeps the orientation in its tag;\n"
             "          PBM and PNG have none, so an image stored bottom row first\n"
             "          (orientation 4) is written top row first, as it shows.\n"
             "          -o DOC makes one document of all the PAGE.qxr files, in the order\n"
             "          given: a PDF, a TIFF of several pages (PageNumber, each page's own\n"
             "          resolution and orientation) or PBM images one after another (a\n"
             "          single page may go to any format). In a PDF each page is its\n"
             "          image's size at its resolution (300 dpi for a file that has none),\n"
             "          the image stored as CCITT G4 and drawn as an image mask, so that\n"
             "          black shows as black whichever palette order the file has (any\n"
             "          other two colours: an indexed image of them); a page stored bottom\n"
             "          row first is drawn flipped. Every page is read and checked before\n"
             "          the document is made, and a page that fails leaves no document;\n"
             "          pages must be files, since each is read twice.\n"
             "\n"
             "Options (one given to a command it does nothing for is refused):\n"
             "  --threshold N     for a PNG or TIFF not stored as bilevel (grey, colour, a\n"
             "                    palette of more than 2): a pixel is black when its grey\n"
             "                    value (0-255) is below N, taken from the stored samples\n"
             "                    with no gamma correction, alpha laid over white. Without\n"
             "                    it such an image is read only if it has at most 2 colours\n"
             "  --page N          encode page N (from 1) alone, into OUT itself\n"
             "  --xres N, --yres N  resolution in dpi (1-65535); default: the input's\n"
             "                    (PNG pHYs, TIFF resolution tags, a PDF image's size) to\n"
             "                    the nearest dpi, else none (and decode then writes none).\n"
             "                    Given alone, the other is the input's, follows its aspect\n"
             "                    ratio, or is the same. With decode -o: the resolution of\n"
             "                    the pages that have none (PDF default 300 dpi)\n"
             "  --dpi N           both resolutions N (instead of --xres and --yres)\n") +
         "  --orientation N   store the rows as they are, as 1 (top row first) or 4\n"
         "                    (bottom row first); default: the TIFF Orientation tag,\n"
         "                    else 1. The format keeps only 1 and 4: a TIFF in another\n"
         "                    orientation is turned into one of them (2: rows\n"
         "                    mirrored; 3: mirrored, stored as 4; 5 to 8: read whole\n"
         "                    and transposed, width, height and resolutions swapped)\n"
         "  --max-pixels N|none  refuse an image of more than N pixels (width x height)\n"
         "                    before writing anything; default " +
         std::to_string(kDefaultMaxPixels) +
         "; none: no limit\n"
         "  --to FORMAT       decode to pbm, plain-pbm, png, tiff or pdf (default: from\n"
         "                    the extension; pbm on standard output)\n"
         "  -o DOC, --output DOC  decode every operand, a page each, into DOC\n"
         "  --title TEXT      the document's title (PDF Title, TIFF DocumentName);\n"
         "                    default: DOC's name without its extension\n"
         "  --date WHEN       its creation date: now (default; $SOURCE_DATE_EPOCH when\n"
         "                    set), none, or YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM|-HH:MM]\n"
         "  --keep-stored-order  decode to PBM or PNG in the stored order, bottom row\n"
         "                    first for orientation 4 (default: top row first)\n"
         "  -c C, --compression C  TIFF compression: g4 (default), g3, none, lzw,\n"
         "                    deflate (or zip), packbits (every page of a document)\n"
         "  --force           write an output whose name says another format than it\n"
         "                    holds (encode to out.png, decode --to png to out.pbm)\n"
         "  --out-dir DIR     convert every operand into DIR (made if missing), named\n"
         "                    after the input\n"
         "  -j N, --jobs N    run N conversions at a time (1-" +
         std::to_string(kMaxJobs) +
         "; 0: one a core;\n"
         "                    default 1)\n"
         "  -q, --quiet       no progress line on a terminal\n"
         "  -h, --help        this text\n"
         "  -V, --version     the version\n"
         "\n"
         "An output that is a regular file, or a new one, is written to a temporary\n"
         "file beside it and renamed into place only when the conversion succeeded:\n"
         "a failed conversion leaves no partial file and does not touch an existing\n"
         "one. A file replaced keeps its mode (and its owner, when norv may set it);\n"
         "a symbolic link is written through to its file, as cp does. Standard\n"
         "output, a device or a FIFO is written in place as the rows come (a failure\n"
         "leaves what was written); a TIFF or a .qxr for one is first made whole in\n"
         "a file without a name in $TMPDIR. An output that is the input itself (by\n"
         "any name) is refused, and so is one whose extension names another image\n"
         "format than it holds (out.png from encode, out.pbm with --to tiff) unless\n"
         "--force; a name without such an extension is fine. Rows are streamed one\n"
         "at a time (an interlaced PNG, a tiled TIFF or a TIFF in orientation 5 to 8\n"
         "is read whole); to write an image bottom row first into PBM or PNG, its\n"
         "rows are kept in a file without a name in $TMPDIR (else /tmp). Standard\n"
         "input is read as it arrives, and only a TIFF is copied to a temporary file\n"
         "first.\n"
         "\n"
         "Limits: width 1 to " +
         std::to_string(kMaxWidth) +
         " pixels; height 1 to 4294967295 rows (PNG: 2147483647);\n"
         "at most " +
         std::to_string(kDefaultMaxPixels) +
         " pixels in all unless --max-pixels says otherwise;\n"
         "resolution 1 to 65535 dpi; an image read whole at most " +
         std::to_string(kMaxWholeImageBytes >> 20) +
         " MiB\n"
         "decoded (a TIFF's with one tile); at most " +
         std::to_string(kMaxOneRunsPerRow) +
         " runs of black pixels in one row (the format's readers\n"
         "hold no more; only rows wider than 32762 pixels can have them).\n"
         "A PDF page: its content at most " +
         std::to_string(kMaxPdfContentBytes >> 20) + " MiB decoded, " +
         std::to_string(kMaxPdfOperands) + " operands to an operator,\n" +
         std::to_string(kMaxPdfNesting) + " arrays or dictionaries deep, " +
         std::to_string(kMaxPdfSaveDepth) + " graphics states saved; a page tree at\nmost " +
         std::to_string(kMaxPdfTreeDepth) +
         " levels deep.\n"
         "\n"
         "Exit status:\n"
         "  0  every file was converted (info: every file is of this format, a PBM,\n"
         "     a PNG, a TIFF or a PDF)\n"
         "  1  an input was missing, of another format, corrupt, truncated or beyond\n"
         "     a limit (the other files of a batch are still converted)\n"
         "  2  the command line is wrong: also an output that is its input, or one\n"
         "     named as another format without --force\n"
         "  3  an output could not be written\n"
         "When files fail for different reasons, the highest status is returned.\n";
}

// Ends with a newline, like the help text, so it can be printed as it stands.
std::string versionText() { return std::string("norv ") + NORV_TOOL_VERSION + "\n"; }

}  // namespace norv::tool

// SPDX-License-Identifier: Apache-2.0
// norv's command line as users of netpbm's, libtiff's and other toolkits'
// tools expect it: standard output when no output is named, the spellings
// those tools use, options that a command would ignore refused, messages that
// list every format written, and info of the other formats it reads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_test_util.h"

namespace norv::tool::test {
namespace {

// Runs the norv binary through a shell and checks its status, its output and the files it leaves:
// 0 for success, 2 for a command line refused, 1 for an input that cannot be read. runNorv serves
// plain runs, shell() the pipelines with other programs, and runOnTerminal() builds on shell() to
// put norv on a pseudo-terminal. The decode and option tests start from a Sample, whose files are
// their inputs and references, and walk a table of cases. Paths go through q(), so they must hold
// no single quote. pnmfile, tiffinfo and script must be installed.
std::string q(const std::string& path) { return "'" + path + "'"; }

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Output and exit status of a shell command line.
int shell(const std::string& command, std::string* out = nullptr) {
  ScratchDir dir;
  // In a pipeline the redirection applies to the last command alone, and the status is that
  // command's too.
  const int raw = std::system((command + " >" + q(dir / "out") + " 2>&1").c_str());
  if (out) {
    const std::vector<uint8_t> bytes = readFile(dir / "out");
    out->assign(bytes.begin(), bytes.end());
  }
  // A command killed by a signal gives -1, which equals no status a test expects.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// norv with its standard input, output and error on a terminal: script(1)
// runs it on a new pseudo-terminal and copies what it shows to `shown`.
// `redirect` goes after the arguments, inside the terminal's shell.
int runOnTerminal(const std::string& args, std::string& shown, const std::string& redirect = "") {
  const char* wrapper = std::getenv("NORV_TEST_WRAPPER");
  const std::string inner =
      std::string(wrapper ? wrapper : "") + " '" NORV_BINARY "' " + args + " " + redirect;
  std::string escaped;  // inside double quotes
  for (char c : inner) {
    // These four stay special inside double quotes. The outer shell strips each backslash added,
    // so 'a$b' goes out as 'a\$b' and reaches the terminal's shell as 'a$b' again.
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  // -e passes on the status of the command and -q drops script's own start and end messages, so
  // both `shown` and the result come from the inner command; the typescript file is discarded.
  return shell("script -qec \"" + escaped + "\" /dev/null </dev/null", &shown);
}

struct Sample {
  ScratchDir dir;
  std::string qxr, pbm, png;
  std::string bare;  // the image without a resolution
  // The references are decoded to named files, so the tests compare norv with itself by another
  // route. gtest's ASSERT macros cannot be used in a constructor; a failure here is recorded and
  // the test goes on.
  Sample() {
    qxr = dir / "in.qxr";
    bare = dir / "bare.qxr";
    pbm = dir / "ref.pbm";
    png = dir / "ref.png";
    writePbm(dir / "in.pbm", documentLike(200, 90, 7));
    EXPECT_EQ(runNorv("encode --xres 200 " + q(dir / "in.pbm") + " " + q(qxr)).status, 0);
    EXPECT_EQ(runNorv("encode " + q(dir / "in.pbm") + " " + q(bare)).status, 0);
    EXPECT_EQ(runNorv("decode " + q(qxr) + " " + q(pbm)).status, 0);
    EXPECT_EQ(runNorv("decode " + q(qxr) + " " + q(png)).status, 0);
  }
};

TEST(NorvStandardOutput, DecodeWithoutAnOutputWritesStandardOutput) {
  Sample s;
  struct Case {
    std::string args;
    std::string prefix;
    std::string same;
  } cases[] = {
      {"decode " + q(s.qxr), "", s.pbm},
      {"decode <" + q(s.qxr), "", s.pbm},
      {"decode", "cat " + q(s.qxr) + " |", s.pbm},
      {"decode --to png " + q(s.qxr), "", s.png},
      {"decode --to png", "cat " + q(s.qxr) + " |", s.png},
      {"decode - <" + q(s.qxr), "", s.pbm},
  };
  for (const Case& c : cases) {
    const RunResult r = runNorv(c.args, c.prefix);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(bytesOf(r.out), readFile(c.same)) << c.prefix << " " << c.args;
  }
  // What netpbm's own reader makes of it.
  std::string out;
  ASSERT_EQ(shell("'" NORV_BINARY "' decode " + q(s.qxr) + " | pnmfile", &out), 0) << out;
  EXPECT_NE(out.find("PBM raw, 200 by 90"), std::string::npos) << out;
}

TEST(NorvStandardOutput, ATerminalIsRefusedWithAHintUnlessNamed) {
  Sample s;
  struct Case {
    std::string args, redirect;
    int status;
    // A fragment of what the terminal shows; "" is found in any text. A terminal turns each
    // newline into CR LF, hence the \r\n in the plain PBM case.
    const char* shows;
  } cases[] = {
      {"decode " + q(s.qxr), "", 2, "standard output is a terminal"},
      {"decode --to png " + q(s.qxr), "", 2, "give '-' as the output"},
      {"decode", "<" + q(s.qxr), 2, "standard output is a terminal"},
      {"decode", "", 2, "standard input is a terminal"},
      {"decode", ">" + q(s.dir / "t.pbm"), 2, "standard input is a terminal"},
      {"decode --to plain-pbm " + q(s.qxr) + " -", "", 0, "P1\r\n200 90\r\n"},
      {"decode " + q(s.qxr), ">" + q(s.dir / "t.pbm"), 0, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    EXPECT_EQ(runOnTerminal(c.args, shown, c.redirect), c.status) << c.args << ": " << shown;
    EXPECT_NE(shown.find(c.shows), std::string::npos) << c.args << ": " << shown;
    if (c.status == 2) {
      // P4 opens a raw PBM, so its absence shows that a refused decode let no such image through
      // to the terminal.
      EXPECT_EQ(shown.find("P4"), std::string::npos) << c.args;
    }
  }
  // Two cases redirect to t.pbm. The shell creates it even for the one that is refused; the last
  // case then overwrites it, so their order matters.
  EXPECT_EQ(readFile(s.dir / "t.pbm"), readFile(s.pbm));
}

TEST(NorvCommandLine, AnOptionTheCommandDoesNotUseIsRefused) {
  Sample s;
  const std::string in = q(s.qxr), pdf = q(s.dir / "d.pdf");
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"decode --page 2 " + in + " " + in + " -o " + pdf, "decode takes no --page"},
      {"decode --page 1 " + in + " " + pdf, "decode takes no --page"},
      {"decode --threshold 128 " + in + " " + pdf, "option --threshold is for encode, not decode"},
      {"decode --orientation 4 " + in + " " + pdf, "option --orientation is for encode"},
      {"encode --to png " + q(s.pbm) + " " + pdf, "option --to is for decode, not encode"},
      {"encode -c zip " + q(s.pbm) + " " + pdf, "option -c is for decode, not encode"},
      {"encode --keep-stored-order " + q(s.pbm) + " " + pdf, "--keep-stored-order is for decode"},
      {"encode --title T " + q(s.pbm) + " " + pdf, "option --title is for decode"},
      {"info --page 2 " + in, "option --page is for encode, not info"},
      {"info -j 2 " + in, "option -j is for encode and decode, not info"},
      {"info --dpi 300 " + in, "option --dpi is for encode and decode, not info"},
      {"info -o " + pdf + " " + in, "option -o is for encode and decode, not info"},
  };
  for (const Case& c : cases) {
    const RunResult r = runNorv(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // Refusal must come before the output is opened: an empty d.pdf left by a single one of the
  // cases would fail here.
  EXPECT_FALSE(fileExists(s.dir / "d.pdf"));
}

TEST(NorvCommandLine, SpellingsOfOtherToolsMeanTheSame) {
  Sample s;
  const std::string in = q(s.qxr);
  struct Case {
    // The output path is appended to both, so the case with two inputs ends in -o to mark what
    // follows as the output.
    std::string given, meant;
    const char* tiffinfoSays;  // of the TIFF that `given` decodes to
  } cases[] = {
      {"decode -c zip " + in, "decode --compression deflate " + in, "AdobeDeflate"},
      {"decode --compression=ZIP " + in, "decode --compression deflate " + in, "AdobeDeflate"},
      {"decode -cgroup4 " + in, "decode --compression g4 " + in, "CCITT Group 4"},
      {"decode -c Group3 " + in, "decode --compression g3 " + in, "CCITT Group 3"},
      {"decode -c lzw " + in, "decode --compression lzw " + in, "LZW"},
      {"encode --dpi 150 " + q(s.pbm), "encode --xres 150 --yres 150 " + q(s.pbm), ""},
      {"decode --dpi 150 " + in + " " + q(s.bare) + " -o",
       "decode --xres 150 --yres 150 " + in + " " + q(s.bare) + " -o",
       "Resolution: 150, 150 pixels/inch"},
  };
  for (const Case& c : cases) {
    const bool encode = c.given.rfind("encode", 0) == 0;
    const std::string ext = encode ? ".qxr" : ".tif";
    // A document's date and title (its name) would differ between the runs.
    const std::string rest = encode ? "" : " --date none --title t";
    const std::string a = s.dir / ("a" + ext), b = s.dir / ("b" + ext);
    const RunResult given = runNorv(c.given + " " + q(a) + rest);
    ASSERT_EQ(given.status, 0) << c.given << ": " << given.err;
    const RunResult meant = runNorv(c.meant + " " + q(b) + rest);
    ASSERT_EQ(meant.status, 0) << c.meant << ": " << meant.err;
    EXPECT_EQ(readFile(a), readFile(b)) << c.given;
    // Equal files would also result if both spellings were ignored; tiffinfo shows that the option
    // took effect.
    if (!encode) {
      std::string out;
      ASSERT_EQ(shell("tiffinfo " + q(a), &out), 0) << out;
      EXPECT_NE(out.find(c.tiffinfoSays), std::string::npos) << c.given << ":\n" << out;
    }
  }
  // --yres would contradict the value --dpi already gives, so the pair is refused as a usage
  // error.
  const RunResult mixed = runNorv("encode --dpi 150 --yres 100 " + q(s.pbm) + " " + q(s.dir / "x"));
  EXPECT_EQ(mixed.status, 2);
  EXPECT_NE(mixed.err.find("--dpi gives both resolutions"), std::string::npos) << mixed.err;

  // -j 0 runs a job a core and converts the same files.
  ScratchDir one, each;
  std::string inputs;
  for (int i = 0; i < 6; ++i) {
    writePbm(s.dir / ("p" + std::to_string(i) + ".pbm"), documentLike(64, 40, 30 + i));
    inputs += " " + q(s.dir / ("p" + std::to_string(i) + ".pbm"));
  }
  ASSERT_EQ(runNorv("encode -j 1 --out-dir " + q(one.path) + inputs).status, 0);
  const RunResult cores = runNorv("encode -j 0 --out-dir " + q(each.path) + inputs);
  ASSERT_EQ(cores.status, 0) << cores.err;
  // The lists are compared first: the loop below walks the names of the one-job run alone and
  // would not notice an extra file.
  ASSERT_EQ(listDir(each.path), listDir(one.path));
  for (const std::string& name : listDir(one.path))
    EXPECT_EQ(readFile(each / name), readFile(one / name)) << name;
  const RunResult help = runNorv("--help");
  // The first string spans a line break of the help text, so wrapping that option differently
  // fails the test.
  for (const char* says : {"0: one a core;\n                    default 1)", "--dpi N",
                           "-c C, --compression C", "deflate (or zip)"})
    EXPECT_NE(help.out.find(says), std::string::npos) << says;
}

// The formats a message lists, "a, b, c or d" after `after`, up to `end`.
std::vector<std::string> listed(const std::string& message, const std::string& after,
                                const std::string& end) {
  std::vector<std::string> names;
  size_t at = message.find(after);
  if (at == std::string::npos) return names;
  at += after.size();
  const std::string list = message.substr(at, message.find(end, at) - at);
  std::string word;
  // Runs one step past the end, where a made-up comma closes the last word. "pbm, png or tiff"
  // gives pbm, png, tiff: the empty words between comma and space and the "or" are dropped.
  for (size_t i = 0; i <= list.size(); ++i) {
    const char c = i < list.size() ? list[i] : ',';
    if (c == ',' || c == ' ') {
      if (!word.empty() && word != "or") names.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return names;
}

TEST(NorvMessages, EveryFormatDecodeWritesIsListedAndEachListedOneIsWritten) {
  Sample s;
  const std::string in = q(s.qxr);
  // Three refusals: a format name not known, an extension not known, and .jpg, which gets a list
  // of extensions instead of format names.
  const RunResult to = runNorv("decode --to gif " + in + " x");
  const RunResult unknown = runNorv("decode " + in + " " + q(s.dir / "x.xyz"));
  const RunResult other = runNorv("decode " + in + " " + q(s.dir / "x.jpg"));
  for (const RunResult* r : {&to, &unknown, &other}) EXPECT_EQ(r->status, 2) << r->err;

  const std::vector<std::string> names = listed(to.err, "--to takes ", ", not");
  EXPECT_EQ(names, listed(unknown.err, "give --to ", "\n"));
  EXPECT_EQ(names, (std::vector<std::string>{"pbm", "plain-pbm", "png", "tiff", "pdf"}));
  for (const std::string& name : names) {
    // `out` has no extension, so --to alone decides the format; each round writes over the same
    // file.
    const RunResult r = runNorv("decode --to " + name + " " + in + " " + q(s.dir / "out"));
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  }
  const std::vector<std::string> extensions = listed(other.err, "name it ", " (or");
  // One fewer than the formats: plain-pbm is reached by --to and has no extension listed.
  EXPECT_EQ(extensions, (std::vector<std::string>{".pbm", ".png", ".tif", ".pdf"})) << other.err;
  for (const std::string& ext : extensions) {
    const RunResult r = runNorv("decode " + in + " " + q(s.dir / ("out" + ext)));
    EXPECT_EQ(r.status, 0) << ext << ": " << r.err;
  }
}

TEST(NorvInfo, DescribesThePbmPngAndTiffInputsOfEncode) {
  ScratchDir dir;
  writePbm(dir / "one.pbm", documentLike(40, 30, 3));
  // Two images one after another, raw then plain, and bytes that are none.
  std::vector<uint8_t> stream = readFile(dir / "one.pbm");
  const std::string plain = "P1\n3 2\n0 1 0\n1 0 1\n";
  stream.insert(stream.end(), plain.begin(), plain.end());
  std::vector<uint8_t> tail = stream;
  const std::string junk = "junk";
  tail.insert(tail.end(), junk.begin(), junk.end());
  writeFile(dir / "two.pbm", stream);
  writeFile(dir / "tail.pbm", tail);
  // The second image cut short: the first is still described.
  std::vector<uint8_t> cut = readFile(dir / "one.pbm");
  // Each row of 8 pixels takes one byte, so 4 are needed and only 1 is there: the header is whole,
  // the rows are not.
  const std::string cutHead = "P4\n8 4\n\x01";
  cut.insert(cut.end(), cutHead.begin(), cutHead.end());
  writeFile(dir / "cut.pbm", cut);

  std::vector<std::vector<uint8_t>> grey(5, std::vector<uint8_t>(7, 0x80));
  // 11811 pixels a metre is 11811 x 0.0254 = 299.9994 an inch, which info must show as 300.
  writeFile(dir / "grey.png", makePng({7, 5, PNG_COLOR_TYPE_GRAY, 8, true, {}, 11811, grey}));
  std::vector<std::vector<uint8_t>> indices(3, std::vector<uint8_t>{0, 1, 2, 3});
  writeFile(dir / "palette.png", makePng({4,
                                          3,
                                          PNG_COLOR_TYPE_PALETTE,
                                          2,
                                          false,
                                          {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}},
                                          0,
                                          indices}));
  std::vector<std::vector<uint8_t>> bits(2, std::vector<uint8_t>{1, 0, 1});  // a sample a pixel
  // A 2 to 1 pixel density with no unit: info must report it as a ratio and not as dpi.
  writeFile(dir / "aspect.png", makePng({3, 2, PNG_COLOR_TYPE_GRAY, 1, false, {}, 0, bits},
                                        PngExtras{0, 2, 1, {}, -1}));
  // The TIFF is one norv writes itself, so its expected line also fixes what decode does by
  // default: Group 4, min-is-white.
  ASSERT_EQ(runNorv("encode --dpi 200 " + q(dir / "one.pbm") + " " + q(dir / "one.qxr")).status, 0);
  ASSERT_EQ(runNorv("decode " + q(dir / "one.qxr") + " " + q(dir / "one.tif")).status, 0);

  const std::string pbmPage = "page 1: 40 x 30, raw PBM (P4), black and white, no resolution\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"one.pbm", "format: PBM\npages: 1\n" + pbmPage},
      {"two.pbm", "format: PBM\npages: 2\n" + pbmPage +
                      "page 2: 3 x 2, plain PBM (P1), black and white, no resolution\n"},
      {"tail.pbm", "format: PBM\npages: 2\n" + pbmPage +
                       "page 2: 3 x 2, plain PBM (P1), black and white, no resolution\n"
                       "note: what follows the last image is not a netpbm image; ignored\n"},
      {"cut.pbm", "format: PBM\npages: 2\n" + pbmPage +
                      "page 2: 8 x 4, raw PBM (P4), black and white, no resolution; its rows "
                      "cannot be read: "},
      {"grey.png",
       "format: PNG\npages: 1\npage 1: 7 x 5, 8-bit grey, interlaced, "
       "300 x 300 dpi\n"},
      {"palette.png",
       "format: PNG\npages: 1\npage 1: 4 x 3, 2-bit palette of 4 colours, "
       "no resolution\n"},
      {"aspect.png",
       "format: PNG\npages: 1\npage 1: 3 x 2, 1-bit grey, 2 x 1 (aspect ratio, "
       "no unit)\n"},
      {"one.tif",
       "format: TIFF\npages: 1\npage 1: 40 x 30, 1 bit, min-is-white, CCITT G4, "
       "200 x 200 dpi, orientation 1\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = runNorv("info " + q(dir / c.name));
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    // info puts the name on a line of its own and indents what follows by two spaces, so the
    // expected text is indented the same way.
    std::string indented = dir / c.name + ":\n";
    size_t at = 0;
    while (at < c.text.size()) {
      const size_t end = c.text.find('\n', at);
      // The last line of cut.pbm has no newline: end is npos, and substr then takes what remains;
      // otherwise + 1 keeps the newline.
      indented += "  " + c.text.substr(at, end == std::string::npos ? end : end - at + 1);
      at = end == std::string::npos ? c.text.size() : end + 1;
    }
    // Only a prefix is compared, so the reason after "cannot be read: " stays free.
    EXPECT_EQ(r.out.substr(0, indented.size()), indented) << c.name << ":\n" << r.out;
  }

  // What is read neither by encode nor by info still fails, naming the file.
  writeFile(dir / "grey.pgm", bytesOf(std::string("P5\n2 2\n255\n\x10\x20\x30\x40")));
  // The 8-byte PNG signature is whole, but the first chunk is cut off after 2 bytes of its length.
  writeFile(dir / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0});
  for (const char* name : {"grey.pgm", "bad.png"}) {
    const RunResult r = runNorv("info " + q(dir / name));
    // 1 rather than 2: the command line is right and the input is what fails.
    EXPECT_EQ(r.status, 1) << name << ": " << r.out;
    EXPECT_NE(r.err.find(dir / name + ": "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace norv::tool::test

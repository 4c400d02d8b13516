// SPDX-License-Identifier: Apache-2.0
#include "pdf_reader.h"

#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "fax_codec.h"
#include "jbig2_reader.h"
#include "sample_rows.h"
#include "tool_limits.h"

namespace norv::tool {

struct PdfDocument::State {
  // Declared before `pages`, so it is destroyed after them: the handles refer to objects this QPDF
  // owns.
  QPDF pdf;
  std::vector<QPDFObjectHandle> pages;
  std::string note;
  size_t warningCount = 0;
  std::string firstWarning;

  // Why qpdf could not read a page object, by the object: qpdf takes an
  // object it cannot parse for null, and says why only in a warning.
  std::map<QPDFObjGen, std::string> unreadPages;
  // Pages (from 0) whose content has a bad token, noted once.
  std::set<uint32_t> damagedContent;

  // Counts a warning, keeping the first.
  void warn(const std::string& text) {
    if (warningCount++ == 0) firstWarning = text;
  }
  void warn(const QPDFExc& w) { warn(std::string("qpdf warning: ") + w.what()); }

  // Moves qpdf's collected warnings into the count; returns the first of
  // them, "" when there were none.
  std::string collectWarnings() {
    std::string first;
    for (const QPDFExc& w : pdf.getWarnings()) {
      if (first.empty()) first = w.what();
      warn(w);
    }
    return first;
  }
};

namespace {

// How an image's data is coded, once any of qpdf's own filters before it are undone.
enum class Coding { Ccitt, Jbig2, Samples };

// A PDF matrix [a b c d e f]: (x, y) goes to (a x + c y + e, b x + d y + f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m, then n (PDF's order: cm makes the new matrix m x CTM).
Matrix times(const Matrix& m, const Matrix& n) {
  // Scaling [2 0 0 3 0 0] and then moving [1 0 0 1 10 20] gives [2 0 0 3 10 20], which takes (1,
  // 1) to (12, 23). The order matters: swapped, the move would be scaled too.
  return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
          m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

// An area on the page, in default user space.
struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The box around the unit square under `m` (an image's place, a rectangle's).
Box boxOf(const Matrix& m, double x, double y, double w, double h) {
  Box b{1e300, 1e300, -1e300, -1e300};
  for (const double px : {x, x + w})
    for (const double py : {y, y + h}) {
      const double dx = m.a * px + m.c * py + m.e, dy = m.b * px + m.d * py + m.f;
      b.x0 = std::min(b.x0, dx);
      b.y0 = std::min(b.y0, dy);
      b.x1 = std::max(b.x1, dx);
      b.y1 = std::max(b.y1, dy);
    }
  return b;
}

// A colour component (0 to 1) as a byte.
uint8_t unit(double v) { return static_cast<uint8_t>(std::lround(255 * std::clamp(v, 0.0, 1.0))); }

// Where a stream's decoded bytes go, at most `bound` of them in all: past
// the bound, or when the taker fails, it stops the decoding by throwing,
// which qpdf takes for a failed decode, so that no stream is decoded further
// than its budget.
class BoundedSink : public Pipeline {
 public:
  BoundedSink(uint64_t bound, uint64_t already)
      : Pipeline("norv bounded stream", nullptr), bound_(bound), count_(already) {}
  bool exceeded = false;
  bool outOfMemory = false;
  bool refused = false;
  std::string refusal;  // the taker's why, when refused
  void write(unsigned char const* data, size_t len) override {
    const uint64_t room = bound_ > count_ ? bound_ - count_ : 0;
    const auto n = static_cast<size_t>(std::min<uint64_t>(room, len));
    bool taken = true;
    try {
      if (n > 0) taken = take(data, n, refusal);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      throw;
    }
    count_ += n;
    if (!taken) {
      refused = true;
      throw std::runtime_error(refusal);
    }
    if (len > room) {
      exceeded = true;
      throw std::length_error("past the reader's budget");
    }
  }
  void finish() override {}

 protected:
  virtual bool take(const uint8_t* data, size_t n, std::string& why) = 0;

 private:
  uint64_t bound_;
  uint64_t count_;
};

// Appends the bytes to a buffer that ends at most `bound` bytes long.
class Collector final : public BoundedSink {
 public:
  Collector(std::vector<uint8_t>& out, size_t bound) : BoundedSink(bound, out.size()), out_(out) {}

 private:
  bool take(const uint8_t* data, size_t n, std::string&) override {
    out_.insert(out_.end(), data, data + n);
    return true;
  }
  std::vector<uint8_t>& out_;
};

// Reduces 8-bit samples to bilevel rows as they are decoded, as the PNG
// and TIFF readers reduce theirs: one row of samples is held, and the
// reduced rows are kept in `rows` when it is given. A third colour without
// a threshold stops the decode, saying where.
class ReduceSink final : public BoundedSink {
 public:
  ReduceSink(const SampleFormat& format, int threshold, uint32_t width, uint64_t bound,
             std::vector<uint8_t>* rows)
      : BoundedSink(bound, 0),
        reducer(format, threshold),
        width_(width),
        in_(size_t{width} * format.samplesPerPixel),
        out_(bytesPerRow(width)),
        rows_(rows) {
    samples_.reserve(in_);
    row_.resize(out_);
  }
  SampleReducer reducer;
  uint32_t rowsDone = 0;

 private:
  bool take(const uint8_t* data, size_t n, std::string& why) override {
    while (n > 0) {
      const size_t k = std::min(n, in_ - samples_.size());
      samples_.insert(samples_.end(), data, data + k);
      data += k;
      n -= k;
      if (samples_.size() < in_) break;
      std::fill(row_.begin(), row_.end(), uint8_t{0});
      if (!reducer.reduce(samples_.data(), width_, row_.data(), 0, why)) {
        why = reducer.thirdColour() ? "its image is not bilevel: row " + std::to_string(rowsDone) +
                                          " has a third colour; give --threshold N"
                                    : "its image " + why;
        return false;
      }
      if (rows_) rows_->insert(rows_->end(), row_.begin(), row_.end());
      samples_.clear();
      ++rowsDone;
    }
    return true;
  }
  uint32_t width_;
  size_t in_, out_;
  std::vector<uint8_t>* rows_;
  std::vector<uint8_t> samples_, row_;
};

// Feeds JBIG2 data to jbig2dec as it is decoded: the shared segments, then
// the page's own, `bound` bytes of the two together.
class Jbig2Sink final : public BoundedSink {
 public:
  Jbig2Sink(Jbig2Decoder& decoder, uint64_t bound) : BoundedSink(bound, 0), decoder_(decoder) {}
  bool globals = false;  // what is fed now: the shared segments, or the page's

 private:
  bool take(const uint8_t* data, size_t n, std::string& why) override {
    return globals ? decoder_.feedGlobals(data, n, why) : decoder_.feedPage(data, n, why);
  }
  Jbig2Decoder& decoder_;
};

// How a bounded decode ended.
enum class Decoded {
  Whole,        // all of the stream, within the bound
  PastBound,    // the stream goes on past the bound, which the sink has taken
  OutOfMemory,  // an allocation failed
  Refused,      // the sink's taker failed, saying why
  Unfiltered,   // a filter qpdf does not undo at that level
  Failed,       // qpdf could not decode it; `reason` says why
};

// Pipes the data of `stream`, with qpdf's filters up to `level` undone, into
// `sink`. qpdf's warnings about a stream the sink stopped are dropped; those
// about a stream qpdf could not decode are the reason.
Decoded decodeBounded(PdfDocument::State& s, QPDFObjectHandle stream,
                      qpdf_stream_decode_level_e level, BoundedSink& sink, std::string& reason) {
  s.collectWarnings();
  bool filtered = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, &filtered, 0, level, false, false);
  } catch (const std::bad_alloc&) {
    sink.outOfMemory = true;
  } catch (const std::length_error&) {
    // qpdf passes it on rather than catching it where it pipes without filters
  } catch (const std::runtime_error&) {
    if (!sink.refused) throw;
  }
  std::vector<QPDFExc> warned = s.pdf.getWarnings();
  if (sink.outOfMemory) return Decoded::OutOfMemory;
  if (sink.refused) {
    reason = sink.refusal;
    return Decoded::Refused;
  }
  if (sink.exceeded) return Decoded::PastBound;
  if (!ok) {
    reason = warned.empty() ? std::string("qpdf gives no reason") : warned.front().what();
    return Decoded::Failed;
  }
  if (level != qpdf_dl_none && !filtered && !stream.getDict().getKey("/Filter").isNull())
    return Decoded::Unfiltered;
  for (const QPDFExc& w : warned) s.warn(w);
  return Decoded::Whole;
}

// Decodes `stream` into `out`, which ends at most `bound` bytes long.
Decoded decodeBounded(PdfDocument::State& s, QPDFObjectHandle stream,
                      qpdf_stream_decode_level_e level, size_t bound, std::vector<uint8_t>& out,
                      std::string& reason) {
  if (out.size() > bound) return Decoded::PastBound;
  Collector collect(out, bound);
  return decodeBounded(s, stream, level, collect, reason);
}

std::string byteCount(uint64_t n) {
  if (n >= (uint64_t{1} << 20) && n % (uint64_t{1} << 20) == 0)
    return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// Why a bounded decode of `what` ("its content", ...) gave no data to read.
std::string decodeFailure(Decoded d, const std::string& what, uint64_t bound,
                          const std::string& reason) {
  switch (d) {
    case Decoded::Whole: break;
    case Decoded::PastBound:
      return what + " decodes to more than " + byteCount(bound) + ", the limit";
    case Decoded::OutOfMemory: return "out of memory while decoding " + what;
    case Decoded::Refused: return reason;
    case Decoded::Unfiltered: return what + " is coded with a filter that is not read";
    case Decoded::Failed: return what + " cannot be decoded (qpdf: " + reason + ")";
  }
  return what + " cannot be decoded";
}

// What a page's content does, as far as telling one image from anything
// else. The content is read token by token; of the operands only numbers
// and names are kept, and an operator's operands, the nesting of arrays and
// dictionaries and the saved graphics states are each bounded. A form
// XObject's content is read where it is drawn, under its matrix, as part of
// the page's: the page's content and every form drawn share one budget, and
// forms inside one another are bounded in depth; a form that draws itself is
// refused.
class ContentScan {
 public:
  ContentScan(PdfDocument::State& s, QPDFObjectHandle resources, uint64_t used)
      : s_(s), resources_(std::move(resources)), used_(used) {
    xobjects_ =
        resources_.isDictionary() ? resources_.getKey("/XObject") : QPDFObjectHandle::newNull();
  }

  struct Placed {
    QPDFObjectHandle image;
    QPDFObjectHandle resources;  // those of the content that draws it
    Matrix ctm;
    Rgb fill;  // what an image mask paints
  };
  std::vector<Placed> images;
  // A filled rectangle: shows nothing when it lies under the image in a
  // colour the image's background has.
  struct Fill {
    Box box;
    Rgb colour;
    size_t imagesBefore;  // images drawn before it
  };
  std::vector<Fill> fills;
  std::string other;   // the first thing drawn that is not an image, "" when none
  std::string damage;  // the first bad token, "" when none

  // Reads the decoded content; false, saying why, when it passes a bound.
  bool scan(std::vector<uint8_t>& content, std::string& why) {
    Buffer buffer(content.data(), content.size());
    auto input = std::make_shared<BufferInputSource>("content", &buffer);
    QPDFTokenizer tokenizer;
    tokenizer.allowEOF();
    uint32_t nesting = 0;
    for (;;) {
      const QPDFTokenizer::Token t = tokenizer.readToken(input, "content", true);
      if (inlineDict_ && !(t.getType() == QPDFTokenizer::tt_word && t.getValue() == "ID"))
        *inlineDict_ += t.getRawValue() + " ";
      switch (t.getType()) {
        case QPDFTokenizer::tt_inline_image:
          if (inlineImage_.isDictionary()) placeInline(t.getValue());
          inlineImage_ = QPDFObjectHandle::newNull();
          continue;
        case QPDFTokenizer::tt_eof: return true;
        case QPDFTokenizer::tt_bad:
          // Taken for an operand that no operator reads, as qpdf and
          // viewers do, and noted; a token that reads nothing ends the scan.
          if (damage.empty())
            damage = "its content" + std::string(forms_.empty() ? "" : "'s form XObject") +
                     " has a bad token at byte " + std::to_string(input->getLastOffset()) + " (" +
                     t.getErrorMessage() + ")";
          if (input->tell() == input->getLastOffset()) return true;
          break;
        case QPDFTokenizer::tt_word:
          if (nesting == 0) {
            if (!operate(t.getValue(), why)) return false;
            operands_.clear();
            held_ = 0;
            if (t.getValue() == "ID") {
              // The inline image's data follows the one white-space byte after ID.
              char skipped;
              input->read(&skipped, 1);
              tokenizer.expectInlineImage(input);
            }
            continue;
          }
          break;  // a word inside an array: taken as an operand, as qpdf does
        case QPDFTokenizer::tt_array_open:
        case QPDFTokenizer::tt_dict_open:
          if (++nesting > kMaxPdfNesting) {
            why = "its content nests arrays or dictionaries more than " +
                  std::to_string(kMaxPdfNesting) + " deep, the limit";
            return false;
          }
          break;
        case QPDFTokenizer::tt_array_close:
        case QPDFTokenizer::tt_dict_close:
          if (nesting > 0) --nesting;
          if (nesting == 0) operands_.push_back(Operand{});
          continue;
        default: break;
      }
      if (++held_ > kMaxPdfOperands) {
        why = "its content gives an operator more than " + std::to_string(kMaxPdfOperands) +
              " operands, the limit";
        return false;
      }
      if (nesting == 0) operands_.push_back(operandOf(t));
    }
  }

 private:
  // An operand as far as the operators read it.
  struct Operand {
    enum class Kind { Other, Number, Name } kind = Kind::Other;
    double number = 0;
    std::string name;  // with its slash, escapes undone
  };

  struct GraphicsState {
    Matrix ctm;
    int textRender = 0;
    Rgb fill = kBlack;      // the colour for filling, as g, rg and k set it
    bool fillKnown = true;  // false once cs, sc or scn set it
  };

  static Operand operandOf(const QPDFTokenizer::Token& t) {
    Operand o;
    if (t.getType() == QPDFTokenizer::tt_name) {
      o.kind = Operand::Kind::Name;
      o.name = t.getValue();
    } else if (t.getType() == QPDFTokenizer::tt_integer || t.getType() == QPDFTokenizer::tt_real) {
      // from_chars, not strtod: the locale's decimal point is not PDF's.
      const std::string& v = t.getValue();
      const char* first = v.data() + (!v.empty() && v[0] == '+');
      if (std::from_chars(first, v.data() + v.size(), o.number).ec == std::errc())
        o.kind = Operand::Kind::Number;
    }
    return o;
  }

  void setFill(Rgb c) {
    state_.fill = c;
    state_.fillKnown = true;
  }

  void endPath() {
    pathRects_ = false;
    pathOther_ = false;
  }

  void sawOther(const char* what) {
    if (other.empty()) other = what;
  }

  bool numbers(size_t n, double* out) const {
    if (operands_.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      const Operand& o = operands_[operands_.size() - n + i];
      if (o.kind != Operand::Kind::Number) return false;
      out[i] = o.number;
    }
    return true;
  }

  bool operate(const std::string& op, std::string& why) {
    if (op == "q") {
      if (stack_.size() >= kMaxPdfSaveDepth) {
        why = "its content saves the graphics state (q) more than " +
              std::to_string(kMaxPdfSaveDepth) + " deep, the limit";
        return false;
      }
      stack_.push_back(state_);
    } else if (op == "Q") {
      if (!stack_.empty()) {
        state_ = stack_.back();
        stack_.pop_back();
      }
    } else if (op == "cm") {
      double v[6];
      if (numbers(6, v)) state_.ctm = times(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, state_.ctm);
    } else if (op == "g") {
      double v[1];
      if (numbers(1, v)) setFill(Rgb{unit(v[0]), unit(v[0]), unit(v[0])});
    } else if (op == "rg") {
      double v[3];
      if (numbers(3, v)) setFill(Rgb{unit(v[0]), unit(v[1]), unit(v[2])});
    } else if (op == "k") {
      double v[4];
      if (numbers(4, v)) {
        const double k = 1 - std::clamp(v[3], 0.0, 1.0);
        setFill(Rgb{unit((1 - v[0]) * k), unit((1 - v[1]) * k), unit((1 - v[2]) * k)});
      }
    } else if (op == "cs" || op == "sc" || op == "scn") {
      state_.fillKnown = false;  // a colour space or pattern not followed here
    } else if (op == "re") {
      double v[4];
      if (numbers(4, v)) {
        const Box b = boxOf(state_.ctm, v[0], v[1], v[2], v[3]);
        path_.x0 = pathRects_ ? std::min(path_.x0, b.x0) : b.x0;
        path_.y0 = pathRects_ ? std::min(path_.y0, b.y0) : b.y0;
        path_.x1 = pathRects_ ? std::max(path_.x1, b.x1) : b.x1;
        path_.y1 = pathRects_ ? std::max(path_.y1, b.y1) : b.y1;
        pathRects_ = true;
      } else {
        pathOther_ = true;
      }
    } else if (op == "m" || op == "l" || op == "c" || op == "v" || op == "y" || op == "h") {
      pathOther_ = true;
    } else if (op == "n") {
      endPath();
    } else if (op == "f" || op == "F" || op == "f*") {
      if (pathRects_ && !pathOther_ && state_.fillKnown)
        fills.push_back({path_, state_.fill, images.size()});
      else
        sawOther("lines or shapes");
      endPath();
    } else if (op == "Tr") {
      double v[1];
      if (numbers(1, v) && std::fabs(v[0]) < 1e6) state_.textRender = static_cast<int>(v[0]);
    } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
      // Modes 3 (neither fill nor stroke) and 7 (clip only) show nothing.
      if (state_.textRender != 3 && state_.textRender != 7) sawOther("text");
    } else if (op == "S" || op == "s" || op == "B" || op == "B*" || op == "b" || op == "b*") {
      sawOther("lines or shapes");
      endPath();
    } else if (op == "sh") {
      sawOther("a shading");
    } else if (op == "BI") {
      inlineDict_ = std::string();
    } else if (op == "ID") {
      inlineImage_ = inlineImageDict();
    } else if (op == "Do") {
      if (operands_.empty() || operands_.back().kind != Operand::Kind::Name) return true;
      QPDFObjectHandle x = xobjects_.isDictionary() ? xobjects_.getKey(operands_.back().name)
                                                    : QPDFObjectHandle::newNull();
      if (!x.isStream()) {
        sawOther("an XObject that is missing");
        return true;
      }
      QPDFObjectHandle subtype = x.getDict().getKey("/Subtype");
      if (subtype.isName() && subtype.getName() == "/Image")
        images.push_back({x, resources_, state_.ctm, state_.fill});
      else if (subtype.isName() && subtype.getName() == "/Form")
        return drawForm(x, why);
      else
        sawOther("an XObject that is not an image");
    }
    return true;
  }

  // The dictionary of the inline image whose ID was just read, its keys
  // written out; null, and noted, when it cannot be read.
  QPDFObjectHandle inlineImageDict() {
    static const char* const kKeys[][2] = {
        {"/BPC", "/BitsPerComponent"}, {"/CS", "/ColorSpace"}, {"/D", "/Decode"},
        {"/DP", "/DecodeParms"},       {"/F", "/Filter"},      {"/H", "/Height"},
        {"/IM", "/ImageMask"},         {"/I", "/Interpolate"}, {"/W", "/Width"}};
    QPDFObjectHandle given, dict = QPDFObjectHandle::newDictionary();
    const std::string text = "<< " + inlineDict_.value_or("") + " >>";
    inlineDict_.reset();
    try {
      given = QPDFObjectHandle::parse(text, "inline image");
    } catch (const std::exception&) {
    }
    if (!given.isDictionary()) {
      sawOther("an inline image that cannot be read");
      return QPDFObjectHandle::newNull();
    }
    for (const std::string& key : given.getKeys()) {
      if (key == "/L" || key == "/Length") continue;  // the data's own length stands
      std::string full = key;
      for (const auto& k : kKeys)
        if (key == k[0]) full = k[1];
      dict.replaceKey(full, given.getKey(key));
    }
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    return dict;
  }

  // Takes an inline image's data (up to its EI, the white space before EI
  // dropped) for an image drawn where it stands.
  void placeInline(std::string data) {
    if (!data.empty() && data.back() == '\n') data.pop_back();
    if (!data.empty() && (data.back() == '\r' || data.back() == ' ' || data.back() == '\t'))
      data.pop_back();
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&s_.pdf, data);
    image.replaceDict(inlineImage_);
    images.push_back({image, resources_, state_.ctm, state_.fill});
  }

  // Reads a form's content where it is drawn: under its matrix and its own
  // resources (or those of what draws it), its graphics states its own.
  bool drawForm(QPDFObjectHandle form, std::string& why) {
    if (forms_.size() >= kMaxPdfFormDepth) {
      why = "its content draws form XObjects inside one another more than " +
            std::to_string(kMaxPdfFormDepth) + " deep, the limit";
      return false;
    }
    if (std::find(forms_.begin(), forms_.end(), form.getObjGen()) != forms_.end()) {
      why = "its content draws a form XObject that draws itself";
      return false;
    }
    std::vector<uint8_t> content;
    std::string reason;
    const uint64_t room = kMaxPdfContentBytes - std::min(used_, kMaxPdfContentBytes);
    const Decoded d =
        decodeBounded(s_, form, qpdf_dl_specialized, static_cast<size_t>(room), content, reason);
    if (d != Decoded::Whole) {
      why = d == Decoded::PastBound ? "its content with its form XObjects decodes to more than " +
                                          byteCount(kMaxPdfContentBytes) + ", the limit"
                                    : decodeFailure(d, "a form XObject's content", room, reason);
      return false;
    }
    used_ += content.size();

    const GraphicsState outerState = state_;
    const size_t outerDepth = stack_.size();
    QPDFObjectHandle outerResources = resources_, outerXObjects = xobjects_;
    QPDFObjectHandle dict = form.getDict(), m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
      double v[6];
      bool numeric = true;
      for (int i = 0; i < 6; ++i) {
        numeric = numeric && m.getArrayItem(i).isNumber();
        v[i] = numeric ? m.getArrayItem(i).getNumericValue() : 0;
      }
      if (numeric) state_.ctm = times(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, state_.ctm);
    }
    if (dict.getKey("/Resources").isDictionary()) {
      resources_ = dict.getKey("/Resources");
      xobjects_ = resources_.getKey("/XObject");
    }
    forms_.push_back(form.getObjGen());
    operands_.clear();
    held_ = 0;
    const bool ok = scan(content, why);
    forms_.pop_back();
    stack_.resize(outerDepth, state_);
    state_ = outerState;
    resources_ = outerResources;
    xobjects_ = outerXObjects;
    return ok;
  }

  PdfDocument::State& s_;
  QPDFObjectHandle resources_;  // of the content being read
  QPDFObjectHandle xobjects_;
  uint64_t used_;                          // content bytes decoded for the page so far
  std::vector<QPDFObjGen> forms_;          // the forms being read, outermost first
  std::optional<std::string> inlineDict_;  // from BI to ID: the dictionary's text
  QPDFObjectHandle inlineImage_;           // from ID to the data: its dictionary
  std::vector<Operand> operands_;
  Box path_;                // around the rectangles of the path being built
  bool pathRects_ = false;  // the path has rectangles
  bool pathOther_ = false;  // the path has lines or curves
  uint32_t held_ = 0;       // objects since the last operator, those inside arrays counted
  GraphicsState state_;
  std::vector<GraphicsState> stack_;
};

// The colours one image's samples show: gray levels, a lookup table, or an
// image mask (painted in the fill colour over the page, taken as white).
struct ColourModel {
  enum class Kind { Gray, Indexed, Mask } kind = Kind::Gray;
  double decode0 = 0, decode1 = 1;  // the Decode array
  std::vector<Rgb> lookup;          // Indexed: hival + 1 colours
  Rgb painted = kBlack;             // Mask: the fill colour
  int components = 1;               // Gray: 1, or 3 for RGB (read only at 8 bits)
  std::string name;                 // for messages and info

  // The Decode array alone decides the polarity: gray with [1 0] turns sample 0 into v = 1 and so
  // white.
  Rgb colourOf(int sample) const {
    const double v = sample ? decode1 : decode0;
    switch (kind) {
      case Kind::Gray: {
        const auto g = static_cast<uint8_t>(std::lround(255 * std::clamp(v, 0.0, 1.0)));
        return Rgb{g, g, g};
      }
      case Kind::Indexed: {
        // Not below 0, as colourModel stores at least one colour for an Indexed space. With a
        // single colour `top` is 0 and both samples show it.
        const double top = static_cast<double>(lookup.size() - 1);
        return lookup[static_cast<size_t>(std::lround(std::clamp(v, 0.0, top)))];
      }
      case Kind::Mask: break;
    }
    // Decode [0 1]: a 0 sample paints; [1 0]: a 1 sample does.
    return (v < 0.5) ? painted : kWhite;
  }
};

bool nameIs(QPDFObjectHandle o, const char* name) { return o.isName() && o.getName() == name; }

// The components of a colour space that can be an Indexed space's base; 0 for another.
int baseComponents(QPDFObjectHandle cs, std::string& name) {
  // `name` is set on refusal too, because the callers build their messages from it.
  if (cs.isArray() && cs.getArrayNItems() >= 1) {
    QPDFObjectHandle family = cs.getArrayItem(0);
    // The comma expression sets the name and returns the component count.
    if (nameIs(family, "/CalGray")) return name = "CalGray", 1;
    if (nameIs(family, "/CalRGB")) return name = "CalRGB", 3;
    if (nameIs(family, "/ICCBased") && cs.getArrayNItems() >= 2 && cs.getArrayItem(1).isStream()) {
      QPDFObjectHandle n = cs.getArrayItem(1).getDict().getKey("/N");
      name = "ICCBased";
      // /N is returned as it stands. colourModel tests the count itself: 1, 3 or 4 for the base of
      // an Indexed space, 1 for a space used directly.
      return n.isInteger() ? static_cast<int>(n.getIntValue()) : 0;
    }
    name = family.isName() ? family.getName().substr(1) : "an unknown colour space";
    return 0;
  }
  if (nameIs(cs, "/DeviceGray") || nameIs(cs, "/G")) return name = "DeviceGray", 1;
  if (nameIs(cs, "/DeviceRGB") || nameIs(cs, "/RGB")) return name = "DeviceRGB", 3;
  if (nameIs(cs, "/DeviceCMYK") || nameIs(cs, "/CMYK")) return name = "DeviceCMYK", 4;
  name = cs.isName() ? cs.getName().substr(1) : "an unknown colour space";
  return 0;
}

// `n` must be 1, 3 or 4 with as many bytes at `c`; colourModel checks both before it calls.
// Calibrated and ICC components are taken as plain gray, RGB or CMYK, with no colour conversion.
Rgb fromComponents(const uint8_t* c, int n) {
  if (n == 1) return Rgb{c[0], c[0], c[0]};
  if (n == 3) return Rgb{c[0], c[1], c[2]};
  // CMYK, the naive way: each ink takes away its light.
  const double k = 1 - c[3] / 255.0;
  return Rgb{unit((1 - c[0] / 255.0) * k), unit((1 - c[1] / 255.0) * k),
             unit((1 - c[2] / 255.0) * k)};
}

// The colour model of a one-bit image, or why it is not a bilevel image.
bool colourModel(PdfDocument::State& s, QPDFObjectHandle dict, QPDFObjectHandle resources,
                 ColourModel& m, std::string& why) {
  QPDFObjectHandle decode = dict.getKey("/Decode");
  if (decode.isArray() && decode.getArrayNItems() >= 2 && decode.getArrayItem(0).isNumber() &&
      decode.getArrayItem(1).isNumber()) {
    m.decode0 = decode.getArrayItem(0).getNumericValue();
    m.decode1 = decode.getArrayItem(1).getNumericValue();
  }
  QPDFObjectHandle mask = dict.getKey("/ImageMask");
  if (mask.isBool() && mask.getBoolValue()) {
    m.kind = ColourModel::Kind::Mask;
    m.name = "image mask";
    m.decode0 = m.decode0 < 0.5 ? 0 : 1;
    m.decode1 = 1 - m.decode0;
    return true;
  }
  QPDFObjectHandle cs = dict.getKey("/ColorSpace");
  if (cs.isName() && resources.isDictionary()) {
    QPDFObjectHandle named = resources.getKey("/ColorSpace");
    if (named.isDictionary() && named.hasKey(cs.getName())) cs = named.getKey(cs.getName());
  }
  if (cs.isNull()) {
    why = "its image has no colour space";
    return false;
  }
  if (cs.isArray() && cs.getArrayNItems() >= 1 &&
      (nameIs(cs.getArrayItem(0), "/Indexed") || nameIs(cs.getArrayItem(0), "/I"))) {
    if (cs.getArrayNItems() < 4 || !cs.getArrayItem(2).isInteger()) {
      why = "its image has a malformed Indexed colour space";
      return false;
    }
    std::string baseName;
    const int n = baseComponents(cs.getArrayItem(1), baseName);
    m.name = "Indexed " + baseName;
    if (n != 1 && n != 3 && n != 4) {
      why = "its image's colours are indexed in " + baseName + ", which is not read";
      return false;
    }
    const long long hival = cs.getArrayItem(2).getIntValue();
    if (hival < 0 || hival > 255) {
      why = "its image has an Indexed colour space of " + std::to_string(hival + 1) + " colours";
      return false;
    }
    QPDFObjectHandle table = cs.getArrayItem(3);
    const size_t entries = static_cast<size_t>(hival) + 1;
    std::string bytes;
    if (table.isString()) {
      bytes = table.getStringValue();
    } else if (table.isStream()) {
      // Only the colours the image can show are decoded; a longer table's
      // rest is never read.
      std::vector<uint8_t> b;
      std::string reason;
      const size_t need = entries * static_cast<size_t>(n);
      const Decoded d = decodeBounded(s, table, qpdf_dl_specialized, need, b, reason);
      if (d != Decoded::Whole && d != Decoded::PastBound) {
        why = decodeFailure(d, "its image's colour table", need, reason);
        return false;
      }
      bytes.assign(b.begin(), b.end());
    }
    if (bytes.size() < entries * static_cast<size_t>(n)) {
      why = "its image's colour table is shorter than its " + std::to_string(entries) + " colours";
      return false;
    }
    m.kind = ColourModel::Kind::Indexed;
    for (size_t i = 0; i < entries; ++i)
      m.lookup.push_back(fromComponents(
          reinterpret_cast<const uint8_t*>(bytes.data()) + i * static_cast<size_t>(n), n));
    m.name = "Indexed " + baseName;
    return true;
  }
  std::string name;
  const int n = baseComponents(cs, name);
  m.name = name;
  m.components = n;
  if (n == 1 || n == 3) return true;
  why = "its image is in colour (" + name + ")";
  return false;
}

// A filter and its parameters, as the stream dictionary lists them.
struct Filter {
  std::string name;
  QPDFObjectHandle parms;
};

// The filters qpdf undoes itself, with their abbreviations.
bool qpdfDecodes(const std::string& f) {
  // /Crypt counts as undone here, so it may stand before a coding filter; planCoding leaves it out
  // of the title.
  static const char* const kNames[] = {"/FlateDecode",     "/Fl",  "/LZWDecode",      "/LZW",
                                       "/RunLengthDecode", "/RL",  "/ASCIIHexDecode", "/AHx",
                                       "/ASCII85Decode",   "/A85", "/Crypt"};
  for (const char* k : kNames)
    if (f == k) return true;
  return false;
}

std::string filterTitle(const std::string& f) {
  if (f == "/FlateDecode" || f == "/Fl") return "Flate";
  if (f == "/LZWDecode" || f == "/LZW") return "LZW";
  if (f == "/RunLengthDecode" || f == "/RL") return "run length";
  if (f == "/ASCIIHexDecode" || f == "/AHx") return "ASCIIHex";
  if (f == "/ASCII85Decode" || f == "/A85") return "ASCII85";
  if (f == "/DCTDecode" || f == "/DCT") return "JPEG";
  if (f == "/JPXDecode") return "JPEG 2000";
  // A filter without a title shows under its own name without the slash.
  return f.size() > 1 ? f.substr(1) : f;
}

// Pairs the filters with their parameters by position, in the order they have to be undone. An
// image without /Filter succeeds with an empty list, which planCoding takes as uncompressed.
bool listFilters(QPDFObjectHandle dict, std::vector<Filter>& out, std::string& why) {
  QPDFObjectHandle f = dict.getKey("/Filter"), p = dict.getKey("/DecodeParms");
  if (f.isName()) {
    // A lone filter name may come with its parameters as a dictionary or inside an array; of an
    // array the first item is taken.
    out.push_back({f.getName(), p.isArray() && p.getArrayNItems() > 0 ? p.getArrayItem(0) : p});
    return true;
  }
  if (f.isNull()) return true;
  if (!f.isArray()) {
    why = "its image has a malformed /Filter";
    return false;
  }
  for (int i = 0; i < f.getArrayNItems(); ++i) {
    QPDFObjectHandle name = f.getArrayItem(i);
    if (!name.isName()) {
      why = "its image has a malformed /Filter";
      return false;
    }
    // Where /DecodeParms is no array or is shorter than the filters, the rest get null, and
    // intParm and boolParm then return their fallbacks.
    out.push_back({name.getName(), p.isArray() && i < p.getArrayNItems()
                                       ? p.getArrayItem(i)
                                       : QPDFObjectHandle::newNull()});
  }
  return true;
}

// The fallback also stands in for a value of the wrong type, so a malformed entry reads like an
// absent one.
int64_t intParm(QPDFObjectHandle parms, const char* key, int64_t fallback) {
  if (!parms.isDictionary()) return fallback;
  QPDFObjectHandle v = parms.getKey(key);
  return v.isInteger() ? v.getIntValue() : fallback;
}

bool boolParm(QPDFObjectHandle parms, const char* key, bool fallback) {
  if (!parms.isDictionary()) return fallback;
  QPDFObjectHandle v = parms.getKey(key);
  return v.isBool() ? v.getBoolValue() : fallback;
}

// Everything needed to read one page's image.
struct Plan {
  QPDFObjectHandle image;
  PdfPage page;
  Coding coding = Coding::Samples;
  std::vector<Filter> filters;  // those qpdf undoes come first
  CcittParameters ccitt;
  bool blackIs1 = false;       // CCITT: a coded black pixel is the sample 1
  QPDFObjectHandle globals;    // JBIG2: the shared segments, or null
  bool invertSamples = false;  // plain samples: the 1-bit is the sample 0
  bool eightBit = false;       // plain 8-bit samples, reduced when read
  SampleFormat format;         // of those samples
  std::vector<Plan> strips;    // images that tile the page, top first; or none
};

enum Direction { kRight, kLeft, kDown, kUp, kSlanted };

// Which way a vector on the page points, in screen terms (y down).
Direction directionOf(double x, double y) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  constexpr double kStraight = 1e-6;  // a rounding error, not a slant
  // The tolerance is relative to the longer part: (600, 0.0001) still points right, as 0.0001 is
  // below 0.0006. A zero vector comes out as kLeft; placement refuses it by its length.
  if (ay <= kStraight * ax) return x > 0 ? kRight : kLeft;
  if (ax <= kStraight * ay) return y > 0 ? kDown : kUp;
  return kSlanted;
}

// TIFF's orientation for where the stored rows go on the page: which way a
// row runs, and which way the rows follow one another.
uint32_t orientationOf(Direction row, Direction next) {
  static const struct {
    Direction row, next;
    uint32_t code;
  } kTable[] = {{kRight, kDown, 1}, {kLeft, kDown, 2}, {kLeft, kUp, 3}, {kRight, kUp, 4},
                {kDown, kRight, 5}, {kDown, kLeft, 6}, {kUp, kLeft, 7}, {kUp, kRight, 8}};
  for (const auto& t : kTable)
    if (t.row == row && t.next == next) return t.code;
  // Reached when both directions lie on one axis, as with a matrix that squashes the image into a
  // line.
  return 0;
}

// How the image is placed: orientation and resolution.
bool placement(const Matrix& m, int rotate, double userUnit, ImageDescription& d,
               std::string& why) {
  // Image space: a row runs along +x over the unit square, row 0 at y = 1,
  // the rows downwards. Device space has y up; the screen has y down.
  double rx = m.a, ry = -m.b, nx = -m.c, ny = m.d;
  for (int turns = (rotate / 90) % 4; turns > 0; --turns) {  // /Rotate turns the page clockwise
    double t = rx;
    // A clockwise quarter turn with y down takes (x, y) to (-y, x). Under /Rotate 90 a row running
    // right then runs down, and rows that followed downwards follow to the left: orientation 6.
    rx = -ry;
    ry = t;
    t = nx;
    nx = -ny;
    ny = t;
  }
  const Direction row = directionOf(rx, ry), next = directionOf(nx, ny);
  const uint32_t code = row == kSlanted || next == kSlanted ? 0 : orientationOf(row, next);
  // Measured on the matrix before the page's turn, so `across` stays the length of a stored row
  // and xResolution belongs to the stored width.
  const double across = std::hypot(m.a, m.b) * userUnit, down = std::hypot(m.c, m.d) * userUnit;
  // Written as !(x > 0) so that a NaN is refused along with zero.
  if (code == 0 || !(across > 0) || !(down > 0) || !std::isfinite(across) || !std::isfinite(down)) {
    why = "its image is drawn slanted, turned by other than a right angle, or flat";
    return false;
  }
  d.orientation = code;
  d.hasOrientation = true;
  // Lengths are in units of 1/72 inch: 2550 pixels across 612 units are 2550 * 72 / 612 = 300 per
  // inch.
  d.statedX = d.width * 72.0 / across;
  d.statedY = d.height * 72.0 / down;
  // An image drawn very small can pass what 32 bits hold, so the whole number is capped; statedX
  // keeps the exact value.
  d.xResolution =
      d.statedX >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::lround(d.statedX));
  d.yResolution =
      d.statedY >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::lround(d.statedY));
  d.hasResolution = true;
  return true;
}

// The filters of the image, and which coding they leave.
bool planCoding(Plan& p, std::string& why) {
  if (!listFilters(p.image.getDict(), p.filters, why)) return false;
  size_t i = 0;
  while (i < p.filters.size() && qpdfDecodes(p.filters[i].name)) ++i;
  // `i` counts the leading filters qpdf undoes. When that is the whole list, an empty one
  // included, plain samples remain.
  if (i == p.filters.size()) {
    p.coding = Coding::Samples;
    std::string title;
    // [/ASCII85Decode /FlateDecode] becomes "ASCII85 + Flate".
    for (const Filter& f : p.filters)
      if (f.name != "/Crypt") title += (title.empty() ? "" : " + ") + filterTitle(f.name);
    p.page.coding = title.empty() ? "uncompressed" : title;
    return true;
  }
  const std::string& name = p.filters[i].name;
  // One filter may be left over and it must be the last, because streamBytes strips only what
  // stands before it: Flate before CCITT passes, CCITT before Flate does not.
  if (i + 1 != p.filters.size() ||
      (name != "/CCITTFaxDecode" && name != "/CCF" && name != "/JBIG2Decode")) {
    why = "its image is coded with " + filterTitle(name) +
          (name == "/DCTDecode" || name == "/DCT" || name == "/JPXDecode" ? ", which is not bilevel"
                                                                          : ", which is not read");
    return false;
  }
  QPDFObjectHandle parms = p.filters[i].parms;
  if (name == "/JBIG2Decode") {
    p.coding = Coding::Jbig2;
    p.page.coding = "JBIG2";
    // Without shared segments `globals` stays unset, which openPage tells by isStream.
    if (parms.isDictionary() && parms.getKey("/JBIG2Globals").isStream())
      p.globals = parms.getKey("/JBIG2Globals");
    return true;
  }
  p.coding = Coding::Ccitt;
  // The fallbacks here and below are PDF's own defaults for absent keys. Rows 0 means the height
  // is not stated, so it agrees with any image.
  const int64_t k = intParm(parms, "/K", 0);
  const int64_t columns = intParm(parms, "/Columns", 1728);
  const int64_t rows = intParm(parms, "/Rows", 0);
  // The decoded rows go out under the page's description, so a different row length would not fit
  // them. With /Columns absent, only an image 1728 wide passes.
  if (columns != p.page.desc.width || (rows != 0 && rows != p.page.desc.height)) {
    why = "its CCITT data has " + std::to_string(columns) + " columns and " + std::to_string(rows) +
          " rows, where the image is " + std::to_string(p.page.desc.width) + " x " +
          std::to_string(p.page.desc.height);
    return false;
  }
  // Only the sign of K has a meaning in PDF: negative is Group 4, 0 one-dimensional Group 3,
  // positive mixed. A K of 4 becomes 1.
  p.ccitt.k = static_cast<int32_t>(std::clamp<int64_t>(k, -1, 1));
  p.ccitt.endOfLine = boolParm(parms, "/EndOfLine", false);
  p.ccitt.byteAlign = boolParm(parms, "/EncodedByteAlign", false);
  p.ccitt.columns = p.page.desc.width;
  // Taken from the image, so the decoder has a height even when /Rows is absent.
  p.ccitt.rows = p.page.desc.height;
  p.blackIs1 = boolParm(parms, "/BlackIs1", false);
  p.page.coding = "CCITT " + ccittName(p.ccitt);
  return true;
}

bool planImage(PdfDocument::State& s, const ContentScan::Placed& placed,
               const std::vector<ContentScan::Fill>& fills, const Box& covered, int rotate,
               double userUnit, Plan& p, std::string& why);
bool planStrips(PdfDocument::State& s, const ContentScan& scan, const Box& covered, int rotate,
                double userUnit, Plan& p, std::string& why);

// Inspects page `index` (from 0) into a plan.
bool makePlan(PdfDocument::State& s, uint32_t index, Plan& p, std::string& why) {
  QPDFObjectHandle pageObject = s.pages[index];
  QPDFPageObjectHelper page(pageObject);
  QPDFObjectHandle resources = page.getAttribute("/Resources", false);
  QPDFObjectHandle contents = pageObject.getKey("/Contents");
  if (contents.isNull()) {
    why = "the page is empty";
    return false;
  }
  // The content streams one after another, as one content, within one budget.
  std::vector<QPDFObjectHandle> streams;
  if (contents.isStream()) streams.push_back(contents);
  for (int i = 0; contents.isArray() && i < contents.getArrayNItems(); ++i)
    if (contents.getArrayItem(i).isStream()) streams.push_back(contents.getArrayItem(i));
  constexpr auto kContentBound = static_cast<size_t>(kMaxPdfContentBytes);
  std::vector<uint8_t> content;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) content.push_back('\n');
    std::string reason;
    const Decoded d =
        decodeBounded(s, streams[i], qpdf_dl_specialized, kContentBound, content, reason);
    if (d != Decoded::Whole) {
      why = decodeFailure(d, "its content", kMaxPdfContentBytes, reason);
      return false;
    }
  }
  ContentScan scan(s, resources, content.size());
  if (!scan.scan(content, why)) return false;
  if (!scan.damage.empty() && s.damagedContent.insert(index).second)
    s.warn("page " + std::to_string(index + 1) + ": " + scan.damage);

  if (scan.images.empty()) {
    why = "the page holds no image" + (scan.other.empty() ? "" : " (it draws " + scan.other + ")");
    return false;
  }
  if (!scan.other.empty()) {
    why = "the page draws " + scan.other + " besides its image";
    return false;
  }
  int rotate = 0;
  QPDFObjectHandle r = page.getAttribute("/Rotate", false);
  if (r.isInteger()) rotate = static_cast<int>(((r.getIntValue() % 360) + 360) % 360);
  if (rotate % 90 != 0) {
    why = "the page is turned by " + std::to_string(rotate) + " degrees, not a right angle";
    return false;
  }
  double userUnit = 1;
  QPDFObjectHandle unit = pageObject.getKey("/UserUnit");
  if (unit.isNumber() && unit.getNumericValue() > 0) userUnit = unit.getNumericValue();
  Box covered = boxOf(scan.images[0].ctm, 0, 0, 1, 1);
  for (const ContentScan::Placed& placed : scan.images) {
    const Box b = boxOf(placed.ctm, 0, 0, 1, 1);
    covered = {std::min(covered.x0, b.x0), std::min(covered.y0, b.y0), std::max(covered.x1, b.x1),
               std::max(covered.y1, b.y1)};
  }
  if (scan.images.size() == 1)
    return planImage(s, scan.images[0], scan.fills, covered, rotate, userUnit, p, why);
  return planStrips(s, scan, covered, rotate, userUnit, p, why);
}

// Plans one image of a page: `covered` is what the page's images cover.
bool planImage(PdfDocument::State& s, const ContentScan::Placed& placed,
               const std::vector<ContentScan::Fill>& fills, const Box& covered, int rotate,
               double userUnit, Plan& p, std::string& why) {
  p.image = placed.image;
  QPDFObjectHandle dict = p.image.getDict();
  QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
  if (!w.isInteger() || !h.isInteger() || w.getIntValue() < 1 || h.getIntValue() < 1 ||
      w.getIntValue() > kMaxWidth || h.getIntValue() > kMaxHeight) {
    why = "its image is " + (w.isInteger() ? std::to_string(w.getIntValue()) : std::string("?")) +
          " x " + (h.isInteger() ? std::to_string(h.getIntValue()) : std::string("?")) +
          " pixels; the width must be 1 to " + std::to_string(kMaxWidth);
    return false;
  }
  ImageDescription& d = p.page.desc;
  d.width = static_cast<uint32_t>(w.getIntValue());
  d.height = static_cast<uint32_t>(h.getIntValue());

  ColourModel colours;
  std::string colourWhy;
  const bool coloursRead = colourModel(s, dict, placed.resources, colours, colourWhy);
  colours.painted = placed.fill;
  QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
  const bool mask = colours.kind == ColourModel::Kind::Mask;
  p.eightBit = !mask && bpc.isInteger() && bpc.getIntValue() == 8;
  if (!(mask && bpc.isNull()) && !(bpc.isInteger() && bpc.getIntValue() == 1) && !p.eightBit) {
    why = "its image has " +
          (bpc.isInteger() ? std::to_string(bpc.getIntValue()) : std::string("no")) +
          " bits per component" + (colours.name.empty() ? "" : " (" + colours.name + ")") +
          ", not 1 or 8";
    return false;
  }
  if (!coloursRead) {
    why = colourWhy;
    return false;
  }
  if (colours.components == 3 && !p.eightBit) {
    why = "its image is in colour (" + colours.name + ")";
    return false;
  }
  if (!dict.getKey("/SMask").isNull() || !dict.getKey("/Mask").isNull()) {
    why = "its image has a transparency mask";
    return false;
  }
  if (!planCoding(p, why)) return false;
  if (p.eightBit) {
    // Reduced as the PNG and TIFF readers reduce samples: two colours, or
    // a threshold. The colours are known once the samples are read.
    if (p.coding != Coding::Samples) {
      why = "its image has 8 bits per component but " + p.page.coding + " data";
      return false;
    }
    SampleFormat& f = p.format;
    f.bits = 8;
    if (colours.kind == ColourModel::Kind::Indexed) {
      f.model = SampleFormat::Model::Palette;
      f.palette = colours.lookup;
    } else if (colours.components == 3) {
      f.model = SampleFormat::Model::Rgb;
      f.samplesPerPixel = 3;
    } else {
      f.zeroIsWhite = colours.decode0 > colours.decode1;
    }
    p.page.coding += ", 8-bit " + colours.name;
  }

  if (!placement(placed.ctm, rotate, userUnit, d, why)) return false;

  // The colours of the two bits: a coded image keeps its coding's black as
  // the 1-bit; plain samples take the darker colour as the 1-bit.
  const Rgb shows0 = colours.colourOf(0), shows1 = colours.colourOf(1);
  switch (p.coding) {
    case Coding::Ccitt:  // a coded black pixel is the sample 1 when BlackIs1
      d.palette.entry[0] = p.blackIs1 ? shows0 : shows1;
      d.palette.entry[1] = p.blackIs1 ? shows1 : shows0;
      break;
    case Coding::Jbig2:  // the filter gives a black pixel as the sample 0
      d.palette.entry[0] = shows1;
      d.palette.entry[1] = shows0;
      break;
    case Coding::Samples:
      p.invertSamples = luminance1000(shows0) < luminance1000(shows1);
      d.palette.entry[0] = p.invertSamples ? shows1 : shows0;
      d.palette.entry[1] = p.invertSamples ? shows0 : shows1;
      break;
  }
  // A rectangle filled before the image, inside it, in white or in the
  // colour of the image's 0-bit, is hidden by it (a mask shows the page,
  // taken as white, around what it paints).
  const double slack = 1e-3 * std::max(covered.x1 - covered.x0, covered.y1 - covered.y0);
  for (const ContentScan::Fill& f : fills) {
    const bool inside = f.box.x0 >= covered.x0 - slack && f.box.y0 >= covered.y0 - slack &&
                        f.box.x1 <= covered.x1 + slack && f.box.y1 <= covered.y1 + slack;
    const bool hidden = f.colour == kWhite || (!mask && f.colour == d.palette.entry[0]);
    if (f.imagesBefore > 0 || !inside || !hidden) {
      why = "the page fills a rectangle its image does not hide";
      return false;
    }
  }
  return true;
}

// Several images that are one page stored in strips: upright, of the same
// width and place across, each drawn right under the one before, of the same
// coding, colours and resolution. Their rows are joined top first.
bool planStrips(PdfDocument::State& s, const ContentScan& scan, const Box& covered, int rotate,
                double userUnit, Plan& p, std::string& why) {
  const size_t n = scan.images.size();
  const std::string notOne = "the page draws " + std::to_string(n) + " images, not one";
  const Matrix& top = scan.images[0].ctm;
  const double slack = 1e-3 * std::max(std::fabs(top.a), std::fabs(top.d));
  for (size_t i = 0; i < n; ++i) {
    const Matrix& m = scan.images[i].ctm;
    const bool upright = m.a > 0 && m.d > 0 && std::fabs(m.b) <= slack && std::fabs(m.c) <= slack;
    const bool across = std::fabs(m.a - top.a) <= slack && std::fabs(m.e - top.e) <= slack;
    const bool under = i == 0 || std::fabs(m.f + m.d - scan.images[i - 1].ctm.f) <= slack;
    if (!upright || !across || !under) {
      why = notOne;
      return false;
    }
  }
  std::vector<Plan> strips(n);
  uint64_t height = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!planImage(s, scan.images[i], scan.fills, covered, rotate, userUnit, strips[i], why))
      return false;
    const Plan& a = strips[0];
    const Plan& b = strips[i];
    const double ra = a.page.desc.statedY, rb = b.page.desc.statedY;
    if (b.page.desc.width != a.page.desc.width || b.coding != a.coding ||
        b.page.coding != a.page.coding || !(b.page.desc.palette == a.page.desc.palette) ||
        b.eightBit || std::fabs(ra - rb) > 1e-3 * ra) {
      why = notOne + " (" + std::to_string(n) +
            " strips that differ in width, coding, colours or resolution, or of 8-bit samples)";
      return false;
    }
    height += b.page.desc.height;
  }
  if (height > kMaxHeight) {
    why = "its strips are " + std::to_string(height) + " rows together, more than " +
          std::to_string(kMaxHeight);
    return false;
  }
  const Matrix& last = scan.images[n - 1].ctm;
  const Matrix whole{top.a, 0, 0, top.f + top.d - last.f, top.e, last.f};
  p = strips[0];
  p.page.desc.height = static_cast<uint32_t>(height);
  p.page.coding += ", " + std::to_string(n) + " strips";
  if (!placement(whole, rotate, userUnit, p.page.desc, why)) return false;
  p.strips = std::move(strips);
  return true;
}

// The data of the image with the filters qpdf undoes removed (all of them
// for plain samples, those before the CCITT or JBIG2 filter for the others),
// into `sink`, within its bound: plain samples past it (past the last row)
// are dropped, as viewers do; coded data past it is refused.
bool streamBytes(PdfDocument::State& s, Plan& p, uint64_t bound, BoundedSink& sink,
                 std::string& why) {
  const bool samples = p.coding == Coding::Samples;
  const size_t leading = samples ? p.filters.size() : p.filters.size() - 1;
  QPDFObjectHandle stream = p.image;
  qpdf_stream_decode_level_e level = qpdf_dl_specialized;
  std::string reason;
  if (leading == 0) {
    level = qpdf_dl_none;  // the data as stored is what is read
  } else if (leading != p.filters.size()) {
    // The whole chain is not qpdf's: a stream of the raw data with only the
    // leading filters stands in for it. The raw data is bounded like a page.
    std::vector<uint8_t> raw;
    const Decoded d =
        decodeBounded(s, p.image, qpdf_dl_none,
                      static_cast<size_t>(std::min<uint64_t>(bound, SIZE_MAX)), raw, reason);
    if (d != Decoded::Whole) {
      why = decodeFailure(d, "its image data", bound, reason);
      return false;
    }
    QPDFObjectHandle names = QPDFObjectHandle::newArray(), parms = QPDFObjectHandle::newArray();
    for (size_t i = 0; i < leading; ++i) {
      names.appendItem(QPDFObjectHandle::newName(p.filters[i].name));
      parms.appendItem(p.filters[i].parms.isNull() ? QPDFObjectHandle::newNull()
                                                   : p.filters[i].parms.shallowCopy());
    }
    stream = QPDFObjectHandle::newStream(&s.pdf);
    stream.replaceStreamData(std::string(raw.begin(), raw.end()), names, parms);
  }
  const Decoded d = decodeBounded(s, stream, level, sink, reason);
  if (d == Decoded::Whole || (d == Decoded::PastBound && samples)) return true;
  why = decodeFailure(d, "its image data", bound, reason);
  return false;
}

// Plain samples, held whole: one packed row after another, as PDF packs them.
class SampleReader final : public RowReader {
 public:
  SampleReader(std::vector<uint8_t> bytes, const ImageDescription& d, bool invert)
      : bytes_(std::move(bytes)), desc_(d), invert_(invert) {}
  const ImageDescription& description() const override { return desc_; }
  bool readRow(uint8_t* row, std::string& why) override {
    const size_t n = bytesPerRow(desc_.width);
    // The division counts whole rows, and a partial last one is not served: 25 bytes at 10 to a
    // row give rows 0 and 1, and row 2 fails.
    if (bytes_.size() / n <= row_) {
      why = "row " + std::to_string(row_) + " cannot be decoded: the image data ends after " +
            std::to_string(bytes_.size() / n) + " rows";
      return false;
    }
    // row_ advances only here, so a failed call repeats the same error.
    std::memcpy(row, bytes_.data() + n * row_++, n);
    if (invert_)
      invertRow(row, desc_.width);
    else
      clearPadding(row, desc_.width);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  ImageDescription desc_;
  bool invert_;
  uint32_t row_ = 0;
};

// A coded image's rows under the page's description.
class DescribedReader final : public RowReader {
 public:
  // `d` replaces the inner reader's description, which lacks the page's palette, orientation and
  // resolution. The rows pass unchanged, as makePlan fitted the palette to the coding's bits.
  DescribedReader(std::unique_ptr<RowReader> inner, const ImageDescription& d)
      : inner_(std::move(inner)), desc_(d) {}
  const ImageDescription& description() const override { return desc_; }
  bool readRow(uint8_t* row, std::string& why) override { return inner_->readRow(row, why); }
  std::string warnings() const override { return inner_->warnings(); }

 private:
  std::unique_ptr<RowReader> inner_;
  ImageDescription desc_;
};

std::string qpdfReason(const std::exception& e) {
  std::string text = e.what();
  // Other exceptions, such as those of the standard library, keep their what() text.
  if (const auto* x = dynamic_cast<const QPDFExc*>(&e)) {
    if (x->getErrorCode() == qpdf_e_password)
      return "it is encrypted with a password (decrypt it first: qpdf --decrypt "
             "--password=PASSWORD IN.pdf OUT.pdf)";
    // The detail leaves out the file name and position that what() puts in front.
    if (!x->getMessageDetail().empty()) text = x->getMessageDetail();
    if (x->getErrorCode() == qpdf_e_damaged_pdf)
      return "it is damaged (" + text + "); qpdf IN.pdf OUT.pdf may repair it";
  }
  return text;
}

// Walks the page tree without recursion before libqpdf does (its walk
// recurses, and a deep enough tree overflows the stack): refuses a tree
// deeper than kMaxPdfTreeDepth, and notes why qpdf could not read a node,
// which it then takes for null.
bool checkPageTree(PdfDocument::State& s, std::string& why) {
  struct Node {
    QPDFObjectHandle node;
    uint32_t depth;
  };
  std::vector<Node> todo{{s.pdf.getRoot().getKey("/Pages"), 1}};
  std::set<QPDFObjGen> seen;  // a node met again (a loop) is qpdf's to report
  while (!todo.empty()) {
    Node n = todo.back();
    todo.pop_back();
    if (n.node.isIndirect() && !seen.insert(n.node.getObjGen()).second) continue;
    s.collectWarnings();
    const bool readable = n.node.isDictionary();
    std::vector<QPDFExc> warned = s.pdf.getWarnings();
    if (!warned.empty() && n.node.isIndirect())
      s.unreadPages.emplace(n.node.getObjGen(), warned.front().what());
    for (const QPDFExc& w : warned) s.warn(w);
    if (!readable) continue;
    QPDFObjectHandle kids = n.node.getKey("/Kids");
    if (!kids.isArray() || kids.getArrayNItems() == 0) continue;
    if (n.depth >= kMaxPdfTreeDepth) {
      why = "its page tree is nested more than " + std::to_string(kMaxPdfTreeDepth) +
            " levels deep, the limit";
      return false;
    }
    for (int i = 0; i < kids.getArrayNItems(); ++i)
      todo.push_back({kids.getArrayItem(i), n.depth + 1});
  }
  return true;
}

std::unique_ptr<PdfDocument::State> openState(const std::function<void(QPDF&)>& process,
                                              std::string& why) {
  try {
    auto s = std::make_unique<PdfDocument::State>();
    s->pdf.setSuppressWarnings(true);
    s->pdf.setAttemptRecovery(false);
    process(s->pdf);
    if (!checkPageTree(*s, why)) return nullptr;
    s->pages = s->pdf.getAllPages();
    s->collectWarnings();
    if (s->pdf.isEncrypted()) s->note = "it is encrypted, but opens without a password";
    return s;
  } catch (const std::bad_alloc&) {
    why = "not a readable PDF file (out of memory)";
  } catch (const std::exception& e) {
    why = "not a readable PDF file: " + qpdfReason(e);
  }
  return nullptr;
}

// Inspects a page into a plan. An object qpdf cannot read it takes for null,
// which would show as a page without content or a missing image: the page
// is refused with qpdf's reason instead.
bool planPage(PdfDocument::State& s, uint32_t index, Plan& p, std::string& why) {
  const auto unread = s.unreadPages.find(s.pages[index].getObjGen());
  if (unread != s.unreadPages.end()) {
    why = "its page object is damaged (qpdf: " + unread->second + ")";
    return false;
  }
  s.collectWarnings();
  const bool ok = makePlan(s, index, p, why);
  const std::string warned = s.collectWarnings();
  if (!ok && !warned.empty()) why = "an object it uses is damaged (qpdf: " + warned + ")";
  return ok;
}

// The rows of a planned image, held as openPage says.
std::unique_ptr<RowReader> openPlan(PdfDocument::State& s, Plan& p, uint64_t maxBytes,
                                    int threshold, std::string& why) {
  try {
    const ImageDescription& d = p.page.desc;
    const uint64_t pixels = uint64_t{bytesPerRow(d.width)} * d.height;
    if (p.eightBit) {
      const uint64_t samples = uint64_t{d.width} * p.format.samplesPerPixel * d.height;
      if (pixels > maxBytes) {
        why = "its image is too large to hold whole (" + std::to_string(pixels >> 20) +
              " MiB, limit " + std::to_string(maxBytes >> 20) + " MiB)";
        return nullptr;
      }
      std::vector<uint8_t> rows;
      rows.reserve(static_cast<size_t>(pixels));
      ReduceSink reduce(p.format, threshold, d.width, samples, &rows);
      if (!streamBytes(s, p, samples, reduce, why)) return nullptr;
      ImageDescription shown = d;
      shown.palette = reduce.reducer.palette();
      return std::make_unique<SampleReader>(std::move(rows), shown, reduce.reducer.invert());
    }
    const size_t bound = static_cast<size_t>(std::min<uint64_t>(maxBytes, SIZE_MAX));
    std::vector<uint8_t> bytes;
    switch (p.coding) {
      case Coding::Samples: {
        if (pixels > maxBytes) {
          why = "its image is too large to hold whole (" + std::to_string(pixels >> 20) +
                " MiB, limit " + std::to_string(maxBytes >> 20) + " MiB)";
          return nullptr;
        }
        Collector collect(bytes, static_cast<size_t>(pixels));
        if (!streamBytes(s, p, pixels, collect, why)) return nullptr;
        return std::make_unique<SampleReader>(std::move(bytes), d, p.invertSamples);
      }
      case Coding::Ccitt: {
        Collector collect(bytes, bound);
        if (!streamBytes(s, p, bound, collect, why)) return nullptr;
        auto coded = openCcitt(std::move(bytes), p.ccitt, why);
        if (!coded) return nullptr;
        return std::make_unique<DescribedReader>(std::move(coded), d);
      }
      case Coding::Jbig2: {
        if (pixels > maxBytes) {
          why = "its image is too large to hold whole (" + std::to_string(pixels >> 20) +
                " MiB, limit " + std::to_string(maxBytes >> 20) + " MiB)";
          return nullptr;
        }
        // The page bitmap and jbig2dec's own work (its regions, symbols, the
        // part of a segment not yet decoded) together; the coded data, the
        // shared segments first, is fed as qpdf decodes it.
        Jbig2Decoder decoder(maxBytes + pixels);
        Jbig2Sink sink(decoder, maxBytes);
        if (p.globals.isStream()) {
          std::string reason;
          sink.globals = true;
          const Decoded got = decodeBounded(s, p.globals, qpdf_dl_specialized, sink, reason);
          if (got != Decoded::Whole) {
            why = decodeFailure(got, "its JBIG2 data with its shared segments", maxBytes, reason);
            return nullptr;
          }
          sink.globals = false;
        }
        if (!streamBytes(s, p, maxBytes, sink, why)) return nullptr;
        auto coded = decoder.finish(d.width, d.height, why);
        if (!coded) return nullptr;
        return std::make_unique<DescribedReader>(std::move(coded), d);
      }
    }
  } catch (const std::bad_alloc&) {
    why = "out of memory while reading the page";
  } catch (const std::exception& e) {
    why = "the page cannot be read: " + qpdfReason(e);
  }
  return nullptr;
}

// The rows of strips, one after another, each strip opened when its rows
// are reached: one strip is held at a time.
class StripReader final : public RowReader {
 public:
  StripReader(PdfDocument::State& s, Plan plan, uint64_t maxBytes, int threshold)
      : s_(s), plan_(std::move(plan)), maxBytes_(maxBytes), threshold_(threshold) {}
  const ImageDescription& description() const override { return plan_.page.desc; }
  bool readRow(uint8_t* row, std::string& why) override {
    while (!strip_ || left_ == 0) {
      if (strip_) keepWarnings();
      strip_.reset();
      if (next_ >= plan_.strips.size()) {
        why = "the strips end before the page";
        return false;
      }
      Plan& p = plan_.strips[next_++];
      strip_ = openPlan(s_, p, maxBytes_, threshold_, why);
      if (!strip_) {
        why = "strip " + std::to_string(next_) + ": " + why;
        return false;
      }
      left_ = p.page.desc.height;
    }
    --left_;
    return strip_->readRow(row, why);
  }
  std::string warnings() const override {
    const std::string last = strip_ ? strip_->warnings() : std::string();
    return warned_.empty() ? last : last.empty() ? warned_ : warned_ + "; " + last;
  }

 private:
  void keepWarnings() {
    const std::string w = strip_->warnings();
    if (!w.empty()) warned_ += (warned_.empty() ? "" : "; ") + w;
  }
  PdfDocument::State& s_;
  Plan plan_;
  uint64_t maxBytes_;
  int threshold_;
  std::unique_ptr<RowReader> strip_;
  size_t next_ = 0;
  uint32_t left_ = 0;
  std::string warned_;
};

}  // namespace

PdfDocument::PdfDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, as unique_ptr needs the full type to delete it.
PdfDocument::~PdfDocument() = default;

std::unique_ptr<PdfDocument> PdfDocument::openFile(FILE* file, const std::string& name,
                                                   std::string& why) {
  // The last argument leaves `file` open for the caller to close. It must stay open as long as the
  // document, since qpdf reads objects when they are asked for.
  auto s = openState([&](QPDF& pdf) { pdf.processFile(name.c_str(), file, false); }, why);
  return s ? std::unique_ptr<PdfDocument>(new PdfDocument(std::move(s))) : nullptr;
}

std::unique_ptr<PdfDocument> PdfDocument::openMemory(const uint8_t* data, size_t size,
                                                     std::string& why) {
  auto s = openState(
      [&](QPDF& pdf) {
        // `data` must stay valid as long as the document, for the same reading on demand.
        pdf.processMemoryFile("memory", reinterpret_cast<const char*>(data), size);
      },
      why);
  return s ? std::unique_ptr<PdfDocument>(new PdfDocument(std::move(s))) : nullptr;
}

uint32_t PdfDocument::pageCount() const { return static_cast<uint32_t>(state_->pages.size()); }

std::string PdfDocument::version() const { return state_->pdf.getPDFVersion(); }

std::string PdfDocument::note() const { return state_->note; }

std::string PdfDocument::warnings() const {
  if (state_->warningCount == 0) return {};
  std::string s = state_->firstWarning;
  if (state_->warningCount > 1) s += " (and " + std::to_string(state_->warningCount - 1) + " more)";
  return s;
}

bool PdfDocument::inspect(uint32_t page, int threshold, PdfPage& out, std::string& why) {
  if (page < 1 || page > pageCount()) {
    why = "has no page " + std::to_string(page) + " (pages: " + std::to_string(pageCount()) + ")";
    return false;
  }
  try {
    Plan p;
    if (!planPage(*state_, page - 1, p, why)) return false;
    if (p.eightBit) {
      // Its colours are known only from its samples, read here once, a row
      // at a time, so that a page that is not bilevel is refused before
      // any is written.
      const ImageDescription& d = p.page.desc;
      const uint64_t samples = uint64_t{d.width} * p.format.samplesPerPixel * d.height;
      ReduceSink reduce(p.format, threshold, d.width, samples, nullptr);
      if (!streamBytes(*state_, p, samples, reduce, why)) return false;
      p.page.desc.palette = reduce.reducer.palette();
    }
    out = p.page;
    return true;
  } catch (const std::bad_alloc&) {
    why = "out of memory while reading the page";
  } catch (const std::exception& e) {
    why = "the page cannot be read: " + qpdfReason(e);
  }
  return false;
}

std::unique_ptr<RowReader> PdfDocument::openPage(uint32_t page, uint64_t maxBytes, int threshold,
                                                 std::string& why) {
  if (page < 1 || page > pageCount()) {
    why = "has no page " + std::to_string(page) + " (pages: " + std::to_string(pageCount()) + ")";
    return nullptr;
  }
  try {
    Plan p;
    if (!planPage(*state_, page - 1, p, why)) return nullptr;
    if (p.strips.empty()) return openPlan(*state_, p, maxBytes, threshold, why);
    return std::make_unique<StripReader>(*state_, std::move(p), maxBytes, threshold);
  } catch (const std::bad_alloc&) {
    why = "out of memory while reading the page";
  } catch (const std::exception& e) {
    why = "the page cannot be read: " + qpdfReason(e);
  }
  return nullptr;
}

}  // namespace norv::tool

// SPDX-License-Identifier: Apache-2.0
#include "pdf_writer.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "fax_codec.h"

namespace norv::tool {
namespace {

// A length in points as the file writes it: four decimals, so that a
// resolution read back from the page size is within 0.001 dpi of the one
// written, trailing zeros dropped.
std::string points(double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%.4f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string hexColour(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

// The file qpdf writes to: stdio, with the reason of a failed write kept (qpdf
// would only say that it failed). It never throws: qpdf finishes its
// pipelines from destructors, where an exception ends the process, and stdio
// may report a full device only then, when it flushes. After a failure the
// bytes are dropped, and the next page's data stops the writer instead.
class FileSink final : public Pipeline {
 public:
  explicit FileSink(FILE* out) : Pipeline("the output", nullptr), out_(out) {}
  int error = 0;  // errno of the first write that failed
  void write(unsigned char const* data, size_t len) override {
    if (error == 0 && std::fwrite(data, 1, len, out_) != len) fail();
  }
  void finish() override {
    if (error == 0 && std::fflush(out_) != 0) fail();
  }

 private:
  void fail() { error = errno ? errno : EIO; }
  FILE* out_;
};

// What went wrong while qpdf asked for a page's data; the exception that
// stops qpdf says no more than that something did.
struct Failure {
  bool failed = false;
  bool inputFault = false;
  size_t page = 0;
  std::string why;
};

class PageImage final : public QPDFObjectHandle::StreamDataProvider {
 public:
  PageImage(size_t index, const ImageDescription& desc, const PdfPageRows& rows,
            const FileSink& sink, Failure& failure)
      : index_(index),
        width_(desc.width),
        height_(desc.height),
        rows_(rows),
        sink_(sink),
        failure_(failure) {}

  void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
    // A page is asked for in qpdf's ordinary course, where it may be stopped:
    // no page is coded once the output has failed.
    if (sink_.error != 0) throw std::runtime_error(std::strerror(sink_.error));
    std::vector<uint8_t> codes;
    std::string why;
    bool inputFault = false;
    std::unique_ptr<RowWriter> coder = createG4Coder(width_, height_, codes, why);
    bool ok = coder != nullptr;
    if (ok && !rows_(index_, *coder, why, inputFault))
      ok = false;
    else if (ok && !coder->finish(why))
      ok = false;
    if (!ok) {
      failure_ = Failure{true, inputFault, index_, why};
      throw std::runtime_error(why);
    }
    pipeline->write(codes.data(), codes.size());
    pipeline->finish();
  }

 private:
  size_t index_;
  uint32_t width_, height_;
  const PdfPageRows& rows_;
  const FileSink& sink_;
  Failure& failure_;
};

// How the image shows its two colours (see the header on polarity).
void describeColours(const ImageDescription& d, QPDFObjectHandle dict, QPDFObjectHandle parms) {
  const Palette& p = d.palette;
  if (isBlackAndWhite(p)) {
    // A stencil paints the fill colour, black, where its sample is 0: a coded
    // black pixel, or with the order reversed (BlackIs1) a coded white one.
    dict.replaceKey("/ImageMask", QPDFObjectHandle::newBool(true));
    if (p.entry[0] == kBlack) parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(true));
    return;
  }
  parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(true));
  dict.replaceKey("/ColorSpace",
                  QPDFObjectHandle::parse("[/Indexed /DeviceRGB 1 <" + hexColour(p.entry[0]) +
                                          hexColour(p.entry[1]) + ">]"));
}

void addPage(QPDF& pdf, size_t index, const ImageDescription& d, const PdfPageRows& rows,
             const FileSink& sink, Failure& failure) {
  QPDFObjectHandle image = pdf.newStream();
  QPDFObjectHandle dict = image.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(d.width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(d.height));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
  QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
  parms.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
  parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(d.width));
  parms.replaceKey("/Rows", QPDFObjectHandle::newInteger(d.height));
  describeColours(d, dict, parms);
  image.replaceStreamData(std::make_shared<PageImage>(index, d, rows, sink, failure),
                          QPDFObjectHandle::newName("/CCITTFaxDecode"), parms);
  // The codes go into the file as they are: qpdf neither decodes nor recodes them.
  image.setFilterOnWrite(false);

  const std::string w = points(d.width * 72.0 / d.xResolution);
  const std::string h = points(d.height * 72.0 / d.yResolution);
  // The unit square gets the image with row 0 at the top; flipped, row 0
  // goes to the bottom. A flipped image is drawn 0.0001 pt (1/720000 inch)
  // higher than the page: poppler rounds the edges of a flipped image so that
  // at the image's own resolution it would take one device row more and
  // start a row low, and this keeps it on the page's rows. The size, and so
  // the resolution read back, stays exact.
  const std::string placement =
      d.orientation == kBottomLeft
          ? w + " 0 0 -" + h + " 0 " + points(d.height * 72.0 / d.yResolution + 0.0001)
          : w + " 0 0 " + h + " 0 0";
  QPDFObjectHandle content = pdf.newStream("q " + placement + " cm /Im0 Do Q\n");

  QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page >>");
  page.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 " + w + " " + h + "]"));
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Im0", image);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", content);
  pdf.addPage(pdf.makeIndirectObject(page), false);
}

}  // namespace

PdfWriteResult writePdf(FILE* out, const std::vector<ImageDescription>& pages, const PdfMeta& meta,
                        const PdfPageRows& rows) {
  PdfWriteResult result;
  Failure failure;
  FileSink sink(out);
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.emptyPDF();
    for (size_t i = 0; i < pages.size(); ++i) addPage(pdf, i, pages[i], rows, sink, failure);
    QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
    if (!meta.title.empty())
      info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(meta.title));
    if (!meta.creationDate.empty())
      info.replaceKey("/CreationDate", QPDFObjectHandle::newString(meta.creationDate));
    if (!meta.producer.empty())
      info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(meta.producer));
    pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));

    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&sink);
    writer.setDeterministicID(true);
    writer.setMinimumPDFVersion("1.4");
    writer.write();
    if (sink.error != 0)
      result.why = std::string("write error: ") + std::strerror(sink.error);
    else
      result.ok = true;
  } catch (const std::bad_alloc&) {
    result.why = "out of memory";
  } catch (const std::exception& e) {
    if (failure.failed) {
      result.inputFault = failure.inputFault;
      result.page = failure.page;
      result.why = failure.why;
    } else {
      result.why = sink.error != 0 ? std::string("write error: ") + std::strerror(sink.error)
                                   : std::string("cannot write the PDF: ") + e.what();
    }
  }
  return result;
}

}  // namespace norv::tool

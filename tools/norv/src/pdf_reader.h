// SPDX-License-Identifier: Apache-2.0
// Reader of PDF pages that are each one bilevel image, as scanners, img2pdf
// and norv's own decode write them, over libqpdf: the image is taken out of
// the page as it is coded, never rendered.
//
// A page qualifies when its content draws exactly one image XObject and
// nothing else that shows (text in an invisible render mode, as a scan's
// hidden OCR layer has it, does not count), the content of the form XObjects
// it draws read where they are drawn (a rectangle filled under the image in
// white or in its 0-bit's colour does not count either), and that image has
// one bit per pixel: DeviceGray, CalGray, a one-component ICC space, a
// two-colour Indexed space, or an image mask; or 8 bits of grey, RGB or an
// Indexed space holding two colours (or any, under a threshold). Several
// images of the same width, coding and colours, drawn upright one under the
// other, are one image stored in strips: their rows are joined top first. Its data may be CCITT
// (decoded by libtiff, see fax_codec.h), JBIG2 (jbig2dec, see jbig2_reader.h) or samples that qpdf
// decodes itself (Flate, LZW, run length, ASCII, or none), after any of qpdf's filters.
//
// What a page shows is kept: the palette has the colours the page shows for
// each bit, the orientation says how the image is placed (TIFF's numbers 1 to
// 8, from the placement's matrix and the page's /Rotate; the caller turns it
// into one the format stores) and the resolution is the image's pixels over
// the size it is drawn at. CCITT and JBIG2 rows go through as coded, black of
// the coding as the 1-bit, so that a page decode wrote comes back bit for bit
// whatever its palette order; of plain samples the darker colour is the
// 1-bit, as the other readers have it.
//
// Only objects and the content are read to inspect a page (and 8-bit
// samples, a row at a time, for their colours); an image's data only when
// its rows are asked for, and then the page is held in memory once (CCITT
// coded, JBIG2 and samples decoded, 8-bit samples reduced as they come; of
// strips one at a time), besides what qpdf keeps of the objects it read.
//
// Every stream is decoded through a pipeline that stops qpdf at a bound, so
// that a few KB of Flate cannot inflate to gigabytes first: the content (its
// streams together, kMaxPdfContentBytes), a colour table (the colours it can
// give), the image's coded data or samples (the caller's maxBytes). The
// content is read token by token, its operands, nesting and saved states
// bounded; the page tree is walked without recursion, its depth bounded,
// before libqpdf walks it recursively. The bounds and their reasons are in
// tool_limits.h; a refusal names the bound.
//
// A damaged file is refused, not repaired (qpdf's recovery is off), and so is
// an encrypted one that needs a password. An object qpdf cannot parse, which
// it takes for null, refuses its page with qpdf's reason. Every call catches
// what qpdf throws and returns it as a reason.
#ifndef NORV_TOOL_PDF_READER_H
#define NORV_TOOL_PDF_READER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image.h"

namespace norv::tool {

// What a page that is one bilevel image holds.
struct PdfPage {
  ImageDescription desc;  // orientation: how the page shows the stored rows (1 to 8)
  std::string coding;     // "CCITT G4", "JBIG2", "Flate", "uncompressed", ...
};

class PdfDocument {
 public:
  // Opens a PDF from a seekable stream, which must outlive the document.
  static std::unique_ptr<PdfDocument> openFile(FILE* file, const std::string& name,
                                               std::string& why);
  // Opens a PDF in memory, which must outlive the document.
  static std::unique_ptr<PdfDocument> openMemory(const uint8_t* data, size_t size,
                                                 std::string& why);
  ~PdfDocument();

  uint32_t pageCount() const;
  std::string version() const;
  // A note on how the file was opened ("encrypted, read without a password"), or "".
  std::string note() const;
  // qpdf's warnings and the reader's own so far in one line, the first and
  // how many more ("qpdf warning: ..."), "" when none.
  std::string warnings() const;

  // Whether page `page` (from 1) is one bilevel image, from its objects
  // (and, for 8-bit samples, from the samples, a row at a time, reduced by
  // `threshold`: 0..256, or -1 for two colours only).
  bool inspect(uint32_t page, int threshold, PdfPage& out, std::string& why);
  // The rows of the image of page `page`, with the description inspect gives
  // and `threshold`. At most `maxBytes` of decoded pixels are held (8-bit
  // samples are reduced as they are decoded).
  std::unique_ptr<RowReader> openPage(uint32_t page, uint64_t maxBytes, int threshold,
                                      std::string& why);

  struct State;

 private:
  explicit PdfDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norv::tool

#endif  // NORV_TOOL_PDF_READER_H

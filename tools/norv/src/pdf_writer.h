// SPDX-License-Identifier: Apache-2.0
// Writer of a PDF of bilevel pages over libqpdf: one page per image, in the
// order given, each image drawn over the whole page.
//
// An image is a CCITT G4 stream (/CCITTFaxDecode, /K -1) that libtiff codes
// from the rows (fax_codec.h), 1-bits coded black. Black shows as black
// whatever the palette order: a black-and-white image is a stencil (an image
// mask, painted black over the white page where its sample is 0), whose
// sample 0 is a coded black pixel, or with the order reversed (/BlackIs1
// true) a coded white one. A stencil is also what renderers draw pixel for
// pixel at the image's own resolution (poppler smooths any other image drawn
// at its own size). Any other two colours are an Indexed space of the two,
// /BlackIs1 true, so that the sample is the bit. The page is the image's size
// at its resolution; an image stored bottom row first (orientation 4) is
// drawn flipped, so that it shows upright and its rows stay as stored.
//
// qpdf writes the file's structure (objects, cross-reference, trailer, a
// document ID made from the content, so that the same pages give the same
// file). It asks for an image's data only when it writes that object: the
// page's rows are read and coded then, so a document costs one page's codes
// (held by us while they are made, and by qpdf until the object is written)
// besides the few small objects qpdf keeps for every page.
#ifndef NORV_TOOL_PDF_WRITER_H
#define NORV_TOOL_PDF_WRITER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image.h"

namespace norv::tool {

// What the document's information dictionary says.
struct PdfMeta {
  std::string title;         // UTF-8; "" for none
  std::string creationDate;  // a PDF date, "D:20240131120000Z"; "" for none
  std::string producer;      // "" for none
};

// Writes every row of page `index` (from 0) into `sink`, which the writer
// then finishes. On failure returns false with the reason, and whether the
// page's input is at fault (else the output).
using PdfPageRows =
    std::function<bool(size_t index, RowWriter& sink, std::string& why, bool& inputFault)>;

struct PdfWriteResult {
  bool ok = false;
  bool inputFault = false;  // a page's rows could not be read (else: writing failed)
  size_t page = 0;          // the page that failed, from 0, when inputFault
  std::string why;
};

// Writes the document to `out`. Every page must have both resolutions set
// (1 to 65535 dpi) and orientation 1 or 4.
PdfWriteResult writePdf(FILE* out, const std::vector<ImageDescription>& pages, const PdfMeta& meta,
                        const PdfPageRows& rows);

}  // namespace norv::tool

#endif  // NORV_TOOL_PDF_WRITER_H

// SPDX-License-Identifier: Apache-2.0
// Writes a one-page PDF that costs a reader far more than its size, for
// measuring what norv spends on hostile PDFs, for the tests that bound it and
// for the PDF fuzzer's seeds:
//   norv_make_pdf_bomb KIND N > bomb.pdf
// KIND and N:
//   operands N  the content piles N operands (0) before its first operator
//   saves N     the content saves the graphics state (q) N times
//   content N   the content is N spaces before it draws its image
//   lookup N    the image's Indexed colour table is a stream of N bytes
//   globals N   the JBIG2 image's shared segments are a stream of N bytes
//   tree N      the page is level N of the page tree, the root level 1
//   samples N   the image is N x N plain samples, all white, in Flate
//   normal N    none of that: the page of the others, for comparison
// Every stream but the image's is Flate: a run of one pattern, coded as one
// 1 MiB block of deflate repeated, so that 2 GB take 2 MB of file. The page
// draws an 8 x 8 image (CCITT G4, all white; JBIG2 for globals).
#include <zlib.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Raw deflate of `data`; `flush` Z_SYNC_FLUSH leaves the stream open at a
// byte boundary, Z_FINISH ends it with a final block.
Bytes rawDeflate(const Bytes& data, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, flush) == Z_STREAM_ERROR) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zlib stream of `total` bytes of `pattern` repeated. Back references of a
// block reach only into the block itself, so the one block can follow itself.
Bytes repeatedFlate(const Bytes& pattern, uint64_t total) {
  const size_t perChunk = ((size_t{1} << 20) / pattern.size()) * pattern.size();
  Bytes chunk;
  while (chunk.size() < perChunk) chunk += pattern;
  const uint64_t chunks = total / chunk.size();
  Bytes rest;
  for (uint64_t n = chunks * chunk.size(); n < total; n += pattern.size())
    rest += pattern.substr(0, static_cast<size_t>(std::min<uint64_t>(pattern.size(), total - n)));
  const Bytes block = rawDeflate(chunk, Z_SYNC_FLUSH);
  const uLong chunkAdler =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data()),
              static_cast<uInt>(chunk.size()));
  uLong adler = adler32(0, nullptr, 0);
  Bytes out = "\x78\xDA";
  for (uint64_t i = 0; i < chunks; ++i) {
    out += block;
    adler = adler32_combine(adler, chunkAdler, static_cast<z_off_t>(chunk.size()));
  }
  out += rawDeflate(rest, Z_FINISH);
  adler =
      adler32(adler, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xFF);
  return out;
}

Bytes stream(const Bytes& dict, const Bytes& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

Bytes flateStream(const Bytes& dict, const Bytes& pattern, uint64_t total) {
  return stream(dict + " /Filter /FlateDecode", repeatedFlate(pattern, total));
}

// The PDF of numbered objects (1 the catalog), with its cross-reference table.
Bytes pdfOf(const std::vector<Bytes>& objects) {
  Bytes out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// An 8 x 8 white page in G4: a pass-free row of V0 codes is one bit each,
// then EOFB.
const Bytes kWhiteG4("\xFF\x00\x10\x01", 4);

// An embedded JBIG2 page of 8 x 8 white pixels: page information, then an
// immediate lossless generic region with MMR whose data is the G4 codes.
Bytes jbig2Page() {
  auto be32 = [](uint32_t v) {
    return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
  };
  Bytes s = be32(0) + Bytes("\x30\x00\x01", 3) + be32(19);
  s += be32(8) + be32(8) + be32(0) + be32(0) + Bytes("\x00\x00\x00", 3);
  s += be32(1) + Bytes("\x27\x00\x01", 3) + be32(18 + static_cast<uint32_t>(kWhiteG4.size()));
  s += be32(8) + be32(8) + be32(0) + be32(0) + Bytes("\x00\x01", 2) + kWhiteG4;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: norv_make_pdf_bomb operands|saves|content|lookup|globals|tree|normal N"
                 " > bomb.pdf\n");
    return 2;
  }
  const std::string kind = argv[1];
  const uint64_t n = std::strtoull(argv[2], nullptr, 10);
  const Bytes draw = "q 8 0 0 8 0 0 cm /Im0 Do Q\n";
  Bytes image = stream(
      "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true "
      "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 8 /Rows 8 >>",
      kWhiteG4);
  Bytes content = flateStream("", draw, draw.size());
  std::vector<Bytes> extra;  // objects 6 and on
  uint64_t depth = 1;        // levels of /Pages nodes above the page
  if (kind == "operands") {
    // The operands, then the drawing: two streams of the page's content.
    content = flateStream("", "0 ", 2 * n);
    extra.push_back(flateStream("", draw, draw.size()));
  } else if (kind == "saves") {
    content = flateStream("", "q ", 2 * n);
    extra.push_back(flateStream("", draw, draw.size()));
  } else if (kind == "content") {
    content = flateStream("", " ", n);
    extra.push_back(flateStream("", draw, draw.size()));
  } else if (kind == "lookup") {
    // Two colours, black and white, then the rest of the table's bytes.
    image = stream(
        "/Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 1 "
        "/ColorSpace [/Indexed /DeviceRGB 1 6 0 R] "
        "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 8 /Rows 8 /BlackIs1 true >>",
        kWhiteG4);
    extra.push_back(flateStream("", Bytes("\x00\x00\x00\xFF\xFF\xFF", 6), n));
  } else if (kind == "globals") {
    image = stream(
        "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true "
        "/Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 6 0 R >>",
        jbig2Page());
    // End-of-file segments (type 51) cost nothing to keep.
    extra.push_back(flateStream("", Bytes("\x00\x00\x00\x09\x33\x00\x00\x00\x00\x00\x00", 11), n));
  } else if (kind == "samples") {
    image = flateStream("/Type /XObject /Subtype /Image /Width " + std::to_string(n) + " /Height " +
                            std::to_string(n) + " /ColorSpace /DeviceGray /BitsPerComponent 1",
                        Bytes(1, '\xFF'), (n + 7) / 8 * n);
  } else if (kind == "tree") {
    depth = n > 2 ? n - 1 : 1;  // the page is level N, the root level 1
  } else if (kind != "normal") {
    std::fprintf(stderr, "norv_make_pdf_bomb: no kind %s\n", argv[1]);
    return 2;
  }
  // 1 catalog, 2 the root of the page tree, 3 the page, 4 the image, 5 the
  // content, then the extra objects, then the tree's inner nodes.
  const size_t first = 6 + extra.size();
  Bytes contents =
      extra.empty() || kind == "lookup" || kind == "globals" ? "5 0 R" : "[5 0 R 6 0 R]";
  auto ref = [](uint64_t object) { return std::to_string(object) + " 0 R"; };
  std::vector<Bytes> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Count 1 /Kids [" + (depth > 1 ? ref(first) : Bytes("3 0 R")) +
                    "] >>");
  const uint64_t parent = depth > 1 ? first + depth - 2 : 2;
  objects.push_back("<< /Type /Page /Parent " + ref(parent) +
                    " /MediaBox [0 0 8 8] /Resources << /XObject << /Im0 4 0 R >> >> /Contents " +
                    contents + " >>");
  objects.push_back(image);
  objects.push_back(content);
  for (const Bytes& e : extra) objects.push_back(e);
  for (uint64_t level = 2; level <= depth; ++level) {  // node `level` is object first + level - 2
    const uint64_t self = first + level - 2;
    const Bytes kid = level == depth ? Bytes("3 0 R") : ref(self + 1);
    objects.push_back("<< /Type /Pages /Count 1 /Parent " + ref(level == 2 ? 2 : self - 1) +
                      " /Kids [" + kid + "] >>");
  }
  const Bytes pdf = pdfOf(objects);
  return std::fwrite(pdf.data(), 1, pdf.size(), stdout) == pdf.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}

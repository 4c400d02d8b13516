#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Writes the seeds of fuzz_pdf: small PDFs as norv, img2pdf and qpdf write
# them (masks both ways round, an indexed image, a page stored bottom row
# first, a turned page, object streams, a plain-text structure), and a JBIG2
# page whose MMR codes are a norv page's G4 codes; and the PDF bombs, scaled
# to the fuzzer's inputs, each just past one of the reader's bounds. The same
# every time, but for the document IDs img2pdf makes at random.
#   fuzz/make_pdf_seeds.sh BUILD_DIR OUT_DIR    (BUILD_DIR of the x86_64 build)
set -euo pipefail
build=$1
out=$2
norv=$build/bin/norv
page=$build/bin/norv_make_page
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=0

"$page" 48 24 1 >"$work/a.pbm"
"$page" 13 7 2 >"$work/b.pbm"
"$norv" encode -q --xres 100 --yres 50 "$work/a.pbm" "$work/a.qxr"
"$norv" encode -q --xres 72 --yres 72 --orientation 4 "$work/b.pbm" "$work/b.qxr"
# b reversed: palette entries black, white (header bytes 20..27, blue green red 0).
printf '\000\000\000\000\377\377\377\000' | dd of="$work/b.qxr" bs=1 seek=20 conv=notrunc 2>/dev/null
cp "$work/a.qxr" "$work/c.qxr"
printf '\314\377\377\000\200\000\000\000' | dd of="$work/c.qxr" bs=1 seek=20 conv=notrunc 2>/dev/null

"$norv" decode "$work/a.qxr" "$work/b.qxr" -o "$out/norv-masks.pdf"
"$norv" decode "$work/c.qxr" -o "$out/norv-indexed.pdf"
"$norv" decode "$work/a.qxr" "$work/a.tif"
"$norv" decode "$work/a.qxr" "$work/a.png"
img2pdf --nodate -o "$out/img2pdf-g4.pdf" "$work/a.tif"
img2pdf --nodate -o "$out/img2pdf-flate.pdf" "$work/a.png"
qpdf --deterministic-id --rotate=+90:2 "$out/norv-masks.pdf" "$out/qpdf-rotated.pdf"
qpdf --deterministic-id --object-streams=generate "$out/norv-masks.pdf" "$out/qpdf-objstm.pdf"
qpdf --deterministic-id --qdf --object-streams=disable "$out/norv-masks.pdf" "$out/qpdf-qdf.pdf"

# JBIG2: a page information segment and an immediate lossless generic region
# with MMR, whose data is the G4 stream of page 1.
object=$(pdfimages -list "$out/norv-indexed.pdf" | awk 'NR == 3 {print $11}')
qpdf --show-object="$object" --raw-stream-data "$out/norv-indexed.pdf" >"$work/g4"
be32() { printf "\\$(printf %03o $(($1 >> 24 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 & 255)))"; }
{
  be32 0; printf '\060\000\001'; be32 19
  be32 48; be32 24; be32 0; be32 0; printf '\000\000\000'
  be32 1; printf '\047\000\001'; be32 $((18 + $(stat -c %s "$work/g4")))
  be32 48; be32 24; be32 0; be32 0; printf '\000\001'
  cat "$work/g4"
} >"$work/jbig2"
{
  printf '%%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n'
  printf '2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n'
  printf '3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 34.56 34.56] '
  printf '/Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >> endobj\n'
  printf '4 0 obj << /Type /XObject /Subtype /Image /Width 48 /Height 24 /ImageMask true '
  printf '/Filter /JBIG2Decode /Length %d >>\nstream\n' "$(stat -c %s "$work/jbig2")"
  cat "$work/jbig2"
  printf '\nendstream endobj\n5 0 obj << /Length 34 >>\nstream\nq 34.56 0 0 17.28 0 0 cm /Im0 Do Q\nendstream endobj\n'
  printf 'trailer << /Root 1 0 R /Size 6 >>\n%%%%EOF\n'
} >"$work/jbig2.pdf"
# qpdf writes the cross-reference table the hand-made file lacks.
qpdf --deterministic-id "$work/jbig2.pdf" "$out/jbig2-mmr.pdf" 2>/dev/null || [ $? -eq 3 ]

# The shapes scanning and OCR software writes: hidden text in a form, the
# image in a form (and a form that draws itself), a white fill behind the
# image, strips, an inline image, 8-bit grey of two values.
python3 - "$work" <<'PY'
import sys, zlib
work = sys.argv[1]
def pdf(objs):
    out = b"%PDF-1.4\n"
    offs = []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    x = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offs)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
    return out
def stream(d, data):
    return b"<< " + d + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
def page(content, xobjs):
    names = b" ".join(b"/X%d %d 0 R" % (i, 5 + i) for i in range(len(xobjs)))
    return pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 16 8] /Resources << /XObject << "
                + names + b" >> >> /Contents 4 0 R >>",
                stream(b"", content)] + xobjs)
packed = bytes([0x0F, 0xF0] * 8)
grey = bytes([0 if (x // 4 + y) % 2 else 255 for y in range(8) for x in range(16)])
img = stream(b"/Type /XObject /Subtype /Image /Width 16 /Height 8 /ColorSpace /DeviceGray "
             b"/BitsPerComponent 1", packed)
shapes = {
    "form-ocr": page(b"q 16 0 0 8 0 0 cm /X0 Do Q /X1 Do",
                     [img, stream(b"/Type /XObject /Subtype /Form /BBox [0 0 16 8]",
                                  b"BT 3 Tr 1 1 Td (ocr) Tj ET")]),
    "form-image": page(b"q 0.5 0 0 0.5 0 0 cm /X1 Do Q",
                       [img, stream(b"/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Matrix "
                                    b"[32 0 0 16 0 0] /Resources << /XObject << /X0 5 0 R >> >>",
                                    b"/X0 Do")]),
    "form-self": page(b"/X1 Do",
                      [img, stream(b"/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources "
                                   b"<< /XObject << /X1 6 0 R >> >>", b"/X1 Do")]),
    "white-fill": page(b"1 g 0 0 16 8 re f q 16 0 0 8 0 0 cm /X0 Do Q", [img]),
    "strips": page(b"q 16 0 0 4 0 4 cm /X0 Do Q q 16 0 0 4 0 0 cm /X1 Do Q",
                   [stream(b"/Type /XObject /Subtype /Image /Width 16 /Height 4 /ImageMask true",
                           packed[:8]),
                    stream(b"/Type /XObject /Subtype /Image /Width 16 /Height 4 /ImageMask true",
                           packed[8:])]),
    "inline": page(b"q 16 0 0 8 0 0 cm BI /W 16 /H 8 /CS /G /BPC 1 ID " + packed + b"\nEI Q", []),
    "grey8": page(b"q 16 0 0 8 0 0 cm /X0 Do Q",
                  [stream(b"/Type /XObject /Subtype /Image /Width 16 /Height 8 /ColorSpace "
                          b"/DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                          zlib.compress(grey))]),
}
for name, data in shapes.items():
    open(f"{work}/shape-{name}.pdf", "wb").write(data)
PY
for f in "$work"/shape-*.pdf; do
  qpdf --deterministic-id "$f" "$out/$(basename "$f")"
done

# The bombs (norv_make_pdf_bomb): each within -max_len, each past a bound as
# fuzz_pdf reads it (a page's coded data at most 2 MiB there).
bomb=$build/bin/norv_make_pdf_bomb
"$bomb" operands 8192 >"$out/bomb-operands.pdf"              # operands of one operator
"$bomb" operands 4194304 >"$out/bomb-operands-content.pdf"   # 8 MiB of them
"$bomb" saves 1024 >"$out/bomb-saves.pdf"                    # q nesting
"$bomb" content 8388608 >"$out/bomb-content.pdf"             # decoded content
"$bomb" lookup 4194304 >"$out/bomb-lookup.pdf"               # colour table
"$bomb" globals 4194304 >"$out/bomb-globals.pdf"             # JBIG2 shared segments
# 1001 levels of page tree fit in the inputs as an object stream.
"$bomb" tree 1001 >"$work/tree.pdf"
qpdf --deterministic-id --object-streams=generate --compression-level=9 --recompress-flate \
  "$work/tree.pdf" "$out/bomb-tree.pdf"
ls "$out"

// SPDX-License-Identifier: Apache-2.0
// wic_fixture OUT.qxr OUT.pbm ORIENTATION: writes a 40000 x 1200 image of
// diagonal stripes, in the file's row order, as a .qxr (through libnorv) and as
// the PBM of its upright pixels. Wide enough that the decoder's band holds
// fewer rows than the image, so the tests cross band boundaries.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "norv.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wic_fixture OUT.qxr OUT.pbm ORIENTATION\n");
    return 2;
  }
  const uint32_t width = 40000, height = 1200;
  const size_t stride = (width + 7) / 8;
  std::vector<uint8_t> pixels(stride * height, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (((x * 7 + y * 13) % 31 < 11) != (((y / 97) & 1) != 0))
        pixels[y * stride + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  norv_info fields = NORV_INFO_INIT;
  fields.width = width;
  fields.height = height;
  fields.x_resolution = fields.y_resolution = 600;
  fields.orientation = static_cast<uint32_t>(std::atoi(argv[3]));
  void* data = nullptr;
  size_t size = 0;
  norv_status s = norv_encode_memory(&fields, pixels.data(), stride, &data, &size);
  if (s != NORV_OK) {
    std::fprintf(stderr, "wic_fixture: %s\n", norv_strerror(s));
    return 1;
  }
  FILE* qxr = std::fopen(argv[1], "wb");
  FILE* pbm = std::fopen(argv[2], "wb");
  bool ok = qxr != nullptr && pbm != nullptr && std::fwrite(data, 1, size, qxr) == size;
  norv_free(data);
  // The PBM is upright: an orientation-4 file's first row is the bottom.
  if (ok) ok = std::fprintf(pbm, "P4\n%u %u\n", width, height) > 0;
  for (uint32_t k = 0; ok && k < height; ++k) {
    uint32_t y = fields.orientation == 4 ? height - 1 - k : k;
    ok = std::fwrite(&pixels[y * stride], 1, stride, pbm) == stride;
  }
  if (qxr != nullptr && std::fclose(qxr) != 0) ok = false;
  if (pbm != nullptr && std::fclose(pbm) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "wic_fixture: cannot write the files\n");
  return ok ? 0 : 1;
}

// SPDX-License-Identifier: Apache-2.0
/* Rows for the canvas: packed rows (8 pixels a byte, the leftmost in the top
 * bit) become RGBA words, a 0-bit `zero` and a 1-bit `one`. Here rather than
 * in the worker's script, where the same loop takes several times longer than
 * the decode itself. */
#include <stdint.h>

/* Row `row` of `width` pixels into `out`, `width` words. */
void web_paint_row(const uint8_t* row, uint32_t width, uint32_t* out, uint32_t zero, uint32_t one) {
  const uint32_t colours[2] = {zero, one};
  const uint32_t whole = width / 8;
  for (uint32_t i = 0; i < whole; ++i, out += 8) {
    const uint32_t b = row[i];
    for (uint32_t x = 0; x < 8; ++x) out[x] = colours[(b >> (7 - x)) & 1u];
  }
  for (uint32_t x = 0; x < width % 8; ++x) out[x] = colours[(row[whole] >> (7 - x)) & 1u];
}

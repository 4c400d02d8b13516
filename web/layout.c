// SPDX-License-Identifier: Apache-2.0
/* The worker (site/worker.js) reads and writes these records in the module's
 * memory by byte offset; these are the offsets it uses. */
#include <stddef.h>

#include "norv.h"

/* Compile-time checks alone, with no code or data emitted: a record layout that drifts from the
   worker's offsets stops the build instead of making the worker read the wrong bytes. A target
   with 8-byte pointers fails at the first check. */
_Static_assert(sizeof(void*) == 4, "the worker's offsets are wasm32's");
_Static_assert(offsetof(norv_info, width) == 0, "norv_info.width");
_Static_assert(offsetof(norv_info, height) == 4, "norv_info.height");
_Static_assert(offsetof(norv_info, x_resolution) == 8, "norv_info.x_resolution");
_Static_assert(offsetof(norv_info, y_resolution) == 12, "norv_info.y_resolution");
_Static_assert(offsetof(norv_info, orientation) == 16, "norv_info.orientation");
_Static_assert(offsetof(norv_info, palette) == 20, "norv_info.palette");
/* Palette starts at 20, so 8 bytes lie between; resizing it shifts this field and header_kind. */
_Static_assert(offsetof(norv_info, bits_per_pixel) == 28, "norv_info.bits_per_pixel");
_Static_assert(offsetof(norv_info, header_kind) == 32, "norv_info.header_kind");
/* Catches growth past header_kind, which no offset check would notice. */
_Static_assert(sizeof(norv_info) == 36, "norv_info");
_Static_assert(offsetof(norv_limits, max_width) == 0, "norv_limits.max_width");
_Static_assert(offsetof(norv_limits, max_height) == 4, "norv_limits.max_height");
_Static_assert(offsetof(norv_limits, max_pixels) == 8, "norv_limits.max_pixels");
_Static_assert(sizeof(norv_limits) == 16, "norv_limits");

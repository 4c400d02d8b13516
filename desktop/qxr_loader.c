// SPDX-License-Identifier: Apache-2.0
/* The gdk-pixbuf loader for .qxr images: GTK programs (image viewers, the
 * thumbnailer) open these files through it. It is a thin layer over libnorv.
 *
 * gdk-pixbuf pushes bytes into a loader (load_increment) and expects rows to
 * appear as soon as they can be decoded; libnorv's decoder pulls its bytes
 * through a read callback. The two meet on a second thread that runs the
 * decoder as a coroutine: the thread and the caller hand one turn back and
 * forth, so that exactly one of them runs at any moment. The caller hands the
 * turn over with the bytes of one increment; the decoder thread hands it back
 * when it has used them all (its read callback is waiting for more), when it
 * has read the header (the caller makes the pixbuf), or when it is done. The
 * callbacks into the program (size, prepared, updated) therefore run on the
 * program's own thread, inside its call, as gdk-pixbuf requires; and the
 * pixbuf is written only while the program waits in that call. (libnorv
 * takes its input 32 KiB at a time, calling the read callback until it has
 * them: the size is known from the header's 28 or 44 bytes, and the rows come
 * in steps of 32 KiB of input.)
 *
 * The image becomes an RGB pixbuf in the file's two palette colours, so that
 * black shows as black whichever of the two entries holds it. When the
 * program asks for a smaller size (a thumbnail, a scaled view), the rows are
 * averaged into a pixbuf of that size as they come: each pixel the mean of
 * the source area it covers, the two colours blended in that proportion. A
 * thumbnail then costs the thumbnail and a few rows of the source's width,
 * whatever the header says the page is. A file whose first row is the bottom
 * of the picture (orientation 4) is turned upright here, every row to its
 * place; the file's resolution goes into the options "x-dpi" and "y-dpi", at
 * any size. A file that is damaged or cut short ends the load with an error,
 * and the rows decoded before it stay in the pixbuf (the rest in the colour
 * of a 0-bit, the colour of a blank row).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <norv.h>

/* The largest pixbuf the loader makes. The decoder keeps libnorv's default
 * limits (norv.h): any width up to 2^20 and any height, read a row at a time.
 * The pixbuf is what costs: libnorv's whole-image bound (2^32 pixels) would be
 * a 12 GiB RGB pixbuf, so the loader lowers it to 2^30 pixels, 3 GiB, which
 * holds an A0 sheet at 800 dpi (26,488 x 37,449). The bound is on the pixbuf
 * made, at the size the program asks for: a larger page loads scaled down
 * to within it, and a page or a size above it fails before the pixbuf is
 * allocated. */
#define QXR_MAX_PIXELS ((uint64_t)1 << 30)

#define QXR_BYTES_PER_PIXEL 3

/* A column of a pixbuf smaller than the picture, in a scaled load. With the
 * picture W pixels wide and the pixbuf w, a source pixel x spans [x w,
 * (x + 1) w) and column i spans [i W, (i + 1) W): the column covers source
 * pixels first to last, all of their width (w) but the part of each end
 * pixel outside it. */
typedef struct {
  guint32 first, last;
  guint32 first_weight, last_weight;
} Column;

/* Which side runs: the program's thread inside a loader call, or the decoder
 * thread. */
typedef enum { TURN_CALLER, TURN_DECODER } Turn;

/* Why the decoder thread handed the turn back. */
typedef enum {
  PAUSE_NEEDS_BYTES,  /* it has used every byte it was given */
  PAUSE_NEEDS_PIXBUF, /* it has read the header: the caller makes the pixbuf */
  PAUSE_FINISHED      /* every row is decoded, or it failed; the thread ends */
} Pause;

typedef struct {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;

  GMutex lock;
  GCond changed;
  Turn turn;
  Pause pause;
  GThread* thread;
  norv_decoder* decoder;

  /* The bytes of the current increment, borrowed until the decoder thread
   * has used them (or finished); ended once the program has closed the load. */
  const guchar* input;
  gsize input_left;
  gboolean input_ended;

  /* Set by the decoder thread while it runs. */
  norv_info info;
  norv_status status;
  guint32 rows_done; /* pixbuf rows painted, in the file's order */

  /* Set by the caller. */
  GdkPixbuf* pixbuf;     /* null when the caller refused the image: the thread stops */
  guint32 width, height; /* the pixbuf's */
  guchar* row;           /* one packed row */
  guchar (*spans)[8 * QXR_BYTES_PER_PIXEL]; /* exact: the eight pixels of each byte value */
  /* Scaled (null otherwise): per column, its cover, then the current source
   * row's 1-bits under it weighted as the column covers them, then the
   * current pixbuf row's, weighted as the row covers each source row. */
  Column* columns;
  guint32* across;
  guint64* sums;
  guint32 rows_reported;
  GError* failure; /* the caller's own failure (no pixbuf made), given again later */
} QxrContext;

/* ---- the turn --------------------------------------------------------------- */

/* Caller: lets the decoder thread run until it hands the turn back. */
static Pause run_decoder(QxrContext* ctx) {
  g_mutex_lock(&ctx->lock);
  ctx->turn = TURN_DECODER;
  g_cond_broadcast(&ctx->changed);
  while (ctx->turn != TURN_CALLER) g_cond_wait(&ctx->changed, &ctx->lock);
  const Pause pause = ctx->pause;
  g_mutex_unlock(&ctx->lock);
  return pause;
}

/* Decoder thread, lock held: hands the turn back and waits until it is its
 * own again (for PAUSE_FINISHED it returns at once, and the thread ends). */
static void hand_back_locked(QxrContext* ctx, Pause pause) {
  ctx->pause = pause;
  ctx->turn = TURN_CALLER;
  g_cond_broadcast(&ctx->changed);
  if (pause == PAUSE_FINISHED) return;
  while (ctx->turn != TURN_DECODER) g_cond_wait(&ctx->changed, &ctx->lock);
}

/* ---- the decoder thread ----------------------------------------------------- */

/* libnorv's read callback: the bytes of the current increment, waiting for
 * the next increment when they are used up; 0 once the load is closed. */
static ptrdiff_t read_input(void* user, void* buffer, size_t size) {
  QxrContext* ctx = user;
  g_mutex_lock(&ctx->lock);
  while (ctx->input_left == 0 && !ctx->input_ended) hand_back_locked(ctx, PAUSE_NEEDS_BYTES);
  const gsize n = ctx->input_left < size ? ctx->input_left : size;
  if (n > 0) memcpy(buffer, ctx->input, n);
  ctx->input += n;
  ctx->input_left -= n;
  g_mutex_unlock(&ctx->lock);
  return (ptrdiff_t)n;
}

/* One packed row into pixbuf row `y`, in the palette's colours: eight
 * pixels a byte, the last byte's pixels as far as the width goes. */
static void paint_row(const QxrContext* ctx, guint32 y) {
  guchar* out =
      gdk_pixbuf_get_pixels(ctx->pixbuf) + (gsize)y * (gsize)gdk_pixbuf_get_rowstride(ctx->pixbuf);
  const guint32 whole = ctx->info.width / 8;
  for (guint32 i = 0; i < whole; ++i) {
    memcpy(out, ctx->spans[ctx->row[i]], sizeof ctx->spans[0]);
    out += sizeof ctx->spans[0];
  }
  const guint32 rest = ctx->info.width % 8;
  if (rest > 0) memcpy(out, ctx->spans[ctx->row[whole]], rest * QXR_BYTES_PER_PIXEL);
}

/* The 1-bits of pixels [from, to) of a packed row. */
static guint32 ones(const guchar* row, guint32 from, guint32 to) {
  if (from >= to) return 0;
  const guint32 first = from / 8;
  const guint32 last = (to - 1) / 8;
  const unsigned head = 0xFFu >> (from % 8);
  const unsigned tail = (0xFFu << (7 - (to - 1) % 8)) & 0xFFu;
  if (first == last) return (guint32)__builtin_popcount(row[first] & head & tail);
  guint32 n = (guint32)__builtin_popcount(row[first] & head) +
              (guint32)__builtin_popcount(row[last] & tail);
  for (guint32 i = first + 1; i < last; ++i) n += (guint32)__builtin_popcount(row[i]);
  return n;
}

static guint32 bit(const guchar* row, guint32 x) { return (row[x / 8] >> (7 - x % 8)) & 1u; }

/* The packed row's 1-bits under each column, each in 1/w of a pixel: at
 * most W, the whole column's width. */
static void spread_row(const QxrContext* ctx) {
  const guint32 w = ctx->width;
  const guint32 source_width = ctx->info.width;
  for (guint32 i = 0; i < w; ++i) {
    const Column* c = &ctx->columns[i];
    if (c->first == c->last) {
      ctx->across[i] = source_width * bit(ctx->row, c->first);
    } else {
      ctx->across[i] = c->first_weight * bit(ctx->row, c->first) +
                       w * ones(ctx->row, c->first + 1, c->last) +
                       c->last_weight * bit(ctx->row, c->last);
    }
  }
}

/* Pixbuf row `y` from the sums: each pixel the blend of the two colours in
 * the proportion of 1-bits under it, rounded to the nearest level. A pixel
 * covers W x H units, the sums count the 1-bits among them. */
static void paint_scaled_row(const QxrContext* ctx, guint32 y) {
  guchar* out =
      gdk_pixbuf_get_pixels(ctx->pixbuf) + (gsize)y * (gsize)gdk_pixbuf_get_rowstride(ctx->pixbuf);
  const guint64 whole = (guint64)ctx->info.width * ctx->info.height;
  const norv_color zero = ctx->info.palette[0];
  const norv_color one = ctx->info.palette[1];
  for (guint32 i = 0; i < ctx->width; ++i) {
    const guint64 on = ctx->sums[i];
    const guint64 off = whole - on;
    out[0] = (guchar)((zero.red * off + one.red * on + whole / 2) / whole);
    out[1] = (guchar)((zero.green * off + one.green * on + whole / 2) / whole);
    out[2] = (guchar)((zero.blue * off + one.blue * on + whole / 2) / whole);
    out += QXR_BYTES_PER_PIXEL;
  }
}

/* The rows into the pixbuf at the picture's own size. */
static norv_status decode_exact(QxrContext* ctx, size_t row_bytes, gboolean bottom_up) {
  const guint32 height = ctx->info.height;
  for (guint32 y = 0; y < height; ++y) {
    const norv_status status = norv_decoder_next_row(ctx->decoder, ctx->row, row_bytes);
    if (status != NORV_OK) return status;
    paint_row(ctx, bottom_up ? height - 1 - y : y);
    ctx->rows_done = y + 1;
  }
  return NORV_OK;
}

/* The rows averaged into a smaller pixbuf. With the picture H rows high and
 * the pixbuf h, source row y spans [y h, (y + 1) h) and pixbuf row j spans
 * [j H, (j + 1) H): each source row adds its share to the row it is in, and
 * a row is painted as soon as the source rows it covers are all in (one
 * source row can end several when h > H). */
static norv_status decode_scaled(QxrContext* ctx, size_t row_bytes, gboolean bottom_up) {
  const guint32 height = ctx->info.height;
  const guint32 h = ctx->height;
  guint64 row_end = height; /* where pixbuf row rows_done ends */
  for (guint32 y = 0; y < height; ++y) {
    const norv_status status = norv_decoder_next_row(ctx->decoder, ctx->row, row_bytes);
    if (status != NORV_OK) return status;
    spread_row(ctx);
    guint64 at = (guint64)y * h;
    const guint64 end = at + h;
    while (at < end) {
      const guint64 to = end < row_end ? end : row_end;
      const guint64 weight = to - at;
      for (guint32 i = 0; i < ctx->width; ++i) ctx->sums[i] += weight * ctx->across[i];
      at = to;
      if (to == row_end) {
        paint_scaled_row(ctx, bottom_up ? h - 1 - ctx->rows_done : ctx->rows_done);
        memset(ctx->sums, 0, (gsize)ctx->width * sizeof ctx->sums[0]);
        ctx->rows_done += 1;
        row_end += height;
      }
    }
  }
  return NORV_OK;
}

static norv_status decode_rows(QxrContext* ctx) {
  const size_t row_bytes = ((size_t)ctx->info.width + 7) / 8;
  const gboolean bottom_up = ctx->info.orientation == 4;
  return ctx->columns != NULL ? decode_scaled(ctx, row_bytes, bottom_up)
                              : decode_exact(ctx, row_bytes, bottom_up);
}

static gpointer decode_thread(gpointer data) {
  QxrContext* ctx = data;
  g_mutex_lock(&ctx->lock);
  while (ctx->turn != TURN_DECODER) g_cond_wait(&ctx->changed, &ctx->lock);
  g_mutex_unlock(&ctx->lock);

  norv_status status = norv_decoder_read_header(ctx->decoder, &ctx->info);
  if (status == NORV_OK) {
    g_mutex_lock(&ctx->lock);
    hand_back_locked(ctx, PAUSE_NEEDS_PIXBUF);
    g_mutex_unlock(&ctx->lock);
    if (ctx->pixbuf != NULL) status = decode_rows(ctx);
  }

  g_mutex_lock(&ctx->lock);
  ctx->status = status;
  hand_back_locked(ctx, PAUSE_FINISHED);
  g_mutex_unlock(&ctx->lock);
  return NULL;
}

/* ---- the caller's side ------------------------------------------------------ */

/* libnorv's failure as gdk-pixbuf's error, with libnorv's sentence. */
static void set_status_error(GError** error, norv_status status) {
  GdkPixbufError code;
  switch (status) {
    case NORV_ERR_NOT_NORV: code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE; break;
    case NORV_ERR_NO_MEMORY:
    case NORV_ERR_WIDTH_LIMIT:
    case NORV_ERR_HEIGHT_LIMIT:
    case NORV_ERR_PIXEL_LIMIT: code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY; break;
    case NORV_ERR_HEADER_TRUNCATED:
    case NORV_ERR_BODY_TRUNCATED: code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE; break;
    default: code = GDK_PIXBUF_ERROR_FAILED; break;
  }
  g_set_error(error, GDK_PIXBUF_ERROR, code, "QXR image: %s", norv_strerror(status));
}

/* Where each column of a w-pixel pixbuf lies on a picture `source_width`
 * pixels wide (Column says how). */
static void place_columns(Column* columns, guint32 w, guint32 source_width) {
  for (guint32 i = 0; i < w; ++i) {
    const guint64 from = (guint64)i * source_width;
    const guint64 to = from + source_width;
    Column* c = &columns[i];
    c->first = (guint32)(from / w);
    c->last = (guint32)((to - 1) / w);
    c->first_weight = (guint32)((guint64)(c->first + 1) * w - from);
    c->last_weight = (guint32)(to - (guint64)c->last * w);
  }
}

/* The pixbuf's size: the picture's, or the smaller one the program asks for
 * (a size of 0 asks to stop here). FALSE with the error when there is none
 * to make. */
static gboolean pick_size(QxrContext* ctx, GError** error) {
  const norv_info* info = &ctx->info;
  /* A pixbuf's sides are ints: the width limit keeps the width within one,
   * but not the height. */
  if (info->height > G_MAXINT) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "QXR image: %u rows, more than a pixbuf holds (%d)", info->height, G_MAXINT);
    return FALSE;
  }
  int width = (int)info->width;
  int height = (int)info->height;
  if (ctx->size_func != NULL) ctx->size_func(&width, &height, ctx->user_data);
  if (width <= 0 || height <= 0) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "QXR image: loading stopped at the header");
    return FALSE;
  }
  if ((guint32)width >= info->width && (guint32)height >= info->height) {
    /* No smaller in either direction: the picture at its own size (gdk-pixbuf
     * scales it up if asked). */
    width = (int)info->width;
    height = (int)info->height;
  }
  /* Smaller at least one way: that size, which may be larger the other way.
   * Either way within the loader's pixel bound. */
  if ((guint64)width * (guint64)height > QXR_MAX_PIXELS) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "QXR image: %d x %d pixels, more than the loader's limit of %llu pixels "
                "(ask for a smaller size)",
                width, height, (unsigned long long)QXR_MAX_PIXELS);
    return FALSE;
  }
  ctx->width = (guint32)width;
  ctx->height = (guint32)height;
  return TRUE;
}

/* What the rows are painted with: the eight pixels of each byte value at the
 * picture's size, the columns and their sums in a scaled load. */
static gboolean make_painter(QxrContext* ctx) {
  const norv_info* info = &ctx->info;
  ctx->row = g_try_malloc(((gsize)info->width + 7) / 8);
  if (ctx->row == NULL) return FALSE;
  if (ctx->width != info->width || ctx->height != info->height) {
    ctx->columns = g_try_new(Column, ctx->width);
    ctx->across = g_try_new(guint32, ctx->width);
    ctx->sums = g_try_new0(guint64, ctx->width);
    if (ctx->columns == NULL || ctx->across == NULL || ctx->sums == NULL) return FALSE;
    place_columns(ctx->columns, ctx->width, info->width);
    return TRUE;
  }
  ctx->spans = g_try_malloc(256 * sizeof ctx->spans[0]);
  if (ctx->spans == NULL) return FALSE;
  /* A 0-bit in the colour of palette entry 0, a 1-bit in that of entry 1. */
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned x = 0; x < 8; ++x) {
      const norv_color colour = info->palette[(byte >> (7 - x)) & 1u];
      guchar* pixel = ctx->spans[byte] + x * QXR_BYTES_PER_PIXEL;
      pixel[0] = colour.red;
      pixel[1] = colour.green;
      pixel[2] = colour.blue;
    }
  }
  return TRUE;
}

/* The pixbuf for the header the decoder thread has read, handed to the
 * program; FALSE with the error when there is none to make. */
static gboolean make_pixbuf(QxrContext* ctx, GError** error) {
  const norv_info* info = &ctx->info;
  if (info->width == 0 || info->height == 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "QXR image: the header gives a size of %u x %u pixels", info->width, info->height);
    return FALSE;
  }
  if (!pick_size(ctx, error)) return FALSE;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, (int)ctx->width, (int)ctx->height);
  if (pixbuf == NULL || !make_painter(ctx)) {
    if (pixbuf != NULL) g_object_unref(pixbuf);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "QXR image: not enough memory for %u x %u pixels", ctx->width, ctx->height);
    return FALSE;
  }
  const norv_color blank = info->palette[0];
  gdk_pixbuf_fill(pixbuf, ((guint32)blank.red << 24) | ((guint32)blank.green << 16) |
                              ((guint32)blank.blue << 8) | 0xFFu);
  char dpi[16];
  if (info->x_resolution > 0) {
    snprintf(dpi, sizeof dpi, "%u", info->x_resolution);
    gdk_pixbuf_set_option(pixbuf, "x-dpi", dpi);
  }
  if (info->y_resolution > 0) {
    snprintf(dpi, sizeof dpi, "%u", info->y_resolution);
    gdk_pixbuf_set_option(pixbuf, "y-dpi", dpi);
  }
  ctx->pixbuf = pixbuf;
  if (ctx->prepared_func != NULL) ctx->prepared_func(pixbuf, NULL, ctx->user_data);
  return TRUE;
}

/* Tells the program which rows have arrived since it was last told: one
 * band, at the top of the picture, or at its bottom for a file stored
 * bottom up. */
static void report_rows(QxrContext* ctx) {
  const guint32 from = ctx->rows_reported;
  const guint32 to = ctx->rows_done;
  if (ctx->pixbuf == NULL || to == from) return;
  ctx->rows_reported = to;
  if (ctx->updated_func == NULL) return;
  const guint32 top = ctx->info.orientation == 4 ? ctx->height - to : from;
  ctx->updated_func(ctx->pixbuf, 0, (int)top, (int)ctx->width, (int)(to - from), ctx->user_data);
}

static gboolean finished(const QxrContext* ctx) {
  return ctx->turn == TURN_CALLER && ctx->pause == PAUSE_FINISHED;
}

/* How a finished load went: the decoder's failure, or rows missing. */
static gboolean outcome(const QxrContext* ctx, GError** error) {
  if (ctx->failure != NULL) {
    g_propagate_error(error, g_error_copy(ctx->failure));
    return FALSE;
  }
  if (ctx->status != NORV_OK) {
    set_status_error(error, ctx->status);
    return FALSE;
  }
  return TRUE;
}

/* Runs the decoder over what it has been given, making the pixbuf when the
 * header has come and reporting the rows that came. */
static gboolean advance(QxrContext* ctx, GError** error) {
  for (;;) {
    const Pause pause = run_decoder(ctx);
    if (pause == PAUSE_NEEDS_PIXBUF) {
      /* On a failure the thread finds no pixbuf and stops. */
      make_pixbuf(ctx, &ctx->failure);
      continue;
    }
    report_rows(ctx);
    if (pause == PAUSE_NEEDS_BYTES) return TRUE;
    return outcome(ctx, error);
  }
}

static gpointer qxr_begin_load(GdkPixbufModuleSizeFunc size_func,
                               GdkPixbufModulePreparedFunc prepared_func,
                               GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                               GError** error) {
  QxrContext* ctx = g_try_new0(QxrContext, 1);
  if (ctx == NULL) {
    set_status_error(error, NORV_ERR_NO_MEMORY);
    return NULL;
  }
  ctx->size_func = size_func;
  ctx->prepared_func = prepared_func;
  ctx->updated_func = updated_func;
  ctx->user_data = user_data;
  ctx->turn = TURN_CALLER;
  ctx->pause = PAUSE_NEEDS_BYTES;
  g_mutex_init(&ctx->lock);
  g_cond_init(&ctx->changed);

  norv_status status = norv_decoder_new(&ctx->decoder, NULL);
  if (status == NORV_OK) status = norv_decoder_set_reader(ctx->decoder, read_input, ctx);
  if (status == NORV_OK) {
    ctx->thread = g_thread_try_new("qxr-decoder", decode_thread, ctx, error);
    if (ctx->thread != NULL) return ctx;
  } else {
    set_status_error(error, status);
  }
  norv_decoder_free(ctx->decoder);
  g_cond_clear(&ctx->changed);
  g_mutex_clear(&ctx->lock);
  g_free(ctx);
  return NULL;
}

static gboolean qxr_load_increment(gpointer data, const guchar* buf, guint size, GError** error) {
  QxrContext* ctx = data;
  /* Bytes after the last row belong to nobody. */
  if (finished(ctx)) return outcome(ctx, error);
  ctx->input = buf;
  ctx->input_left = size;
  const gboolean ok = advance(ctx, error);
  ctx->input = NULL;
  ctx->input_left = 0;
  return ok;
}

static gboolean qxr_stop_load(gpointer data, GError** error) {
  QxrContext* ctx = data;
  ctx->input_ended = TRUE;
  const gboolean ok = finished(ctx) ? outcome(ctx, error) : advance(ctx, error);
  g_thread_join(ctx->thread);
  norv_decoder_free(ctx->decoder);
  if (ctx->pixbuf != NULL) g_object_unref(ctx->pixbuf);
  g_free(ctx->row);
  g_free(ctx->spans);
  g_free(ctx->columns);
  g_free(ctx->across);
  g_free(ctx->sums);
  g_clear_error(&ctx->failure);
  g_cond_clear(&ctx->changed);
  g_mutex_clear(&ctx->lock);
  g_free(ctx);
  return ok;
}

/* ---- the module ------------------------------------------------------------- */

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = qxr_begin_load;
  module->stop_load = qxr_stop_load;
  module->load_increment = qxr_load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  /* Either header's magic at the start of the file. */
  static GdkPixbufModulePattern signature[] = {
      {"QXRI", NULL, 100},
      {"QXRi", NULL, 100},
      {NULL, NULL, 0},
  };
  static gchar* mime_types[] = {QXR_MIME_TYPE, NULL};
  static gchar* extensions[] = {"qxr", NULL};
  info->name = "qxr";
  info->signature = signature;
  info->description = "Norv Proprietary bilevel image";
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = "Other";
}

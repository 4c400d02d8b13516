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
 * black shows as black whichever of the two entries holds it. A file whose
 * first row is the bottom of the picture (orientation 4) is turned upright
 * here, every row to its place; the resolution goes into the options "x-dpi"
 * and "y-dpi". A file that is damaged or cut short ends the load with an
 * error, and the rows decoded before it stay in the pixbuf (the rest in the
 * colour of a 0-bit, the colour of a blank row).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <norv.h>

/* The decoder's limits. libnorv's default pixel limit (2^32 pixels) would be
 * a 12 GiB RGB pixbuf; 2^30 pixels is 3 GiB, and holds an A0 sheet at 800 dpi
 * (26,488 x 37,449). A header above it fails before any pixel is allocated. */
#define QXR_MAX_PIXELS ((uint64_t)1 << 30)

#define QXR_BYTES_PER_PIXEL 3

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
  guint32 rows_decoded;

  /* Set by the caller. */
  GdkPixbuf* pixbuf; /* null when the caller refused the image: the thread stops */
  guchar (*spans)[8 * QXR_BYTES_PER_PIXEL]; /* the eight pixels of each byte value */
  guchar* row;                              /* one packed row */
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

static norv_status decode_rows(QxrContext* ctx) {
  const guint32 height = ctx->info.height;
  const size_t row_bytes = ((size_t)ctx->info.width + 7) / 8;
  const gboolean bottom_up = ctx->info.orientation == 4;
  for (guint32 y = 0; y < height; ++y) {
    const norv_status status = norv_decoder_next_row(ctx->decoder, ctx->row, row_bytes);
    if (status != NORV_OK) return status;
    paint_row(ctx, bottom_up ? height - 1 - y : y);
    ctx->rows_decoded = y + 1;
  }
  return NORV_OK;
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
    case NORV_ERR_NOT_NORV:
      code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
      break;
    case NORV_ERR_NO_MEMORY:
    case NORV_ERR_WIDTH_LIMIT:
    case NORV_ERR_HEIGHT_LIMIT:
    case NORV_ERR_PIXEL_LIMIT:
      code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
      break;
    case NORV_ERR_HEADER_TRUNCATED:
    case NORV_ERR_BODY_TRUNCATED:
      code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
      break;
    default:
      code = GDK_PIXBUF_ERROR_FAILED;
      break;
  }
  g_set_error(error, GDK_PIXBUF_ERROR, code, "QXR image: %s", norv_strerror(status));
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
  /* Both fit an int: the limits keep them at most 2^20. */
  int width = (int)info->width;
  int height = (int)info->height;
  if (ctx->size_func != NULL) {
    /* The image is made at its own size whatever size the program asks for
     * (gdk-pixbuf scales it); a size of 0 asks to stop here. */
    ctx->size_func(&width, &height, ctx->user_data);
    if (width == 0 || height == 0) {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                          "QXR image: loading stopped at the header");
      return FALSE;
    }
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, (int)info->width, (int)info->height);
  ctx->row = g_try_malloc(((gsize)info->width + 7) / 8);
  ctx->spans = g_try_malloc(256 * sizeof ctx->spans[0]);
  if (pixbuf == NULL || ctx->row == NULL || ctx->spans == NULL) {
    if (pixbuf != NULL) g_object_unref(pixbuf);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "QXR image: not enough memory for %u x %u pixels", info->width, info->height);
    return FALSE;
  }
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
  const guint32 to = ctx->rows_decoded;
  if (ctx->pixbuf == NULL || to == from) return;
  ctx->rows_reported = to;
  if (ctx->updated_func == NULL) return;
  const guint32 top = ctx->info.orientation == 4 ? ctx->info.height - to : from;
  ctx->updated_func(ctx->pixbuf, 0, (int)top, (int)ctx->info.width, (int)(to - from),
                    ctx->user_data);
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

  const norv_limits limits = {NORV_DEFAULT_MAX_WIDTH, NORV_DEFAULT_MAX_HEIGHT, QXR_MAX_PIXELS};
  norv_status status = norv_decoder_new(&ctx->decoder, NULL);
  if (status == NORV_OK) status = norv_decoder_set_reader(ctx->decoder, read_input, ctx);
  if (status == NORV_OK) status = norv_decoder_set_limits(ctx->decoder, &limits);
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

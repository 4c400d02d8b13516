// SPDX-License-Identifier: Apache-2.0
/* libnorv: read and write Norv Proprietary (.qxr) bilevel images.
 *
 * A .qxr file is a header (28 bytes, or 44 for images wider or taller than
 * 65535 pixels) and one arithmetic-coded body that holds every row, each row
 * coded against the one above it. Pixels are 1 bit each: this library hands
 * rows over packed, 8 pixels a byte, the leftmost pixel in the most
 * significant bit; the file's two-entry palette says which colour a 0-bit and
 * a 1-bit stand for.
 *
 * The same coder runs in the filter libraries (libnorvflt.so, norvflt.dll),
 * and a file written here is byte for byte the one the filter writes for the
 * same pixels and fields.
 *
 * Reading:
 *
 *     norv_info info;
 *     if (norv_probe(data, size, &info) == NORV_OK &&
 *         (uint64_t)info.width * info.height <= NORV_DEFAULT_MAX_PIXELS) {
 *       size_t stride = (info.width + 7) / 8;
 *       uint8_t* pixels = malloc(stride * info.height);
 *       norv_status s = norv_decode_memory(data, size, pixels, stride,
 *                                          stride * info.height, NULL);
 *     }
 *
 * or row by row, in memory that does not grow with the height (and so for
 * any height: see norv_limits), from memory, a file or a read callback:
 *
 *     norv_decoder* d;
 *     norv_decoder_new(&d, NULL);
 *     norv_decoder_set_file(d, "page.qxr");
 *     norv_decoder_read_header(d, &info);
 *     for (uint32_t y = 0; y < info.height; ++y)
 *       if (norv_decoder_next_row(d, row, row_size) != NORV_OK) break;
 *     norv_decoder_free(d);
 *
 * Writing: norv_encoder_new, a destination (norv_encoder_set_memory, _file or
 * _writer), norv_encoder_start with the fields, one norv_encoder_push_row per
 * row (or norv_encoder_push_rows), norv_encoder_finish, norv_encoder_free; or
 * norv_encode_memory for a whole image at once.
 *
 * Errors: every function that can fail returns a norv_status; NORV_OK (0) is
 * success and norv_strerror() names the others. norv_decoder_message and
 * norv_encoder_message say more of the last failure of an object: the field
 * the encoder refused and why, or the system's reason a file could not be
 * opened, read or written (its errno, norv_*_os_error). A failure of the input, the
 * output or the allocator is kept by the decoder or encoder that met it: that
 * call and every later call on the object return it again (norv_*_status
 * tells it too), a file that cannot be opened or created included: the
 * object cannot be given another input or output then, only freed. A call
 * made wrongly (NORV_ERR_ARGUMENT, NORV_ERR_STATE) changes nothing but the
 * message, and is not kept. Nothing leaks on any path: *_free gives
 * back everything an object holds, whatever state it is in.
 *
 * Threads: the library has no global state that changes. Each decoder and
 * encoder may be used from one thread at a time, and different objects may be
 * used on different threads at once without any locking. A callback (read,
 * write, allocator) runs on the thread that called into the library, and may
 * itself use other libnorv objects.
 *
 * Memory: all of it comes from the object's allocator (malloc and free unless
 * norv_allocator says otherwise), and none of it grows with the height: a
 * decoder holds about 310 KB, or 21 bytes per pixel of width for rows wider
 * than 16,380 pixels (a row may hold an empty run at every pixel); an encoder about 52 KB and 8
 * bytes per pixel of width, or 52 KB and width / 8 bytes for rows wider than 65,536 pixels. A
 * memory output grows with the file, doubling. The file forms use the C library's open, read, write
 * and close, and hold their paths, about twice the path's length, from the allocator.
 *
 * Versions: the library follows semantic versioning; its ABI is that of
 * SONAME libnorv.so.1 (norv.dll on Windows). norv_version() says which
 * version is linked.
 */
#ifndef NORV_H
#define NORV_H

#include <stddef.h>
#include <stdint.h>

#define NORV_VERSION_MAJOR 1
#define NORV_VERSION_MINOR 0
#define NORV_VERSION_PATCH 0
/* The version these declarations belong to, as norv_version() returns it. */
#define NORV_VERSION ((NORV_VERSION_MAJOR << 16) | (NORV_VERSION_MINOR << 8) | NORV_VERSION_PATCH)
/* The same as text, "1.0.0", as norv_version_string() returns it. The three
 * numbers above are the only place the project's version is written: the
 * build, the converter, the Python package and the Debian packages read it
 * from here. */
#define NORV_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define NORV_VERSION_TEXT(major, minor, patch) NORV_VERSION_TEXT_(major, minor, patch)
#define NORV_VERSION_STRING \
  NORV_VERSION_TEXT(NORV_VERSION_MAJOR, NORV_VERSION_MINOR, NORV_VERSION_PATCH)

#if defined(_WIN32) && !defined(NORV_STATIC)
#ifdef NORV_BUILDING_LIBRARY
#define NORV_API __declspec(dllexport)
#else
#define NORV_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define NORV_API __attribute__((visibility("default")))
#else
#define NORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- versions and errors ------------------------------------------------ */

/* The version of the library linked: (major << 16) | (minor << 8) | patch. */
NORV_API uint32_t norv_version(void);
/* The same as text, "1.0.0". A static string. */
NORV_API const char* norv_version_string(void);

typedef enum norv_status {
  NORV_OK = 0,
  NORV_ERR_ARGUMENT = 1,         /* a null pointer, a buffer short of a row, a field out of range */
  NORV_ERR_STATE = 2,            /* a call out of its order, e.g. a row after the last one */
  NORV_ERR_NO_MEMORY = 3,        /* the allocator gave no block */
  NORV_ERR_NOT_NORV = 4,         /* the input does not begin with either header magic */
  NORV_ERR_HEADER_TRUNCATED = 5, /* the input ends inside the header */
  NORV_ERR_BODY_TRUNCATED = 6,   /* the input ends before the last row */
  NORV_ERR_READ = 7,             /* the read callback or the file system reported an error */
  NORV_ERR_WRITE = 8,            /* the write callback or the file system reported an error */
  NORV_ERR_OPEN = 9,             /* the file to read cannot be opened */
  NORV_ERR_CREATE = 10,          /* the file to write cannot be created */
  NORV_ERR_WIDTH_LIMIT = 11,     /* the width is above the decoder's limit or NORV_MAX_WIDTH */
  NORV_ERR_HEIGHT_LIMIT = 12,    /* the height is above the decoder's limit */
  NORV_ERR_PIXEL_LIMIT = 13      /* width times height is above the decoder's limit */
} norv_status;

/* A static English sentence for a status ("unknown status" for a value that
 * is none of the above). Never null. */
NORV_API const char* norv_strerror(norv_status status);

/* ---- what a header holds ------------------------------------------------ */

/* The widest row the decoder can hold (2^28 - 1 pixels). The encoder refuses
 * wider images, so that everything it writes can be read back. */
#define NORV_MAX_WIDTH 0x0FFFFFFFu

/* The most runs of 1-bits a row may have. The format's readers hold a row as
 * a list of 32768 positions where its colour changes, and some can hold no
 * more: the encoder refuses a row with more runs, so that every reader can
 * read what it writes. Only a row wider than twice this many pixels (32,762)
 * can have more. */
#define NORV_MAX_ONE_RUNS_PER_ROW 16381u

/* The header needs at most this many bytes; norv_probe wants all of it. */
#define NORV_HEADER_MAX_BYTES 44u

typedef enum norv_header_kind {
  NORV_HEADER_SHORT = 1, /* 28 bytes, 16-bit width, height and resolutions */
  NORV_HEADER_LONG = 2   /* 44 bytes, 32-bit fields: written when width or height is above 65535 */
} norv_header_kind;

typedef struct norv_color {
  uint8_t red, green, blue;
} norv_color;

/* The fields of a header. A decoder fills it; an encoder takes width, height,
 * the resolutions, the orientation and the palette from it and ignores the
 * other two fields. */
typedef struct norv_info {
  uint32_t width;          /* pixels per row */
  uint32_t height;         /* rows */
  uint32_t x_resolution;   /* dots per inch; 16 bits in a short header */
  uint32_t y_resolution;   /* dots per inch; 16 bits in a short header */
  uint32_t orientation;    /* 1: the first row is the top of the picture; 4: its bottom */
  norv_color palette[2];   /* [0]: the colour of a 0-bit, [1]: of a 1-bit */
  uint32_t bits_per_pixel; /* as the header says; this library writes and decodes 1 */
  norv_header_kind header_kind;
} norv_info;

/* The encoder's defaults: a 0-bit white, a 1-bit black, the first row the
 * top (orientation 1), no resolution (0 dpi); width and height 0, for the
 * caller to set. Start a norv_info for the encoder from these:
 *
 *     norv_info fields = NORV_INFO_INIT;
 *     fields.width = 1728;
 *     fields.height = 2200;
 *
 * A norv_info that is only zeroed has orientation 0, which norv_encoder_start
 * refuses (its message says so); one given orientation 1 and nothing else
 * would have two black colours, a page that shows nothing, which the encoder
 * writes as asked (the format allows it, and such files are read back). */
#define NORV_INFO_INIT \
  { 0, 0, 0, 0, 1, {{255, 255, 255}, {0, 0, 0}}, 1, NORV_HEADER_SHORT }

/* Sets *info to NORV_INFO_INIT, for a caller that cannot use the macro (a
 * binding from another language). Null is allowed. */
NORV_API void norv_info_init(norv_info* info);

/* Describes a file from its first `size` bytes, reading no byte beyond them:
 * NORV_OK with *info filled, NORV_ERR_NOT_NORV (neither magic),
 * NORV_ERR_HEADER_TRUNCATED (a magic, or the start of one, but fewer bytes
 * than its header: 28 or 44; give NORV_HEADER_MAX_BYTES or the whole file),
 * or NORV_ERR_ARGUMENT (data or info null; data may be null when size is 0).
 * *info is written only on success. Nothing is allocated. */
NORV_API norv_status norv_probe(const void* data, size_t size, norv_info* info);

/* ---- allocation, input and output ---------------------------------------- */

/* Where an object's memory comes from. alloc returns a block of at least
 * `size` bytes aligned as malloc's, or null; free is never given null. Both
 * run on the thread that called into the library, and must be safe to run on
 * several threads at once if several objects share them. */
typedef struct norv_allocator {
  void* (*alloc)(void* user, size_t size);
  void (*free)(void* user, void* block);
  void* user;
} norv_allocator;

/* Reads up to `size` bytes into `buffer`: returns how many (at most size), 0 at
 * the end of the input, or a negative number on an error (NORV_ERR_READ). It
 * is called again until it has delivered what the decoder asked for. */
typedef ptrdiff_t (*norv_read_fn)(void* user, void* buffer, size_t size);

/* Takes all `size` bytes: returns 0, or anything else on an error
 * (NORV_ERR_WRITE). */
typedef int (*norv_write_fn)(void* user, const void* data, size_t size);

/* ---- decoding ------------------------------------------------------------- */

/* The largest image a decoder accepts. These defaults are the same behind
 * every door of the project (libnorv, the norv converter, the Python module,
 * the gdk-pixbuf loader, the Qt plug-in, the web viewer):
 *
 *   limit   default                       checked by            bounds
 *   ------  ----------------------------  --------------------  ---------------------
 *   width   NORV_DEFAULT_MAX_WIDTH        the header, for       a row's memory: 21
 *           2^20 = 1,048,576 pixels       every form            bytes a pixel at most
 *   height  NORV_DEFAULT_MAX_HEIGHT       the header, for       nothing: rows are
 *           2^32 - 1 rows (all the        every form            streamed, so the
 *           format holds)                                       height costs no memory
 *   pixels  NORV_DEFAULT_MAX_PIXELS       the whole-image       the caller's image:
 *           2^32 = 4,294,967,296 pixels   forms only            512 MiB packed
 *
 * The row-by-row forms (norv_decoder_next_row, norv_decoder_next_runs)
 * hold memory that does not grow with the height, and take any image within
 * the width and height limits. The whole-image forms
 * (norv_decoder_image_size, norv_decoder_decode_image, norv_decode_memory)
 * hold the whole image and refuse one above the pixel limit as well. An A0
 * sheet at 1200 dpi, 39,732 x 56,173 pixels, passes all three. A door that
 * allocates more than a bit a pixel (an RGB pixbuf, a browser canvas) sets
 * a lower pixel bound on what it allocates and says so in its README.
 *
 * A header above the width or height limit fails with NORV_ERR_WIDTH_LIMIT
 * or _HEIGHT_LIMIT when it is read, before anything is allocated for its
 * rows; an image above the pixel limit fails with NORV_ERR_PIXEL_LIMIT in
 * the whole-image forms, before a pixel is written. */
typedef struct norv_limits {
  uint32_t max_width; /* at most NORV_MAX_WIDTH is ever accepted */
  uint32_t max_height;
  uint64_t max_pixels; /* width x height, for the whole-image forms */
} norv_limits;

#define NORV_DEFAULT_MAX_WIDTH (1u << 20)
#define NORV_DEFAULT_MAX_HEIGHT 0xFFFFFFFFu
#define NORV_DEFAULT_MAX_PIXELS ((uint64_t)1 << 32)

typedef struct norv_decoder norv_decoder;

/* Makes a decoder; allocator null means malloc and free (the allocator record
 * is copied). NORV_ERR_ARGUMENT when decoder is null or the allocator lacks a
 * function, NORV_ERR_NO_MEMORY; *decoder is null on failure. */
NORV_API norv_status norv_decoder_new(norv_decoder** decoder, const norv_allocator* allocator);

/* Gives back everything the decoder holds and closes a file it opened. Null is
 * allowed. */
NORV_API void norv_decoder_free(norv_decoder* decoder);

/* The input, set once per decoder (NORV_ERR_STATE the second time):
 * - memory: `size` bytes at `data`, borrowed (not copied) until the decoder is freed;
 * - file: opened at once (NORV_ERR_OPEN), closed by norv_decoder_free; any
 *   file that can be read, a pipe too;
 * - reader: `read` is called with `user` whenever the decoder needs bytes. */
NORV_API norv_status norv_decoder_set_memory(norv_decoder* decoder, const void* data, size_t size);
NORV_API norv_status norv_decoder_set_file(norv_decoder* decoder, const char* path);
NORV_API norv_status norv_decoder_set_reader(norv_decoder* decoder, norv_read_fn read, void* user);

/* Sets the limits (before the header is read: NORV_ERR_STATE after). */
NORV_API norv_status norv_decoder_set_limits(norv_decoder* decoder, const norv_limits* limits);

/* Reads the header (once; later calls give the same answer) and fills *info.
 * Fails with NORV_ERR_STATE without an input, with the status of norv_probe
 * for a header that is not one, NORV_ERR_READ, or the width or height limit
 * (the pixel limit is the whole-image forms'); on a limit error *info is
 * filled as well, so that the caller can say what was refused.
 * Allocates nothing. */
NORV_API norv_status norv_decoder_read_header(norv_decoder* decoder, norv_info* info);

/* Decodes the next row into `row`, which holds `size` bytes, at least
 * (width + 7) / 8: the row is written packed in its first (width + 7) / 8
 * bytes, the bits after the last pixel 0. Reads the header first if that has
 * not been done. NORV_ERR_STATE after the last row; NORV_ERR_BODY_TRUNCATED
 * when the input ends early (the rows before were right). */
NORV_API norv_status norv_decoder_next_row(norv_decoder* decoder, void* row, size_t size);

/* Decodes the next row as runs: *count run lengths at *runs, alternately of
 * 0-bits and 1-bits, the first of 0-bits (possibly 0 long), adding up to the
 * width; a run longer than 65535 comes as 65535, 0, the rest. These are the
 * run rows the filter hands its host. The array belongs to the decoder and
 * stays valid until the next call on it. Otherwise as norv_decoder_next_row. */
NORV_API norv_status norv_decoder_next_runs(norv_decoder* decoder, const uint16_t** runs,
                                            size_t* count);

/* The bytes norv_decoder_decode_image needs at `stride` (0 means
 * (width + 7) / 8), into *size: stride * (height - 1) + (width + 7) / 8, or 0
 * for an image of no rows. Reads the header first if that has not been
 * done, and fails as norv_decoder_read_header does. NORV_ERR_PIXEL_LIMIT when
 * width x height is above the pixel limit; its message names the size and
 * the limit. That refusal is not kept: the rows can still be read one at a
 * time. NORV_ERR_ARGUMENT for a stride below a row or a span that does not
 * fit a size_t. Call it before allocating the image. Allocates nothing. */
NORV_API norv_status norv_decoder_image_size(norv_decoder* decoder, size_t stride, size_t* size);

/* Decodes the whole image: row y goes packed to pixels + y * stride. The
 * image must be within the pixel limit (NORV_ERR_PIXEL_LIMIT, not kept, as
 * norv_decoder_image_size). stride must be at least (width + 7) / 8 and
 * `size` at least stride * (height - 1) + (width + 7) / 8 (NORV_ERR_ARGUMENT).
 * Only before the first row has been taken (NORV_ERR_STATE). A stride whose span overflows
 * or runs past the end of the address space is NORV_ERR_ARGUMENT. On a
 * failure the rows before the failing one are in place. */
NORV_API norv_status norv_decoder_decode_image(norv_decoder* decoder, void* pixels, size_t stride,
                                               size_t size);

/* Rows decoded so far. */
NORV_API uint32_t norv_decoder_rows_done(const norv_decoder* decoder);

/* The failure the decoder keeps, or NORV_OK. */
NORV_API norv_status norv_decoder_status(const norv_decoder* decoder);

/* A sentence on the last call on the decoder that failed: norv_strerror's,
 * with the system's reason after it when a file could not be opened or read
 * ("cannot open the file: No such file or directory"), or the size and the
 * limit for a limit; "" before any call has failed, and for a null decoder.
 * It belongs to the decoder and stays until the next call on it; the calls
 * that take a const decoder leave it as it was. */
NORV_API const char* norv_decoder_message(const norv_decoder* decoder);

/* The errno behind that failure when it was a file's (ENOENT, EACCES, EIO...),
 * else 0. */
NORV_API int norv_decoder_os_error(const norv_decoder* decoder);

/* The whole image from memory, with the default limits and allocator: probe
 * first to size `pixels` (an image above NORV_DEFAULT_MAX_PIXELS is refused
 * with NORV_ERR_PIXEL_LIMIT before a pixel is written). *info is filled when info is not null and
 * the header could be read. */
NORV_API norv_status norv_decode_memory(const void* data, size_t size, void* pixels, size_t stride,
                                        size_t pixels_size, norv_info* info);

/* ---- encoding ------------------------------------------------------------- */

typedef struct norv_encoder norv_encoder;

/* Makes an encoder, as norv_decoder_new. */
NORV_API norv_status norv_encoder_new(norv_encoder** encoder, const norv_allocator* allocator);

/* Gives back everything the encoder holds and closes its file. Before a
 * norv_encoder_finish that succeeded, a file it was writing under a temporary
 * name is removed, and what the path named stays as it was. Null is allowed. */
NORV_API void norv_encoder_free(norv_encoder* encoder);

/* The output, set once per encoder (NORV_ERR_STATE the second time):
 * - memory: the encoder collects the file; norv_encoder_get_memory hands it over;
 * - file: opened at once (NORV_ERR_CREATE; NORV_ERR_NO_MEMORY for its
 *   paths). A path that names a regular file, or nothing, is written to a
 *   new file beside it, in the same directory, named ".NAME.norv-" and six
 *   letters, created exclusively; norv_encoder_finish renames it over the
 *   path when every byte is written, so the path names the old file or the
 *   whole new one and never a part. Until then the old file is untouched; a
 *   failure kept by the encoder, or norv_encoder_free before the finish,
 *   removes the new file and nothing else. A new file gets the mode the
 *   umask gives any new file; one that replaces a file takes its mode, and
 *   its owner where the process may give it. A symbolic link is followed:
 *   the file it points to is replaced and the link stays. A device, a FIFO
 *   or a path into /proc (/dev/stdout) is written in place, emptied at once
 *   where it can be, and never removed. On Windows the new file replaces
 *   the old with MoveFileEx, links are not followed, and NUL and other
 *   devices are written in place;
 * - writer: `write` is called with `user` for each piece of the file, in order. */
NORV_API norv_status norv_encoder_set_memory(norv_encoder* encoder);
NORV_API norv_status norv_encoder_set_file(norv_encoder* encoder, const char* path);
NORV_API norv_status norv_encoder_set_writer(norv_encoder* encoder, norv_write_fn write,
                                             void* user);

/* Writes the header for the image `fields` describes (see norv_info and
 * NORV_INFO_INIT). NORV_ERR_ARGUMENT for an orientation other than 1 or 4, a
 * width above NORV_MAX_WIDTH, or a resolution above 65535 in an image whose
 * width and height both fit in 16 bits (its header holds 16-bit
 * resolutions); norv_encoder_message then names the field, its value and
 * what it may be ("orientation must be 1 (the first row is the top) or 4
 * (the bottom), not 0..."). NORV_ERR_STATE without an output or a second
 * time. */
NORV_API norv_status norv_encoder_start(norv_encoder* encoder, const norv_info* fields);

/* Codes the next row, packed in the first (width + 7) / 8 of the `size` bytes
 * at `row` (bits after the last pixel are ignored). The encoder keeps its own
 * copy. NORV_ERR_STATE before start or after the last row; NORV_ERR_ARGUMENT
 * for a row with more than NORV_MAX_ONE_RUNS_PER_ROW runs of 1-bits, which
 * is not coded (norv_encoder_message says which row and how many runs). */
NORV_API norv_status norv_encoder_push_row(norv_encoder* encoder, const void* row, size_t size);

/* Codes `count` rows, row i at rows + i * stride (stride at least
 * (width + 7) / 8, and the rows within one block of memory: a stride whose
 * span, stride * (count - 1) + (width + 7) / 8, overflows or runs past the
 * end of the address space is NORV_ERR_ARGUMENT, as for
 * norv_decoder_decode_image and norv_encode_memory). */
NORV_API norv_status norv_encoder_push_rows(norv_encoder* encoder, const void* rows, size_t stride,
                                            uint32_t count);

/* Ends the body once every row has been pushed (NORV_ERR_STATE before),
 * writes what is left, closes the file and puts it in place (see
 * norv_encoder_set_file; NORV_ERR_WRITE when that fails). */
NORV_API norv_status norv_encoder_finish(norv_encoder* encoder);

/* After norv_encoder_finish on a memory output: the file's `*size` bytes at
 * `*data`, owned by the encoder until it is freed. NORV_ERR_STATE before the
 * finish or for another output. */
NORV_API norv_status norv_encoder_get_memory(const norv_encoder* encoder, const void** data,
                                             size_t* size);

/* Rows coded so far. */
NORV_API uint32_t norv_encoder_rows_done(const norv_encoder* encoder);

/* The failure the encoder keeps, or NORV_OK. */
NORV_API norv_status norv_encoder_status(const norv_encoder* encoder);

/* A sentence on the last call on the encoder that failed, as
 * norv_decoder_message: the field norv_encoder_start refused, or
 * norv_strerror's sentence with the system's reason after it when a file
 * could not be created, written or put in place ("cannot create the file:
 * Permission denied"). */
NORV_API const char* norv_encoder_message(const norv_encoder* encoder);

/* The errno behind that failure when it was a file's, else 0. */
NORV_API int norv_encoder_os_error(const norv_encoder* encoder);

/* The whole image at once, row y at pixels + y * stride, into a block of
 * *size bytes that the caller gives back with norv_free. *data is null on
 * failure. It returns the status alone: an encoder's norv_encoder_message
 * names a refused field. */
NORV_API norv_status norv_encode_memory(const norv_info* fields, const void* pixels, size_t stride,
                                        void** data, size_t* size);

/* Gives back a block from norv_encode_memory. Null is allowed. */
NORV_API void norv_free(void* data);

#ifdef __cplusplus
}
#endif

#endif /* NORV_H */

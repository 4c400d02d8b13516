// SPDX-License-Identifier: Apache-2.0
/* A program from outside the tree: it knows libnorv only by its installed
 * header and library. It decodes the sample (from memory, and row by row from
 * the file), encodes the pixels again, and checks that the bytes are the
 * sample's.
 *   consumer SAMPLE.qxr OUT.qxr */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <norv.h>

static unsigned char* read_all(const char* path, size_t* size) {
  FILE* in = fopen(path, "rb");
  unsigned char* data = NULL;
  long length;
  if (in == NULL) return NULL;
  if (fseek(in, 0, SEEK_END) == 0 && (length = ftell(in)) > 0 && fseek(in, 0, SEEK_SET) == 0) {
    data = malloc((size_t)length);
    if (data != NULL && fread(data, 1, (size_t)length, in) != (size_t)length) {
      free(data);
      data = NULL;
    }
    *size = (size_t)length;
  }
  fclose(in);
  return data;
}

static int check(norv_status status, const char* what) {
  if (status == NORV_OK) return 0;
  fprintf(stderr, "consumer: %s: %s\n", what, norv_strerror(status));
  return 1;
}

int main(int argc, char** argv) {
  size_t size = 0, stride, encoded_size = 0;
  unsigned char *file, *pixels, *row;
  void* encoded = NULL;
  norv_info info;
  norv_decoder* decoder = NULL;
  norv_encoder* encoder = NULL;
  uint32_t y;
  int failed = 0;

  if (argc != 3) return 2;
  if (norv_version() != NORV_VERSION) {
    fprintf(stderr, "consumer: header %d, library %lu\n", NORV_VERSION,
            (unsigned long)norv_version());
    return 1;
  }
  file = read_all(argv[1], &size);
  if (file == NULL) return 1;
  if (check(norv_probe(file, size, &info), "probe")) return 1;
  stride = ((size_t)info.width + 7) / 8;
  pixels = malloc(stride * info.height);
  row = malloc(stride);
  if (pixels == NULL || row == NULL) return 1;
  if (check(norv_decode_memory(file, size, pixels, stride, stride * info.height, NULL), "decode"))
    return 1;

  /* The file row by row gives the same rows. */
  failed |= check(norv_decoder_new(&decoder, NULL), "decoder");
  failed |= check(norv_decoder_set_file(decoder, argv[1]), argv[1]);
  for (y = 0; y < info.height && !failed; ++y) {
    failed |= check(norv_decoder_next_row(decoder, row, stride), "row");
    if (!failed && memcmp(row, pixels + y * stride, stride) != 0) {
      fprintf(stderr, "consumer: row %lu differs\n", (unsigned long)y);
      failed = 1;
    }
  }
  norv_decoder_free(decoder);

  /* Encoded again, to memory and to a file: the sample's bytes. */
  failed |= check(norv_encode_memory(&info, pixels, stride, &encoded, &encoded_size), "encode");
  if (!failed && (encoded_size != size || memcmp(encoded, file, size) != 0)) {
    fprintf(stderr, "consumer: the encoded file differs from the sample\n");
    failed = 1;
  }
  norv_free(encoded);
  failed |= check(norv_encoder_new(&encoder, NULL), "encoder");
  failed |= check(norv_encoder_set_file(encoder, argv[2]), argv[2]);
  failed |= check(norv_encoder_start(encoder, &info), "start");
  failed |= check(norv_encoder_push_rows(encoder, pixels, stride, info.height), "rows");
  failed |= check(norv_encoder_finish(encoder), "finish");
  norv_encoder_free(encoder);

  if (!failed) {
    printf("consumer: libnorv %s: %lu x %lu decoded and encoded again, same bytes\n",
           norv_version_string(), (unsigned long)info.width, (unsigned long)info.height);
  }
  free(row);
  free(pixels);
  free(file);
  return failed;
}

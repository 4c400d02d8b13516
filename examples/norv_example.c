// SPDX-License-Identifier: Apache-2.0
/* norv_example: reads a .qxr file row by row, writes its pixels as a PBM
 * image, and writes them again as a .qxr file with the same fields. A start
 * for programs of your own; copy it freely.
 *
 *   cc norv_example.c $(pkg-config --cflags --libs norv) -o norv_example
 *   ./norv_example in.qxr out.pbm out.qxr
 */
#include <stdio.h>
#include <stdlib.h>

#include <norv.h>

static int fail(const char* what, norv_status status) {
  fprintf(stderr, "norv_example: %s: %s\n", what, norv_strerror(status));
  return 1;
}

int main(int argc, char** argv) {
  norv_decoder* decoder = NULL;
  norv_encoder* encoder = NULL;
  norv_info info;
  norv_status status;
  unsigned char* row = NULL;
  size_t row_size;
  FILE* pbm = NULL;
  uint32_t y;
  int result = 1;

  if (argc != 4) {
    fprintf(stderr, "usage: norv_example IN.qxr OUT.pbm OUT.qxr\n");
    return 2;
  }
  printf("libnorv %s\n", norv_version_string());

  /* The input: a decoder on a file, and its header. */
  status = norv_decoder_new(&decoder, NULL);
  if (status == NORV_OK) status = norv_decoder_set_file(decoder, argv[1]);
  if (status == NORV_OK) status = norv_decoder_read_header(decoder, &info);
  if (status != NORV_OK) {
    result = fail(argv[1], status);
    goto done;
  }
  printf("%s: %lu x %lu pixels, %lu x %lu dpi, orientation %lu\n", argv[1],
         (unsigned long)info.width, (unsigned long)info.height, (unsigned long)info.x_resolution,
         (unsigned long)info.y_resolution, (unsigned long)info.orientation);

  /* The outputs: a PBM (1 is black there, as the charts store it) and an
     encoder with the same fields. */
  pbm = fopen(argv[2], "wb");
  if (pbm == NULL) {
    perror(argv[2]);
    goto done;
  }
  fprintf(pbm, "P4\n%lu %lu\n", (unsigned long)info.width, (unsigned long)info.height);
  status = norv_encoder_new(&encoder, NULL);
  if (status == NORV_OK) status = norv_encoder_set_file(encoder, argv[3]);
  if (status == NORV_OK) status = norv_encoder_start(encoder, &info);
  if (status != NORV_OK) {
    result = fail(argv[3], status);
    goto done;
  }

  /* One row at a time: memory stays the same whatever the height. */
  row_size = ((size_t)info.width + 7) / 8;
  row = malloc(row_size > 0 ? row_size : 1);
  if (row == NULL) goto done;
  for (y = 0; y < info.height; ++y) {
    status = norv_decoder_next_row(decoder, row, row_size);
    if (status != NORV_OK) {
      result = fail(argv[1], status);
      goto done;
    }
    if (fwrite(row, 1, row_size, pbm) != row_size) {
      perror(argv[2]);
      goto done;
    }
    status = norv_encoder_push_row(encoder, row, row_size);
    if (status != NORV_OK) {
      result = fail(argv[3], status);
      goto done;
    }
  }
  status = norv_encoder_finish(encoder);
  if (status != NORV_OK) {
    result = fail(argv[3], status);
    goto done;
  }
  if (fclose(pbm) != 0) {
    pbm = NULL;
    perror(argv[2]);
    goto done;
  }
  pbm = NULL;
  result = 0;

done:
  if (pbm != NULL) fclose(pbm);
  free(row);
  norv_encoder_free(encoder);
  norv_decoder_free(decoder);
  return result;
}

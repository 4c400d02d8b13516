// SPDX-License-Identifier: Apache-2.0
/* The C API's side of the Python benchmark: decodes one file from memory
 * into packed rows, as norv.decode(data, packed=True) does, and prints the
 * median time of N runs in milliseconds.
 *   norv_py_decode_timing FILE.qxr [RUNS]
 */
#include <norv.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: norv_py_decode_timing FILE.qxr [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? atoi(argv[2]) : 21;
  FILE* f = fopen(argv[1], "rb");
  if (!f || fseek(f, 0, SEEK_END) != 0) return 1;
  const long size = ftell(f);
  unsigned char* data = malloc((size_t)size);
  rewind(f);
  if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);
  norv_info info;
  if (norv_probe(data, (size_t)size, &info) != NORV_OK) return 1;
  const size_t stride = (info.width + 7) / 8;
  double* ms = malloc(sizeof(double) * (size_t)(runs > 0 ? runs : 1));
  for (int i = 0; i < runs; ++i) {
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    /* Allocated each run, as Python allocates each array. */
    unsigned char* pixels = malloc(stride * info.height);
    const norv_status s =
        norv_decode_memory(data, (size_t)size, pixels, stride, stride * info.height, NULL);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    free(pixels);
    if (s != NORV_OK) return 1;
    ms[i] = (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
  }
  qsort(ms, (size_t)runs, sizeof(double), compare);
  printf("%u x %u: median %.2f ms over %d runs\n", info.width, info.height, ms[runs / 2], runs);
  free(ms);
  free(data);
  return 0;
}

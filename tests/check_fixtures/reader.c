/* SPDX-License-Identifier: MIT */
/* A shared library for the checker's tests that opens files through stdio. */
#include <stdio.h>

int fixture_read(const char *path) {
  FILE *file = fopen(path, "r");
  if (file == NULL)
    return -1;
  const int c = fgetc(file);
  fclose(file);
  return c;
}

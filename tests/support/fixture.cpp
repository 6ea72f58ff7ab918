// SPDX-License-Identifier: MIT
// A program for the checker's tests: it opens, reads and removes a file the
// usual way. Built with 64-bit file offsets its routes are open64, fopen64
// and unlink; built static it imports nothing at all.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const int fd = open(argv[1], O_RDONLY);
  if (fd >= 0)
    close(fd);
  if (FILE *file = fopen(argv[1], "r"))
    fclose(file);
  return unlink(argv[1]) == 0 ? 0 : 1;
}

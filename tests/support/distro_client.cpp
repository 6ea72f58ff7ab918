// SPDX-License-Identifier: MIT
// A program built as distributions build them (64-bit file offsets, fortified
// headers, -O2): its open is open64 or __open64_2, its fopen fopen64.
//   create PATH   open(PATH, O_RDWR | O_CREAT, 0600)
//   read PATH     open(PATH, FLAGS) with flags unknown at compile time
//   write PATH    fopen(PATH, "w") and a line into it
//   unlink PATH   unlink(PATH)
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const int read_flags = argc > 0 ? O_RDONLY : O_WRONLY; // not a constant to the compiler
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *op = argv[i], *path = argv[i + 1];
    errno = 0;
    int ret = -1;
    if (strcmp(op, "create") == 0) {
      ret = open(path, O_RDWR | O_CREAT, 0600);
    } else if (strcmp(op, "read") == 0) {
      ret = open(path, read_flags);
    } else if (strcmp(op, "write") == 0) {
      FILE *file = fopen(path, "w");
      ret = file != nullptr && fputs("written\n", file) >= 0 && fclose(file) == 0 ? 0 : -1;
    } else if (strcmp(op, "unlink") == 0) {
      ret = unlink(path);
    } else {
      return 2;
    }
    printf("%s %s\n", op, ret >= 0 ? "ok" : strerror(errno));
    if (ret > 2)
      close(ret);
  }
  return 0;
}

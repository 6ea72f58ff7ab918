/* SPDX-License-Identifier: MIT */
/* A program marked as the Go toolchain marks its programs: a note owned by
   "Go" (type 4, the build ID) in a PT_NOTE segment. */
#include <fcntl.h>
#include <unistd.h>

struct go_note {
  unsigned namesz, descsz, type;
  char name[4];
  char desc[8];
};

__attribute__((used, section(".note.go.buildid"), aligned(4))) static const struct go_note note = {3, 8, 4, "Go",
                                                                                                   "buildid"};

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const int fd = open(argv[1], O_RDONLY);
  return fd < 0 ? 1 : close(fd);
}

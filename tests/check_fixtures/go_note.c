/* SPDX-License-Identifier: MIT */
/* A program marked as the Go toolchain marks its programs: a note owned by
   "Go" (type 4, the build ID) in a PT_NOTE segment, its owner's size 4
   ("Go" and two zero bytes), as Go's linker writes it. */
#include <fcntl.h>
#include <unistd.h>

struct go_note {
  unsigned namesz, descsz, type;
  char name[4];
  char desc[8];
};

__attribute__((used, section(".note.go.buildid"), aligned(4))) static const struct go_note note = {4, 8, 4, "Go",
                                                                                                   "buildid"};

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const int fd = open(argv[1], O_RDONLY);
  return fd < 0 ? 1 : close(fd);
}

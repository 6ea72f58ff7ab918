// SPDX-License-Identifier: MIT
// The working directory as a fortified program asks for it, into a fixed-size
// array with a size known only at run time (so that g++ calls __getcwd_chk;
// clang's fortified getcwd stays getcwd), then by __getcwd_chk's own name, and
// allocated by getcwd with a size given:
//   cwd_client FOLDER ROOM
// errno is set to a sentinel before each call.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" char *__getcwd_chk(char *, size_t, size_t) __THROW;

int main(int argc, char **argv) {
  if (argc != 3 || chdir(argv[1]) != 0)
    return 2;
  const size_t room = strtoul(argv[2], nullptr, 10);
  char fixed[128] = "";
  errno = 4242;
  const char *got = getcwd(fixed, room);
  printf("fixed %s errno=%d %s\n", got == fixed ? "ok" : "null", errno, got ? fixed : "");
  errno = 4242;
  got = __getcwd_chk(fixed, room, sizeof fixed);
  printf("checked %s errno=%d %s\n", got == fixed ? "ok" : "null", errno, got ? fixed : "");
  errno = 4242;
  char *allocated = getcwd(nullptr, room);
  printf("allocated %s errno=%d %s\n", allocated ? "ok" : "null", errno, allocated ? allocated : "");
  free(allocated);
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* A program for the checker's tests. OPENS_ONLY: it opens a file with open
   alone. Otherwise it also looks at, makes and removes files the way
   coreutils do, with routes only the wide library moves. QUIET: it touches no
   file at all. RAW: it also makes a raw system call. READER: it also reads
   the file through the library of reader.c. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int fixture_read(const char *path);

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
#if defined(QUIET)
  return puts(argv[1]) < 0;
#else
  const int fd = open(argv[1], O_RDONLY);
  if (fd >= 0)
    close(fd);
#if !defined(OPENS_ONLY)
  struct stat info;
  if (fstatat(AT_FDCWD, argv[1], &info, 0) == 0)
    unlinkat(AT_FDCWD, argv[1], 0);
  mkdir(argv[1], 0700);
#endif
#if defined(RAW)
  syscall(SYS_getpid);
#endif
#if defined(READER)
  return fixture_read(argv[1]) < 0;
#else
  return 0;
#endif
#endif
}

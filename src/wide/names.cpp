// SPDX-License-Identifier: MIT
// Routes that make, name and remove directories, links and special files,
// and that enter or open directories (listing them: listing.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rows.h"

// The forms that programs built against glibc before 2.33 call, with the
// layout version first; current headers no longer declare them.
extern "C" {
// Declaring these inside extern "C" gives the definitions at the end C linkage, so their symbols
// keep the plain names that old programs look up. The parameters must match there: a different
// list would declare an overload instead. The device comes by pointer, unlike in mknod.
int __xmknod(int, const char *, mode_t, dev_t *);
int __xmknodat(int, int, const char *, mode_t, dev_t *);
}

namespace {
// Each entry pairs a function type with the name of the symbol it stands for. The two have to
// agree by hand: the name is only a string, so the compiler cannot notice a wrong argument type or
// order.
SHM_CONSTINIT shm::Next<int (*)(const char *, const char *)> next_link SHM_NEXT("link");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, int, const char *, int)> next_linkat SHM_NEXT("linkat");
SHM_CONSTINIT shm::Next<int (*)(const char *, const char *)> next_rename SHM_NEXT("rename");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, int, const char *)> next_renameat SHM_NEXT("renameat");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, int, const char *, unsigned)> next_renameat2 SHM_NEXT("renameat2");
SHM_CONSTINIT shm::Next<int (*)(const char *, const char *)> next_symlink SHM_NEXT("symlink");
SHM_CONSTINIT shm::Next<int (*)(const char *, int, const char *)> next_symlinkat SHM_NEXT("symlinkat");
SHM_CONSTINIT shm::Next<int (*)(const char *, mode_t)> next_mkdir SHM_NEXT("mkdir");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, mode_t)> next_mkdirat SHM_NEXT("mkdirat");
SHM_CONSTINIT shm::Next<int (*)(const char *)> next_rmdir SHM_NEXT("rmdir");
SHM_CONSTINIT shm::Next<int (*)(const char *)> next_chdir SHM_NEXT("chdir");
SHM_CONSTINIT shm::Next<DIR *(*)(const char *)> next_opendir SHM_NEXT("opendir");
SHM_CONSTINIT shm::Next<int (*)(const char *, mode_t)> next_mkfifo SHM_NEXT("mkfifo");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, mode_t)> next_mkfifoat SHM_NEXT("mkfifoat");
SHM_CONSTINIT shm::Next<int (*)(const char *, mode_t, dev_t)> next_mknod SHM_NEXT("mknod");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, mode_t, dev_t)> next_mknodat SHM_NEXT("mknodat");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, mode_t, dev_t *)> next_xmknod SHM_NEXT("__xmknod");
SHM_CONSTINIT shm::Next<int (*)(int, int, const char *, mode_t, dev_t *)> next_xmknodat SHM_NEXT("__xmknodat");
SHM_CONSTINIT shm::Next<char *(*)(char *)> next_mkdtemp SHM_NEXT("mkdtemp");
} // namespace

using wide::both, wide::path_first, wide::path_second;

// Two paths, each moved on its own. A symlink's target moves too: the link
// then leads to the moved file, as the kernel follows it (a relative target
// as it is followed from the link's folder).
SHM_EXPORT int link(const char *from, const char *to) {
  // link has no directory arguments, so AT_FDCWD stands in for both: the kernel takes its relative
  // names from the current directory.
  return both(next_link, AT_FDCWD, from, AT_FDCWD, to,
              [](auto next, const char *a, const char *b) { return next(a, b); });
}
SHM_EXPORT int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  // Each descriptor is used twice, to decide its name and in the real call. They must be the same
  // one, or a name judged in one folder would be used in another.
  return both(next_linkat, from_dir, from, to_dir, to,
              [&](auto next, const char *a, const char *b) { return next(from_dir, a, to_dir, b, flags); });
}
SHM_EXPORT int rename(const char *from, const char *to) {
  // One side may move alone: with rename("/tmp/x", "/dev/shm/shm-a") the first path stays and the
  // second becomes /dev/shm/snap.INSTANCE.shm-a.
  return both(next_rename, AT_FDCWD, from, AT_FDCWD, to,
              [](auto next, const char *a, const char *b) { return next(a, b); });
}
SHM_EXPORT int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  return both(next_renameat, from_dir, from, to_dir, to,
              [&](auto next, const char *a, const char *b) { return next(from_dir, a, to_dir, b); });
}
SHM_EXPORT int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  return both(next_renameat2, from_dir, from, to_dir, to,
              [&](auto next, const char *a, const char *b) { return next(from_dir, a, to_dir, b, flags); });
}
SHM_EXPORT int symlink(const char *target, const char *link_path) {
  // AT_FDCWD goes with link_path only. A relative target is followed from the link's folder: for a
  // link at d/l, a target shm-a means d/shm-a.
  return wide::link_to(next_symlink, target, AT_FDCWD, link_path,
                       [](auto next, const char *a, const char *b) { return next(a, b); });
}
SHM_EXPORT int symlinkat(const char *target, int dirfd, const char *link_path) {
  // The real call wants dirfd between the two paths, so the lambda puts it back there.
  return wide::link_to(next_symlinkat, target, dirfd, link_path,
                       [&](auto next, const char *a, const char *b) { return next(a, dirfd, b); });
}

SHM_EXPORT int mkdir(const char *path, mode_t mode) { return path_first(next_mkdir, path, mode); }
SHM_EXPORT int mkdirat(int dirfd, const char *path, mode_t mode) {
  return path_second(next_mkdirat, dirfd, path, mode);
}
SHM_EXPORT int rmdir(const char *path) { return path_first(next_rmdir, path); }
// This changes what later relative names mean: after chdir("/dev/shm"), a plain shm-a is named
// directly in /dev/shm and can move.
SHM_EXPORT int chdir(const char *path) { return path_first(next_chdir, path); }
SHM_EXPORT DIR *opendir(const char *path) { return path_first(next_opendir, path); }

SHM_EXPORT int mkfifo(const char *path, mode_t mode) { return path_first(next_mkfifo, path, mode); }
SHM_EXPORT int mkfifoat(int dirfd, const char *path, mode_t mode) {
  return path_second(next_mkfifoat, dirfd, path, mode);
}
SHM_EXPORT int mknod(const char *path, mode_t mode, dev_t device) { return path_first(next_mknod, path, mode, device); }
SHM_EXPORT int mknodat(int dirfd, const char *path, mode_t mode, dev_t device) {
  return path_second(next_mknodat, dirfd, path, mode, device);
}
SHM_EXPORT int __xmknod(int version, const char *path, mode_t mode, dev_t *device) {
  return wide::path_after(next_xmknod, version, path, mode, device);
}
SHM_EXPORT int __xmknodat(int version, int dirfd, const char *path, mode_t mode, dev_t *device) {
  // The path is the third argument here, after the version and dirfd, so the lambda places the
  // moved path itself.
  return shm::forward(
      next_xmknodat, path, [&](auto next, const char *moved) { return next(version, dirfd, moved, mode, device); },
      shm::Form::path, dirfd);
}

// mkdtemp fills in the X's in the caller's own buffer and returns that buffer, so the path is also
// a result. A moved name is longer and may not fit there: /dev/shm/shm-XXXXXX takes 20 bytes with
// its zero, but 29 for an instance named foo.
SHM_EXPORT char *mkdtemp(char *templ) { return wide::make_temporary(next_mkdtemp, templ); }

// SPDX-License-Identifier: MIT
#include "wide/directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wide {
namespace {

// A file's status by the system call itself: libc's stat family has no
// exported symbol before glibc 2.33 (its headers made calls of __xstat
// forms), and the call must not come back through this library's routes.
// `what` names what is needed. False when it cannot be had (a kernel before
// 4.11 has no statx).
bool status(int dirfd, const char *path, int flags, unsigned what, struct statx &info) {
  return syscall(SYS_statx, dirfd, path, flags | (*path == 0 ? AT_EMPTY_PATH : 0), what, &info) == 0 &&
         (info.stx_mask & what) == what;
}

} // namespace

// Nothing is cached: a process may change mount namespace, and /dev/shm may
// be mounted over, between two calls.
bool is_dev_shm(int fd) { return is_dev_shm_at(fd, ""); }

bool is_dev_shm_at(int dirfd, const char *path) {
  const int saved_errno = errno;
  struct statx directory, shm;
  const bool same = status(dirfd, path, 0, STATX_INO, directory) && status(AT_FDCWD, "/dev/shm", 0, STATX_INO, shm) &&
                    directory.stx_dev_major == shm.stx_dev_major && directory.stx_dev_minor == shm.stx_dev_minor &&
                    directory.stx_ino == shm.stx_ino;
  errno = saved_errno;
  return same;
}

bool is_real_folder(int dirfd, const char *path) {
  const int saved_errno = errno;
  struct statx info;
  const bool real = status(dirfd, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, info) && S_ISDIR(info.stx_mode);
  errno = saved_errno;
  return real;
}

} // namespace wide

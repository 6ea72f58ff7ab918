// SPDX-License-Identifier: MIT
#include "wide/directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace wide {

// Nothing is cached: a process may change mount namespace, and /dev/shm may
// be mounted over, between two calls. Both look-ups are this library's own
// routes, which pass these two names through untouched.
bool is_dev_shm(int fd) { return is_dev_shm_at(fd, ""); }

bool is_dev_shm_at(int dirfd, const char *path) {
  const int saved_errno = errno;
  struct stat directory, shm;
  const bool same = fstatat(dirfd, path, &directory, *path == 0 ? AT_EMPTY_PATH : 0) == 0 &&
                    stat("/dev/shm", &shm) == 0 && directory.st_dev == shm.st_dev && directory.st_ino == shm.st_ino;
  errno = saved_errno;
  return same;
}

} // namespace wide

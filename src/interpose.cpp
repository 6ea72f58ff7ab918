// SPDX-License-Identifier: MIT
// The two calls that the default library interposes: open and unlink.
#include "wrap.h"

namespace {
using open_fn = int (*)(const char *, int, ...);
using unlink_fn = int (*)(const char *);

SHM_CONSTINIT shm::Next<open_fn> original_open SHM_NEXT("open");
SHM_CONSTINIT shm::Next<unlink_fn> original_unlink SHM_NEXT("unlink");
} // namespace

SHM_EXPORT int open(const char *pathname, int flags, ...) {
  SHM_CREATION_MODE(mode, flags);
  // The next open always gets a mode; it reads it only when the flags create.
  return shm::forward(original_open, pathname, [&](open_fn next, const char *path) { return next(path, flags, mode); });
}

SHM_EXPORT int unlink(const char *pathname) {
  return shm::forward(original_unlink, pathname, [](unlink_fn next, const char *path) { return next(path); });
}

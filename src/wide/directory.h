// SPDX-License-Identifier: MIT
// Which directory is /dev/shm itself: the one question that relative names
// and directory listings ask before a name moves or is shown back.
#pragma once

#include "shm_marigold.h"

namespace wide {

// Whether `fd` (a directory descriptor, an O_PATH one included, or AT_FDCWD
// for the working directory) is /dev/shm, by device and inode against
// /dev/shm's own; false when either cannot be read. errno is kept.
SHM_HIDDEN bool is_dev_shm(int fd);
// The same for the folder that `path` names from `dirfd`.
SHM_HIDDEN bool is_dev_shm_at(int dirfd, const char *path);
// Whether `path` from `dirfd` is a real folder, not a symlink to one: then
// its `..` is the folder it is named in. errno is kept.
SHM_HIDDEN bool is_real_folder(int dirfd, const char *path);

} // namespace wide

// SPDX-License-Identifier: MIT
// Routes that change a file named by its path: mode, owner, size, times and
// extended attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "rows.h"

// The forms of 32-bit programs built with 64-bit time; only their paths
// matter here, so their time structures are handed on untyped.
extern "C" {
// Declared with C linkage so that the definitions near the end of the file keep these exact symbol
// names. The declarations are unconditional, while the lookups and routes exist only under
// SHM_TIME64_ROUTES.
int __utime64(const char *, const void *);
int __utimes64(const char *, const void *);
int __lutimes64(const char *, const void *);
int __utimensat64(int, const char *, const void *, int);
int __futimesat64(int, const char *, const void *);
}

namespace {
// One lookup slot for each symbol. The function type has to agree with the exported signature,
// because the arguments are passed on through it. Slots such as chmod's and lchmod's share a type,
// so the compiler does not notice a wrong symbol string or a route given its neighbour's slot.
SHM_CONSTINIT shm::Next<int (*)(const char *, mode_t)> next_chmod SHM_NEXT("chmod");
SHM_CONSTINIT shm::Next<int (*)(const char *, mode_t)> next_lchmod SHM_NEXT("lchmod");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, mode_t, int)> next_fchmodat SHM_NEXT("fchmodat");
SHM_CONSTINIT shm::Next<int (*)(const char *, uid_t, gid_t)> next_chown SHM_NEXT("chown");
SHM_CONSTINIT shm::Next<int (*)(const char *, uid_t, gid_t)> next_lchown SHM_NEXT("lchown");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, uid_t, gid_t, int)> next_fchownat SHM_NEXT("fchownat");
SHM_CONSTINIT shm::Next<int (*)(const char *, off_t)> next_truncate SHM_NEXT("truncate");
// Kept apart from truncate because off64_t may be wider than off_t, and the length must reach a
// function that takes its full width.
SHM_CONSTINIT shm::Next<int (*)(const char *, off64_t)> next_truncate64 SHM_NEXT("truncate64");
SHM_CONSTINIT shm::Next<int (*)(const char *, const struct utimbuf *)> next_utime SHM_NEXT("utime");
SHM_CONSTINIT shm::Next<int (*)(const char *, const struct timeval *)> next_utimes SHM_NEXT("utimes");
SHM_CONSTINIT shm::Next<int (*)(const char *, const struct timeval *)> next_lutimes SHM_NEXT("lutimes");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, const struct timespec *, int)> next_utimensat SHM_NEXT("utimensat");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, const struct timeval *)> next_futimesat SHM_NEXT("futimesat");
#ifdef SHM_TIME64_ROUTES
SHM_CONSTINIT shm::Next<int (*)(const char *, const void *)> next_utime64 SHM_NEXT("__utime64");
SHM_CONSTINIT shm::Next<int (*)(const char *, const void *)> next_utimes64 SHM_NEXT("__utimes64");
SHM_CONSTINIT shm::Next<int (*)(const char *, const void *)> next_lutimes64 SHM_NEXT("__lutimes64");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, const void *, int)> next_utimensat64 SHM_NEXT("__utimensat64");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, const void *)> next_futimesat64 SHM_NEXT("__futimesat64");
#endif
// Two strings come first here: the file's path, then the attribute's name. Only the first names a
// file.
SHM_CONSTINIT shm::Next<int (*)(const char *, const char *, const void *, size_t, int)>
    next_setxattr SHM_NEXT("setxattr");
SHM_CONSTINIT shm::Next<int (*)(const char *, const char *, const void *, size_t, int)>
    next_lsetxattr SHM_NEXT("lsetxattr");
SHM_CONSTINIT shm::Next<int (*)(const char *, const char *)> next_removexattr SHM_NEXT("removexattr");
SHM_CONSTINIT shm::Next<int (*)(const char *, const char *)> next_lremovexattr SHM_NEXT("lremovexattr");
} // namespace

using wide::path_first, wide::path_second;

// For a path that moves, the mode must land on the moved file: in instance foo, /dev/shm/shm-a
// stands for /dev/shm/snap.foo.shm-a. Calls that take a descriptor, such as fchmod, have no path
// to move.
SHM_EXPORT int chmod(const char *path, mode_t mode) { return path_first(next_chmod, path, mode); }
SHM_EXPORT int lchmod(const char *path, mode_t mode) { return path_first(next_lchmod, path, mode); }
// The path follows the descriptor, which has to go along with it: a relative name like shm-a is a
// shared-memory file only when dirfd is /dev/shm.
SHM_EXPORT int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
  return path_second(next_fchmodat, dirfd, path, mode, flags);
}
SHM_EXPORT int chown(const char *path, uid_t owner, gid_t group) { return path_first(next_chown, path, owner, group); }
// Acts on a symlink itself where chown follows it, so it needs its own next function; sending it
// to chown's would change the target's owner.
SHM_EXPORT int lchown(const char *path, uid_t owner, gid_t group) {
  return path_first(next_lchown, path, owner, group);
}
// The flags go on as given, since AT_SYMLINK_NOFOLLOW decides between a link and its target.
SHM_EXPORT int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags) {
  return path_second(next_fchownat, dirfd, path, owner, group, flags);
}

SHM_EXPORT int truncate(const char *path, off_t length) { return path_first(next_truncate, path, length); }
// With a 32-bit off_t, a length of 5368709120 (5 GiB) sent through truncate would be cut to
// 1073741824 (1 GiB).
SHM_EXPORT int truncate64(const char *path, off64_t length) { return path_first(next_truncate64, path, length); }

// A null times is a valid request for the current time, so it is handed on and not rejected.
SHM_EXPORT int utime(const char *path, const struct utimbuf *times) { return path_first(next_utime, path, times); }
SHM_EXPORT int utimes(const char *path, const struct timeval times[2]) { return path_first(next_utimes, path, times); }
SHM_EXPORT int lutimes(const char *path, const struct timeval times[2]) {
  return path_first(next_lutimes, path, times);
}
// The nanosecond fields may hold UTIME_NOW or UTIME_OMIT instead of a time, so the array is passed
// on uninterpreted.
SHM_EXPORT int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
  return path_second(next_utimensat, dirfd, path, times, flags);
}
SHM_EXPORT int futimesat(int dirfd, const char *path, const struct timeval times[2]) {
  return path_second(next_futimesat, dirfd, path, times);
}
#ifdef SHM_TIME64_ROUTES
// The time structure must reach the 64-bit-time function: the plain utime of such a 32-bit target
// would read it with the wrong layout.
SHM_EXPORT int __utime64(const char *path, const void *times) { return path_first(next_utime64, path, times); }
SHM_EXPORT int __utimes64(const char *path, const void *times) { return path_first(next_utimes64, path, times); }
SHM_EXPORT int __lutimes64(const char *path, const void *times) { return path_first(next_lutimes64, path, times); }
SHM_EXPORT int __utimensat64(int dirfd, const char *path, const void *times, int flags) {
  return path_second(next_utimensat64, dirfd, path, times, flags);
}
SHM_EXPORT int __futimesat64(int dirfd, const char *path, const void *times) {
  return path_second(next_futimesat64, dirfd, path, times);
}
#endif

// The value is size bytes, not a terminated string, so the size must travel with it. Swapping path
// and name would still compile, and the attribute's name would then be treated as the file's path.
SHM_EXPORT int setxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  return path_first(next_setxattr, path, name, value, size, flags);
}
SHM_EXPORT int lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  return path_first(next_lsetxattr, path, name, value, size, flags);
}
SHM_EXPORT int removexattr(const char *path, const char *name) { return path_first(next_removexattr, path, name); }
// Removes the attribute from a symlink itself, as lsetxattr sets it there.
SHM_EXPORT int lremovexattr(const char *path, const char *name) { return path_first(next_lremovexattr, path, name); }

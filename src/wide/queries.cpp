// SPDX-License-Identifier: MIT
// Routes that ask about a file by its name: the stat family, access, the
// figures of its file system, its extended attributes, watches on it and
// handles for it.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "rows.h"
#include "wide/view.h"

// The forms that programs built against glibc before 2.33 call (with the
// layout version first), and those of 32-bit programs built with 64-bit
// time. Current headers declare neither.
extern "C" {
int __xstat(int, const char *, struct stat *);
int __xstat64(int, const char *, struct stat64 *);
int __lxstat(int, const char *, struct stat *);
int __lxstat64(int, const char *, struct stat64 *);
int __fxstatat(int, int, const char *, struct stat *, int);
int __fxstatat64(int, int, const char *, struct stat64 *, int);
int __stat64_time64(const char *, void *);
int __lstat64_time64(const char *, void *);
int __fstatat64_time64(int, const char *, void *, int);
}

namespace {
SHM_CONSTINIT shm::Next<int (*)(const char *, struct stat *)> next_stat SHM_NEXT("stat");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct stat64 *)> next_stat64 SHM_NEXT("stat64");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct stat *)> next_lstat SHM_NEXT("lstat");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct stat64 *)> next_lstat64 SHM_NEXT("lstat64");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, struct stat *, int)> next_fstatat SHM_NEXT("fstatat");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, struct stat64 *, int)> next_fstatat64 SHM_NEXT("fstatat64");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, int, unsigned, struct statx *)> next_statx SHM_NEXT("statx");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, struct stat *)> next_xstat SHM_NEXT("__xstat");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, struct stat64 *)> next_xstat64 SHM_NEXT("__xstat64");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, struct stat *)> next_lxstat SHM_NEXT("__lxstat");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, struct stat64 *)> next_lxstat64 SHM_NEXT("__lxstat64");
SHM_CONSTINIT shm::Next<int (*)(int, int, const char *, struct stat *, int)> next_fxstatat SHM_NEXT("__fxstatat");
SHM_CONSTINIT shm::Next<int (*)(int, int, const char *, struct stat64 *, int)> next_fxstatat64 SHM_NEXT("__fxstatat64");
#ifdef SHM_TIME64_ROUTES
SHM_CONSTINIT shm::Next<int (*)(const char *, void *)> next_stat64_time64 SHM_NEXT("__stat64_time64");
SHM_CONSTINIT shm::Next<int (*)(const char *, void *)> next_lstat64_time64 SHM_NEXT("__lstat64_time64");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, void *, int)> next_fstatat64_time64 SHM_NEXT("__fstatat64_time64");
#endif
SHM_CONSTINIT shm::Next<int (*)(const char *, int)> next_access SHM_NEXT("access");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, int, int)> next_faccessat SHM_NEXT("faccessat");
SHM_CONSTINIT shm::Next<int (*)(const char *, int)> next_euidaccess SHM_NEXT("euidaccess");
SHM_CONSTINIT shm::Next<int (*)(const char *, int)> next_eaccess SHM_NEXT("eaccess");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct statfs *)> next_statfs SHM_NEXT("statfs");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct statfs *)> next___statfs SHM_NEXT("__statfs");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct statfs64 *)> next_statfs64 SHM_NEXT("statfs64");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct statvfs *)> next_statvfs SHM_NEXT("statvfs");
SHM_CONSTINIT shm::Next<int (*)(const char *, struct statvfs64 *)> next_statvfs64 SHM_NEXT("statvfs64");
SHM_CONSTINIT shm::Next<long (*)(const char *, int)> next_pathconf SHM_NEXT("pathconf");
SHM_CONSTINIT shm::Next<ssize_t (*)(const char *, const char *, void *, size_t)> next_getxattr SHM_NEXT("getxattr");
SHM_CONSTINIT shm::Next<ssize_t (*)(const char *, const char *, void *, size_t)> next_lgetxattr SHM_NEXT("lgetxattr");
SHM_CONSTINIT shm::Next<ssize_t (*)(const char *, char *, size_t)> next_listxattr SHM_NEXT("listxattr");
SHM_CONSTINIT shm::Next<ssize_t (*)(const char *, char *, size_t)> next_llistxattr SHM_NEXT("llistxattr");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, uint32_t)> next_inotify_add_watch SHM_NEXT("inotify_add_watch");
SHM_CONSTINIT shm::Next<int (*)(int, unsigned, uint64_t, int, const char *)>
    next_fanotify_mark SHM_NEXT("fanotify_mark");
SHM_CONSTINIT shm::Next<key_t (*)(const char *, int)> next_ftok SHM_NEXT("ftok");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, struct file_handle *, int *, int)>
    next_name_to_handle_at SHM_NEXT("name_to_handle_at");
} // namespace

using wide::path_first, wide::path_second;

namespace {

#ifdef SHM_TIME64_ROUTES
// The prefix of glibc's struct stat with 64-bit times and offsets, which
// the time64 forms fill (libc's headers name it only for a program built
// with 64-bit time, which this library is not).
struct stat_time64 {
  dev_t st_dev;
  ino64_t st_ino;
  mode_t st_mode;
  nlink_t st_nlink;
  uid_t st_uid;
  gid_t st_gid;
  dev_t st_rdev;
  off64_t st_size;
};
#endif

// A symlink's own size, as a stat that does not follow it reports it: the
// length of its target as readlink shows it back, so that a link whose
// target was moved is as long as the name the program gave it. Anything
// else costs the test of its type; a link too short to hold a moved name,
// one comparison more.
template <typename Type, typename Size>
[[gnu::always_inline]] inline void show_link_size(Type type, Size &size, int dirfd, const char *path) {
  if (__builtin_expect(S_ISLNK(type) && size >= Size{wide::shortest_moved_target}, 0))
    size = static_cast<Size>(wide::shown_link_size(dirfd, path, static_cast<size_t>(size)));
}

// The result of a call of the stat family that can report a symlink itself,
// on `info` (a struct stat of any layout) for `path` from `dirfd`, with a
// symlink's size shown as above.
template <typename Info>
[[gnu::always_inline]] inline int link_sized(int result, Info *info, int dirfd, const char *path) {
  if (result == 0)
    show_link_size(info->st_mode, info->st_size, dirfd, path);
  return result;
}

} // namespace

SHM_EXPORT int stat(const char *path, struct stat *buf) { return path_first(next_stat, path, buf); }
SHM_EXPORT int stat64(const char *path, struct stat64 *buf) { return path_first(next_stat64, path, buf); }
SHM_EXPORT int lstat(const char *path, struct stat *buf) {
  return shm::forward(next_lstat, path, [buf](auto next, const char *moved) {
    return link_sized(next(moved, buf), buf, AT_FDCWD, moved);
  });
}
SHM_EXPORT int lstat64(const char *path, struct stat64 *buf) {
  return shm::forward(next_lstat64, path, [buf](auto next, const char *moved) {
    return link_sized(next(moved, buf), buf, AT_FDCWD, moved);
  });
}
SHM_EXPORT int fstatat(int dirfd, const char *path, struct stat *buf, int flags) {
  return shm::forward(
      next_fstatat, path,
      [=](auto next, const char *moved) { return link_sized(next(dirfd, moved, buf, flags), buf, dirfd, moved); },
      shm::Form::path, dirfd);
}
SHM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) {
  return shm::forward(
      next_fstatat64, path,
      [=](auto next, const char *moved) { return link_sized(next(dirfd, moved, buf, flags), buf, dirfd, moved); },
      shm::Form::path, dirfd);
}
// The size only where the call reports it.
SHM_EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf) {
  return shm::forward(
      next_statx, path,
      [=](auto next, const char *moved) {
        const int result = next(dirfd, moved, flags, mask, buf);
        if (result == 0 && (buf->stx_mask & (STATX_TYPE | STATX_SIZE)) == (STATX_TYPE | STATX_SIZE))
          show_link_size(buf->stx_mode, buf->stx_size, dirfd, moved);
        return result;
      },
      shm::Form::path, dirfd);
}

SHM_EXPORT int __xstat(int version, const char *path, struct stat *buf) {
  return wide::path_after(next_xstat, version, path, buf);
}
SHM_EXPORT int __xstat64(int version, const char *path, struct stat64 *buf) {
  return wide::path_after(next_xstat64, version, path, buf);
}
// Whatever the layout version, a successful call has filled a struct stat
// (stat64), but for __lxstat with the kernel's own version on 32-bit
// targets: there st_mode's place holds a symlink's device number, 0, so no
// symlink is seen in it (and a link is shown only when it still is as long
// as st_size's place says).
SHM_EXPORT int __lxstat(int version, const char *path, struct stat *buf) {
  return shm::forward(next_lxstat, path, [=](auto next, const char *moved) {
    return link_sized(next(version, moved, buf), buf, AT_FDCWD, moved);
  });
}
SHM_EXPORT int __lxstat64(int version, const char *path, struct stat64 *buf) {
  return shm::forward(next_lxstat64, path, [=](auto next, const char *moved) {
    return link_sized(next(version, moved, buf), buf, AT_FDCWD, moved);
  });
}
SHM_EXPORT int __fxstatat(int version, int dirfd, const char *path, struct stat *buf, int flags) {
  return shm::forward(
      next_fxstatat, path,
      [=](auto next, const char *moved) {
        return link_sized(next(version, dirfd, moved, buf, flags), buf, dirfd, moved);
      },
      shm::Form::path, dirfd);
}
SHM_EXPORT int __fxstatat64(int version, int dirfd, const char *path, struct stat64 *buf, int flags) {
  return shm::forward(
      next_fxstatat64, path,
      [=](auto next, const char *moved) {
        return link_sized(next(version, dirfd, moved, buf, flags), buf, dirfd, moved);
      },
      shm::Form::path, dirfd);
}
#ifdef SHM_TIME64_ROUTES
SHM_EXPORT int __stat64_time64(const char *path, void *buf) { return path_first(next_stat64_time64, path, buf); }
SHM_EXPORT int __lstat64_time64(const char *path, void *buf) {
  return shm::forward(next_lstat64_time64, path, [buf](auto next, const char *moved) {
    return link_sized(next(moved, buf), static_cast<stat_time64 *>(buf), AT_FDCWD, moved);
  });
}
SHM_EXPORT int __fstatat64_time64(int dirfd, const char *path, void *buf, int flags) {
  return shm::forward(
      next_fstatat64_time64, path,
      [=](auto next, const char *moved) {
        return link_sized(next(dirfd, moved, buf, flags), static_cast<stat_time64 *>(buf), dirfd, moved);
      },
      shm::Form::path, dirfd);
}
#endif

SHM_EXPORT int access(const char *path, int mode) { return path_first(next_access, path, mode); }
SHM_EXPORT int faccessat(int dirfd, const char *path, int mode, int flags) {
  return path_second(next_faccessat, dirfd, path, mode, flags);
}
SHM_EXPORT int euidaccess(const char *path, int mode) { return path_first(next_euidaccess, path, mode); }
SHM_EXPORT int eaccess(const char *path, int mode) { return path_first(next_eaccess, path, mode); }

SHM_EXPORT int statfs(const char *path, struct statfs *buf) { return path_first(next_statfs, path, buf); }
SHM_EXPORT int __statfs(const char *path, struct statfs *buf) { return path_first(next___statfs, path, buf); }
SHM_EXPORT int statfs64(const char *path, struct statfs64 *buf) { return path_first(next_statfs64, path, buf); }
SHM_EXPORT int statvfs(const char *path, struct statvfs *buf) { return path_first(next_statvfs, path, buf); }
SHM_EXPORT int statvfs64(const char *path, struct statvfs64 *buf) { return path_first(next_statvfs64, path, buf); }
SHM_EXPORT long pathconf(const char *path, int name) { return path_first(next_pathconf, path, name); }

SHM_EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size) {
  return path_first(next_getxattr, path, name, value, size);
}
SHM_EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
  return path_first(next_lgetxattr, path, name, value, size);
}
SHM_EXPORT ssize_t listxattr(const char *path, char *list, size_t size) {
  return path_first(next_listxattr, path, list, size);
}
SHM_EXPORT ssize_t llistxattr(const char *path, char *list, size_t size) {
  return path_first(next_llistxattr, path, list, size);
}

SHM_EXPORT int inotify_add_watch(int fd, const char *path, uint32_t mask) {
  return wide::path_after(next_inotify_add_watch, fd, path, mask);
}
SHM_EXPORT int name_to_handle_at(int dirfd, const char *path, struct file_handle *handle, int *mount_id, int flags) {
  return path_second(next_name_to_handle_at, dirfd, path, handle, mount_id, flags);
}
// The path comes last, a relative one taken from the descriptor before it
// (AT_FDCWD: the working directory). With no path the mark is on that
// descriptor itself, passed as it is.
SHM_EXPORT int fanotify_mark(int fd, unsigned flags, uint64_t mask, int dirfd, const char *path) {
  return shm::forward(
      next_fanotify_mark, path, [&](auto next, const char *moved) { return next(fd, flags, mask, dirfd, moved); },
      shm::Form::path, dirfd);
}
// The key is made of the file's inode and device, so the moved file's.
SHM_EXPORT key_t ftok(const char *path, int id) { return path_first(next_ftok, path, id); }

// SPDX-License-Identifier: MIT
// Part of the recorder preloaded behind the library: the path routes, each
// recording its name and the paths that reached it, then returning 0 (a null
// pointer for the routes that return one) without touching anything. Only
// the path arguments are declared, at their places; the others are never
// read. No libc header is included here, since it would declare these
// functions with their real signatures.
extern "C" void shm_test_record_paths(const char *name, const char *first, const char *second);

// The digits in each macro's name are the zero-based positions of the path arguments, so a new
// route must be matched to the macro by its real prototype. Here chmod(path, mode) puts its path
// at 0, and the mode that follows is left undeclared. The # operator turns the argument into text
// without expanding it, so PATH_0(stat) records "stat", while extern "C" keeps the symbol
// unmangled so that calls to stat can bind to it. The null second path marks a route with one
// path. Returning long lets the same zero serve as an int result and as a null pointer, as for
// opendir.
#define PATH_0(name)                                                                                                   \
  extern "C" long name(const char *path) {                                                                             \
    shm_test_record_paths(#name, path, nullptr);                                                                       \
    return 0;                                                                                                          \
  }
// The unnamed long takes up the slot ahead of the path: a directory descriptor in fstatat(dirfd,
// path, ...), a layout version in __xstat(version, path, ...). Without it the recorder would be
// handed that integer as a string pointer.
#define PATH_1(name)                                                                                                   \
  extern "C" long name(long, const char *path) {                                                                       \
    shm_test_record_paths(#name, path, nullptr);                                                                       \
    return 0;                                                                                                          \
  }
// Two integers come before the path, as in __fxstatat(version, dirfd, path, ...), which puts the
// path at position 2. Neither integer is recorded.
#define PATH_2(name)                                                                                                   \
  extern "C" long name(long, long, const char *path) {                                                                 \
    shm_test_record_paths(#name, path, nullptr);                                                                       \
    return 0;                                                                                                          \
  }
// Both paths are passed on in call order, so rename(old, new) records old and then new. For
// symlink the first string is the link's target text and the second is the link being made.
#define PATHS_0_1(name)                                                                                                \
  extern "C" long name(const char *first, const char *second) {                                                        \
    shm_test_record_paths(#name, first, second);                                                                       \
    return 0;                                                                                                          \
  }
// This is the shape of symlinkat(target, dirfd, link): the target has no descriptor of its own, so
// the only one sits between the two strings.
#define PATHS_0_2(name)                                                                                                \
  extern "C" long name(const char *first, long, const char *second) {                                                  \
    shm_test_record_paths(#name, first, second);                                                                       \
    return 0;                                                                                                          \
  }
// Each path follows its own descriptor, as in linkat(olddirfd, old, newdirfd, new, flags), so the
// strings sit at 1 and 3. The trailing flags of linkat and renameat2 need no parameter, which lets
// renameat share this shape.
#define PATHS_1_3(name)                                                                                                \
  extern "C" long name(long, const char *first, long, const char *second) {                                            \
    shm_test_record_paths(#name, first, second);                                                                       \
    return 0;                                                                                                          \
  }

// clang-format off
PATH_0(stat) PATH_0(stat64) PATH_0(lstat) PATH_0(lstat64) PATH_1(fstatat) PATH_1(fstatat64) PATH_1(statx)
PATH_1(__xstat) PATH_1(__xstat64) PATH_1(__lxstat) PATH_1(__lxstat64) PATH_2(__fxstatat) PATH_2(__fxstatat64)
PATH_0(__stat64_time64) PATH_0(__lstat64_time64) PATH_1(__fstatat64_time64)
PATH_0(access) PATH_1(faccessat) PATH_0(euidaccess) PATH_0(eaccess)
PATH_0(chmod) PATH_1(fchmodat) PATH_0(chown) PATH_0(lchown) PATH_1(fchownat) PATH_0(truncate) PATH_0(truncate64)
PATH_0(utime) PATH_0(utimes) PATH_0(lutimes) PATH_1(utimensat) PATH_1(futimesat)
PATH_0(__utime64) PATH_0(__utimes64) PATH_0(__lutimes64) PATH_1(__utimensat64) PATH_1(__futimesat64)
PATHS_0_1(link) PATHS_1_3(linkat) PATHS_0_1(rename) PATHS_1_3(renameat) PATHS_1_3(renameat2)
PATHS_0_1(symlink) PATHS_0_2(symlinkat)
PATH_0(mkdir) PATH_1(mkdirat) PATH_0(rmdir) PATH_0(chdir) PATH_0(opendir) PATH_0(scandir) PATH_0(scandir64)
PATH_0(mkfifo) PATH_1(mkfifoat) PATH_0(mknod) PATH_1(mknodat) PATH_1(__xmknod) PATH_2(__xmknodat)
PATH_0(statfs) PATH_0(statfs64) PATH_0(statvfs) PATH_0(statvfs64) PATH_0(pathconf)
PATH_0(getxattr) PATH_0(lgetxattr) PATH_0(setxattr) PATH_0(lsetxattr) PATH_0(listxattr) PATH_0(llistxattr)
PATH_0(removexattr) PATH_0(lremovexattr) PATH_1(inotify_add_watch) PATH_1(name_to_handle_at)
PATH_0(mkdtemp) PATH_0(glob) PATH_0(glob64) PATH_0(__glob64_time64)
PATH_0(realpath) PATH_0(__realpath_chk) PATH_0(canonicalize_file_name)
PATH_0(readlink) PATH_0(__readlink_chk) PATH_1(readlinkat) PATH_1(__readlinkat_chk)
    // clang-format on

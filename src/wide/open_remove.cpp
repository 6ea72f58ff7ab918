// SPDX-License-Identifier: MIT
// The other routes by which a program's own code opens, creates or removes a
// file through libc, for the wide library: the 64-bit-offset, fortified and
// directory-relative forms of open, creat, unlinkat, remove, the stdio opens,
// POSIX shared memory and the mkstemp family. open and unlink themselves are
// interpose.cpp's, shared with the default library.
//
// Each entry point is one row: its next definition and how its arguments are
// handed on, through the helpers of rows.h.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <initializer_list>

#include "rows.h"

namespace {

using open_fn = int (*)(const char *, int, ...);
using open_2_fn = int (*)(const char *, int);
using openat_fn = int (*)(int, const char *, int, ...);
using openat_2_fn = int (*)(int, const char *, int);
using creat_fn = int (*)(const char *, mode_t);
using unlinkat_fn = int (*)(int, const char *, int);
using path_fn = int (*)(const char *);
using fopen_fn = FILE *(*)(const char *, const char *);
using freopen_fn = FILE *(*)(const char *, const char *, FILE *);
using shm_open_fn = int (*)(const char *, int, mode_t);
using mkstemp_fn = int (*)(char *);
using mkstemp_int_fn = int (*)(char *, int);
using mkostemps_fn = int (*)(char *, int, int);

SHM_CONSTINIT shm::Next<open_fn> next_open64 SHM_NEXT("open64");
SHM_CONSTINIT shm::Next<open_fn> next___open SHM_NEXT("__open");
SHM_CONSTINIT shm::Next<open_fn> next___open64 SHM_NEXT("__open64");
SHM_CONSTINIT shm::Next<open_2_fn> next_open_2 SHM_NEXT("__open_2");
SHM_CONSTINIT shm::Next<open_2_fn> next_open64_2 SHM_NEXT("__open64_2");
SHM_CONSTINIT shm::Next<openat_fn> next_openat SHM_NEXT("openat");
SHM_CONSTINIT shm::Next<openat_fn> next_openat64 SHM_NEXT("openat64");
SHM_CONSTINIT shm::Next<openat_2_fn> next_openat_2 SHM_NEXT("__openat_2");
SHM_CONSTINIT shm::Next<openat_2_fn> next_openat64_2 SHM_NEXT("__openat64_2");
SHM_CONSTINIT shm::Next<creat_fn> next_creat SHM_NEXT("creat");
SHM_CONSTINIT shm::Next<creat_fn> next_creat64 SHM_NEXT("creat64");
SHM_CONSTINIT shm::Next<unlinkat_fn> next_unlinkat SHM_NEXT("unlinkat");
SHM_CONSTINIT shm::Next<path_fn> next_remove SHM_NEXT("remove");
SHM_CONSTINIT shm::Next<fopen_fn> next_fopen SHM_NEXT("fopen");
SHM_CONSTINIT shm::Next<fopen_fn> next_fopen64 SHM_NEXT("fopen64");
SHM_CONSTINIT shm::Next<freopen_fn> next_freopen SHM_NEXT("freopen");
SHM_CONSTINIT shm::Next<freopen_fn> next_freopen64 SHM_NEXT("freopen64");
SHM_CONSTINIT shm::Next<shm_open_fn> next_shm_open SHM_NEXT("shm_open");
SHM_CONSTINIT shm::Next<path_fn> next_shm_unlink SHM_NEXT("shm_unlink");
SHM_CONSTINIT shm::Next<mkstemp_fn> next_mkstemp SHM_NEXT("mkstemp");
SHM_CONSTINIT shm::Next<mkstemp_fn> next_mkstemp64 SHM_NEXT("mkstemp64");
SHM_CONSTINIT shm::Next<mkstemp_int_fn> next_mkostemp SHM_NEXT("mkostemp");
SHM_CONSTINIT shm::Next<mkstemp_int_fn> next_mkostemp64 SHM_NEXT("mkostemp64");
SHM_CONSTINIT shm::Next<mkstemp_int_fn> next_mkstemps SHM_NEXT("mkstemps");
SHM_CONSTINIT shm::Next<mkstemp_int_fn> next_mkstemps64 SHM_NEXT("mkstemps64");
SHM_CONSTINIT shm::Next<mkostemps_fn> next_mkostemps SHM_NEXT("mkostemps");
SHM_CONSTINIT shm::Next<mkostemps_fn> next_mkostemps64 SHM_NEXT("mkostemps64");
SHM_CONSTINIT shm::Next<char *(*)(char *)> next_mktemp SHM_NEXT("mktemp");
SHM_CONSTINIT shm::Next<char *(*)(const char *, const char *)> next_tempnam SHM_NEXT("tempnam");

// Whether `path` is a folder, as this library's stat sees it.
bool is_folder(const char *path) {
  const int saved_errno = errno;
  struct stat info;
  const bool folder = stat(path, &info) == 0 && S_ISDIR(info.st_mode);
  errno = saved_errno;
  return folder;
}

// Whether a folder that tempnam may choose could be one this library moves.
bool may_move(const char *folder) { return folder != nullptr && wide::may_move(folder); }

// The folder that tempnam makes its name in, chosen as libc chooses it
// (TMPDIR when that is a folder, else the caller's, else P_tmpdir), as this
// library's stat sees them; null with ENOENT when none is a folder. (The
// loader removes TMPDIR from the environment of set-user-ID programs, as
// libc's secure_getenv would.)
const char *chosen_folder(const char *tmpdir, const char *dir) {
  for (const char *folder : {tmpdir, dir, static_cast<const char *>(P_tmpdir)})
    if (folder != nullptr && is_folder(folder))
      return folder;
  errno = ENOENT;
  return nullptr;
}

// tempnam's name in such a folder, made as libc makes it: the folder without
// its trailing slashes, a slash, at most five bytes of the prefix ("file"
// when there is none), six letters that name no file, found by mktemp.
char *made_up_name(const char *folder, const char *prefix) {
  size_t folder_len = strlen(folder);
  while (folder_len > 1 && folder[folder_len - 1] == '/')
    --folder_len;
  if (prefix == nullptr || *prefix == 0)
    prefix = "file";
  const size_t prefix_len = strnlen(prefix, 5);
  if (folder_len + prefix_len + 8 > FILENAME_MAX) {
    errno = EINVAL; // as libc refuses a name longer than its buffer
    return nullptr;
  }
  char templ[folder_len + prefix_len + 8];
  memcpy(templ, folder, folder_len);
  templ[folder_len] = '/';
  memcpy(templ + folder_len + 1, prefix, prefix_len);
  memcpy(templ + folder_len + 1 + prefix_len, "XXXXXX", 7);
  return *mktemp(templ) != 0 ? strdup(templ) : nullptr;
}
} // namespace

SHM_EXPORT int open64(const char *pathname, int flags, ...) {
  SHM_CREATION_MODE(mode, flags);
  return wide::path_first(next_open64, pathname, flags, mode);
}

SHM_EXPORT int openat(int dirfd, const char *pathname, int flags, ...) {
  SHM_CREATION_MODE(mode, flags);
  return wide::path_second(next_openat, dirfd, pathname, flags, mode);
}

SHM_EXPORT int openat64(int dirfd, const char *pathname, int flags, ...) {
  SHM_CREATION_MODE(mode, flags);
  return wide::path_second(next_openat64, dirfd, pathname, flags, mode);
}

// libc's own names for open and open64, which some programs call.
SHM_EXPORT int __open(const char *pathname, int flags, ...) {
  SHM_CREATION_MODE(mode, flags);
  return wide::path_first(next___open, pathname, flags, mode);
}
SHM_EXPORT int __open64(const char *pathname, int flags, ...) {
  SHM_CREATION_MODE(mode, flags);
  return wide::path_first(next___open64, pathname, flags, mode);
}

// The fortified forms go on to their own next definitions, so that libc's
// checks (O_CREAT without a mode) still apply.
SHM_EXPORT int __open_2(const char *pathname, int flags) { return wide::path_first(next_open_2, pathname, flags); }
SHM_EXPORT int __open64_2(const char *pathname, int flags) { return wide::path_first(next_open64_2, pathname, flags); }
SHM_EXPORT int __openat_2(int dirfd, const char *pathname, int flags) {
  return wide::path_second(next_openat_2, dirfd, pathname, flags);
}
SHM_EXPORT int __openat64_2(int dirfd, const char *pathname, int flags) {
  return wide::path_second(next_openat64_2, dirfd, pathname, flags);
}

SHM_EXPORT int creat(const char *pathname, mode_t mode) { return wide::path_first(next_creat, pathname, mode); }
SHM_EXPORT int creat64(const char *pathname, mode_t mode) { return wide::path_first(next_creat64, pathname, mode); }

SHM_EXPORT int unlinkat(int dirfd, const char *pathname, int flags) {
  return wide::path_second(next_unlinkat, dirfd, pathname, flags);
}
SHM_EXPORT int remove(const char *pathname) { return wide::path_first(next_remove, pathname); }

SHM_EXPORT FILE *fopen(const char *pathname, const char *mode) { return wide::path_first(next_fopen, pathname, mode); }
SHM_EXPORT FILE *fopen64(const char *pathname, const char *mode) {
  return wide::path_first(next_fopen64, pathname, mode);
}
// A null path reopens the stream itself; it is handed on as it is.
SHM_EXPORT FILE *freopen(const char *pathname, const char *mode, FILE *stream) {
  return wide::path_first(next_freopen, pathname, mode, stream);
}
SHM_EXPORT FILE *freopen64(const char *pathname, const char *mode, FILE *stream) {
  return wide::path_first(next_freopen64, pathname, mode, stream);
}

SHM_EXPORT int shm_open(const char *name, int flags, mode_t mode) {
  return wide::path_first<shm::Form::shm_object>(next_shm_open, name, flags, mode);
}
SHM_EXPORT int shm_unlink(const char *name) { return wide::path_first<shm::Form::shm_object>(next_shm_unlink, name); }

SHM_EXPORT int mkstemp(char *templ) { return wide::make_temporary(next_mkstemp, templ); }
SHM_EXPORT int mkstemp64(char *templ) { return wide::make_temporary(next_mkstemp64, templ); }
SHM_EXPORT int mkostemp(char *templ, int flags) { return wide::make_temporary(next_mkostemp, templ, flags); }
SHM_EXPORT int mkostemp64(char *templ, int flags) { return wide::make_temporary(next_mkostemp64, templ, flags); }
SHM_EXPORT int mkstemps(char *templ, int suffixlen) { return wide::make_temporary(next_mkstemps, templ, suffixlen); }
SHM_EXPORT int mkstemps64(char *templ, int suffixlen) {
  return wide::make_temporary(next_mkstemps64, templ, suffixlen);
}
SHM_EXPORT int mkostemps(char *templ, int suffixlen, int flags) {
  return wide::make_temporary(next_mkostemps, templ, suffixlen, flags);
}
SHM_EXPORT int mkostemps64(char *templ, int suffixlen, int flags) {
  return wide::make_temporary(next_mkostemps64, templ, suffixlen, flags);
}

SHM_EXPORT char *mktemp(char *templ) { return wide::make_temporary(next_mktemp, templ); }
// When TMPDIR or the caller's folder may move, the folder is chosen and the
// name made here: libc would look at each with its own stat, under the name
// as written.
SHM_EXPORT char *tempnam(const char *dir, const char *prefix) {
  const char *tmpdir = getenv("TMPDIR");
  if (!may_move(tmpdir) && !may_move(dir))
    return wide::path_first(next_tempnam, dir, prefix);
  const char *folder = chosen_folder(tmpdir, dir);
  return folder != nullptr ? made_up_name(folder, prefix) : nullptr;
}

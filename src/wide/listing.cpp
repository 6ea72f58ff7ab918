// SPDX-License-Identifier: MIT
// Routes that list directories: the readdir family shows this instance's
// moved names in /dev/shm as their generic names (view.h); scandir and glob
// are built on the library's own directory functions, so that the caller's
// filter and compare functions, and every pattern glob expands (braces, ~,
// /dev/shm itself), see the generic names while every path that reaches the
// kernel is moved.
#include "rows.h"
#include "wide/view.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// The forms of 32-bit programs built with 64-bit time: glob64_t's layout,
// with stat callbacks that take the 64-bit-time stat.
int __glob64_time64(const char *, int, int (*)(const char *, int), glob64_t *);
int __stat64_time64(const char *, void *);
int __lstat64_time64(const char *, void *);
}

namespace {
using glob_error = int (*)(const char *, int);
template <typename Dirent> using entry_filter = int (*)(const Dirent *);
template <typename Dirent> using entry_compare = int (*)(const Dirent **, const Dirent **);

// readdir runs once per entry, so its cache starts out holding a function that
// looks the next definition up, stores it and calls it: every later call
// only loads the cache and calls what it holds.
template <typename Dirent> struct EntryNext {
  const char *symbol;
  std::atomic<Dirent *(*)(DIR *)> function;
};
template <typename Dirent, EntryNext<Dirent> &next> [[gnu::cold]] Dirent *first_read(DIR *stream) {
  const auto function = reinterpret_cast<Dirent *(*)(DIR *)>(dlsym(RTLD_NEXT, next.symbol));
  if (function == nullptr) {
    errno = ENOSYS; // and looked up again on the next call
    return nullptr;
  }
  next.function.store(function, std::memory_order_relaxed);
  return function(stream);
}
SHM_CONSTINIT EntryNext<struct dirent> next_readdir [[gnu::used]]{"readdir", first_read<struct dirent, next_readdir>};
SHM_CONSTINIT EntryNext<struct dirent64> next_readdir64
    [[gnu::used]]{"readdir64", first_read<struct dirent64, next_readdir64>};
SHM_CONSTINIT shm::Next<int (*)(DIR *, struct dirent *, struct dirent **)> next_readdir_r SHM_NEXT("readdir_r");
SHM_CONSTINIT shm::Next<int (*)(DIR *, struct dirent64 *, struct dirent64 **)> next_readdir64_r SHM_NEXT("readdir64_r");

// The next entry, shown as the program must see it.
template <typename Dirent> Dirent *entry(EntryNext<Dirent> &next, DIR *stream) {
  return wide::shown_entry(stream, next.function.load(std::memory_order_relaxed)(stream));
}

// Likewise into the caller's entry; an error number, as readdir_r returns.
template <typename Fn, typename Dirent>
int entry_into(shm::Next<Fn> &next, DIR *stream, Dirent *into, Dirent **result) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return ENOSYS;
  const int error = function(stream, into, result);
  if (error == 0 && *result != nullptr)
    wide::show_entry(stream, (*result)->d_name);
  return error;
}

// A stream on `path` relative to `dirfd`, opened as opendir opens one, through
// this library's own openat64.
DIR *opened_at(int dirfd, const char *path) {
  const int fd = openat64(dirfd, path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  DIR *stream = fdopendir(fd);
  if (stream == nullptr) {
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return stream;
}

// scandir as glibc's, over entries read by `read` (this library's readdir or
// readdir64): a copy of each entry the filter keeps, sorted by `compare`; on
// failure nothing is kept, the stream is closed and -1 returned with errno
// set; on success errno is as it was.
template <typename Dirent, typename Read>
int scanned(DIR *stream, Dirent ***list, entry_filter<Dirent> filter, entry_compare<Dirent> compare, Read read) {
  if (stream == nullptr)
    return -1;
  const int saved_errno = errno;
  errno = 0;
  Dirent **names = nullptr;
  size_t count = 0, room = 0;
  while (Dirent *found = read(stream)) {
    if (filter != nullptr) {
      const int selected = filter(found);
      errno = 0; // a filter that keeps an entry may still have set errno
      if (selected == 0)
        continue;
    }
    if (count == room) {
      // (Grown by hand: one import fewer for every process to bind.)
      const size_t larger = room == 0 ? 10 : room * 2;
      auto **grown = static_cast<Dirent **>(malloc(larger * sizeof *names));
      if (grown == nullptr)
        break;
      if (count != 0)
        memcpy(grown, names, count * sizeof *names);
      free(names);
      names = grown;
      room = larger;
    }
    auto *copy = static_cast<Dirent *>(malloc(found->d_reclen));
    if (copy == nullptr)
      break;
    names[count++] = static_cast<Dirent *>(memcpy(copy, found, found->d_reclen));
    errno = 0;
  }
  if (errno != 0) {
    const int error = errno;
    while (count > 0)
      free(names[--count]);
    free(names);
    closedir(stream);
    errno = error;
    return -1;
  }
  closedir(stream);
  if (compare != nullptr)
    qsort(names, count, sizeof *names,
          reinterpret_cast<int (*)(const void *, const void *)>(reinterpret_cast<void (*)()>(compare)));
  *list = names;
  errno = saved_errno;
  return static_cast<int>(count);
}

// glob's directory functions: this library's routes, which move the paths
// glob builds and show the entries it reads back.
void close_stream(void *stream) { closedir(static_cast<DIR *>(stream)); }
void *open_stream(const char *path) { return opendir(path); }
struct dirent *read_stream(void *stream) {
  return readdir(static_cast<DIR *>(stream));
}
struct dirent64 *read_stream64(void *stream) {
  return readdir64(static_cast<DIR *>(stream));
}

// On a 32-bit target glob_t's entries and status hold 32-bit inode numbers
// and sizes, which fail with EOVERFLOW on a file system with 64-bit ones,
// where libc's own glob reads with the 64-bit calls. So do these, and hand
// glob what it uses: an entry's name and type, a file's mode. Each stream
// keeps the entry it hands out.
struct NarrowStream {
  DIR *stream;
  struct dirent entry;
};
[[maybe_unused]] void *open_narrow(const char *path) {
  DIR *const stream = opendir(path);
  if (stream == nullptr)
    return nullptr;
  const auto own = static_cast<NarrowStream *>(malloc(sizeof(NarrowStream)));
  if (own == nullptr) {
    closedir(stream);
    errno = ENOMEM;
    return nullptr;
  }
  own->stream = stream;
  return own;
}
[[maybe_unused]] void close_narrow(void *stream) {
  const auto own = static_cast<NarrowStream *>(stream);
  closedir(own->stream);
  free(own);
}
[[maybe_unused]] struct dirent *read_narrow(void *stream) {
  const auto own = static_cast<NarrowStream *>(stream);
  const struct dirent64 *const entry = readdir64(own->stream);
  if (entry == nullptr)
    return nullptr;
  struct dirent &narrow = own->entry;
  narrow.d_ino = static_cast<ino_t>(entry->d_ino) != 0 ? static_cast<ino_t>(entry->d_ino) : 1; // 0 marks a hole
  narrow.d_off = 0;
  narrow.d_reclen = sizeof narrow;
  narrow.d_type = entry->d_type;
  const size_t length = strnlen(entry->d_name, sizeof narrow.d_name - 1);
  memcpy(narrow.d_name, entry->d_name, length);
  narrow.d_name[length] = 0;
  return &narrow;
}
int narrowed(int (*status)(const char *, struct stat64 *), const char *path, struct stat *info) {
  struct stat64 wide_info;
  const int result = status(path, &wide_info);
  if (result == 0) {
    memset(info, 0, sizeof *info);
    info->st_mode = wide_info.st_mode;
  }
  return result;
}
[[maybe_unused]] int stat_narrow(const char *path, struct stat *info) { return narrowed(stat64, path, info); }
[[maybe_unused]] int lstat_narrow(const char *path, struct stat *info) { return narrowed(lstat64, path, info); }

template <typename Glob> void use_common(Glob *found) {
  found->gl_closedir = close_stream;
  found->gl_opendir = open_stream;
}
void use_own(glob_t *found) {
  if constexpr (sizeof(ino_t) < sizeof(ino64_t)) {
    found->gl_closedir = close_narrow;
    found->gl_opendir = open_narrow;
    found->gl_readdir = read_narrow;
    found->gl_lstat = lstat_narrow;
    found->gl_stat = stat_narrow;
  } else {
    use_common(found);
    found->gl_readdir = read_stream;
    found->gl_lstat = lstat;
    found->gl_stat = stat;
  }
}
void use_own(glob64_t *found) {
  use_common(found);
  found->gl_readdir = read_stream64;
  found->gl_lstat = lstat64;
  found->gl_stat = stat64;
}
// __glob64_time64 calls its stat callbacks with the 64-bit-time stat.
[[maybe_unused]] void use_own_time64(glob64_t *found) {
  use_common(found);
  found->gl_readdir = read_stream64;
  found->gl_lstat = reinterpret_cast<decltype(found->gl_lstat)>(__lstat64_time64);
  found->gl_stat = reinterpret_cast<decltype(found->gl_stat)>(__stat64_time64);
}

#ifdef __GLOB_FLAGS
constexpr int known_flags = __GLOB_FLAGS;
#else
constexpr int known_flags = ~0;
#endif

// A glob call on this library's directory functions, by the current version
// of libc's glob: every version does without GLOB_ALTDIRFUNC what the current
// one does with these functions (an older one would call its gl_stat where it
// itself uses lstat). The caller's list keeps its own functions and the flags
// it gave. A caller's own GLOB_ALTDIRFUNC functions, and arguments that glob
// refuses before it looks at the list, are handed as they came to the
// version the caller was linked against.
template <typename Same, typename Current, typename Glob>
int globbed(Same &same_version, Current &current, const char *pattern, int flags, glob_error error, Glob *found,
            void (*own)(Glob *)) {
  if ((flags & GLOB_ALTDIRFUNC) != 0 || shm::unknown(pattern) == nullptr || found == nullptr ||
      (flags & ~known_flags) != 0) {
    const auto function = shm::resolve(same_version);
    return function != nullptr ? function(pattern, flags, error, found) : -1;
  }
  const auto function = shm::resolve(current);
  if (function == nullptr)
    return -1;
  const Glob callers = *found;
  own(found);
  const int result = function(pattern, flags | GLOB_ALTDIRFUNC, error, found);
  found->gl_flags &= ~GLOB_ALTDIRFUNC;
  found->gl_closedir = callers.gl_closedir;
  found->gl_readdir = callers.gl_readdir;
  found->gl_opendir = callers.gl_opendir;
  found->gl_lstat = callers.gl_lstat;
  found->gl_stat = callers.gl_stat;
  return result;
}

} // namespace

SHM_EXPORT struct dirent *readdir(DIR *stream) { return entry(next_readdir, stream); }
SHM_EXPORT struct dirent64 *readdir64(DIR *stream) { return entry(next_readdir64, stream); }
SHM_EXPORT int readdir_r(DIR *stream, struct dirent *into, struct dirent **result) {
  return entry_into(next_readdir_r, stream, into, result);
}
SHM_EXPORT int readdir64_r(DIR *stream, struct dirent64 *into, struct dirent64 **result) {
  return entry_into(next_readdir64_r, stream, into, result);
}

SHM_EXPORT int scandir(const char *path, struct dirent ***list, entry_filter<dirent> filter,
                       entry_compare<dirent> compare) {
  return scanned(opendir(path), list, filter, compare, readdir);
}
SHM_EXPORT int scandir64(const char *path, struct dirent64 ***list, entry_filter<dirent64> filter,
                         entry_compare<dirent64> compare) {
  return scanned(opendir(path), list, filter, compare, readdir64);
}
SHM_EXPORT int scandirat(int dirfd, const char *path, struct dirent ***list, entry_filter<dirent> filter,
                         entry_compare<dirent> compare) {
  return scanned(opened_at(dirfd, path), list, filter, compare, readdir);
}
SHM_EXPORT int scandirat64(int dirfd, const char *path, struct dirent64 ***list, entry_filter<dirent64> filter,
                           entry_compare<dirent64> compare) {
  return scanned(opened_at(dirfd, path), list, filter, compare, readdir64);
}

namespace {
// The current version of each glob.
SHM_CONSTINIT shm::Next<int (*)(const char *, int, glob_error, glob_t *)> next_glob SHM_NEXT("glob");
SHM_CONSTINIT shm::Next<int (*)(const char *, int, glob_error, glob64_t *)> next_glob64 SHM_NEXT("glob64");
#ifdef SHM_TIME64_ROUTES
SHM_CONSTINIT shm::Next<int (*)(const char *, int, glob_error, glob64_t *)>
    next___glob64_time64 SHM_NEXT("__glob64_time64");
#endif
} // namespace

// One glob route: `symbol`, its list of type `Glob` given this library's
// directory functions by `own`, a caller's own handed to `same`, the version
// the caller was linked against (rows.h).
#define SHM_GLOB(symbol, same, name, Glob, own)                                                                        \
  SHM_EXPORT int symbol(const char *pattern, int flags, glob_error error, Glob *found) {                               \
    return globbed(same, next_##name, pattern, flags, error, found, own);                                              \
  }
#define SHM_GLOB_ROW(symbol, same) SHM_GLOB(symbol, same, glob, glob_t, use_own)
#define SHM_GLOB64_ROW(symbol, same) SHM_GLOB(symbol, same, glob64, glob64_t, use_own)

// clang-format off
SHM_ROUTE_glob(SHM_GLOB_ROW)
SHM_ROUTE_glob64(SHM_GLOB64_ROW)
#ifdef SHM_TIME64_ROUTES
SHM_GLOB(__glob64_time64, next___glob64_time64, __glob64_time64, glob64_t, use_own_time64)
#endif
    // clang-format on

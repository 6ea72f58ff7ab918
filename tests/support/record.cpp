// SPDX-License-Identifier: MIT
// Preloaded after the library under test: appends what reached it, one line
// per call, to the file named by SHM_TEST_RECORD, then calls libc.
//   NAME [DIRFD] PATH [other arguments]   (flags in decimal, modes in octal;
//                                          the mode of an open-like call is
//                                          always shown: the library passes one)
// Its functions must keep their own names and signatures.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The tests pass null paths on purpose; libc declares them nonnull, so the
// test must be hidden from the optimiser.
const char *shown(const char *path) {
  asm("" : "+r"(path));
  return path ? path : "(null)";
}

void record(const char *line, int length) {
  const char *file = getenv("SHM_TEST_RECORD");
  if (file == nullptr || length <= 0)
    return;
  // Raw syscalls: nothing here may come back through open.
  const long fd = syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  syscall(SYS_write, fd, line, length);
  syscall(SYS_close, fd);
}

template <typename Fn> Fn next(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

#define RECORD(...)                                                                                                    \
  do {                                                                                                                 \
    char line[4400];                                                                                                   \
    record(line, snprintf(line, sizeof line, __VA_ARGS__));                                                            \
  } while (0)

mode_t mode_of(va_list args) { return va_arg(args, mode_t); }

} // namespace

// The routes recorded by name and paths alone (record_paths.cpp).
extern "C" void shm_test_record_paths(const char *name, const char *first, const char *second) {
  if (second != nullptr)
    RECORD("%s %s %s\n", name, shown(first), shown(second));
  else
    RECORD("%s %s\n", name, shown(first));
}

// open-like calls with a variadic mode.
#define RECORD_OPEN(name)                                                                                              \
  extern "C" int name(const char *path, int flags, ...) {                                                              \
    va_list args;                                                                                                      \
    va_start(args, flags);                                                                                             \
    const mode_t mode = mode_of(args);                                                                                 \
    va_end(args);                                                                                                      \
    RECORD(#name " %s %d %o\n", shown(path), flags, mode);                                                             \
    return next<int (*)(const char *, int, ...)>(#name)(path, flags, mode);                                            \
  }
#define RECORD_OPENAT(name)                                                                                            \
  extern "C" int name(int dirfd, const char *path, int flags, ...) {                                                   \
    va_list args;                                                                                                      \
    va_start(args, flags);                                                                                             \
    const mode_t mode = mode_of(args);                                                                                 \
    va_end(args);                                                                                                      \
    RECORD(#name " %d %s %d %o\n", dirfd, shown(path), flags, mode);                                                   \
    return next<int (*)(int, const char *, int, ...)>(#name)(dirfd, path, flags, mode);                                \
  }
RECORD_OPEN(open)
RECORD_OPEN(open64)
RECORD_OPENAT(openat)
RECORD_OPENAT(openat64)

// Calls with fixed arguments, recorded in FORMAT and handed on as they came.
#define RECORD_FIXED(result, name, format, signature, ...)                                                             \
  extern "C" result name signature {                                                                                   \
    RECORD(#name " " format "\n", __VA_ARGS__);                                                                        \
    return next<result(*) signature>(#name)(__VA_ARGS__);                                                              \
  }
RECORD_FIXED(int, __open_2, "%s %d", (const char *path, int flags), path, flags)
RECORD_FIXED(int, __open64_2, "%s %d", (const char *path, int flags), path, flags)
RECORD_FIXED(int, __openat_2, "%d %s %d", (int dirfd, const char *path, int flags), dirfd, path, flags)
RECORD_FIXED(int, __openat64_2, "%d %s %d", (int dirfd, const char *path, int flags), dirfd, path, flags)
RECORD_FIXED(int, unlinkat, "%d %s %d", (int dirfd, const char *path, int flags), dirfd, path, flags)
RECORD_FIXED(int, creat, "%s %o", (const char *path, mode_t mode), path, mode)
RECORD_FIXED(int, creat64, "%s %o", (const char *path, mode_t mode), path, mode)
// glibc writes a null %s as "(null)".
RECORD_FIXED(int, unlink, "%s", (const char *path), path)
RECORD_FIXED(int, remove, "%s", (const char *path), path)
RECORD_FIXED(int, shm_unlink, "%s", (const char *name), name)
RECORD_FIXED(int, shm_open, "%s %d %o", (const char *name, int flags, mode_t mode), name, flags, mode)
RECORD_FIXED(FILE *, fopen, "%s %s", (const char *path, const char *mode), path, mode)
RECORD_FIXED(FILE *, fopen64, "%s %s", (const char *path, const char *mode), path, mode)
RECORD_FIXED(int, mkstemp, "%s", (char *templ), templ)
RECORD_FIXED(int, mkstemp64, "%s", (char *templ), templ)
RECORD_FIXED(int, mkostemp, "%s %d", (char *templ, int flags), templ, flags)
RECORD_FIXED(int, mkostemp64, "%s %d", (char *templ, int flags), templ, flags)
RECORD_FIXED(int, mkstemps, "%s %d", (char *templ, int suffixlen), templ, suffixlen)
RECORD_FIXED(int, mkstemps64, "%s %d", (char *templ, int suffixlen), templ, suffixlen)
RECORD_FIXED(int, mkostemps, "%s %d %d", (char *templ, int suffixlen, int flags), templ, suffixlen, flags)
RECORD_FIXED(int, mkostemps64, "%s %d %d", (char *templ, int suffixlen, int flags), templ, suffixlen, flags)

// freopen's stream is handed on but not recorded.
#define RECORD_FREOPEN(name)                                                                                           \
  extern "C" FILE *name(const char *path, const char *mode, FILE *stream) {                                            \
    RECORD(#name " %s %s\n", shown(path), mode);                                                                       \
    return next<FILE *(*)(const char *, const char *, FILE *)>(#name)(path, mode, stream);                             \
  }
RECORD_FREOPEN(freopen)
RECORD_FREOPEN(freopen64)

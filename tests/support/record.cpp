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

#define RECORD_OPEN_2(name)                                                                                            \
  extern "C" int name(const char *path, int flags) {                                                                   \
    RECORD(#name " %s %d\n", shown(path), flags);                                                                      \
    return next<int (*)(const char *, int)>(#name)(path, flags);                                                       \
  }
#define RECORD_OPENAT_2(name)                                                                                          \
  extern "C" int name(int dirfd, const char *path, int flags) {                                                        \
    RECORD(#name " %d %s %d\n", dirfd, shown(path), flags);                                                            \
    return next<int (*)(int, const char *, int)>(#name)(dirfd, path, flags);                                           \
  }
RECORD_OPEN_2(__open_2)
RECORD_OPEN_2(__open64_2)
RECORD_OPENAT_2(__openat_2)
RECORD_OPENAT_2(__openat64_2)
RECORD_OPENAT_2(unlinkat)

#define RECORD_CREAT(name)                                                                                             \
  extern "C" int name(const char *path, mode_t mode) {                                                                 \
    RECORD(#name " %s %o\n", shown(path), mode);                                                                       \
    return next<int (*)(const char *, mode_t)>(#name)(path, mode);                                                     \
  }
RECORD_CREAT(creat)
RECORD_CREAT(creat64)

#define RECORD_PATH(name)                                                                                              \
  extern "C" int name(const char *path) {                                                                              \
    RECORD(#name " %s\n", shown(path));                                                                                \
    return next<int (*)(const char *)>(#name)(path);                                                                   \
  }
RECORD_PATH(unlink)
RECORD_PATH(remove)
RECORD_PATH(shm_unlink)

extern "C" int shm_open(const char *name, int flags, mode_t mode) {
  RECORD("shm_open %s %d %o\n", shown(name), flags, mode);
  return next<int (*)(const char *, int, mode_t)>("shm_open")(name, flags, mode);
}

#define RECORD_FOPEN(name)                                                                                             \
  extern "C" FILE *name(const char *path, const char *mode) {                                                          \
    RECORD(#name " %s %s\n", shown(path), mode);                                                                       \
    return next<FILE *(*)(const char *, const char *)>(#name)(path, mode);                                             \
  }
#define RECORD_FREOPEN(name)                                                                                           \
  extern "C" FILE *name(const char *path, const char *mode, FILE *stream) {                                            \
    RECORD(#name " %s %s\n", shown(path), mode);                                                                       \
    return next<FILE *(*)(const char *, const char *, FILE *)>(#name)(path, mode, stream);                             \
  }
RECORD_FOPEN(fopen)
RECORD_FOPEN(fopen64)
RECORD_FREOPEN(freopen)
RECORD_FREOPEN(freopen64)

#define RECORD_MKSTEMP(name)                                                                                           \
  extern "C" int name(char *templ) {                                                                                   \
    RECORD(#name " %s\n", shown(templ));                                                                               \
    return next<int (*)(char *)>(#name)(templ);                                                                        \
  }
#define RECORD_MKSTEMP_INT(name)                                                                                       \
  extern "C" int name(char *templ, int value) {                                                                        \
    RECORD(#name " %s %d\n", shown(templ), value);                                                                     \
    return next<int (*)(char *, int)>(#name)(templ, value);                                                            \
  }
#define RECORD_MKOSTEMPS(name)                                                                                         \
  extern "C" int name(char *templ, int suffixlen, int flags) {                                                         \
    RECORD(#name " %s %d %d\n", shown(templ), suffixlen, flags);                                                       \
    return next<int (*)(char *, int, int)>(#name)(templ, suffixlen, flags);                                            \
  }
RECORD_MKSTEMP(mkstemp)
RECORD_MKSTEMP(mkstemp64)
RECORD_MKSTEMP_INT(mkostemp)
RECORD_MKSTEMP_INT(mkostemp64)
RECORD_MKSTEMP_INT(mkstemps)
RECORD_MKSTEMP_INT(mkstemps64)
RECORD_MKOSTEMPS(mkostemps)
RECORD_MKOSTEMPS(mkostemps64)

// Preloaded after the library under test: appends what reached it, one line
// per call, to the file named by SHM_TEST_RECORD, then calls libc.
//   open PATH FLAGS MODE     (flags in decimal, mode in octal)
//   unlink PATH
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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

} // namespace

extern "C" int open(const char *path, int flags, ...) {
  // The library under test always passes a third argument.
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  char line[4300];
  record(line, snprintf(line, sizeof line, "open %s %d %o\n", shown(path), flags, mode));
  auto next = reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

extern "C" int unlink(const char *path) {
  char line[4300];
  record(line, snprintf(line, sizeof line, "unlink %s\n", shown(path)));
  auto next = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "unlink"));
  return next(path);
}

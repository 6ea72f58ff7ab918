// The interposed libc calls: each moves a shared-memory path into the snap's
// own namespace, then hands the call to the next definition unchanged.

// Fortified headers define `open` inline, which would clash with ours.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "shm_marigold.h"

// Bind dlsym to its first version, so that the library loads on any glibc
// from 2.17 on; glibc 2.34 added a newer default version when it moved dlsym
// from libdl into libc.
#if defined(__x86_64__)
asm(".symver dlsym, dlsym@GLIBC_2.2.5");
#elif defined(__aarch64__)
asm(".symver dlsym, dlsym@GLIBC_2.17");
#endif

namespace {

using open_fn = int (*)(const char *, int, ...);
using unlink_fn = int (*)(const char *);

constinit std::atomic<open_fn> original_open{nullptr};
constinit std::atomic<unlink_fn> original_unlink{nullptr};

// Racing first calls may both look the symbol up; they store the same value.
// Null, with errno set to ENOSYS, when there is no next definition.
template <typename Fn> Fn next_definition(std::atomic<Fn> &cache, const char *name) {
  Fn next = cache.load(std::memory_order_relaxed);
  if (next == nullptr) {
    next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (next == nullptr)
      errno = ENOSYS;
    cache.store(next, std::memory_order_relaxed);
  }
  return next;
}

// libc declares these paths nonnull, so the optimiser would drop a plain null
// test on them; the empty asm hides the value from it.
const char *unknown(const char *pointer) {
  asm("" : "+r"(pointer));
  return pointer;
}

// The moved path for this call, or null when the call goes on unchanged.
char *redirect_for_snap(const char *pathname) {
  const char *snapname = get_snap_name();
  if (snapname == nullptr || unknown(pathname) == nullptr)
    return nullptr;
  return redirect_shm(snapname, pathname);
}

int release(char *redirected_path, int result) {
  const int saved_errno = errno;
  free(redirected_path);
  errno = saved_errno;
  return result;
}

bool requests_creation(int flags) {
  // O_TMPFILE contains O_DIRECTORY's bit, so only all of its bits count.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

extern "C" [[gnu::visibility("default")]] int open(const char *pathname, int flags, ...) {
  mode_t mode = 0;
  if (requests_creation(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const open_fn next = next_definition(original_open, "open");
  if (next == nullptr)
    return -1;
  char *redirected_path = redirect_for_snap(pathname);
  if (redirected_path == nullptr)
    return next(pathname, flags, mode);

  debug("[open pre-call] redirected_path=%s (from path=%s)", redirected_path, pathname);
  const int result = next(redirected_path, flags, mode);
  debug("[open post-call] redirected_path=%s ret=0x%x", redirected_path, static_cast<unsigned>(result));
  return release(redirected_path, result);
}

extern "C" [[gnu::visibility("default")]] int unlink(const char *pathname) {
  const unlink_fn next = next_definition(original_unlink, "unlink");
  if (next == nullptr)
    return -1;
  char *redirected_path = redirect_for_snap(pathname);
  if (redirected_path == nullptr)
    return next(pathname);

  debug("[unlink pre-call] redirected_path=%s (from path=%s)", redirected_path, pathname);
  const int result = next(redirected_path);
  debug("[unlink post-call] redirected_path=%s ret=0x%x", redirected_path, static_cast<unsigned>(result));
  return release(redirected_path, result);
}

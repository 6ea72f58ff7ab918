// SPDX-License-Identifier: MIT
// The shape that every interposed call shares: find the next definition once,
// move the path when it names a shared-memory file, hand the call on, report.
// An entry point says only which function it is and how its arguments are
// handed on; see interpose.cpp.
#pragma once

// The entry points must keep their own names and signatures: fortified
// headers would define some of them inline, and 64-bit offsets would rename
// open to open64 behind our back.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#include "shm_marigold.h"
#include "wide/moved_in.h"

// Bind dlsym to its first version, so that the library loads on every glibc
// that the architecture has had: glibc 2.34 added a newer default version
// when it moved dlsym from libdl into libc.
#if defined(__x86_64__)
asm(".symver dlsym, dlsym@GLIBC_2.2.5");
#elif defined(__aarch64__)
asm(".symver dlsym, dlsym@GLIBC_2.17");
#elif defined(__arm__)
asm(".symver dlsym, dlsym@GLIBC_2.4");
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
asm(".symver dlsym, dlsym@GLIBC_2.17");
#elif defined(__s390x__)
asm(".symver dlsym, dlsym@GLIBC_2.2");
#elif defined(__riscv) && __riscv_xlen == 64
asm(".symver dlsym, dlsym@GLIBC_2.27");
#else
#error "unknown architecture: give dlsym's first glibc version here"
#endif

#ifdef SHM_PATH_FIRST
// The wide library also looks up a version of a function (a route that libc
// keeps more than one of); dlvsym likewise bound to its first version, read
// from the target's libc (shm_versions.h).
#include "shm_versions.h"
#include "wide/room.h"
asm(".symver dlvsym, dlvsym@" SHM_DLVSYM_VERSION);
#endif

#define SHM_EXPORT extern "C" [[gnu::visibility("default")]]

// The next definition of one interposed function, found by its name. Kept
// as it is ("used"): g++ otherwise misses the store to some of these caches
// once it has specialised the helpers for their addresses, takes them for
// read-only data and places them where the first call's store faults.
#define SHM_NEXT(name)                                                                                                 \
  [[gnu::used]] { name }

namespace shm {

// Which order a call takes. The default library asks for the snap on every
// call and applies the length limit to every path; the wide library, which
// also stands in for calls that programs make constantly, looks at the path
// first, so that a path that cannot move costs only that comparison.
#ifdef SHM_PATH_FIRST
inline constexpr bool path_first = true;
#else
inline constexpr bool path_first = false;
#endif

template <typename Fn> struct Next {
  const char *symbol;
  // Racing first calls may both look the symbol up; they store the same value.
  std::atomic<Fn> function{nullptr};
  // In the wide library, the one version of the symbol wanted; null: the
  // default one.
  const char *version = nullptr;
};

// Caches what a lookup found. Null, with errno set to ENOSYS, when there is
// no next definition.
template <typename Fn> Fn keep_found(std::atomic<Fn> &cache, void *found) {
  const Fn function = reinterpret_cast<Fn>(found);
  if (function == nullptr)
    errno = ENOSYS;
  cache.store(function, std::memory_order_relaxed);
  return function;
}

// The first call's lookup, out of line: every later call only loads the
// cache.
template <typename Fn> [[gnu::noinline, gnu::cold]] Fn look_up(Next<Fn> &next) {
#ifdef SHM_PATH_FIRST
  if (next.version != nullptr)
    return keep_found(next.function, dlvsym(RTLD_NEXT, next.symbol, next.version));
#endif
  return keep_found(next.function, dlsym(RTLD_NEXT, next.symbol));
}

template <typename Fn> Fn resolve(Next<Fn> &next) {
  const Fn function = next.function.load(std::memory_order_relaxed);
  return function != nullptr ? function : look_up(next);
}

// libc declares these paths nonnull, so the optimiser would drop a plain null
// test on them; the empty asm hides the value from it.
inline const char *unknown(const char *pointer) {
  asm("" : "+r"(pointer));
  return pointer;
}

// How the post-call line shows a result: a number as 0x%x, a pointer (a FILE *,
// a DIR *, a string) as %p.
inline unsigned shown(int result) { return static_cast<unsigned>(result); }
inline unsigned shown(long result) { return static_cast<unsigned>(result); }
template <typename T> const void *shown(T *result) { return result; }

inline bool requests_creation(int flags) {
  // O_TMPFILE contains O_DIRECTORY's bit, so only all of its bits count.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Declares `mode`, the mode argument of an open-like call, read only when the
// flags create (a variadic function must read its own arguments).
#define SHM_CREATION_MODE(mode, flags)                                                                                 \
  mode_t mode = 0;                                                                                                     \
  if (shm::requests_creation(flags)) {                                                                                 \
    va_list args;                                                                                                      \
    va_start(args, flags);                                                                                             \
    mode = va_arg(args, mode_t);                                                                                       \
    va_end(args);                                                                                                      \
  }

// The failed result of a call whose next definition cannot be found.
template <typename Result> Result unresolved() {
  if constexpr (std::is_pointer_v<Result>)
    return Result{nullptr};
  else
    return Result{-1};
}

// The moved call, with the new path on this call's stack, sized to what it
// needs: no heap, so a signal handler or a cancelled thread is as safe here as
// in libc. In the wide library a long path goes into a mapping made for the
// call instead (wide/room.h), which fails the call with ENOMEM when none can
// be made. Kept out of line so that a call passed through needs no such frame.
// `write(buffer)` writes the `size` bytes of the new path.
template <typename Fn, typename Call, typename Write>
[[gnu::noinline]] auto moved(const Next<Fn> &next, Fn function, const char *pathname, size_t size, bool debugging,
                             Write write, Call call) {
  const auto in_buffer = [&](char *redirected_path) {
    write(redirected_path);
    if (debugging)
      line_pre_call(next.symbol, redirected_path, pathname);
    const auto result = call(function, static_cast<const char *>(redirected_path));
    if (debugging)
      line_post_call(next.symbol, redirected_path, shown(result));
    return result;
  };
#ifdef SHM_PATH_FIRST
  return wide::in_room(size, in_buffer, [] { return unresolved<decltype(in_buffer(nullptr))>(); });
#else
  char redirected_path[size];
  return in_buffer(redirected_path);
#endif
}

// A name that the wide library moves component by component: relative to a
// directory, or an absolute one that goes up out of a moved folder.
template <typename Fn, typename Call>
[[gnu::noinline]] auto moved_in(const Next<Fn> &next, Fn function, const char *pathname, Call call,
                                const wide::Base &base) {
  Environment env{environ};
  const wide::MovedIn plan = wide::plan_moved_in(env, pathname, base);
  if (plan.size == 0)
    return plan.failed ? unresolved<decltype(call(function, pathname))>() : call(function, pathname);
  return moved(
      next, function, pathname, plan.size, plan.debugging,
      [&](char *buffer) { wide::write_moved_in(plan, pathname, buffer); }, call);
}

// Reads the environment and decides; out of line, so that in the wide
// library a call that cannot move keeps a small frame.
template <typename Fn, typename Call>
[[gnu::noinline]] auto considered(const Next<Fn> &next, Fn function, const char *pathname, Call call, Form form) {
  Environment env{environ};
  const Rewrite rewrite = redirect_shm<path_first>(env, unknown(pathname), form);
  if (rewrite.suffix == nullptr)
    return call(function, pathname);
  if constexpr (path_first)
    if (form == Form::path && wide::has_parent_step(rewrite.suffix))
      return moved_in(next, function, pathname, call, wide::Base{});
  return moved(
      next, function, pathname, rewrite.size(), rewrite.debugging,
      [&](char *buffer) { write_redirected(rewrite, buffer); }, call);
}

// A relative name in the wide library that has a component starting with
// shm- (the scan is made before this, inline), or an absolute one that may
// spell /dev/shm otherwise than /dev/shm/, which is scanned here: only one
// with such a component is looked at further. `where` is the directory it is
// taken from, or a wide::Base (an absolute name is taken from neither).
template <typename Fn, typename Call, typename Where>
[[gnu::noinline]] auto relative(const Next<Fn> &next, Fn function, const char *pathname, Call call, Where where) {
  if (!wide::names_shm_component(pathname))
    return call(function, pathname);
  return moved_in(next, function, pathname, call, *pathname == '/' ? wide::Base{} : wide::Base(where));
}

// Calls `call(function, path)` with the moved path when `pathname` names a
// shared-memory file inside a snap, and with `pathname` otherwise. Nested,
// it moves each path of a call that takes two. In the wide library a
// relative name is taken from `where`: a directory descriptor (by default
// the working directory) or a wide::Base.
template <typename Fn, typename Call, typename Where = int>
[[gnu::always_inline]] inline auto
pass(const Next<Fn> &next, Fn function, const char *pathname, Call call, Form form = Form::path,
     [[maybe_unused]] Where where = AT_FDCWD) { // g++ 9 counts its use under if constexpr as none
  if constexpr (path_first) {
    const char *given = unknown(pathname);
    if (given == nullptr)
      return call(function, pathname);
    bool spelt = false; // //dev/shm/shm-…, /dev/shm/./shm-…
    const char *suffix = form == Form::path ? wide::path_suffix(given, spelt) : shm_suffix(given, form);
    if (suffix == nullptr) {
      // A relative name that cannot move costs the scan of its bytes alone.
      if (form == Form::path && (spelt || (*given != '/' && wide::names_shm_component(given))))
        return relative(next, function, given, call, where);
      return call(function, given);
    }
    if (form == Form::path && *suffix == '/') // /dev/shm/shm-/…: a component of exactly shm- stays, as a relative one
      return call(function, pathname);
  }
  return considered(next, function, pathname, call, form);
}

// The first call of a route: the lookup, then the call passed on. Out of
// line, so that every later call needs no frame of its own.
template <typename Fn, typename Call>
[[gnu::noinline, gnu::cold]] auto forward_first(Next<Fn> &next, const char *pathname, Call call, Form form, int dirfd) {
  const Fn function = look_up(next);
  if (function == nullptr)
    return unresolved<decltype(call(Fn{}, pathname))>();
  return pass(next, function, pathname, call, form, dirfd);
}

// Finds the next definition, then passes the call on as above; a relative
// name is taken from `dirfd`.
template <typename Fn, typename Call>
[[gnu::always_inline]] inline auto forward(Next<Fn> &next, const char *pathname, Call call, Form form = Form::path,
                                           int dirfd = AT_FDCWD) {
  const Fn function = next.function.load(std::memory_order_relaxed);
  if (__builtin_expect(function == nullptr, 0))
    return forward_first(next, pathname, call, form, dirfd);
  return pass(next, function, pathname, call, form, dirfd);
}

} // namespace shm

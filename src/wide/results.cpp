// SPDX-License-Identifier: MIT
// Routes that hand a path back: the working directory, a resolved path, a
// link's target (glob is with the directory listings, in listing.cpp). A path
// under the moved name of this process's instance,
// /dev/shm/snap.INSTANCE.shm-REST, is shown as /dev/shm/shm-REST, the name the
// program used (view.h), with each call's own rules on sizes kept. Paths given
// to them are moved as everywhere else.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rows.h"
#include "wide/room.h"
#include "wide/view.h"

extern "C" {
char *__getcwd_chk(char *, size_t, size_t);
char *__getwd_chk(char *, size_t);
char *__realpath_chk(const char *, char *, size_t);
ssize_t __readlink_chk(const char *, char *, size_t, size_t);
ssize_t __readlinkat_chk(int, const char *, char *, size_t, size_t);
}

namespace {
SHM_CONSTINIT shm::Next<char *(*)(char *, size_t)> next_getcwd SHM_NEXT("getcwd");
SHM_CONSTINIT shm::Next<char *(*)(char *, size_t, size_t)> next_getcwd_chk SHM_NEXT("__getcwd_chk");
SHM_CONSTINIT shm::Next<char *(*)(char *)> next_getwd SHM_NEXT("getwd");
SHM_CONSTINIT shm::Next<char *(*)(char *, size_t)> next_getwd_chk SHM_NEXT("__getwd_chk");
SHM_CONSTINIT shm::Next<char *(*)(const char *, char *)> next_realpath SHM_NEXT("realpath");
SHM_CONSTINIT shm::Next<char *(*)(const char *, char *, size_t)> next_realpath_chk SHM_NEXT("__realpath_chk");
SHM_CONSTINIT shm::Next<char *(*)(const char *)> next_canonicalize_file_name SHM_NEXT("canonicalize_file_name");
SHM_CONSTINIT shm::Next<ssize_t (*)(const char *, char *, size_t)> next_readlink SHM_NEXT("readlink");
SHM_CONSTINIT shm::Next<ssize_t (*)(const char *, char *, size_t, size_t)> next_readlink_chk SHM_NEXT("__readlink_chk");
SHM_CONSTINIT shm::Next<ssize_t (*)(int, const char *, char *, size_t)> next_readlinkat SHM_NEXT("readlinkat");
SHM_CONSTINIT shm::Next<ssize_t (*)(int, const char *, char *, size_t, size_t)>
    next_readlinkat_chk SHM_NEXT("__readlinkat_chk");

using wide::dir_len, wide::moved_start, wide::moved_start_len;
// The most that a second read asks for: any path the kernel hands back
// (PATH_MAX) and a terminating zero.
constexpr size_t whole_size = 4097;

using wide::moved_extra, wide::shown_back;

// How many bytes snap.INSTANCE. adds to a moved name of `instance`.
size_t added_by(const char *instance) { return sizeof shm::snap_prefix - 1 + strlen(instance) + 1; }

size_t at_most(size_t size, size_t limit) { return size < limit ? size : limit; }

// The retry of a working directory whose moved name is too long for the
// caller's `size`: out of line, so that every other getcwd keeps a small
// frame. The generic name is shorter than the moved one by exactly
// snap.INSTANCE., so one that fits `size` fits that many bytes more.
template <typename Fetch>
[[gnu::noinline]] char *longer_working_directory(char *buffer, size_t size, int saved_errno, Fetch &fetch) {
  shm::Environment env{environ};
  const char *instance = shm::snap_name(env);
  errno = ERANGE;
  if (instance == nullptr)
    return nullptr;
  const size_t room = at_most(size + added_by(instance), whole_size);
  return wide::in_room(
      room,
      [&](char *whole) -> char * {
        if (fetch(whole, room) == nullptr || strlen(shown_back(whole)) >= size) {
          errno = ERANGE;
          return nullptr;
        }
        if (buffer == nullptr && (buffer = static_cast<char *>(malloc(size))) == nullptr) {
          errno = ENOMEM;
          return nullptr;
        }
        errno = saved_errno;
        return strcpy(buffer, whole);
      },
      [] { return static_cast<char *>(nullptr); });
}

// A working directory into `buffer` of `size` bytes. A moved name longer than
// the buffer fails with ERANGE where its generic name would fit: it is then
// taken whole and shown back into the buffer, allocated when the caller gave
// none, as getcwd itself does.
template <typename Fetch> char *working_directory(char *buffer, size_t size, Fetch fetch) {
  const int saved_errno = errno;
  if (char *result = fetch(buffer, size))
    return shown_back(result);
  if (errno != ERANGE || size == 0)
    return nullptr;
  return longer_working_directory(buffer, size, saved_errno, fetch);
}

// A target that may hold a moved name, `got` bytes of it read into `buffer`
// of `size` bytes, shown back; out of line, so that a link that cannot hold
// one keeps a small frame. A target shorter than the buffer was read whole
// and is shown in place; one that filled it is read whole a second time, in
// a buffer sized from the caller's and doubled while the target fills it.
template <typename Read>
[[gnu::noinline]] ssize_t target_shown(char *buffer, size_t size, ssize_t got, const wide::Base &folder, Read &read) {
  const int saved_errno = errno;
  shm::Environment env{environ};
  const char *instance = shm::snap_name(env);
  errno = saved_errno;
  if (instance == nullptr)
    return got;
  const size_t length = static_cast<size_t>(got);
  if (length < size) {
    const char after = buffer[length];
    buffer[length] = 0;
    const size_t generic_len = wide::shown_target(buffer, length, instance, folder);
    memset(buffer + generic_len, 0, length - generic_len);
    buffer[length] = after;
    return static_cast<ssize_t>(generic_len);
  }
  constexpr ssize_t again = -2; // the room was filled: read into a larger one
  for (size_t room = at_most(size + added_by(instance) + 1, whole_size);; room = at_most(2 * room, whole_size)) {
    const ssize_t result = wide::in_room(
        room,
        [&](char *whole) {
          const ssize_t read_len = read(whole, room - 1);
          errno = saved_errno;
          if (read_len <= 0)
            return got;
          if (static_cast<size_t>(read_len) == room - 1 && room < whole_size)
            return again;
          whole[read_len] = 0;
          const size_t generic_len = wide::shown_target(whole, static_cast<size_t>(read_len), instance, folder);
          if (generic_len == static_cast<size_t>(read_len))
            return got;
          const size_t kept = at_most(generic_len, size);
          memcpy(buffer, whole, kept);
          if (length > kept)
            memset(buffer + kept, 0, length - kept);
          return static_cast<ssize_t>(kept);
        },
        [] { return ssize_t{-1}; });
    if (result != again)
      return result;
  }
}

// A link's target read into `buffer` of `size` bytes: cut at the caller's size
// exactly as a link that held the generic name would be, and never
// terminated. A target that may hold a moved name (relative, or under
// /dev/shm/ however spelt, with a component starting "sn" where a generic one starts
// "sh") is shown back; the bytes that the read wrote past the generic name's
// end are zeroed again (a link to the generic name would have left the
// caller's bytes there). A relative target is shown back only where a move
// can be: `folder`, the link's own, is asked.
template <typename Read> ssize_t link_target(char *buffer, size_t size, const wide::Base &folder, Read read) {
  const ssize_t got = read(buffer, size);
  bool may_hold = false;
  if (got > 0 && buffer[0] == '/' &&
      memcmp(buffer, shm::shm_dir, got < ssize_t{dir_len} ? static_cast<size_t>(got) : dir_len) != 0 &&
      wide::dev_shm_spelling(buffer, static_cast<size_t>(got)) == 0)
    return got;
  for (ssize_t at = 0; at + 1 < got && !may_hold; ++at)
    may_hold = (at == 0 || buffer[at - 1] == '/') &&
               memcmp(buffer + at, shm::snap_prefix, got - at < 5 ? static_cast<size_t>(got - at) : 5) == 0;
  if (!may_hold)
    return got;
  return target_shown(buffer, size, got, folder, read);
}

} // namespace

namespace wide {

// Read again with libc's readlinkat into a room one byte larger than the
// target, so that one that grew since the stat fills it and is left alone;
// then shown back by the same rule as readlink's.
size_t shown_link_size(int dirfd, const char *path, size_t stored) {
  const int saved_errno = errno;
  shm::Environment env{environ};
  const char *instance = shm::snap_name(env);
  const auto next = instance != nullptr && stored >= shortest_moved_target + strlen(instance) && stored < whole_size
                        ? shm::resolve(next_readlinkat)
                        : nullptr;
  size_t shown = stored;
  if (next != nullptr)
    shown = in_room(
        stored + 1,
        [&](char *target) {
          ssize_t first = -1;
          const ssize_t got = link_target(target, stored + 1, link_folder(dirfd, path), [&](char *into, size_t room) {
            const ssize_t read_len = next(dirfd, path, into, room);
            if (first < 0)
              first = read_len;
            return read_len;
          });
          return first == static_cast<ssize_t>(stored) && got >= 0 ? static_cast<size_t>(got) : stored;
        },
        [&] { return stored; });
  errno = saved_errno;
  return shown;
}

} // namespace wide

namespace {

// realpath's answer, from `resolve()`, shown back. When it fails libc may
// leave the part it resolved in the caller's buffer of `size` bytes (which
// glibc versions do, and for which errors, differ), or leave the buffer as
// it was. Only what libc wrote on this call is shown back: libc writes an
// absolute name, so the buffer's first byte is cleared for the call and put
// back when libc wrote nothing. Only a terminated name within the buffer's
// `size` is read.
template <typename Resolve> char *resolved_shown_back(char *resolved, size_t size, Resolve resolve) {
  if (resolved == nullptr || size == 0)
    return shown_back(resolve());
  const char before = resolved[0];
  resolved[0] = 0;
  char *result = resolve();
  if (result != nullptr)
    return shown_back(result);
  if (resolved[0] != '/') {
    resolved[0] = before;
    return nullptr;
  }
  const int saved_errno = errno;
  if (memchr(resolved, 0, size) != nullptr)
    shown_back(resolved);
  errno = saved_errno;
  return nullptr;
}

} // namespace

SHM_EXPORT char *getcwd(char *buffer, size_t size) {
  const auto next = shm::resolve(next_getcwd);
  if (next == nullptr)
    return nullptr;
  return working_directory(buffer, size, [&](char *into, size_t room) { return next(into, room); });
}
SHM_EXPORT char *__getcwd_chk(char *buffer, size_t size, size_t buffer_size) {
  const auto next = shm::resolve(next_getcwd_chk);
  if (next == nullptr)
    return nullptr;
  return working_directory(
      buffer, size, [&](char *into, size_t room) { return next(into, room, into == buffer ? buffer_size : room); });
}
SHM_EXPORT char *getwd(char *buffer) {
  const auto next = shm::resolve(next_getwd);
  return next != nullptr ? shown_back(next(buffer)) : nullptr;
}
SHM_EXPORT char *__getwd_chk(char *buffer, size_t buffer_size) {
  const auto next = shm::resolve(next_getwd_chk);
  return next != nullptr ? shown_back(next(buffer, buffer_size)) : nullptr;
}
// As libc answers it, but $PWD checked through this library's stat, so that a
// generic $PWD is compared at its moved name.
SHM_EXPORT char *get_current_dir_name(void) {
  const char *pwd = getenv("PWD");
  struct stat64 here, there;
  if (pwd != nullptr && stat64(".", &here) == 0 && stat64(pwd, &there) == 0 && here.st_dev == there.st_dev &&
      here.st_ino == there.st_ino)
    return shown_back(strdup(pwd));
  return getcwd(nullptr, 0);
}

// Each version of realpath that libc has (an old one refuses a null buffer)
// on libc's of the same version (rows.h).
#define SHM_REALPATH_ROW(symbol, next)                                                                                 \
  SHM_EXPORT char *symbol(const char *path, char *resolved) {                                                          \
    return shm::forward(next, path, [&](auto function, const char *moved) {                                            \
      return resolved_shown_back(resolved, PATH_MAX, [&] { return function(moved, resolved); });                       \
    });                                                                                                                \
  }
// clang-format off
SHM_ROUTE_realpath(SHM_REALPATH_ROW)
    // clang-format on
    SHM_EXPORT char *__realpath_chk(const char *path, char *resolved, size_t resolved_size) {
  return shm::forward(next_realpath_chk, path, [&](auto next, const char *moved) {
    return resolved_shown_back(resolved, resolved_size, [&] { return next(moved, resolved, resolved_size); });
  });
}
SHM_EXPORT char *canonicalize_file_name(const char *path) {
  return shm::forward(next_canonicalize_file_name, path,
                      [](auto next, const char *moved) { return shown_back(next(moved)); });
}

SHM_EXPORT ssize_t readlink(const char *path, char *buffer, size_t size) {
  return shm::forward(next_readlink, path, [&](auto next, const char *moved) {
    return link_target(buffer, size, wide::link_folder(AT_FDCWD, moved),
                       [&](char *into, size_t room) { return next(moved, into, room); });
  });
}
SHM_EXPORT ssize_t __readlink_chk(const char *path, char *buffer, size_t size, size_t buffer_size) {
  return shm::forward(next_readlink_chk, path, [&](auto next, const char *moved) {
    return link_target(buffer, size, wide::link_folder(AT_FDCWD, moved), [&](char *into, size_t room) {
      return next(moved, into, room, into == buffer ? buffer_size : room);
    });
  });
}
SHM_EXPORT ssize_t readlinkat(int dirfd, const char *path, char *buffer, size_t size) {
  return shm::forward(
      next_readlinkat, path,
      [&](auto next, const char *moved) {
        return link_target(buffer, size, wide::link_folder(dirfd, moved),
                           [&](char *into, size_t room) { return next(dirfd, moved, into, room); });
      },
      shm::Form::path, dirfd);
}
SHM_EXPORT ssize_t __readlinkat_chk(int dirfd, const char *path, char *buffer, size_t size, size_t buffer_size) {
  return shm::forward(
      next_readlinkat_chk, path,
      [&](auto next, const char *moved) {
        return link_target(buffer, size, wide::link_folder(dirfd, moved), [&](char *into, size_t room) {
          return next(dirfd, moved, into, room, into == buffer ? buffer_size : room);
        });
      },
      shm::Form::path, dirfd);
}

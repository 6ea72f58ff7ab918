// SPDX-License-Identifier: MIT
// Routes that run a program named by its path: the exec family, posix_spawn,
// and the file actions that a spawned child carries out. A program stored
// under /dev/shm/shm-… runs from its moved name; its arguments and its
// environment are the caller's own (the kernel, not libc, reads a script's
// #! line, so an interpreter stored there is not moved).
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rows.h"

// Newer than glibc 2.31's headers (2.34 and 2.29); declared, and defined, as
// newer headers declare them.
extern "C" {
int execveat(int, const char *, char *const[], char *const[], int) __THROW;
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *, const char *) __THROW;
}

namespace {
using argv_t = char *const *;
using spawn_fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *, argv_t,
                         argv_t);

SHM_CONSTINIT shm::Next<int (*)(const char *, argv_t, argv_t)> next_execve SHM_NEXT("execve");
SHM_CONSTINIT shm::Next<int (*)(const char *, argv_t)> next_execv SHM_NEXT("execv");
SHM_CONSTINIT shm::Next<int (*)(int, const char *, argv_t, argv_t, int)> next_execveat SHM_NEXT("execveat");
SHM_CONSTINIT shm::Next<int (*)(const char *, argv_t, argv_t)> next_execvpe SHM_NEXT("execvpe");
SHM_CONSTINIT shm::Next<spawn_fn> next_posix_spawn SHM_NEXT("posix_spawn");
SHM_CONSTINIT shm::Next<spawn_fn> next_posix_spawnp SHM_NEXT("posix_spawnp");
SHM_CONSTINIT shm::Next<int (*)(posix_spawn_file_actions_t *, int, const char *, int, mode_t)>
    next_addopen SHM_NEXT("posix_spawn_file_actions_addopen");
SHM_CONSTINIT shm::Next<int (*)(posix_spawn_file_actions_t *, const char *)>
    next_addchdir SHM_NEXT("posix_spawn_file_actions_addchdir_np");

// The search path libc takes when PATH is not set (its confstr _CS_PATH).
constexpr char default_path[] = "/bin:/usr/bin";

// Whether a folder of the search path is under /dev/shm/shm-: only then is
// the search made here, since libc's own execve would miss the folder.
bool searches_shared_memory(const char *path) {
  for (const char *folder = path; folder != nullptr;
       folder = strchr(folder, ':'), folder = folder ? folder + 1 : folder) {
    const char *suffix = shm::after_prefix(folder, "/dev/shm/shm-");
    if (suffix != nullptr && *suffix != 0 && *suffix != ':')
      return true;
  }
  return false;
}

// Tries each folder of `path` with `file` as libc's execvpe does, handing
// each candidate to `run`, which returns only when it fails: a folder is
// passed over when the program is missing or cannot be run from it, and
// EACCES is reported if any folder gave it. An empty folder is the working
// directory, named ./ so that the candidate keeps a slash.
template <typename Run> int search(const char *file, const char *path, Run run) {
  const size_t file_len = strnlen(file, NAME_MAX + 1) + 1, path_len = strnlen(path, PATH_MAX - 1) + 1;
  if (file_len - 1 > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char candidate[path_len + file_len + 2];
  bool denied = false;
  for (const char *folder = path;;) {
    const char *end = strchrnul(folder, ':');
    const size_t folder_len = static_cast<size_t>(end - folder);
    if (folder_len < path_len) {
      if (folder_len == 0)
        memcpy(candidate, ".", 1);
      else
        memcpy(candidate, folder, folder_len);
      const size_t start = folder_len == 0 ? 1 : folder_len;
      candidate[start] = '/';
      memcpy(candidate + start + 1, file, file_len);
      run(static_cast<const char *>(candidate));
      switch (errno) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return -1;
      }
    }
    if (*end == 0)
      break;
    folder = end + 1;
  }
  if (denied)
    errno = EACCES;
  return -1;
}

// execvpe, with its search made here when PATH names a folder under
// /dev/shm/shm-. Each candidate goes to libc's execvpe, which runs a name
// with a slash as it is (moved here) and hands a file without #! to /bin/sh.
int run_searched(const char *file, argv_t argv, argv_t envp) {
  const char *given = shm::unknown(file);
  const char *path = getenv("PATH");
  if (given == nullptr || *given == 0 || strchr(given, '/') != nullptr ||
      !searches_shared_memory(path != nullptr ? path : default_path))
    return wide::path_first(next_execvpe, file, argv, envp);
  return search(given, path, [&](const char *candidate) { wide::path_first(next_execvpe, candidate, argv, envp); });
}

// posix_spawnp runs its search in the child, where one failed candidate
// cannot be told from another, and runs the file actions once before it;
// with a folder under /dev/shm/shm- in PATH the first candidate that exists,
// is not a folder and may be run is spawned here, through `same`, the
// caller's version of libc's posix_spawnp, which runs a name with a slash as
// that version's posix_spawn does. The others fail as
// execve would fail them (a folder or a file that may not be run: EACCES),
// and with none spawned the search's own error is the answer: libc's search
// would name the generic folder.
int spawn_searched(shm::Next<spawn_fn> &same, pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                   const posix_spawnattr_t *attr, argv_t argv, argv_t envp) {
  const char *given = shm::unknown(file);
  const char *path = getenv("PATH");
  if (given == nullptr || *given == 0 || strchr(given, '/') != nullptr ||
      !searches_shared_memory(path != nullptr ? path : default_path))
    return wide::path_after(same, pid, file, actions, attr, argv, envp);
  const int saved_errno = errno;
  int result = -1;
  search(given, path, [&](const char *candidate) {
    struct stat info;
    if (stat(candidate, &info) != 0 || access(candidate, X_OK) != 0)
      return;
    if (S_ISDIR(info.st_mode)) {
      errno = EACCES;
      return;
    }
    result = wide::path_after(same, pid, candidate, actions, attr, argv, envp);
    errno = 0; // spawned: stops the search
  });
  if (result == -1)
    result = errno;
  errno = saved_errno;
  return result;
}

// A spawn's file action with a relative name is carried out in the child
// after the actions before it, which may change its working directory:
// only an absolute name can be judged here, so a relative one is handed on
// as written. (libc keeps its own copy of the path, so the moved one may go
// with the call.)
template <typename Fn, typename Call> int spawn_action(shm::Next<Fn> &next, const char *path, Call call) {
  const char *given = shm::unknown(path);
  if (given == nullptr || *given != '/') {
    const Fn function = shm::resolve(next);
    return function != nullptr ? call(function, path) : -1;
  }
  return shm::forward(next, path, call);
}

} // namespace

// The arguments of a list-form exec, from `arg` to the null that ends them,
// as the vector `argv`; then `after` (execle's environment follows the null).
// On the caller's stack, as libc's own: these run between vfork and exec.
#define SHM_LISTED_ARGUMENTS(argv, arg, after)                                                                         \
  va_list args;                                                                                                        \
  va_start(args, arg);                                                                                                 \
  size_t count = 1;                                                                                                    \
  while (va_arg(args, char *) != nullptr)                                                                              \
    if (++count == INT_MAX) {                                                                                          \
      va_end(args);                                                                                                    \
      errno = E2BIG;                                                                                                   \
      return -1;                                                                                                       \
    }                                                                                                                  \
  va_end(args);                                                                                                        \
  char *argv[count + 1];                                                                                               \
  va_start(args, arg);                                                                                                 \
  argv[0] = const_cast<char *>(arg);                                                                                   \
  for (size_t i = 1; i <= count; ++i)                                                                                  \
    argv[i] = va_arg(args, char *);                                                                                    \
  after;                                                                                                               \
  va_end(args)

using wide::path_first, wide::path_second;

SHM_EXPORT int execve(const char *path, argv_t argv, argv_t envp) { return path_first(next_execve, path, argv, envp); }
SHM_EXPORT int execv(const char *path, argv_t argv) { return path_first(next_execv, path, argv); }
SHM_EXPORT int execveat(int dirfd, const char *path, argv_t argv, argv_t envp, int flags) __THROW {
  return path_second(next_execveat, dirfd, path, argv, envp, flags);
}
SHM_EXPORT int execvpe(const char *file, argv_t argv, argv_t envp) { return run_searched(file, argv, envp); }
SHM_EXPORT int execvp(const char *file, argv_t argv) { return run_searched(file, argv, environ); }
SHM_EXPORT int execl(const char *path, const char *arg, ...) {
  SHM_LISTED_ARGUMENTS(argv, arg, );
  return path_first(next_execve, path, argv, static_cast<argv_t>(environ));
}
SHM_EXPORT int execle(const char *path, const char *arg, ...) {
  argv_t envp = nullptr;
  SHM_LISTED_ARGUMENTS(argv, arg, envp = va_arg(args, argv_t));
  return path_first(next_execve, path, argv, envp);
}
SHM_EXPORT int execlp(const char *file, const char *arg, ...) {
  SHM_LISTED_ARGUMENTS(argv, arg, );
  return run_searched(file, argv, environ);
}

// Each version of the two that libc has (an old one retries a file without
// #! through /bin/sh) on libc's of the same version (rows.h).
#define SHM_POSIX_SPAWN_ROW(symbol, next)                                                                              \
  SHM_EXPORT int symbol(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,                       \
                        const posix_spawnattr_t *attr, argv_t argv, argv_t envp) {                                     \
    return wide::path_after(next, pid, path, actions, attr, argv, envp);                                               \
  }
#define SHM_POSIX_SPAWNP_ROW(symbol, next)                                                                             \
  SHM_EXPORT int symbol(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,                       \
                        const posix_spawnattr_t *attr, argv_t argv, argv_t envp) {                                     \
    return spawn_searched(next, pid, file, actions, attr, argv, envp);                                                 \
  }
// clang-format off
SHM_ROUTE_posix_spawn(SHM_POSIX_SPAWN_ROW)
SHM_ROUTE_posix_spawnp(SHM_POSIX_SPAWNP_ROW)
    // clang-format on
    // libc keeps its own copy of the path, so the moved one may go with the call.
    SHM_EXPORT int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *actions, int fd, const char *path,
                                                    int flags, mode_t mode) {
  return spawn_action(next_addopen, path,
                      [&](auto next, const char *moved) { return next(actions, fd, moved, flags, mode); });
}
SHM_EXPORT int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *actions, const char *path) __THROW {
  return spawn_action(next_addchdir, path, [&](auto next, const char *moved) { return next(actions, moved); });
}

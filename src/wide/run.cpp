// SPDX-License-Identifier: MIT
// Routes that run a program: the exec family, posix_spawn, and the file
// actions that a spawned child carries out. A name with a slash is a path,
// moved as any other (a relative one that a spawned child runs, from the
// directory its file actions leave it in); a name without one is a command,
// looked up in PATH as libc does and never moved itself. A program stored
// under /dev/shm/shm-… runs from its moved name; its arguments and its
// environment are the caller's own (the kernel, not libc, reads a script's
// #! line, so an interpreter stored there is not moved).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// (Also the current posix_spawn, whatever version the caller asked for: it
// runs a name without a slash as it stands and leaves ENOEXEC to the caller.)
SHM_CONSTINIT shm::Next<spawn_fn> next_posix_spawn SHM_NEXT("posix_spawn");
SHM_CONSTINIT shm::Next<spawn_fn> next_posix_spawnp SHM_NEXT("posix_spawnp");
SHM_CONSTINIT shm::Next<int (*)(posix_spawn_file_actions_t *, int, const char *, int, mode_t)>
    next_addopen SHM_NEXT("posix_spawn_file_actions_addopen");
SHM_CONSTINIT shm::Next<int (*)(posix_spawn_file_actions_t *, const char *)>
    next_addchdir SHM_NEXT("posix_spawn_file_actions_addchdir_np");

// The search path libc takes when PATH is not set (its confstr _CS_PATH).
constexpr char default_path[] = "/bin:/usr/bin";
// What runs a file that the kernel cannot run (ENOEXEC).
constexpr char shell[] = "/bin/sh";

// Whether a candidate made from the `length` bytes of a PATH folder and
// `file` may move: an absolute folder only if it holds shm- (as every
// spelling of a folder /dev/shm/shm-… does), or holds shm at all when the
// file starts with shm-; a relative or empty one, judged
// from the working directory, only if a component of the candidate starts
// with shm-. Any other search is libc's own, untouched.
bool may_move(const char *folder, size_t length, const char *file) {
  if (length > 0 && folder[0] == '/')
    return memmem(folder, length, "shm-", 4) != nullptr ||
           (wide::starts_shm_component(file) && memmem(folder, length, "shm", 3) != nullptr);
  if (wide::starts_shm_component(file))
    return true;
  for (size_t at = 0; at < length;) {
    const char *component = folder + at;
    const size_t left = length - at;
    if (left > 4 && memcmp(component, "shm-", 4) == 0 && component[4] != '/')
      return true;
    const void *slash = memchr(component, '/', left);
    if (slash == nullptr)
      break;
    at = static_cast<size_t>(static_cast<const char *>(slash) - folder) + 1;
  }
  return false;
}

bool searches_shared_memory(const char *path, const char *file) {
  for (const char *folder = path;;) {
    const char *end = strchrnul(folder, ':');
    if (may_move(folder, static_cast<size_t>(end - folder), file))
      return true;
    if (*end == 0)
      return false;
    folder = end + 1;
  }
}

// Whether a candidate's failure lets the search go on to the next: it is
// missing or cannot be used from there.
bool search_goes_on(int error) {
  return error == ENOENT || error == EACCES || error == ESTALE || error == ENOTDIR || error == ENODEV ||
         error == ETIMEDOUT;
}

// A PATH candidate: on the stack when short, else in a mapping of its own,
// which the exec family gives back before it runs a program (a search
// between vfork and exec runs in the parent's memory, where a mapping left
// by a successful exec would stay); the search maps it again for the next.
struct Candidate {
  char *text;
  size_t size;
  bool mapped;
  void release() {
    if (mapped && text != nullptr)
      wide::unmap_room(text, size);
    if (mapped)
      text = nullptr;
  }
};

// The file's candidates in `path`, each handed to `run`, which returns true
// once one is run (or spawned), else false with errno set by its failure;
// as glibc's search makes them: FOLDER/FILE, an empty folder giving FILE
// itself, a folder as long as the whole PATH's limit giving nothing more
// when it is the last and FILE when another follows. A missing or unusable
// candidate (ENOENT, ESTALE, ENOTDIR, ENODEV, ETIMEDOUT) goes on to the next,
// EACCES too but is the answer if nothing is found; any other error ends the
// search. The candidates are made on the stack, unless the longest is long,
// so that the search fits a small signal stack.
template <typename Run> int search(const char *file, const char *path, Run run) {
  const size_t file_len = strlen(file) + 1, path_len = strnlen(path, PATH_MAX - 1) + 1;
  size_t longest = 0;
  for (const char *folder = path;;) {
    const char *end = strchrnul(folder, ':');
    const size_t folder_len = static_cast<size_t>(end - folder);
    if (folder_len < path_len && folder_len > longest)
      longest = folder_len;
    if (*end == 0)
      break;
    folder = end + 1;
  }
  char small[wide::stack_room];
  const size_t size = longest + file_len + 1;
  Candidate candidate{size > sizeof small ? nullptr : small, size, size > sizeof small};
  bool denied = false, done = false;
  for (const char *folder = path;;) {
    const char *end = strchrnul(folder, ':');
    const size_t folder_len = static_cast<size_t>(end - folder);
    if (folder_len >= path_len) {
      if (*end == 0)
        break;
      folder = end; // an empty folder follows
      continue;
    }
    if (candidate.text == nullptr && (candidate.text = wide::map_room(size)) == nullptr)
      return -1;
    char *text = candidate.text;
    memcpy(text, folder, folder_len);
    text[folder_len] = '/';
    memcpy(text + folder_len + (folder_len > 0), file, file_len);
    if (run(candidate)) {
      done = true;
      break;
    }
    denied = denied || errno == EACCES;
    if (!search_goes_on(errno) || *end == 0)
      break;
    folder = end + 1;
  }
  const int error = denied && !done ? EACCES : errno;
  candidate.release();
  errno = error;
  return done ? 0 : -1;
}

// Runs `run(shell, argv)` with the shell's own arguments for a file the
// kernel cannot run, as glibc does: the shell, `script`, the program's
// arguments after the first. On the stack, as libc's own.
template <typename Run> void run_shell(const char *script, argv_t argv, Run run) {
  size_t count = 0;
  while (argv != nullptr && argv[count] != nullptr)
    ++count;
  char *words[count + 3];
  words[0] = const_cast<char *>(shell);
  words[1] = const_cast<char *>(script);
  for (size_t i = 1; i <= count; ++i)
    words[i + 1] = argv[i];
  if (count == 0)
    words[2] = nullptr;
  run(static_cast<argv_t>(words));
}

// The search path, or libc's default.
const char *search_path() {
  const char *path = getenv("PATH");
  return path != nullptr ? path : default_path;
}

// Run by execve through the library; a file that the kernel cannot run goes
// to the shell under the name that ran (the moved one, as the kernel hands a
// script with #! to its interpreter).
// A candidate in a mapping is given back first: a moved one runs from the
// moved copy, one that did not move from a copy on the stack.
int execve_or_shell(Candidate &candidate, argv_t argv, argv_t envp) {
  const auto exec = [&](auto function, const char *run) {
    function(run, argv, envp);
    if (errno == ENOEXEC)
      run_shell(run, argv, [&](argv_t words) { function(shell, words, envp); });
    return -1;
  };
  return shm::forward(next_execve, candidate.text, [&](auto function, const char *run) {
    if (!candidate.mapped)
      return exec(function, run);
    const auto at = reinterpret_cast<uintptr_t>(run), from = reinterpret_cast<uintptr_t>(candidate.text);
    if (at < from || at >= from + candidate.size) {
      candidate.release();
      return exec(function, run);
    }
    char copy[candidate.size];
    memcpy(copy, run, strlen(run) + 1);
    candidate.release();
    return exec(function, static_cast<const char *>(copy));
  });
}

// execvpe. A name with a slash is a path, moved as any other; a name
// without one is a command, never moved itself: the search is libc's, unless
// a candidate may move, when it is made here, each candidate moved as a path
// and run by execve, a file that the kernel cannot run handed to the shell
// under the name that ran.
int run_searched(const char *file, argv_t argv, argv_t envp) {
  const char *given = shm::unknown(file);
  if (given != nullptr && strchr(given, '/') != nullptr)
    return wide::path_first(next_execvpe, file, argv, envp);
  const char *path = search_path();
  if (given == nullptr || *given == 0 || !searches_shared_memory(path, given)) {
    const auto function = shm::resolve(next_execvpe);
    return function != nullptr ? function(file, argv, envp) : -1;
  }
  return search(given, path, [&](Candidate &candidate) {
    execve_or_shell(candidate, argv, envp);
    return false;
  });
}

// glibc's record of one spawn file action: its layout since 2.29, its tags
// added in this order since. Read only for a relative program path that may
// move, to find the directory the child runs it from.
struct Action {
  enum Tag : int { close_fd, dup2_fd, open_fd, chdir_to, fchdir_to, closefrom_fd, tcsetpgrp_fd } tag;
  union {
    struct {
      int fd;
    } close;
    struct {
      int fd, newfd;
    } dup2;
    struct {
      int fd;
      char *path;
      int oflag;
      mode_t mode;
    } open;
    struct {
      char *path;
    } chdir;
    struct {
      int fd;
    } fchdir;
    struct {
      int from;
    } closefrom;
  } action;
};

// The directory a child runs its program from once its file actions are
// done: `fd` (AT_FDCWD: this process's; `owned`: opened here, closed by the
// destructor), or not `known` where that cannot be decided here (a
// directory that cannot be opened, an fchdir to a descriptor that an earlier
// action changes, an action this library does not know).
struct ChildDirectory {
  int fd = AT_FDCWD;
  bool owned = false, known = true;
  ChildDirectory() = default;
  ChildDirectory(const ChildDirectory &) = delete;
  ~ChildDirectory() {
    if (owned)
      close(fd);
  }
  void become(int next, bool opened) {
    if (owned)
      close(fd);
    fd = next;
    owned = opened;
  }
};

// Whether an action before `count` changes the child's descriptor `fd`.
bool changes_descriptor(const Action *actions, int count, int fd) {
  for (int i = 0; i < count; ++i) {
    const Action &a = actions[i];
    if ((a.tag == Action::close_fd && a.action.close.fd == fd) ||
        (a.tag == Action::dup2_fd && a.action.dup2.newfd == fd) ||
        (a.tag == Action::open_fd && a.action.open.fd == fd) ||
        (a.tag == Action::closefrom_fd && a.action.closefrom.from <= fd))
      return true;
  }
  return false;
}

// Each chdir is taken from the one before, as the child takes it: opened
// here with the name libc keeps for the child (a moved one where the
// library moved it), by the system call itself, which the child makes too.
void find_child_directory(const posix_spawn_file_actions_t *file_actions, ChildDirectory &dir) {
  if (file_actions == nullptr || file_actions->__used <= 0)
    return;
  const auto *actions = reinterpret_cast<const Action *>(file_actions->__actions);
  for (int i = 0; i < file_actions->__used && dir.known; ++i) {
    const Action &a = actions[i];
    if (a.tag == Action::chdir_to) {
      const long opened = a.action.chdir.path == nullptr
                              ? -1
                              : syscall(SYS_openat, dir.fd, a.action.chdir.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0)
        dir.known = false;
      else
        dir.become(static_cast<int>(opened), true);
    } else if (a.tag == Action::fchdir_to) {
      if (changes_descriptor(actions, i, a.action.fchdir.fd))
        dir.known = false;
      else
        dir.become(a.action.fchdir.fd, false);
    } else if (a.tag > Action::tcsetpgrp_fd || a.tag < Action::close_fd) {
      dir.known = false;
    }
  }
}

// A relative program path is taken from the child's directory after its
// file actions; one that cannot be decided is handed on as written.
int spawn_path(shm::Next<spawn_fn> &same, pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
               const posix_spawnattr_t *attr, argv_t argv, argv_t envp) {
  const char *given = shm::unknown(path);
  const auto call = [&](spawn_fn function, const char *run) { return function(pid, run, actions, attr, argv, envp); };
  if (given == nullptr || *given == '/' || actions == nullptr || actions->__used <= 0 ||
      !wide::names_shm_component(given))
    return shm::forward(same, path, call);
  ChildDirectory dir;
  find_child_directory(actions, dir);
  if (!dir.known) {
    const spawn_fn function = shm::resolve(same);
    return function != nullptr ? call(function, path) : ENOSYS;
  }
  return shm::forward(same, path, call, shm::Form::path, dir.fd);
}

// posix_spawnp. A name with a slash is a path (spawn_path); a name without
// one is a command, never moved itself, searched by libc unless a candidate
// may move. Then the search is made here, from the child's directory after
// its file actions: libc's search runs in the child, after the actions,
// where one candidate's failure cannot be told from another's, so the first
// candidate that exists, is a regular file and may be run is spawned, by
// the current posix_spawn, which runs the name as it stands (an empty folder's
// FILE too); the others fail as execve would fail them, and one that fails
// in the child all the same is passed over as the child's search would (its
// file actions run again for the next). errno is left as
// the child's search leaves it: the last candidate's failure, or, when the
// first one ran, what its file actions left (the caller's if nothing). An old version hands a file that the
// kernel cannot run to the shell under the name given, as its search did
// (with the file actions run again in that second child).
int spawn_searched(shm::Next<spawn_fn> &same, pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                   const posix_spawnattr_t *attr, argv_t argv, argv_t envp) {
  const char *given = shm::unknown(file);
  if (given != nullptr && strchr(given, '/') != nullptr)
    return spawn_path(same, pid, file, actions, attr, argv, envp);
  const char *path = search_path();
  const spawn_fn function = shm::resolve(same);
  if (function == nullptr)
    return ENOSYS;
  if (given == nullptr || *given == 0 || !searches_shared_memory(path, given))
    return function(pid, file, actions, attr, argv, envp);
  ChildDirectory dir;
  find_child_directory(actions, dir);
  if (!dir.known)
    return function(pid, file, actions, attr, argv, envp);
  int result = -1;
  bool first = true;
  search(given, path, [&](const Candidate &found) {
    const char *candidate = found.text;
    const int before = errno; // what the child's search leaves when this one runs
    // The child's errno is the caller's (it runs in the caller's memory): its
    // file actions may set it before the first candidate runs.
    int left = before;
    const bool tried_first = first;
    first = false;
    struct stat64 info;
    if (fstatat64(dir.fd, candidate, &info, 0) != 0)
      return false;
    if (!S_ISREG(info.st_mode)) {
      errno = EACCES;
      return false;
    }
    if (faccessat(dir.fd, candidate, X_OK, AT_EACCESS) != 0)
      return false;
    result = shm::forward(
        next_posix_spawn, candidate,
        [&](spawn_fn current, const char *run) {
          errno = before;
          const int spawned = current(pid, run, actions, attr, argv, envp);
          if (tried_first)
            left = errno;
          if (spawned != ENOEXEC || same.version == nullptr)
            return spawned;
          int by_shell = spawned;
          left = ENOEXEC;
          run_shell(given, argv, [&](argv_t words) { by_shell = current(pid, shell, actions, attr, words, envp); });
          return by_shell;
        },
        shm::Form::path, dir.fd);
    if (result == 0) {
      errno = left;
      return true;
    }
    // Failed in the child after all (a script whose interpreter is missing):
    // libc's search goes on past it there, so the next is spawned here.
    errno = result;
    if (!search_goes_on(result))
      return true;
    result = -1;
    return false;
  });
  if (result == -1)
    result = errno;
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
    return spawn_path(next, pid, path, actions, attr, argv, envp);                                                     \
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

// SPDX-License-Identifier: MIT
// A program linked against the old versions that glibc keeps of nftw,
// nftw64, posix_spawn, posix_spawnp and realpath (those the target's libc has:
// OLD_<NAME> is the version, from cmake/routes.cmake), calling each and the
// current version on the same names, where the two differ:
//   realpath PATH        a null buffer (an old realpath refuses it) and a
//                        buffer of PATH_MAX
//   nftw DIR             FTW_ACTIONRETVAL, which an old nftw masks, with a
//                        function that skips every folder's subtree
//   spawn FILE           FILE, made here as a script without #!, which an old
//                        posix_spawn hands to /bin/sh
//   walk-shm DIR         DIR with a file and a folder in it, then walks of
//                        /dev/shm, /dev and DIR/.. by every version of nftw
//                        and ftw (and from /dev, relative, with FTW_CHDIR):
//                        the entries that name shm- and their bases
//   cwd DIR              DIR made and entered: getcwd, realpath of ".", and
//                        chdir back to what getcwd gave
//   spawnp DIR           the same script as DIR/plain, spawned by its name
//                        with DIR as PATH: an old posix_spawnp hands the name
//                        alone to /bin/sh, which finds no such file
// Each line: the function and version, what it returned and saw.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern "C" {
using nftw_fn = int (*)(const char *, const struct stat *, int, struct FTW *);
using nftw64_fn = int (*)(const char *, const struct stat64 *, int, struct FTW *);
using spawn_fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                         char *const[], char *const[]);
#ifdef OLD_REALPATH
char *old_realpath(const char *, char *);
asm(".symver old_realpath, realpath@" OLD_REALPATH);
#endif
#ifdef OLD_NFTW
int old_nftw(const char *, nftw_fn, int, int);
asm(".symver old_nftw, nftw@" OLD_NFTW);
#endif
#ifdef OLD_NFTW64
int old_nftw64(const char *, nftw64_fn, int, int);
asm(".symver old_nftw64, nftw64@" OLD_NFTW64);
#endif
#ifdef OLD_POSIX_SPAWN
int old_posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *, char *const[],
                    char *const[]);
asm(".symver old_posix_spawn, posix_spawn@" OLD_POSIX_SPAWN);
#endif
#ifdef OLD_POSIX_SPAWNP
int old_posix_spawnp(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                     char *const[], char *const[]);
asm(".symver old_posix_spawnp, posix_spawnp@" OLD_POSIX_SPAWNP);
#endif
}

namespace {

void resolved(const char *name, char *(*function)(const char *, char *), const char *path) {
  errno = 0;
  char *allocated = function(path, nullptr);
  printf("%s null: %s errno=%d\n", name, allocated != nullptr ? allocated : "(null)", errno);
  free(allocated);
  char buffer[PATH_MAX];
  errno = 0;
  const char *result = function(path, buffer);
  printf("%s buffer: %s errno=%d\n", name, result != nullptr ? result : "(null)", errno);
}

std::string seen;
template <typename Stat> int skip_folders(const char *path, const Stat *, int type, struct FTW *where) {
  seen += std::string(" ") + path + "@" + std::to_string(where->base);
  return type == FTW_D ? FTW_SKIP_SUBTREE : FTW_CONTINUE;
}
template <typename Fn> void walked(const char *name, Fn function, const char *dir) {
  seen.clear();
  const int result = function(dir, skip_folders, 4, FTW_PHYS | FTW_ACTIONRETVAL);
  printf("%s: ret=%d seen%s\n", name, result, seen.c_str());
}

// Every entry under /dev/shm (and its base), however the walk got there.
template <typename Stat> int under_shm(const char *path, const Stat *, int type, struct FTW *where) {
  if (strstr(path, "shm") != nullptr && strcmp(path + where->base, "shm") != 0)
    seen += std::string(" ") + path + "@" + std::to_string(where->base) + "/" + std::to_string(type);
  return 0;
}
template <typename Stat> int under_shm_ftw(const char *path, const Stat *, int type) {
  if (strstr(path, "/shm/") != nullptr || strncmp(path, "shm/", 4) == 0)
    seen += std::string(" ") + path + "/" + std::to_string(type);
  return 0;
}
template <typename Fn> void walked_all(const char *name, Fn function, const char *dir, int flags = FTW_PHYS) {
  seen.clear();
  const int result = function(dir, under_shm, 4, flags);
  printf("%s %s: ret=%d seen%s\n", name, dir, result, seen.c_str());
}
template <typename Fn> void walked_ftw(const char *name, Fn function, const char *dir) {
  seen.clear();
  const int result = function(dir, under_shm_ftw, 4);
  printf("%s %s: ret=%d seen%s\n", name, dir, result, seen.c_str());
}

void spawned(const char *name, spawn_fn function, const char *file) {
  char *argv[] = {const_cast<char *>(file), nullptr};
  char *envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = 0;
  const int result = function(&pid, file, nullptr, nullptr, argv, envp);
  int status = -1;
  if (result == 0)
    waitpid(pid, &status, 0);
  printf("%s: ret=%d status=%d\n", name, result, result == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string op = argv[i];
    const char *path = argv[i + 1];
    if (op == "realpath") {
      resolved("realpath", realpath, path);
#ifdef OLD_REALPATH
      resolved("realpath@old", old_realpath, path);
#endif
    } else if (op == "nftw") {
      mkdir(path, 0700);
      mkdir((std::string(path) + "/sub").c_str(), 0700);
      close(open((std::string(path) + "/sub/file").c_str(), O_WRONLY | O_CREAT, 0600));
      walked("nftw", nftw, path);
      walked("nftw64", nftw64, path);
#ifdef OLD_NFTW
      walked("nftw@old", old_nftw, path);
#endif
#ifdef OLD_NFTW64
      walked("nftw64@old", old_nftw64, path);
#endif
    } else if (op == "walk-shm") {
      mkdir(path, 0700);
      mkdir((std::string(path) + "/sub").c_str(), 0700);
      close(open((std::string(path) + "/file").c_str(), O_WRONLY | O_CREAT, 0600));
      for (const std::string &root : {std::string("/dev/shm"), std::string("/dev"), std::string(path) + "/.."}) {
        walked_all("nftw", nftw, root.c_str());
        walked_all("nftw-depth", nftw, root.c_str(), FTW_PHYS | FTW_DEPTH);
        walked_all("nftw64", nftw64, root.c_str());
        walked_ftw("ftw", ftw, root.c_str());
        walked_ftw("ftw64", ftw64, root.c_str());
#ifdef OLD_NFTW
        walked_all("nftw@old", old_nftw, root.c_str());
#endif
#ifdef OLD_NFTW64
        walked_all("nftw64@old", old_nftw64, root.c_str());
#endif
      }
      if (chdir("/dev") == 0) {
        walked_all("nftw-chdir", nftw, "shm", FTW_PHYS | FTW_CHDIR);
        walked_all("nftw-chdir-depth", nftw, "shm", FTW_PHYS | FTW_CHDIR | FTW_DEPTH);
        walked_all("nftw-chdir", nftw, "../dev/shm/", FTW_PHYS | FTW_CHDIR);
        chdir("/");
      }
    } else if (op == "cwd") {
      for (const char *at = path; (at = strchr(at + 1, '/')) != nullptr;)
        mkdir(std::string(path, static_cast<size_t>(at - path)).c_str(), 0700);
      mkdir(path, 0700);
      char here[PATH_MAX] = "", resolved_here[PATH_MAX] = "";
      const int entered = chdir(path);
      const char *got = getcwd(here, sizeof here);
      const char *real = realpath(".", resolved_here);
      const int back = got != nullptr ? chdir(got) : -1;
      printf("cwd: chdir=%d getcwd=%s realpath=%s chdir-back=%d\n", entered, got ? got : "(null)",
             real ? real : "(null)", back);
    } else if (op == "spawnp") {
      mkdir(path, 0700);
      const std::string script = std::string(path) + "/plain";
      const int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
      if (fd < 0 || write(fd, "exit 7\n", 7) != 7 || close(fd) != 0) {
        perror(script.c_str());
        return 1;
      }
      setenv("PATH", path, 1);
      spawned("posix_spawnp search", posix_spawnp, "plain");
#ifdef OLD_POSIX_SPAWNP
      spawned("posix_spawnp@old search", old_posix_spawnp, "plain");
#endif
    } else if (op == "spawn") {
      const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
      if (fd < 0 || write(fd, "exit 7\n", 7) != 7 || close(fd) != 0) {
        perror(path);
        return 1;
      }
      spawned("posix_spawn", posix_spawn, path);
      spawned("posix_spawnp", posix_spawnp, path);
#ifdef OLD_POSIX_SPAWN
      spawned("posix_spawn@old", old_posix_spawn, path);
#endif
#ifdef OLD_POSIX_SPAWNP
      spawned("posix_spawnp@old", old_posix_spawnp, path);
#endif
    }
  }
  return 0;
}

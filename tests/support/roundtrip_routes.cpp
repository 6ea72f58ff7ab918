// SPDX-License-Identifier: MIT
// The routes that run programs, name unix sockets, walk folders and make up
// names, and every directory-relative route with a real directory
// descriptor, worked on files under the prefix it is given; prints what each
// call returned, as roundtrip.cpp does:
//   roundtrip_routes PREFIX exec|no-exec   (whether programs are run: a
//                                          cross build's cannot be, its
//                                          kernel does not know them)
//   roundtrip_routes long-socket PREFIX    binds a socket whose generic path
//                                          fits sun_path and moved does not
//   roundtrip_routes child LABEL           what a program it runs prints
//   roundtrip_routes unnamed-sender        receives from an unnamed socket
// Run bare on generic names and through the wide library on the same names,
// the two outputs must be the same.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <limits.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "steps.h"
#include <vector>

// Newer than glibc 2.31's headers; declared as newer headers do.
// Weak: glibc before 2.34 has no execveat to link against, and the run
// finds the library's or the running libc's.
extern "C" [[gnu::weak]] int execveat(int, const char *, char *const[], char *const[], int) __THROW;

namespace {

std::string mode_of(const std::string &path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0)
    return "missing";
  char text[64];
  snprintf(text, sizeof text, "type=%o mode=%o", info.st_mode & S_IFMT, info.st_mode & 07777);
  return text;
}

bool starts(const char *text, const std::string &start) {
  return text != nullptr && strncmp(text, start.c_str(), start.size()) == 0;
}

// A function found as the dynamic linker binds it, by its own name.
template <typename Fn> Fn by_name(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name)); }

// --- names made up, and results ---

void names(const std::string &prefix) {
  const std::string file = prefix + "-f", link = prefix + "-l";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  STEP("create", fd);
  close(fd);
  STEP("lchmod", lchmod(file.c_str(), 0604), mode_of(file));
  STEP("symlink", symlink(file.c_str(), link.c_str()));
  STEP("lchmod-link", lchmod(link.c_str(), 0600), mode_of(file));
  struct stat info {};
  stat(file.c_str(), &info);
  const key_t key = ftok(file.c_str(), 7);
  const key_t expected = static_cast<key_t>((info.st_ino & 0xffff) | ((info.st_dev & 0xff) << 16) | (7u << 24));
  STEP("ftok", key == -1 ? -1 : 0, key == expected ? "same" : "different");
  const int watch = fanotify_init(FAN_CLASS_NOTIF, O_RDONLY);
  if (watch < 0) {
    show("fanotify_init", -1, 0, "unavailable");
  } else {
    STEP("fanotify_mark", fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, file.c_str()));
    // A name relative to a descriptor of /dev/shm; one relative to another
    // folder's descriptor while the working directory is /dev/shm.
    const int shm_dir = open("/dev/shm", O_RDONLY | O_DIRECTORY);
    const std::string base = file.substr(file.rfind('/') + 1), other = prefix + "-fan";
    STEP("fanotify_mark-dirfd", fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN, shm_dir, base.c_str()));
    mkdir(other.c_str(), 0700);
    const int other_dir = open(other.c_str(), O_RDONLY | O_DIRECTORY);
    close(openat(other_dir, "shm-x", O_WRONLY | O_CREAT, 0600));
    STEP("chdir-shm", chdir("/dev/shm"));
    STEP("fanotify_mark-other-dirfd", fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN, other_dir, "shm-x"));
    STEP("chdir-root", chdir("/"));
    unlinkat(other_dir, "shm-x", 0);
    rmdir(other.c_str());
    close(other_dir);
    close(shm_dir);
    close(watch);
  }

  std::string templ = prefix + "-mtXXXXXX";
  errno = kept_errno;
  const char *made = mktemp(templ.data());
  note_errno("mktemp", made != nullptr, errno);
  STEP("mktemp", made == templ.data() ? 0 : -1, templ.find("XXXXXX") == std::string::npos ? "filled" : "not filled");
  STEP("mktemp-free", open(templ.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0 ? 0 : -1);
  unlink(templ.c_str());
  std::string refused = prefix + "-none";
  errno = 0;
  made = mktemp(refused.data());
  STEP("mktemp-refused", made == refused.data() ? 0 : -1, refused.empty() || refused[0] == 0 ? "emptied" : refused);

  const std::string folder = prefix + "-td";
  STEP("mkdir", mkdir(folder.c_str(), 0700));
  errno = kept_errno;
  char *name = tempnam(folder.c_str(), "pf");
  note_errno("tempnam", name != nullptr, errno);
  STEP("tempnam", name ? 0 : -1, starts(name, folder + "/pf") && access(name, F_OK) != 0 ? "in folder" : name);
  free(name);
  setenv("TMPDIR", folder.c_str(), 1);
  errno = kept_errno;
  name = tempnam("/nonexistent", "pf");
  note_errno("tempnam-TMPDIR", name != nullptr, errno);
  STEP("tempnam-TMPDIR", name ? 0 : -1, starts(name, folder + "/pf") ? "in TMPDIR" : name);
  free(name);
  // A relative TMPDIR, taken from the working directory /dev/shm.
  const std::string relative_folder = folder.substr(folder.rfind('/') + 1);
  STEP("chdir-shm", chdir("/dev/shm"));
  setenv("TMPDIR", relative_folder.c_str(), 1);
  name = tempnam(nullptr, "pf");
  STEP("tempnam-relative-TMPDIR", name ? 0 : -1, starts(name, relative_folder + "/pf") ? "in TMPDIR" : name);
  free(name);
  STEP("chdir-root", chdir("/"));
  // Neither TMPDIR (a file) nor the folder (missing) will do.
  setenv("TMPDIR", file.c_str(), 1);
  name = tempnam((prefix + "-none").c_str(), "pf");
  STEP("tempnam-neither", name ? 0 : -1, starts(name, "/tmp/pf") ? "in /tmp" : name);
  free(name);
  unsetenv("TMPDIR");

  // $PWD through a link inside a moved folder, as a shell's cd leaves it.
  const std::string cd = prefix + "-cd";
  mkdir(cd.c_str(), 0700);
  mkdir((cd + "/sub").c_str(), 0700);
  STEP("symlink-relative", symlink("sub", (cd + "/ln").c_str()));
  STEP("chdir-link", chdir((cd + "/ln").c_str()));
  setenv("PWD", (cd + "/ln").c_str(), 1);
  char *here = get_current_dir_name();
  STEP("get_current_dir_name", here ? 0 : -1, here ? here : "");
  free(here);
  STEP("chdir-root", chdir("/"));
  unsetenv("PWD");
  // A path that fails leaves the part resolved in the buffer.
  char resolved[PATH_MAX] = "";
  STEP("realpath-missing", realpath((cd + "/ln/missing/x").c_str(), resolved) ? 0 : -1, resolved);
  char checked[PATH_MAX] = "";
  const auto realpath_chk = by_name<char *(*)(const char *, char *, size_t)>("__realpath_chk");
  STEP("__realpath_chk-missing", realpath_chk((cd + "/ln/missing/x").c_str(), checked, sizeof checked) ? 0 : -1,
       checked);

  // One that fails before libc writes anything leaves the caller's buffer
  // as it was, a moved name of the instance the tests run as included.
  const char *paths[] = {"", nullptr, "file-x"};
  const std::string under_file = file + "/x";
  paths[2] = under_file.c_str();
  for (const char *path : paths) {
    char kept[PATH_MAX] = "/dev/shm/snap.editor.shm-before";
    STEP(std::string("realpath-failed/") + (path ? path : "null"), realpath(path, kept) ? 0 : -1,
         strncmp(kept, "/dev/shm/snap.editor.shm-before", 32) == 0 ? "kept" : kept);
  }
  for (const std::string &path : {cd + "/ln", cd + "/sub", cd, folder, link, file})
    STEP("remove", remove(path.c_str()));
}

// --- every directory-relative route, with a descriptor of a real folder ---

int stat_version() {
  const auto xstat = by_name<int (*)(int, const char *, struct stat *)>("__xstat");
  for (int v = 7; xstat != nullptr && v >= 0; --v) {
    struct stat info {};
    if (xstat(v, "/", &info) == 0 && S_ISDIR(info.st_mode))
      return v;
  }
  return -1;
}

void relative(const std::string &prefix) {
  const std::string folder = prefix + "-at";
  STEP("mkdir", mkdir(folder.c_str(), 0700));
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  STEP("open-folder", dir >= 0 ? 0 : -1);
  // Calls below run relative to "/", where none of these names exist.
  STEP("chdir-root", chdir("/"));
  const timespec nanos[2] = {{1100000000, 0}, {1100000000, 0}};
  const timeval micros[2] = {{1200000000, 0}, {1200000000, 0}};
  struct stat info {};
  struct stat64 info64 {};
  char buffer[PATH_MAX] = "";
  alignas(8) char statx_buffer[512] = {};
  alignas(8) char handle[256] = {};
  reinterpret_cast<unsigned *>(handle)[0] = 128;
  int mount_id = 0;
  dev_t device = 0;
  const int version = stat_version();
  const auto mknod_version = [&] {
    const auto xmknodat = by_name<int (*)(int, int, const char *, mode_t, dev_t *)>("__xmknodat");
    for (int v = 0; xmknodat != nullptr && v < 8; ++v)
      if (xmknodat(v, dir, "nonexistent-dir/x", S_IFIFO | 0600, &device) != 0 && errno != EINVAL)
        return v;
    return -1;
  }();
  const auto mtime = [&](const char *name) {
    struct stat got {};
    fstatat(dir, name, &got, AT_SYMLINK_NOFOLLOW);
    // (Times only of the files whose times were set.)
    return mode_of(folder + "/" + name) +
           (S_ISREG(got.st_mode) ? " mtime=" + std::to_string(static_cast<long long>(got.st_mtime)) : "");
  };
  // Each row: its name, and its call through the function found by that name.
  struct Row {
    const char *name;
    long (*call)(void *function, int dir, void *scratch);
  };
  struct Scratch {
    const timespec *nanos;
    const timeval *micros;
    struct stat *info;
    struct stat64 *info64;
    char *buffer, *statx_buffer, *handle;
    int *mount_id, version, mknod_version;
    dev_t *device;
  } scratch{nanos, micros, &info, &info64, buffer, statx_buffer, handle, &mount_id, version, mknod_version, &device};
  const std::vector<Row> rows = {
      {"openat",
       [](void *f, int d, void *) -> long {
         const int fd = reinterpret_cast<int (*)(int, const char *, int, ...)>(f)(d, "f", O_RDWR | O_CREAT, 0600);
         return fd >= 0 ? close(fd) : -1;
       }},
      {"openat64",
       [](void *f, int d, void *) -> long {
         const int fd = reinterpret_cast<int (*)(int, const char *, int, ...)>(f)(d, "g", O_RDWR | O_CREAT, 0600);
         return fd >= 0 ? close(fd) : -1;
       }},
      {"__openat_2",
       [](void *f, int d, void *) -> long {
         const int fd = reinterpret_cast<int (*)(int, const char *, int)>(f)(d, "f", O_RDONLY);
         return fd >= 0 ? close(fd) : -1;
       }},
      {"__openat64_2",
       [](void *f, int d, void *) -> long {
         const int fd = reinterpret_cast<int (*)(int, const char *, int)>(f)(d, "f", O_RDONLY);
         return fd >= 0 ? close(fd) : -1;
       }},
      {"fchmodat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, mode_t, int)>(f)(d, "f", 0640, 0);
       }},
      {"fchownat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, uid_t, gid_t, int)>(f)(d, "f", getuid(), getgid(), 0);
       }},
      {"utimensat",
       [](void *f, int d, void *s) -> long {
         return reinterpret_cast<int (*)(int, const char *, const timespec *, int)>(f)(
             d, "f", static_cast<Scratch *>(s)->nanos, 0);
       }},
      {"futimesat",
       [](void *f, int d, void *s) -> long {
         return reinterpret_cast<int (*)(int, const char *, const timeval *)>(f)(d, "g",
                                                                                 static_cast<Scratch *>(s)->micros);
       }},
      {"fstatat",
       [](void *f, int d, void *s) -> long {
         auto *info = static_cast<Scratch *>(s)->info;
         const int ret = reinterpret_cast<int (*)(int, const char *, struct stat *, int)>(f)(d, "f", info, 0);
         return ret == 0 ? static_cast<long>(info->st_mode & 07777) : ret;
       }},
      {"fstatat64",
       [](void *f, int d, void *s) -> long {
         auto *info = static_cast<Scratch *>(s)->info64;
         const int ret = reinterpret_cast<int (*)(int, const char *, struct stat64 *, int)>(f)(d, "f", info, 0);
         return ret == 0 ? static_cast<long>(info->st_mode & 07777) : ret;
       }},
      {"__fxstatat",
       [](void *f, int d, void *s) -> long {
         auto *scratch = static_cast<Scratch *>(s);
         const int ret = reinterpret_cast<int (*)(int, int, const char *, struct stat *, int)>(f)(
             scratch->version, d, "f", scratch->info, 0);
         return ret == 0 ? static_cast<long>(scratch->info->st_mode & 07777) : ret;
       }},
      {"__fxstatat64",
       [](void *f, int d, void *s) -> long {
         auto *scratch = static_cast<Scratch *>(s);
         const int ret = reinterpret_cast<int (*)(int, int, const char *, struct stat64 *, int)>(f)(
             scratch->version, d, "f", scratch->info64, 0);
         return ret == 0 ? static_cast<long>(scratch->info64->st_mode & 07777) : ret;
       }},
      {"statx",
       [](void *f, int d, void *s) -> long {
         return reinterpret_cast<int (*)(int, const char *, int, unsigned, void *)>(f)(
             d, "f", 0, 0x2u /* STATX_MODE */, static_cast<Scratch *>(s)->statx_buffer);
       }},
      {"faccessat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, int, int)>(f)(d, "f", R_OK, 0);
       }},
      {"linkat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, int, const char *, int)>(f)(d, "f", d, "hard", 0);
       }},
      {"renameat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, int, const char *)>(f)(d, "hard", d, "hard2");
       }},
      {"renameat2",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, int, const char *, unsigned)>(f)(d, "hard2", d, "hard3", 0);
       }},
      {"symlinkat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(const char *, int, const char *)>(f)("f", d, "sym");
       }},
      {"readlinkat",
       [](void *f, int d, void *s) -> long {
         return reinterpret_cast<ssize_t (*)(int, const char *, char *, size_t)>(f)(
             d, "sym", static_cast<Scratch *>(s)->buffer, PATH_MAX);
       }},
      {"__readlinkat_chk",
       [](void *f, int d, void *s) -> long {
         return reinterpret_cast<ssize_t (*)(int, const char *, char *, size_t, size_t)>(f)(
             d, "sym", static_cast<Scratch *>(s)->buffer, 8, PATH_MAX);
       }},
      {"mkdirat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, mode_t)>(f)(d, "d", 0700);
       }},
      {"mkfifoat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, mode_t)>(f)(d, "fifo", 0600);
       }},
      {"mknodat",
       [](void *f, int d, void *) -> long {
         return reinterpret_cast<int (*)(int, const char *, mode_t, dev_t)>(f)(d, "node", S_IFIFO | 0600, 0);
       }},
      {"__xmknodat",
       [](void *f, int d, void *s) -> long {
         auto *scratch = static_cast<Scratch *>(s);
         return reinterpret_cast<int (*)(int, int, const char *, mode_t, dev_t *)>(f)(
             scratch->mknod_version, d, "xnode", S_IFIFO | 0600, scratch->device);
       }},
      {"name_to_handle_at",
       [](void *f, int d, void *s) -> long {
         auto *scratch = static_cast<Scratch *>(s);
         return reinterpret_cast<int (*)(int, const char *, void *, int *, int)>(f)(d, "f", scratch->handle,
                                                                                    scratch->mount_id, 0);
       }},
      // The 64-bit-time forms, where libc has them.
      {"__fstatat64_time64",
       [](void *f, int d, void *s) -> long {
         return reinterpret_cast<int (*)(int, const char *, void *, int)>(f)(
             d, "f", static_cast<Scratch *>(s)->statx_buffer, 0);
       }},
      {"__utimensat64",
       [](void *f, int d, void *) -> long {
         const long long times[4] = {1300000000, 0, 1300000000, 0};
         return reinterpret_cast<int (*)(int, const char *, const void *, int)>(f)(d, "f", times, 0);
       }},
      {"__futimesat64",
       [](void *f, int d, void *) -> long {
         const long long times[4] = {1400000000, 0, 1400000000, 0};
         return reinterpret_cast<int (*)(int, const char *, const void *)>(f)(d, "g", times);
       }},
      {"unlinkat",
       [](void *f, int d, void *) -> long { return reinterpret_cast<int (*)(int, const char *, int)>(f)(d, "g", 0); }},
  };
  for (const Row &row : rows) {
    void *function = dlsym(RTLD_DEFAULT, row.name);
    if (function == nullptr)
      continue; // a form this architecture's libc does not have
    errno = 0;
    const long ret = row.call(function, dir, &scratch);
    const int error = errno;
    std::string extra = strcmp(row.name, "readlinkat") == 0 || strcmp(row.name, "__readlinkat_chk") == 0
                            ? std::string(buffer, ret > 0 ? static_cast<size_t>(ret) : 0)
                            : "";
    show(std::string("at/") + row.name, ret, error, extra);
  }
  for (const char *name : {"f", "g", "hard3", "sym", "d", "fifo", "node", "xnode"})
    show(std::string("at-state/") + name, 0, 0, mtime(name));
  for (const char *name : {"f", "g", "hard3", "sym", "fifo", "node", "xnode"})
    unlinkat(dir, name, 0);
  unlinkat(dir, "d", AT_REMOVEDIR);
  close(dir);
  STEP("rmdir", rmdir(folder.c_str()));
}

// --- programs run and spawned ---

// This process's mapped size in kB (VmSize), read without the heap.
long mapped_kib() {
  char text[4096];
  const int fd = open("/proc/self/status", O_RDONLY);
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  text[got > 0 ? got : 0] = 0;
  const char *line = strstr(text, "VmSize:");
  return line != nullptr ? atol(line + 7) : -1;
}

// Runs `run` in a child and reports how it ended; a run that returns
// reports its errno from the child.
template <typename Run> void in_child(const std::string &label, Run run) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    run();
    printf("%s failed errno=%d\n", label.c_str(), errno);
    fflush(stdout);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  show(label, WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// This program itself, copied to `path`.
int copy_self(const std::string &path) {
  const int from = open("/proc/self/exe", O_RDONLY);
  const int to = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  char chunk[65536];
  for (ssize_t got; (got = read(from, chunk, sizeof chunk)) > 0;)
    if (write(to, chunk, static_cast<size_t>(got)) != got)
      break;
  close(from);
  return close(to);
}

void spawn_and_wait(const std::string &label, const char *program, const posix_spawn_file_actions_t *actions,
                    char *const *argv, bool searched = false) {
  pid_t pid = 0;
  int status = 0;
  fflush(stdout);
  errno = 4242;
  const int spawned = (searched ? posix_spawnp : posix_spawn)(&pid, program, actions, nullptr, argv, environ);
  const int error = errno;
  if (spawned == 0)
    waitpid(pid, &status, 0);
  show(label, spawned, 0, "errno-after=" + std::to_string(error));
}

// A name without a slash is a command, looked up in PATH as libc does,
// never a path taken from the working directory (here /dev/shm, where
// `prefix`'s names lie): a command named like a generic file in a folder of
// its own, an empty PATH folder (FILE itself, from /dev/shm), a relative one,
// EACCES before and after missing folders; then spawns whose file actions
// change the child's directory, the program's relative path taken from
// there.
template <typename Argv> void commands(const std::string &prefix, const std::string &bin, Argv argv) {
  const std::string base = prefix.substr(prefix.rfind('/') + 1), outside = "/tmp/" + base + "-cmd",
                    command = base + "-tool", run_here = base + "-run";
  mkdir(outside.c_str(), 0700);
  mkdir((outside + "/" + base + "-bin").c_str(), 0700);
  STEP("copy-command", copy_self(outside + "/" + command));
  STEP("copy-outside", copy_self(outside + "/" + base + "-bin/prog"));
  STEP("copy-here", copy_self(prefix + "-run"));
  close(open((bin + "/plain").c_str(), O_WRONLY | O_CREAT, 0600));
  mkdir((outside + "/denied").c_str(), 0700);
  close(open((outside + "/denied/prog").c_str(), O_WRONLY | O_CREAT, 0600));
  // A script whose interpreter is missing, which a search goes on past.
  mkdir((outside + "/broken").c_str(), 0700);
  const int broken = open((outside + "/broken/prog").c_str(), O_WRONLY | O_CREAT, 0700);
  STEP("broken", write(broken, "#!/nonexistent\n", 15) == 15 ? close(broken) : -1);
  // A file the kernel cannot run, which execvp hands to the shell.
  const int script = open((bin + "/script").c_str(), O_WRONLY | O_CREAT, 0700);
  STEP("script", write(script, "exit 7\n", 7) == 7 ? close(script) : -1);
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  STEP("chdir-shm", chdir("/dev/shm"));
  setenv("PATH", (outside + ":/usr/bin:/bin").c_str(), 1);
  const char *name = command.c_str();
  in_child("command-env", [&] { execl("/usr/bin/env", "env", name, "child", "env", nullptr); });
  in_child("command-timeout", [&] { execl("/usr/bin/timeout", "timeout", "60", name, "child", "timeout", nullptr); });
  in_child("command-xargs",
           [&] { execl("/usr/bin/xargs", "xargs", "-a", "/dev/null", name, "child", "xargs", nullptr); });
  in_child("command-execvp", [&] { execvp(name, argv("command-execvp")); });
  spawn_and_wait("command-posix_spawnp", name, nullptr, argv("command-posix_spawnp"), true);
  const std::string base_bin = base + "-bin";
  // A missing folder under the prefix, `length` bytes long.
  const auto missing_folder = [&](size_t length) {
    std::string folder = prefix + "-none";
    while (folder.size() + 2 <= length)
      folder += "/x";
    folder.resize(length, 'x');
    return folder;
  };
  const struct {
    const char *label;
    std::string path, file;
  } searches[] = {
      {"empty-folder", "/nonexistent:", run_here},
      {"empty-folder-first", ":/nonexistent", run_here},
      {"relative-folder", "/nonexistent:" + base_bin, "prog"},
      {"denied-then-missing", bin + ":/nonexistent:/nonexistent2", "plain"},
      {"missing-then-denied", "/nonexistent:" + bin + ":/nonexistent2", "plain"},
      {"denied-then-found", outside + "/denied:/nonexistent:" + bin, "prog"},
      {"missing", "/nonexistent:" + base_bin + ":", "absent"},
      {"no-interpreter-line", "/nonexistent:" + bin, "script"},
      {"missing-interpreter-first", outside + "/broken:" + bin, "prog"},
      // /dev/shm itself as a folder; a relative one spelled with ./
      {"shm-folder", "/nonexistent:/dev/shm", run_here},
      {"relative-folder-dot", "/nonexistent:./" + base_bin, "prog"},
      // A relative path is no command, whatever PATH says.
      {"relative-path", "/nonexistent", base_bin + "/prog"},
      // A folder as long as PATH_MAX - 1 is tried (and too long with FILE);
      // a longer one is passed over, FILE itself tried in its place.
      {"folder-at-limit", std::string(PATH_MAX - 1, 'a') + ":/nonexistent", run_here},
      {"folder-over-limit", std::string(PATH_MAX, 'a') + ":/nonexistent", run_here},
      {"folder-past-limit", std::string(PATH_MAX + 1, 'a') + ":/nonexistent", run_here},
      // Candidates of 256 bytes with their end, one less and one more.
      {"candidate-255", missing_folder(250) + ":" + bin, "prog"},
      {"candidate-256", missing_folder(251) + ":" + bin, "prog"},
      {"candidate-257", missing_folder(252) + ":" + bin, "prog"},
      {"longest-folder-last", "/nonexistent:" + missing_folder(2000), "absent"},
  };
  for (const auto &row : searches) {
    setenv("PATH", row.path.c_str(), 1);
    const std::string label = row.label;
    in_child("execvp/" + label, [&] { execvp(row.file.c_str(), argv(("execvp/" + label).c_str())); });
    in_child("execlp/" + label, [&] { execlp(row.file.c_str(), row.file.c_str(), "child", label.c_str(), nullptr); });
    spawn_and_wait("posix_spawnp/" + label, row.file.c_str(), nullptr, argv(("posix_spawnp/" + label).c_str()), true);
  }
  // A search between vfork and exec runs in the parent's memory: a
  // candidate made in a long folder (one that does not move) leaves nothing
  // mapped there.
  std::string long_folder = outside;
  while (long_folder.size() < 600)
    long_folder += "/.";
  setenv("PATH", (long_folder + "/" + base_bin + ":" + bin).c_str(), 1);
  char *const *vfork_argv = argv("vfork-execvp");
  fflush(stdout);
  const long mapped_before = mapped_kib();
  const pid_t vforked = vfork();
  if (vforked == 0) {
    execvp("prog", vfork_argv);
    _exit(127);
  }
  int vfork_status = 0;
  waitpid(vforked, &vfork_status, 0);
  show("vfork-execvp", WIFEXITED(vfork_status) ? WEXITSTATUS(vfork_status) : -1, 0,
       mapped_kib() == mapped_before ? "nothing left mapped" : "left mapped");
  // A PATH that names shm but nothing that can move is libc's own search:
  // the child's file actions run once (an exclusive create), the missing
  // interpreter passed over.
  const std::string tools = "/tmp/" + base.substr(4) + "-shmtools", excl = tools + "/excl";
  mkdir(tools.c_str(), 0700);
  mkdir((tools + "/bin").c_str(), 0700);
  STEP("copy-tools", copy_self(tools + "/bin/prog"));
  setenv("PATH", (tools + "/broken:" + tools + "/bin").c_str(), 1);
  mkdir((tools + "/broken").c_str(), 0700);
  STEP("link-broken", link((outside + "/broken/prog").c_str(), (tools + "/broken/prog").c_str()));
  posix_spawn_file_actions_t exclusive;
  posix_spawn_file_actions_init(&exclusive);
  posix_spawn_file_actions_addopen(&exclusive, 3, excl.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  spawn_and_wait("posix_spawnp/exclusive-create", "prog", &exclusive, argv("posix_spawnp/exclusive-create"), true);
  posix_spawn_file_actions_destroy(&exclusive);
  for (const std::string &path : {excl, tools + "/bin/prog", tools + "/broken/prog"})
    STEP("unlink", unlink(path.c_str()));
  for (const std::string &path : {tools + "/bin", tools + "/broken", tools})
    STEP("rmdir", rmdir(path.c_str()));
  // The child's file actions set errno (a close of a descriptor not open)
  // before its search runs the first candidate: the caller sees it.
  setenv("PATH", bin.c_str(), 1);
  const int not_open = dup(0);
  close(not_open);
  posix_spawn_file_actions_t closing;
  posix_spawn_file_actions_init(&closing);
  posix_spawn_file_actions_addclose(&closing, not_open);
  spawn_and_wait("posix_spawnp/actions-then-found", "prog", &closing, argv("posix_spawnp/actions-then-found"), true);
  posix_spawn_file_actions_destroy(&closing);
  setenv("PATH", saved_path.c_str(), 1);
  unlink((bin + "/plain").c_str());
  unlink((bin + "/script").c_str());

  // The child's directory after its file actions: /dev/shm from elsewhere,
  // elsewhere from /dev/shm, a chdir relative to the one before, an fchdir.
  const std::string relative_prog = base_bin + "/prog";
  const int shm_dir = open("/dev/shm", O_RDONLY | O_DIRECTORY), outside_dir = open(outside.c_str(), O_RDONLY);
  // Spawns with their file actions leave no descriptor behind.
  const int first_free = dup(1);
  close(first_free);
  // (`onto`: an action before the fchdir that puts `outside` on its
  // descriptor, 'o' by an open, 'd' by a dup2.)
  const struct {
    const char *label, *from;
    std::vector<std::string> chdirs;
    int fchdir;
    char onto;
  } moves[] = {
      {"to-shm", "/", {"/dev/shm"}, -1, 0},
      {"to-outside", "/dev/shm", {outside}, -1, 0},
      {"relative-to-shm", "/", {"/dev", "shm"}, -1, 0},
      {"relative-to-outside", "/dev/shm", {"/tmp", base + "-cmd"}, -1, 0},
      {"fchdir-shm", "/", {}, shm_dir, 0},
      {"fchdir-then-outside", "/", {outside}, shm_dir, 0},
      {"fchdir-opened-outside", "/dev/shm", {}, shm_dir, 'o'},
      {"fchdir-dup2-outside", "/dev/shm", {}, shm_dir, 'd'},
  };
  for (const auto &row : moves) {
    STEP("chdir-from", chdir(row.from));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (row.onto == 'o')
      posix_spawn_file_actions_addopen(&actions, row.fchdir, outside.c_str(), O_RDONLY, 0);
    if (row.onto == 'd')
      posix_spawn_file_actions_adddup2(&actions, outside_dir, row.fchdir);
    if (row.fchdir >= 0)
      posix_spawn_file_actions_addfchdir_np(&actions, row.fchdir);
    for (const std::string &dir : row.chdirs)
      posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const std::string label = std::string("posix_spawn-chdir/") + row.label;
    spawn_and_wait(label, relative_prog.c_str(), &actions, argv(label.c_str()));
    spawn_and_wait("posix_spawnp-chdir/" + std::string(row.label), relative_prog.c_str(), &actions, argv(label.c_str()),
                   true);
    // A command in a relative PATH folder, searched from there too.
    setenv("PATH", base_bin.c_str(), 1);
    spawn_and_wait("posix_spawnp-chdir-search/" + std::string(row.label), "prog", &actions, argv(label.c_str()), true);
    setenv("PATH", saved_path.c_str(), 1);
    posix_spawn_file_actions_destroy(&actions);
  }
  const int now_free = dup(1);
  close(now_free);
  show("spawn-descriptors", now_free == first_free ? 0 : -1, 0);
  close(outside_dir);
  close(shm_dir);
  STEP("chdir-root", chdir("/"));
  for (const std::string &path : {outside + "/" + command, outside + "/" + base_bin + "/prog", outside + "/denied/prog",
                                  outside + "/broken/prog", prefix + "-run"})
    STEP("unlink", unlink(path.c_str()));
  for (const std::string &path : {outside + "/" + base_bin, outside + "/denied", outside + "/broken", outside})
    STEP("rmdir", rmdir(path.c_str()));
}

void programs(const std::string &prefix) {
  const std::string bin = prefix + "-bin", prog = bin + "/prog", out = prefix + "-out", cwd = prefix + "-cwd";
  mkdir(bin.c_str(), 0700);
  mkdir(cwd.c_str(), 0700);
  // This program itself, copied under the prefix.
  STEP("copy", copy_self(prog));
  const auto argv = [&](const char *label) {
    static std::vector<char *> words;
    static std::string text;
    text = label;
    words = {const_cast<char *>(prog.c_str()), const_cast<char *>("child"), text.data(), nullptr};
    return words.data();
  };
  const char *name = "prog";
  in_child("execve", [&] { execve(prog.c_str(), argv("execve"), environ); });
  in_child("execv", [&] { execv(prog.c_str(), argv("execv")); });
  in_child("execl", [&] { execl(prog.c_str(), prog.c_str(), "child", "execl", nullptr); });
  in_child("execle", [&] { execle(prog.c_str(), prog.c_str(), "child", "execle", nullptr, environ); });
  in_child("execvp-slash", [&] { execvp(prog.c_str(), argv("execvp-slash")); });
  in_child("execveat", [&] { execveat(AT_FDCWD, prog.c_str(), argv("execveat"), environ, 0); });
  in_child("execveat-dir", [&] {
    const int dir = open(bin.c_str(), O_RDONLY | O_DIRECTORY);
    execveat(dir, name, argv("execveat-dir"), environ, 0);
  });
  // A search path that names the folder (after one that does not exist).
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ("/nonexistent:" + bin).c_str(), 1);
  in_child("execvp", [&] { execvp(name, argv("execvp")); });
  in_child("execvpe", [&] { execvpe(name, argv("execvpe"), environ); });
  in_child("execlp", [&] { execlp(name, name, "child", "execlp", nullptr); });
  in_child("execvp-missing", [&] { execvp("no-such-program", argv("missing")); });
  pid_t pid = 0;
  int status = 0;
  // (Reported once the child is done, so that its line comes first.)
  int spawned = posix_spawnp(&pid, name, nullptr, nullptr, argv("posix_spawnp"), environ);
  waitpid(pid, &status, 0);
  show("posix_spawnp", spawned, 0);
  // A file that may not be run and a folder by the program's name: found, denied.
  close(open((bin + "/plain").c_str(), O_WRONLY | O_CREAT, 0600));
  mkdir((bin + "/folder").c_str(), 0700);
  for (const char *denied : {"plain", "folder"})
    show(std::string("posix_spawnp-denied/") + denied,
         posix_spawnp(&pid, denied, nullptr, nullptr, argv("posix_spawnp-denied"), environ), 0);
  unlink((bin + "/plain").c_str());
  rmdir((bin + "/folder").c_str());
  setenv("PATH", saved_path.c_str(), 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  STEP("addopen", posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  STEP("addchdir_np", posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()));
  fflush(stdout);
  spawned = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv("posix_spawn"), environ);
  waitpid(pid, &status, 0);
  show("posix_spawn", spawned, 0);
  posix_spawn_file_actions_destroy(&actions);
  char printed[512] = "";
  const int fd = open(out.c_str(), O_RDONLY);
  const ssize_t got = fd >= 0 ? read(fd, printed, sizeof printed - 1) : -1;
  printed[got > 0 ? got : 0] = 0;
  close(fd);
  std::string text = printed;
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  show("spawned-output", got >= 0 ? 0 : -1, errno, text);
  // A relative name opened after the child's chdir is taken from there, even
  // where the parent works in /dev/shm.
  STEP("chdir-shm", chdir("/dev/shm"));
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "shm-x", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  fflush(stdout);
  spawned = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv("posix_spawn-relative"), environ);
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  STEP("chdir-root", chdir("/"));
  STEP("posix_spawn-relative", spawned == 0 ? unlink((cwd + "/shm-x").c_str()) : -1);
  commands(prefix, bin, argv);
  for (const std::string &path : {prog, out})
    STEP("unlink", unlink(path.c_str()));
  for (const std::string &path : {bin, cwd})
    STEP("rmdir", rmdir(path.c_str()));
}

// --- unix-socket addresses ---

sockaddr_un address(const std::string &path, socklen_t &len, bool counted_zero = true) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  memcpy(un.sun_path, path.data(), std::min(path.size(), sizeof un.sun_path));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (counted_zero ? 1 : 0));
  return un;
}

// An address as the kernel (or the library) handed it back in `room` bytes.
std::string shown_address(const void *addr, socklen_t len, socklen_t room) {
  const auto *un = static_cast<const sockaddr_un *>(addr);
  const socklen_t visible = std::min(len, room);
  std::string text = "len=" + std::to_string(len);
  if (visible >= sizeof(sa_family_t))
    text += " family=" + std::to_string(un->sun_family);
  if (un->sun_family == AF_UNIX && visible > offsetof(sockaddr_un, sun_path)) {
    const size_t path_room = visible - offsetof(sockaddr_un, sun_path);
    if (un->sun_path[0] == 0)
      text += " abstract";
    else
      text += " path=" + std::string(un->sun_path, strnlen(un->sun_path, path_room));
  }
  return text;
}

// A message of one buffer, with its address.
msghdr message(void *name, socklen_t namelen, iovec *io) {
  msghdr msg{};
  msg.msg_name = name;
  msg.msg_namelen = namelen;
  msg.msg_iov = io;
  msg.msg_iovlen = 1;
  return msg;
}

// Addresses of an unnamed sender into rooms smaller than any unix-socket
// address: the kernel writes no family.
void unnamed_sender() {
  int pair[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
  char data[4];
  sockaddr_un from;
  for (const socklen_t room : {socklen_t{sizeof from}, socklen_t{16}}) {
    STEP("send", send(pair[0], "x", 1, 0));
    socklen_t len = room;
    STEP("recvfrom/" + std::to_string(room),
         recvfrom(pair[1], data, sizeof data, 0, reinterpret_cast<sockaddr *>(&from), &len),
         "len=" + std::to_string(len));
    STEP("send", send(pair[0], "x", 1, 0));
    iovec io = {data, sizeof data};
    msghdr msg = message(&from, room, &io);
    STEP("recvmsg/" + std::to_string(room), recvmsg(pair[1], &msg, 0), "len=" + std::to_string(msg.msg_namelen));
  }
}

void sockets(const std::string &prefix) {
  const std::string server = prefix + "-s", client = prefix + "-c", listening = prefix + "-l", peer = prefix + "-p";
  socklen_t len = 0;
  const int srv = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0), cli = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un srv_addr = address(server, len);
  const socklen_t srv_len = len;
  STEP("bind", bind(srv, reinterpret_cast<sockaddr *>(&srv_addr), srv_len), mode_of(server));
  // A path whose length is the address's alone, with no zero after it.
  sockaddr_un cli_addr = address(client, len, false);
  STEP("bind-unterminated", bind(cli, reinterpret_cast<sockaddr *>(&cli_addr), len), mode_of(client));
  for (const socklen_t room : {socklen_t{sizeof(sockaddr_storage)}, socklen_t{sizeof(sockaddr_un)}, socklen_t{16},
                               socklen_t{2}, socklen_t{0}}) {
    sockaddr_storage got{};
    socklen_t got_len = room;
    STEP("getsockname/" + std::to_string(room), getsockname(srv, reinterpret_cast<sockaddr *>(&got), &got_len),
         shown_address(&got, got_len, room));
  }
  STEP("connect", connect(cli, reinterpret_cast<sockaddr *>(&srv_addr), srv_len));
  sockaddr_storage got{};
  socklen_t got_len = sizeof got;
  STEP("getpeername", getpeername(cli, reinterpret_cast<sockaddr *>(&got), &got_len),
       shown_address(&got, got_len, sizeof got));
  char data[16];
  STEP("send", send(cli, "one", 3, 0));
  for (const socklen_t room : {socklen_t{sizeof(sockaddr_storage)}, socklen_t{16}}) {
    got = {};
    got_len = room;
    STEP("sendto", sendto(cli, "two", 3, 0, reinterpret_cast<sockaddr *>(&srv_addr), srv_len));
    STEP("recvfrom/" + std::to_string(room),
         recvfrom(srv, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&got), &got_len),
         shown_address(&got, got_len, room));
  }
  STEP("recv", recv(srv, data, sizeof data, 0));
  for (const socklen_t room : {socklen_t{sizeof(sockaddr_storage)}, socklen_t{20}}) {
    iovec io = {const_cast<char *>("three"), 5};
    const msghdr msg = message(&srv_addr, srv_len, &io);
    STEP("sendmsg", sendmsg(cli, &msg, 0));
    got = {};
    iovec in = {data, sizeof data};
    msghdr received = message(&got, room, &in);
    STEP("recvmsg/" + std::to_string(room), recvmsg(srv, &received, 0),
         shown_address(&got, received.msg_namelen, room) + " flags=" + std::to_string(received.msg_flags));
  }
  // Two messages to the named socket from an unconnected one, and back.
  const int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un other_addr = address(peer, len);
  bind(other, reinterpret_cast<sockaddr *>(&other_addr), len);
  iovec io[2] = {{const_cast<char *>("four"), 4}, {const_cast<char *>("five"), 4}};
  mmsghdr out[2]{};
  for (int i = 0; i < 2; ++i) {
    out[i].msg_hdr.msg_name = &srv_addr;
    out[i].msg_hdr.msg_namelen = srv_len;
    out[i].msg_hdr.msg_iov = &io[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  STEP("sendmmsg", sendmmsg(other, out, 2, 0), std::to_string(out[0].msg_len) + " " + std::to_string(out[1].msg_len));
  sockaddr_storage names[2]{};
  char bodies[2][8];
  iovec in[2] = {{bodies[0], 8}, {bodies[1], 8}};
  mmsghdr back[2]{};
  for (int i = 0; i < 2; ++i) {
    back[i].msg_hdr.msg_name = &names[i];
    back[i].msg_hdr.msg_namelen = sizeof names[i];
    back[i].msg_hdr.msg_iov = &in[i];
    back[i].msg_hdr.msg_iovlen = 1;
  }
  STEP("recvmmsg", recvmmsg(srv, back, 2, 0, nullptr),
       shown_address(&names[0], back[0].msg_hdr.msg_namelen, sizeof names[0]) + "; " +
           shown_address(&names[1], back[1].msg_hdr.msg_namelen, sizeof names[1]));

  // One message for two slots, the second with little room: the first's
  // own room decides.
  STEP("sendto-one", sendto(other, "six", 3, 0, reinterpret_cast<sockaddr *>(&srv_addr), srv_len));
  names[0] = names[1] = {};
  back[0].msg_hdr.msg_namelen = sizeof names[0];
  back[1].msg_hdr.msg_namelen = 12;
  STEP("recvmmsg-rooms", recvmmsg(srv, back, 2, 0, nullptr),
       shown_address(&names[0], back[0].msg_hdr.msg_namelen, sizeof names[0]));

  // Five messages, the fourth to a socket that does not exist: three are
  // sent, a count, and errno stays as the caller left it.
  sockaddr_un missing_addr = address(prefix + "-missing", len);
  const socklen_t missing_len = len;
  mmsghdr five[5]{};
  for (int i = 0; i < 5; ++i) {
    five[i].msg_hdr.msg_name = i == 3 ? &missing_addr : &srv_addr;
    five[i].msg_hdr.msg_namelen = i == 3 ? missing_len : srv_len;
    five[i].msg_hdr.msg_iov = &io[0];
    five[i].msg_hdr.msg_iovlen = 1;
  }
  errno = 4242;
  const int sent = sendmmsg(other, five, 5, 0);
  show("sendmmsg-partial", sent, errno, "errno-after=" + std::to_string(errno));
  for (int i = 0; i < sent; ++i)
    recv(srv, data, sizeof data, 0);

  // A stream socket, and the peers it accepts.
  const int lsn = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un lsn_addr = address(listening, len);
  const socklen_t lsn_len = len;
  STEP("bind-stream", bind(lsn, reinterpret_cast<sockaddr *>(&lsn_addr), lsn_len));
  STEP("listen", listen(lsn, 4));
  for (const socklen_t room : {socklen_t{sizeof(sockaddr_storage)}, socklen_t{24}}) {
    const int caller = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const std::string caller_path = peer + "-" + std::to_string(room);
    sockaddr_un caller_addr = address(caller_path, len);
    bind(caller, reinterpret_cast<sockaddr *>(&caller_addr), len);
    STEP("connect-stream", connect(caller, reinterpret_cast<sockaddr *>(&lsn_addr), lsn_len));
    got = {};
    got_len = room;
    const int accepted = room == sizeof(sockaddr_storage)
                             ? accept(lsn, reinterpret_cast<sockaddr *>(&got), &got_len)
                             : accept4(lsn, reinterpret_cast<sockaddr *>(&got), &got_len, SOCK_CLOEXEC);
    STEP(std::string(room == sizeof(sockaddr_storage) ? "accept/" : "accept4/") + std::to_string(room),
         accepted >= 0 ? 0 : -1, shown_address(&got, got_len, room));
    close(accepted);
    close(caller);
    unlink(caller_path.c_str());
  }

  // Abstract, unnamed and other families pass as they are.
  const int abstract = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un abstract_addr{};
  abstract_addr.sun_family = AF_UNIX;
  const std::string abstract_name = "/dev/shm/shm-" + std::to_string(getpid());
  memcpy(abstract_addr.sun_path + 1, abstract_name.data(), abstract_name.size());
  STEP("bind-abstract", bind(abstract, reinterpret_cast<sockaddr *>(&abstract_addr),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size())));
  const int unnamed = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  got_len = sizeof got;
  STEP("getsockname-unnamed", getsockname(unnamed, reinterpret_cast<sockaddr *>(&got), &got_len),
       shown_address(&got, got_len, sizeof got));
  const int inet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  STEP("bind-inet", bind(inet, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback));
  sockaddr_in inet_got{};
  got_len = sizeof inet_got;
  STEP("getsockname-inet", getsockname(inet, reinterpret_cast<sockaddr *>(&inet_got), &got_len),
       "len=" + std::to_string(got_len) + " family=" + std::to_string(inet_got.sin_family));
  for (const int fd : {srv, cli, other, lsn, abstract, unnamed, inet})
    close(fd);
  for (const std::string &path : {server, client, listening, peer})
    STEP("unlink", unlink(path.c_str()), mode_of(path));
}

// --- spellings of /dev/shm ---

// The same files under other spellings of /dev/shm/ (repeated slashes, `.`
// components, a leading //): each moves as /dev/shm/shm-… does, and a name
// handed back keeps the spelling it was written with.
void spellings(const std::string &prefix) {
  const std::string name = prefix.substr(sizeof "/dev/shm/" - 1);
  for (const char *spelt : {"/dev/shm//", "//dev/shm/", "/dev//shm/", "/dev/shm/./", "/./dev/./shm/.//"}) {
    const std::string file = spelt + name + "-sp", other = spelt + name + "-sq", folder = spelt + name + "-sd",
                      link = prefix + "-sl", socket_path = spelt + name + "-ss";
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    STEP(std::string("open ") + spelt, fd);
    close(fd);
    struct stat info {};
    STEP("stat", stat(file.c_str(), &info), mode_of(prefix + "-sp"));
    STEP("rename", rename(file.c_str(), other.c_str()), mode_of(prefix + "-sq"));
    STEP("mkdir", mkdir(folder.c_str(), 0700), mode_of(prefix + "-sd"));
    STEP("symlink", symlink(other.c_str(), link.c_str()));
    char target[PATH_MAX] = "";
    const ssize_t got = readlink(link.c_str(), target, sizeof target - 1);
    STEP("readlink", got, got >= 0 ? std::string(target, static_cast<size_t>(got)) : "");
    socklen_t len = 0;
    sockaddr_un addr = address(socket_path, len);
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    STEP("bind", bind(sock, reinterpret_cast<sockaddr *>(&addr), len), mode_of(prefix + "-ss"));
    sockaddr_un got_addr{};
    socklen_t got_len = sizeof got_addr;
    STEP("getsockname", getsockname(sock, reinterpret_cast<sockaddr *>(&got_addr), &got_len),
         shown_address(&got_addr, got_len, sizeof got_addr));
    close(sock);
    for (const std::string &path : {socket_path, link, other})
      STEP("unlink", unlink(path.c_str()), mode_of(path));
    STEP("rmdir", rmdir(folder.c_str()), mode_of(prefix + "-sd"));
  }
}

// --- walks ---

std::vector<std::string> walked;

int on_nftw(const char *path, const struct stat *, int type, struct FTW *where) {
  walked.push_back("nftw " + std::string(path) + " type=" + std::to_string(type) +
                   " base=" + std::to_string(where->base) + " level=" + std::to_string(where->level) +
                   " name=" + (path + where->base));
  return 0;
}
int on_inner(const char *path, const struct stat *, int type, struct FTW *where) {
  walked.push_back("  inner " + std::string(path) + " type=" + std::to_string(type) + " name=" + (path + where->base));
  return 0;
}
int on_outer(const char *path, const struct stat *info, int type, struct FTW *where) {
  on_nftw(path, info, type, where);
  if (type == FTW_D && where->level == 1)
    nftw(path, on_inner, 4, FTW_PHYS); // a walk inside the walk
  return 0;
}
int on_ftw(const char *path, const struct stat *, int type) {
  walked.push_back("ftw " + std::string(path) + " type=" + std::to_string(type));
  return 0;
}
int on_nftw64(const char *path, const struct stat64 *, int type, struct FTW *where) {
  walked.push_back("nftw64 " + std::string(path) + " type=" + std::to_string(type) +
                   " base=" + std::to_string(where->base));
  return 0;
}
int on_ftw64(const char *path, const struct stat64 *, int type) {
  walked.push_back("ftw64 " + std::string(path) + " type=" + std::to_string(type));
  return 0;
}
int on_chdir(const char *path, const struct stat *, int, struct FTW *) {
  char here[PATH_MAX] = "";
  walked.push_back("nftw-chdir " + std::string(path) + " cwd=" + (getcwd(here, sizeof here) ? here : "?"));
  return 0;
}

void print_walked(const char *step, long ret) {
  std::sort(walked.begin(), walked.end());
  show(step, ret, errno);
  for (const std::string &line : walked)
    printf("%s\n", line.c_str());
  walked.clear();
}

void walks(const std::string &prefix) {
  const std::string root = prefix + "-w";
  // A folder named as a moved one of the instance the tests run as, but not
  // in /dev/shm: walked as it is named.
  const std::string like_moved = root + "/a/snap.editor.shm-n";
  for (const std::string &folder : {root, root + "/a", root + "/a/b", root + "/c", like_moved})
    mkdir(folder.c_str(), 0700);
  for (const std::string &file : {root + "/f", root + "/a/g"})
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
  print_walked("nftw", nftw(root.c_str(), on_outer, 4, FTW_PHYS));
  print_walked("ftw", ftw(root.c_str(), on_ftw, 4));
  print_walked("nftw64", nftw64(root.c_str(), on_nftw64, 4, FTW_PHYS));
  print_walked("ftw64", ftw64(root.c_str(), on_ftw64, 4));
  print_walked("nftw-chdir", nftw(root.c_str(), on_chdir, 4, FTW_PHYS | FTW_CHDIR | FTW_DEPTH));
  print_walked("nftw-missing", nftw((root + "/missing").c_str(), on_nftw, 4, 0));
  print_walked("nftw //", nftw(("/" + root).c_str(), on_nftw, 4, FTW_PHYS));
  // Roots named relative to /dev/shm, or with `..` back into it, each as the
  // caller spelt it: the paths and bases the walk hands back keep that.
  const std::string name = root.substr(root.rfind('/') + 1), up = root + "/a/../../" + name;
  const std::string spelt[] = {name, "./" + name + "/a", name + "/", name + "/a/../../" + name, up};
  STEP("chdir-shm", chdir("/dev/shm"));
  for (const std::string &given : spelt)
    print_walked(("nftw " + given).c_str(), nftw(given.c_str(), on_nftw, 4, FTW_PHYS));
  // fts: the roots move; its entries keep the moved paths, so only what does
  // not show them is printed, and each file is opened by its access path.
  // A root under another spelling of /dev/shm moves when it is the only one.
  const std::string slashes = "/" + root;
  char *several[] = {const_cast<char *>(root.c_str()), const_cast<char *>(spelt[1].c_str()),
                     const_cast<char *>(up.c_str()), nullptr};
  char *spelt_only[] = {const_cast<char *>(slashes.c_str()), nullptr};
  for (char **roots : {several, spelt_only}) {
    FTS *tree = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    show("fts_open", tree ? 0 : -1, errno);
    while (FTSENT *entry = tree ? fts_read(tree) : nullptr) {
      int opened = 0;
      if (entry->fts_info == FTS_F) {
        const int fd = open(entry->fts_accpath, O_RDONLY);
        opened = fd >= 0 ? 1 : -1;
        close(fd);
      }
      walked.push_back("fts level=" + std::to_string(entry->fts_level) + " info=" + std::to_string(entry->fts_info) +
                       " name=" + (entry->fts_level > 0 ? entry->fts_name : "(root)") +
                       " opened=" + std::to_string(opened));
    }
    if (tree != nullptr)
      fts_close(tree);
    print_walked("fts_read", 0);
  }
  STEP("chdir-root", chdir("/"));
  for (const std::string &file : {root + "/f", root + "/a/g"})
    unlink(file.c_str());
  for (const std::string &folder : {like_moved, root + "/a/b", root + "/a", root + "/c", root})
    STEP("rmdir", rmdir(folder.c_str()));
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "child") == 0) {
    char here[PATH_MAX] = "";
    printf("child %s cwd=%s\n", argv[2], getcwd(here, sizeof here) ? here : "?");
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "long-socket") == 0) {
    // Fits sun_path under its generic name, not once moved.
    const std::string path = std::string(argv[2]) + std::string(100 - strlen(argv[2]), 'x');
    socklen_t len = 0;
    sockaddr_un addr = address(path, len);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    STEP("bind-long", bind(fd, reinterpret_cast<sockaddr *>(&addr), len));
    unlink(path.c_str());
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "unnamed-sender") == 0) {
    unnamed_sender();
    return 0;
  }
  if (argc != 3)
    return 2;
  const std::string prefix = argv[1];
  names(prefix);
  relative(prefix);
  if (strcmp(argv[2], "exec") == 0)
    programs(prefix);
  sockets(prefix);
  spellings(prefix);
  walks(prefix);
  return 0;
}

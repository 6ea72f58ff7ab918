// SPDX-License-Identifier: MIT
// Works on files under the prefix it is given, through every kind of path
// call, and prints what each call returned:
//   roundtrip PREFIX offsets|no-offsets [relative]
// (whether glob is asked for offsets; relative: PREFIX is a name in /dev/shm,
// the working directory, and descriptors of /dev/shm are used as well)
// Run with the wide library on a generic prefix (/dev/shm/shm-...) and bare on
// the moved one, the two outputs must be the same once the moved prefix is
// read as the generic one: the program cannot tell its files were moved.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <tuple>
#include <vector>

#include "steps.h"

#ifdef ROUNDTRIP_XSTAT
// Built as for glibc before 2.33, whose headers made stat and mknod calls of
// these, with a layout version first.
extern "C" int __xstat(int, const char *, struct stat *);
extern "C" int __lxstat(int, const char *, struct stat *);
extern "C" int __fxstatat(int, int, const char *, struct stat *, int);
extern "C" int __xmknod(int, const char *, mode_t, dev_t *);
#endif

namespace {

// The layout versions differ between architectures, and libc refuses an
// unknown one with EINVAL, so they are found by asking it. Some accept an
// older kernel layout too (armhf: 1); the headers' own was the highest.
// Found by name: every build has the calls that glibc before 2.33 made.
[[maybe_unused]] int xstat_version() {
  static int version = -1;
  const auto xstat = reinterpret_cast<int (*)(int, const char *, struct stat *)>(dlsym(RTLD_DEFAULT, "__xstat"));
  for (int v = 7; xstat != nullptr && version < 0 && v >= 0; --v) {
    struct stat info {};
    if (xstat(v, "/", &info) == 0 && S_ISDIR(info.st_mode))
      version = v;
  }
  return version;
}

#ifdef ROUNDTRIP_XSTAT
int mknod_version() {
  static int version = -1;
  dev_t device = 0;
  for (int v = 0; version < 0 && v < 8; ++v)
    if (__xmknod(v, "/nonexistent-dir/x", S_IFIFO | 0600, &device) != 0 && errno != EINVAL)
      version = v;
  return version;
}
int mknod_fifo(const char *path, mode_t mode) {
  dev_t device = 0;
  return __xmknod(mknod_version(), path, S_IFIFO | mode, &device);
}
#define stat(path, info) __xstat(xstat_version(), path, info)
#define lstat(path, info) __lxstat(xstat_version(), path, info)
#define fstatat(dirfd, path, info, flags) __fxstatat(xstat_version(), dirfd, path, info, flags)
#define mkfifo(path, mode) mknod_fifo(path, mode)
#endif

// --- a symlink's own size ---

// Each stat that reports a symlink itself, called by its own name with the
// layout it fills: a link's size and whether it is the length that readlink
// gives of its target (the length of the name the program gave it).
struct SizeRow {
  const char *name;
  int (*call)(void *function, const char *link, long long &size);
};

template <typename Info> int size_of(int ret, const Info &info, long long &size) {
  size = ret == 0 ? static_cast<long long>(info.st_size) : -1;
  return ret;
}

// The rows by name need the layouts that plain headers give: struct stat
// with 32-bit offsets beside struct stat64, or with 64-bit time the one
// layout that the time64 forms fill.
std::vector<SizeRow> size_rows() {
#if defined(_TIME_BITS) && _TIME_BITS == 64
  return {
      {"__lstat64_time64",
       [](void *f, const char *link, long long &size) {
         struct stat info {};
         return size_of(reinterpret_cast<int (*)(const char *, struct stat *)>(f)(link, &info), info, size);
       }},
      {"__fstatat64_time64",
       [](void *f, const char *link, long long &size) {
         struct stat info {};
         return size_of(reinterpret_cast<int (*)(int, const char *, struct stat *, int)>(f)(AT_FDCWD, link, &info,
                                                                                            AT_SYMLINK_NOFOLLOW),
                        info, size);
       }},
  };
#elif !defined(_FILE_OFFSET_BITS)
  return {
      {"lstat",
       [](void *f, const char *link, long long &size) {
         struct stat info {};
         return size_of(reinterpret_cast<int (*)(const char *, struct stat *)>(f)(link, &info), info, size);
       }},
      {"lstat64",
       [](void *f, const char *link, long long &size) {
         struct stat64 info {};
         return size_of(reinterpret_cast<int (*)(const char *, struct stat64 *)>(f)(link, &info), info, size);
       }},
      {"fstatat",
       [](void *f, const char *link, long long &size) {
         struct stat info {};
         return size_of(reinterpret_cast<int (*)(int, const char *, struct stat *, int)>(f)(AT_FDCWD, link, &info,
                                                                                            AT_SYMLINK_NOFOLLOW),
                        info, size);
       }},
      {"fstatat64",
       [](void *f, const char *link, long long &size) {
         struct stat64 info {};
         return size_of(reinterpret_cast<int (*)(int, const char *, struct stat64 *, int)>(f)(AT_FDCWD, link, &info,
                                                                                              AT_SYMLINK_NOFOLLOW),
                        info, size);
       }},
      {"__lxstat",
       [](void *f, const char *link, long long &size) {
         struct stat info {};
         return size_of(reinterpret_cast<int (*)(int, const char *, struct stat *)>(f)(xstat_version(), link, &info),
                        info, size);
       }},
      {"__lxstat64",
       [](void *f, const char *link, long long &size) {
         struct stat64 info {};
         return size_of(reinterpret_cast<int (*)(int, const char *, struct stat64 *)>(f)(xstat_version(), link, &info),
                        info, size);
       }},
      {"__fxstatat",
       [](void *f, const char *link, long long &size) {
         struct stat info {};
         return size_of(reinterpret_cast<int (*)(int, int, const char *, struct stat *, int)>(f)(
                            xstat_version(), AT_FDCWD, link, &info, AT_SYMLINK_NOFOLLOW),
                        info, size);
       }},
      {"__fxstatat64",
       [](void *f, const char *link, long long &size) {
         struct stat64 info {};
         return size_of(reinterpret_cast<int (*)(int, int, const char *, struct stat64 *, int)>(f)(
                            xstat_version(), AT_FDCWD, link, &info, AT_SYMLINK_NOFOLLOW),
                        info, size);
       }},
  };
#else
  return {};
#endif
}

// The same through the calls that this build's headers make of lstat,
// fstatat and statx, and of a descriptor of the link itself; stat follows
// the link (the size of the file it reaches).
template <typename Show> void own_sizes(const std::string &step, const std::string &link, const Show &show_size) {
  struct stat info {};
  errno = kept_errno;
  int ret = lstat(link.c_str(), &info);
  show_size(step + "/lstat", ret, errno, info.st_size);
  info = {};
  errno = kept_errno;
  ret = fstatat(AT_FDCWD, link.c_str(), &info, AT_SYMLINK_NOFOLLOW);
  show_size(step + "/fstatat-nofollow", ret, errno, info.st_size);
  for (const unsigned mask : {unsigned{STATX_BASIC_STATS}, unsigned{STATX_TYPE}, unsigned{STATX_SIZE}}) {
    struct statx extended {};
    errno = kept_errno;
    ret = statx(AT_FDCWD, link.c_str(), AT_SYMLINK_NOFOLLOW, mask, &extended);
    // (The kernel may report more than was asked for: what it reports.)
    const bool sized = (extended.stx_mask & STATX_SIZE) != 0;
    show_size(step + "/statx-" + std::to_string(mask) + (sized ? "" : "-unsized"), ret, errno,
              sized ? static_cast<long long>(extended.stx_size) : 0);
  }
  // (The link by a descriptor of its own has no folder that a relative
  // target could be taken from.)
  char target[PATH_MAX];
  if (readlink(link.c_str(), target, 1) == 1 && target[0] == '/') {
    const int fd = open(link.c_str(), O_PATH | O_NOFOLLOW);
    info = {};
    errno = kept_errno;
    ret = fstatat(fd, "", &info, AT_EMPTY_PATH);
    show_size(step + "/fstatat-empty-path", ret, errno, info.st_size);
    close(fd);
  }
  info = {};
  errno = kept_errno;
  ret = stat(link.c_str(), &info);
  show("  " + step + "/stat", ret, errno, std::to_string(info.st_size));
}

// Links whose target holds a moved name (absolute and relative, in /dev/shm,
// in a folder there and elsewhere) and links whose target holds none, each
// asked through every row.
void link_sizes(const std::string &prefix, const std::string &file, bool relative) {
  const std::string elsewhere = "/tmp/" + prefix.substr(prefix.rfind('/') + 1) + "-size";
  const std::string base = file.substr(file.rfind('/') + 1), absolute = "/dev/shm/" + base;
  const std::string folder = prefix + "-size-d";
  STEP("size/mkdir", mkdir(folder.c_str(), 0700));
  // label, link, target
  std::vector<std::tuple<std::string, std::string, std::string>> links = {
      {"given", prefix + "-size-given", file}, // relative in relative runs
      {"absolute", prefix + "-size-absolute", absolute},
      {"absolute-elsewhere", elsewhere + "-absolute", absolute},
      {"relative", prefix + "-size-relative", base},
      {"up", folder + "/up", "../" + base},
      {"unmoved", prefix + "-size-unmoved", "/tmp/a-target-that-is-not-moved"},
      {"other-instance", prefix + "-size-other", "snap.x.shm-" + base},
      {"short", prefix + "-size-short", "/x"},
  };
  // (Where the names are relative to /dev/shm, the judge of the trace takes
  // every relative name from there.)
  if (!relative)
    links.push_back({"unmoved-relative-elsewhere", elsewhere + "-relative", base});
  for (const auto &[label, link, target] : links) {
    const std::string step = "size/" + label;
    STEP(step, symlink(target.c_str(), link.c_str()));
    char shown[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), shown, sizeof shown);
    const auto show_size = [&](const std::string &row, int ret, int error, long long size) {
      show("  " + row, ret, error,
           "size=" + std::to_string(size) + (size == length ? " readlink's length" : " not readlink's length"));
      note_errno(row, ret == 0, error);
    };
    own_sizes(step, link, show_size);
    for (const SizeRow &row : size_rows()) {
      void *function = dlsym(RTLD_DEFAULT, row.name);
      if (function == nullptr)
        continue; // a form this architecture's libc does not have
      long long size = -1;
      errno = kept_errno;
      const int ret = row.call(function, link.c_str(), size);
      show_size(step + "/" + row.name, ret, errno, size);
    }
    STEP(step + "/unlink", unlink(link.c_str()));
  }
  STEP("size/rmdir", rmdir(folder.c_str()));
}

std::string mode_of(const std::string &path, bool follow = true, bool with_time = true) {
  struct stat info {};
  const int ret = follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  if (ret != 0)
    return "missing";
  char text[96];
  snprintf(text, sizeof text, "type=%o mode=%o size=%lld links=%ld", info.st_mode & S_IFMT, info.st_mode & 07777,
           static_cast<long long>(info.st_size), static_cast<long>(info.st_nlink));
  return with_time && (info.st_mode & S_IFMT) == S_IFREG ? text + (" mtime=" + std::to_string(info.st_mtime)) : text;
}

// A unix socket named relative to /dev/shm, the working directory (its path
// without a terminating zero): bound, connected and sent to under that name.
void relative_socket(const std::string &prefix) {
  const std::string name = prefix + "-sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const auto *named = reinterpret_cast<const sockaddr *>(&addr);
  const int srv = socket(AF_UNIX, SOCK_DGRAM, 0), cli = socket(AF_UNIX, SOCK_DGRAM, 0);
  STEP("bind-relative", bind(srv, named, len), mode_of(name, false).substr(0, 11));
  STEP("connect-relative", connect(cli, named, len));
  STEP("sendto-relative", sendto(cli, "r", 1, 0, named, len));
  char got = 0;
  STEP("recv-relative", recv(srv, &got, 1, 0), std::string(1, got));
  close(cli);
  close(srv);
  STEP("unlink-socket", unlink(name.c_str()));
}

// Names relative to descriptors of /dev/shm (from dirfd, and O_PATH), and
// back up out of a folder in it, then what is left in /dev/shm, read with
// the system call itself.
void through_descriptors(const std::string &prefix) {
  DIR *listing = opendir("/dev/shm");
  const int shm = listing != nullptr ? dirfd(listing) : -1, shm_path = open("/dev/shm", O_PATH | O_DIRECTORY);
  const std::string file = prefix + "-at", dir = prefix + "-up", back = dir + "/../" + file + "-r";
  int fd = openat(shm, file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  STEP("openat-dirfd", fd >= 0 ? 0 : -1);
  if (fd >= 0) {
    STEP("write", write(fd, "at", 2));
    close(fd);
  }
  struct stat info {};
  STEP("fstatat-o-path", fstatat(shm_path, file.c_str(), &info, 0), std::to_string(info.st_size));
  STEP("mkdirat", mkdirat(shm_path, dir.c_str(), 0700), mode_of(dir));
  STEP("renameat-up", renameat(shm, file.c_str(), shm_path, back.c_str()),
       mode_of(file) + " " + mode_of(back, true, false));
  const int inside = openat(shm, dir.c_str(), O_RDONLY | O_DIRECTORY);
  STEP("fchdir", fchdir(inside));
  STEP("stat-up", 0, mode_of("../" + file + "-r", true, false));
  STEP("symlink-up", symlink(("../" + file + "-r").c_str(), "link"));
  char target[PATH_MAX] = {};
  STEP("readlink-up", readlink("link", target, sizeof target - 1), target);
  STEP("readlinkat-up", readlinkat(inside, "link", target, 5), std::string(target, 5));
  STEP("stat-through", 0, mode_of("link", true, false));
  STEP("unlink-link", unlink("link"));
  STEP("fchdir-back", fchdir(shm));
  STEP("unlinkat-up", unlinkat(shm_path, back.c_str(), 0), mode_of(file + "-r"));
  STEP("unlinkat-dir", unlinkat(shm, dir.c_str(), AT_REMOVEDIR), mode_of(dir));
  close(inside);
  close(shm_path);
  relative_socket(prefix);
  std::string left;
  char entries[4096];
  for (long got; shm >= 0 && (got = syscall(SYS_getdents64, shm, entries, sizeof entries)) > 0;)
    for (long at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        left += std::string(" ") + entry->d_name;
      at += entry->d_reclen;
    }
  show("left", 0, 0, left);
  if (listing != nullptr)
    closedir(listing);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4)
    return 2;
  const bool relative = argc == 4 && strcmp(argv[3], "relative") == 0;
  const std::string home = relative ? "/dev/shm" : "/";
  if (chdir(home.c_str()) != 0)
    return 2;
  const int offsets = strcmp(argv[2], "offsets") == 0 ? GLOB_DOOFFS : 0;
  const std::string prefix = argv[1], file = prefix + "-f", hard = prefix + "-hard", renamed = prefix + "-renamed",
                    sym = prefix + "-sym", dir = prefix + "-d", fifo = prefix + "-fifo";
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  STEP("open", fd >= 0 ? 0 : -1);
  if (fd >= 0) {
    STEP("write", write(fd, "abc", 3));
    close(fd);
  }
  STEP("stat", 0, mode_of(file, true, false));
  STEP("access", access(file.c_str(), R_OK | W_OK));
  STEP("faccessat", faccessat(AT_FDCWD, file.c_str(), R_OK, 0));
  STEP("chmod", chmod(file.c_str(), 0640), mode_of(file, true, false));
  STEP("truncate", truncate(file.c_str(), 10), mode_of(file, true, false));
  const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  STEP("utimes", utimes(file.c_str(), times), mode_of(file));
  const utimbuf whole_seconds = {1050000000, 1050000000};
  STEP("utime", utime(file.c_str(), &whole_seconds), mode_of(file));
  const timespec nanos[2] = {{1100000000, 0}, {1100000000, 0}};
  STEP("utimensat", utimensat(AT_FDCWD, file.c_str(), nanos, 0), mode_of(file));
  STEP("link", link(file.c_str(), hard.c_str()), mode_of(file));
  STEP("rename", rename(hard.c_str(), renamed.c_str()), mode_of(hard) + " " + mode_of(renamed));
  STEP("symlink", symlink(file.c_str(), sym.c_str()), mode_of(sym, false));
  // A link's target, in buffers of every size around both names' lengths.
  for (const size_t size : {size_t{5}, size_t{12}, size_t{16}, file.size() - 1, file.size(), size_t{PATH_MAX}}) {
    char target[PATH_MAX] = {};
    errno = kept_errno;
    const ssize_t got = readlink(sym.c_str(), target, size);
    const int error = errno;
    const std::string step = "readlink/" + std::to_string(size == file.size() - 1 ? 0 : size == file.size() ? 1 : size);
    show(step, got, error, std::string(target, got > 0 ? static_cast<size_t>(got) : 0));
    note_errno(step, got >= 0, error);
  }
  char resolved[PATH_MAX];
  errno = kept_errno;
  const char *real = realpath(sym.c_str(), resolved);
  show("realpath", real ? 0 : -1, errno, real ? real : "");
  note_errno("realpath", real != nullptr, errno);
  if (char *allocated = canonicalize_file_name(sym.c_str())) {
    show("canonicalize_file_name", 0, 0, allocated);
    free(allocated);
  }
  // A chain: a plain link to the moved one, resolved through both.
  const std::string chain = "/tmp/" + prefix.substr(prefix.rfind('/') + 1) + "-chain";
  STEP("symlink-chain", symlink(((relative ? home + "/" : "") + sym).c_str(), chain.c_str()));
  real = realpath(chain.c_str(), nullptr);
  show("realpath-chain", real ? 0 : -1, errno, real ? real : "");
  free(const_cast<char *>(real));
  char through[PATH_MAX] = {};
  STEP("readlink-chain", readlink(chain.c_str(), through, sizeof through - 1), through);
  STEP("unlink-chain", unlink(chain.c_str()));
  struct stat by_fstatat {};
  STEP("fstatat", fstatat(AT_FDCWD, sym.c_str(), &by_fstatat, 0), std::to_string(by_fstatat.st_size));
  link_sizes(prefix, file, relative);
  STEP("mkdir", mkdir(dir.c_str(), 0700), mode_of(dir));
  fd = open((dir + "/a").c_str(), O_WRONLY | O_CREAT, 0600);
  STEP("open-inside", fd >= 0 ? 0 : -1);
  if (fd >= 0)
    close(fd);
  if (DIR *listing = opendir(dir.c_str())) {
    std::string names;
    while (const dirent *entry = readdir(listing))
      if (entry->d_name[0] != '.')
        names += entry->d_name;
    closedir(listing);
    show("opendir", 0, 0, names);
  } else {
    show("opendir", -1, errno);
  }
  STEP("chdir", chdir(dir.c_str()));
  char cwd[PATH_MAX] = "";
  const char *got_cwd = getcwd(cwd, sizeof cwd);
  show("getcwd", got_cwd ? 0 : -1, errno, cwd);
  // Exactly the room the name given needs, and one byte less.
  std::string exact(dir.size() + 1, '#');
  STEP("getcwd-exact", getcwd(exact.data(), exact.size()) ? 0 : -1);
  STEP("getcwd-short", getcwd(exact.data(), dir.size()) ? 0 : -1);
  if (char *allocated = getcwd(nullptr, 0)) {
    show("getcwd-allocated", 0, 0, allocated);
    free(allocated);
  }
  STEP("chdir-back", chdir(home.c_str()));
  STEP("mkfifo", mkfifo(fifo.c_str(), 0600), mode_of(fifo));
  std::string templ = prefix + "-tXXXXXX";
  const char *made = mkdtemp(templ.data());
  STEP("mkdtemp", made == templ.data() ? 0 : -1, mode_of(templ).substr(0, 11));
  // Each match a glob adds shows the name used, after the offsets asked for
  // and after what an earlier call found.
  glob_t found{};
  found.gl_offs = offsets != 0 ? 2 : 0;
  const std::string pattern = (relative ? home + "/" : "") + prefix;
  STEP("glob", glob((pattern + "-[fr]*").c_str(), offsets, nullptr, &found));
  STEP("glob-append", glob((pattern + "-s*").c_str(), offsets | GLOB_APPEND, nullptr, &found));
  std::string matches;
  for (size_t i = 0; i < found.gl_offs + found.gl_pathc; ++i)
    matches += std::string(found.gl_pathv[i] ? found.gl_pathv[i] : "(offset)") + " ";
  show("glob-matches", static_cast<long>(found.gl_pathc), 0, matches);
  globfree(&found);
  struct statvfs figures {};
  STEP("statvfs", statvfs(file.c_str(), &figures));
  const int set = setxattr(file.c_str(), "user.test", "v", 1, 0);
  STEP("setxattr", set);
  char value[8] = {};
  STEP("getxattr", getxattr(file.c_str(), "user.test", value, sizeof value), set == 0 ? value : "");
  // Clean up through the same routes.
  STEP("unlink-inside", unlink((dir + "/a").c_str()));
  STEP("rmdir", rmdir(dir.c_str()), mode_of(dir));
  STEP("rmdir-temp", rmdir(templ.c_str()));
  for (const std::string &name : {file, renamed, sym, fifo})
    STEP("unlink", unlink(name.c_str()), mode_of(name, false));
  if (relative)
    through_descriptors(prefix);
  return 0;
}

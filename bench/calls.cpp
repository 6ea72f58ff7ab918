// SPDX-License-Identifier: MIT
// Makes one kind of call N times, for counting its instructions under
// callgrind or its allocations under memcheck:
//   bench_calls library|wide|libc CASE N
// (wide: the wide library's open64, unlink and stat)
// CASE: open_close-pass-through, open_close-redirected, open_close-outside
//       (a plain path, with neither snap variable set),
//       create_unlink-pass-through, create_unlink-redirected,
//       stat-pass-through, stat-redirected (the wide library and libc),
//       readdir (one entry of a 1000-entry folder in /tmp, read again from
//       the start at its end), glob (a pattern over that folder that
//       matches 111 of its entries),
//       stat-relative-pass-through, stat-relative-redirected (the same
//       names relative to the working directory, /dev/shm),
//       lstat-name=NAME (lstat of NAME, a name that cannot move, relative
//       to a folder in /tmp where it does not exist),
//       lstat-file (lstat of a file in /tmp), lstat-link=TARGET (lstat of a
//       symlink in /tmp to TARGET),
//       getenv-hit, getenv-miss,
//       connect-inet, getsockname-inet-small, getsockname-inet-storage, sendto-inet,
//       sendto_recvfrom-inet-small, sendto_recvfrom-inet-storage (AF_INET datagrams on the loopback, with
//       room for a sockaddr_in or a sockaddr_storage; the wide library and libc)
// Only the run_* functions are meant to be measured (callgrind --toggle-collect).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "setup.h"

namespace {

[[gnu::noinline]] void run_open_close(bench::open_fn open_call, const char *path, long count) {
  for (long i = 0; i < count; ++i)
    close(open_call(path, O_RDONLY));
}

[[gnu::noinline]] void run_create_unlink(bench::open_fn open_call, bench::unlink_fn unlink_call, const char *path,
                                         long count) {
  for (long i = 0; i < count; ++i) {
    close(open_call(path, O_RDWR | O_CREAT, 0600));
    unlink_call(path);
  }
}

[[gnu::noinline]] void run_stat(bench::stat_fn stat_call, const char *path, long count) {
  struct stat info;
  for (long i = 0; i < count; ++i)
    stat_call(path, &info);
}

[[gnu::noinline]] void run_readdir(bench::readdir_fn readdir_call, DIR *stream, long count) {
  for (long i = 0; i < count; ++i)
    if (readdir_call(stream) == nullptr)
      rewinddir(stream);
}

[[gnu::noinline]] void run_glob(bench::glob_fn glob_call, const char *pattern, long count) {
  for (long i = 0; i < count; ++i) {
    glob_t found{};
    glob_call(pattern, 0, nullptr, &found);
    globfree(&found);
  }
}

// A folder of 1000 files, none of them named like a moved name.
std::string make_folder(const bench::Names &names) {
  const std::string folder = names.plain + "-folder";
  mkdir(folder.c_str(), 0700);
  for (int i = 0; i < 1000; ++i)
    bench::create(folder + "/file-" + std::to_string(i));
  return folder;
}

void remove_folder(const std::string &folder) {
  for (int i = 0; i < 1000; ++i)
    ::unlink((folder + "/file-" + std::to_string(i)).c_str());
  rmdir(folder.c_str());
}

[[gnu::noinline]] void run_getenv(const char *name, long count) {
  for (long i = 0; i < count; ++i) {
    const char *volatile value = getenv(name);
    (void)value;
  }
}

// The wide library's socket routes, found in the library loaded beside libc.
struct Sockets {
  int (*connect)(int, const sockaddr *, socklen_t) = ::connect;
  int (*getsockname)(int, sockaddr *, socklen_t *) = ::getsockname;
  ssize_t (*sendto)(int, const void *, size_t, int, const sockaddr *, socklen_t) = ::sendto;
  ssize_t (*recvfrom)(int, void *, size_t, int, sockaddr *, socklen_t *) = ::recvfrom;
};

Sockets library_sockets() {
  void *handle = dlopen(SHM_BENCH_WIDE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  Sockets found;
  found.connect = reinterpret_cast<decltype(found.connect)>(dlsym(handle, "connect"));
  found.getsockname = reinterpret_cast<decltype(found.getsockname)>(dlsym(handle, "getsockname"));
  found.sendto = reinterpret_cast<decltype(found.sendto)>(dlsym(handle, "sendto"));
  found.recvfrom = reinterpret_cast<decltype(found.recvfrom)>(dlsym(handle, "recvfrom"));
  return found;
}

[[gnu::noinline]] void run_socket(const Sockets &calls, const std::string &kind, long count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback);
  socklen_t len = sizeof loopback;
  getsockname(fd, reinterpret_cast<sockaddr *>(&loopback), &len); // its port: it sends to itself
  sockaddr_storage storage{};
  sockaddr_in small{};
  char byte = 0;
  // The case chosen once, so that the loop holds the call alone.
  const int which = kind == "connect-inet"                   ? 0
                    : kind == "getsockname-inet-small"       ? 1
                    : kind == "getsockname-inet-storage"     ? 2
                    : kind == "sendto-inet"                  ? 4
                    : kind == "sendto_recvfrom-inet-storage" ? 5
                                                             : 3;
  for (long i = 0; i < count; ++i) {
    switch (which) {
    case 0:
      calls.connect(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback);
      break;
    case 1:
      len = sizeof small;
      calls.getsockname(fd, reinterpret_cast<sockaddr *>(&small), &len);
      break;
    case 2:
      len = sizeof storage;
      calls.getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &len);
      break;
    case 4:
      calls.sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback);
      break;
    case 5:
      calls.sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback);
      len = sizeof storage;
      calls.recvfrom(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&storage), &len);
      break;
    default:
      calls.sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback);
      len = sizeof small;
      calls.recvfrom(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&small), &len);
    }
  }
  close(fd);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s library|wide|libc CASE N\n", argv[0]);
    return 2;
  }
  // SHM_BENCH_OTHER_WIDE names another build of the wide library to measure in
  // its place (an earlier one, for figures before and after a change).
  const char *other_wide = getenv("SHM_BENCH_OTHER_WIDE");
  const std::string wide_library = other_wide != nullptr ? other_wide : SHM_BENCH_WIDE_LIBRARY;
  bench::use_snap_environment();
  const std::string kind = argv[2];
  if (kind.find("outside") != std::string::npos) {
    unsetenv("SNAP_INSTANCE_NAME");
    unsetenv("SNAP_NAME");
  }
  const bool wide = strcmp(argv[1], "wide") == 0;
  const bench::Library library = bench::load_library(wide ? wide_library.c_str() : SHM_BENCH_LIBRARY);
  const bench::Names names = bench::make_names();
  const bool through_library = strcmp(argv[1], "libc") != 0;
  const bool redirected = kind.find("redirected") != std::string::npos;
  const bool creates = kind.rfind("create_unlink", 0) == 0;
  std::string path = redirected ? (through_library ? names.generic : names.moved) : names.plain;
  if (creates)
    path += "-created";
  else
    bench::create(redirected ? names.moved : names.plain);
  // The same file by its name in the working directory.
  if (kind.find("relative") != std::string::npos && chdir("/dev/shm") == 0)
    path = path.substr(path.rfind('/') + 1);

  const long count = strtol(argv[3], nullptr, 10);
  if (kind == "lstat-file" || kind.rfind("lstat-link=", 0) == 0) {
    const std::string name = "/tmp/bench-lstat-" + std::to_string(getpid());
    if (kind == "lstat-file")
      bench::create(name);
    else if (symlink(kind.substr(kind.find('=') + 1).c_str(), name.c_str()) != 0)
      return 1;
    run_stat(through_library ? library.lstat : ::lstat, name.c_str(), count);
    ::unlink(name.c_str());
    ::unlink(names.plain.c_str());
    return 0;
  }
  if (kind.rfind("lstat-name=", 0) == 0) {
    const std::string name = kind.substr(kind.find('=') + 1);
    if (chdir("/tmp") != 0)
      return 1;
    run_stat(through_library ? library.lstat : ::lstat, name.c_str(), count);
    ::unlink(names.plain.c_str());
    return 0;
  }
  if (kind == "readdir" || kind == "glob") {
    // In /tmp: /dev/shm is where moved names are looked for.
    const bench::Names in_tmp = {"/tmp/bench-" + std::to_string(getpid()), "", ""};
    const std::string folder = make_folder(in_tmp);
    if (kind == "readdir") {
      DIR *stream = opendir(folder.c_str());
      const bench::readdir_fn readdir_call = through_library ? library.readdir : ::readdir;
      // Once before the count, so that the first call's lookup of the next
      // definition is not spread over the entries.
      readdir_call(stream);
      rewinddir(stream);
      run_readdir(readdir_call, stream, count);
      closedir(stream);
    } else {
      run_glob(through_library ? library.glob : ::glob, (folder + "/file-1*").c_str(), count);
    }
    remove_folder(folder);
    ::unlink(names.plain.c_str());
    return 0;
  }
  const bench::open_fn open_call = !through_library ? ::open : wide ? library.open64 : library.open;
  const bench::unlink_fn unlink_call = through_library ? library.unlink : ::unlink;
  if (kind.find("inet") != std::string::npos)
    run_socket(through_library ? library_sockets() : Sockets{}, kind, count);
  else if (kind.rfind("getenv", 0) == 0)
    run_getenv(kind == "getenv-hit" ? "SNAP_INSTANCE_NAME" : "SHM_MARIGOLD_DEBUG", count);
  else if (kind.rfind("stat", 0) == 0)
    run_stat(through_library ? library.stat : ::stat, path.c_str(), count);
  else if (creates)
    run_create_unlink(open_call, unlink_call, path.c_str(), count);
  else
    run_open_close(open_call, path.c_str(), count);
  ::unlink(names.plain.c_str());
  ::unlink(names.moved.c_str());
  return 0;
}

// SPDX-License-Identifier: MIT
// What the benchmark and the instruction counter share: a packaged
// application's environment, and the library loaded beside libc.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace bench {

constexpr const char *instance = "bench-app";

// About sixty variables, shaped like those a snap gives an application, with
// the snap's own names last: the worst case for getenv.
inline void use_snap_environment() {
  clearenv();
  const char *common[] = {
      "HOME=/home/user/snap/bench-app/12",
      "USER=user",
      "LOGNAME=user",
      "SHELL=/bin/bash",
      "SHLVL=1",
      "PATH=/snap/bench-app/12/usr/sbin:/snap/bench-app/12/usr/bin:/snap/bin:/usr/local/bin:/usr/bin:/bin",
      "LANG=en_GB.UTF-8",
      "LANGUAGE=en_GB:en",
      "LC_ALL=",
      "LC_CTYPE=en_GB.UTF-8",
      "LC_NUMERIC=en_GB.UTF-8",
      "LC_TIME=en_GB.UTF-8",
      "LC_MONETARY=en_GB.UTF-8",
      "LC_PAPER=en_GB.UTF-8",
      "LC_MEASUREMENT=en_GB.UTF-8",
      "TERM=xterm-256color",
      "COLORTERM=truecolor",
      "DISPLAY=:0",
      "WAYLAND_DISPLAY=wayland-0",
      "XDG_RUNTIME_DIR=/run/user/1000/snap.bench-app",
      "XDG_DATA_DIRS=/usr/share/ubuntu:/usr/local/share:/usr/share",
      "XDG_CONFIG_DIRS=/etc/xdg/xdg-ubuntu:/etc/xdg",
      "XDG_SESSION_TYPE=wayland",
      "XDG_CURRENT_DESKTOP=ubuntu:GNOME",
      "XDG_SESSION_DESKTOP=ubuntu",
      "XDG_MENU_PREFIX=gnome-",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
      "DESKTOP_SESSION=ubuntu",
      "GDMSESSION=ubuntu",
      "GNOME_SHELL_SESSION_MODE=ubuntu",
      "GTK_MODULES=gail:atk-bridge",
      "QT_ACCESSIBILITY=1",
      "QT_IM_MODULE=ibus",
      "XMODIFIERS=@im=ibus",
      "SSH_AUTH_SOCK=/run/user/1000/keyring/ssh",
      "PWD=/home/user",
      "OLDPWD=/home/user",
      "EDITOR=vi",
      "PAGER=less",
      "LESSOPEN=| /usr/bin/lesspipe %s",
      "TEMPDIR=/tmp",
      "TMPDIR=/tmp",
      "SNAP=/snap/bench-app/12",
      "SNAP_ARCH=amd64",
      "SNAP_COMMON=/var/snap/bench-app/common",
      "SNAP_CONTEXT=cVZ1b2Vz",
      "SNAP_COOKIE=cVZ1b2Vz",
      "SNAP_DATA=/var/snap/bench-app/12",
      "SNAP_EUID=1000",
      "SNAP_LIBRARY_PATH=/var/lib/snapd/lib/gl",
      "SNAP_REAL_HOME=/home/user",
      "SNAP_REEXEC=",
      "SNAP_REVISION=12",
      "SNAP_UID=1000",
      "SNAP_USER_COMMON=/home/user/snap/bench-app/common",
      "SNAP_USER_DATA=/home/user/snap/bench-app/12",
      "SNAP_VERSION=1.0",
      "SNAP_LAUNCHER_ARCH_TRIPLET=x86_64-linux-gnu",
      "SNAP_DESKTOP_RUNTIME=/snap/bench-app/12",
      "SNAP_NAME=bench-app"};
  for (const char *entry : common)
    putenv(const_cast<char *>(entry));
  setenv("SNAP_INSTANCE_NAME", instance, 1);
}

inline int count_environment() {
  int count = 0;
  for (char **entry = environ; *entry != nullptr; ++entry)
    ++count;
  return count;
}

using open_fn = int (*)(const char *, int, ...);
using unlink_fn = int (*)(const char *);
using stat_fn = int (*)(const char *, struct stat *);
using readdir_fn = struct dirent *(*)(DIR *);
using glob_fn = int (*)(const char *, int, int (*)(const char *, int), glob_t *);

// The library's own open and unlink, loaded beside libc: the process's own
// calls still go straight to libc, so both can be measured in one run.
struct Library {
  open_fn open = nullptr;
  unlink_fn unlink = nullptr;
  open_fn open64 = nullptr; // the wide library's only
  stat_fn stat = nullptr;   // likewise
  readdir_fn readdir = nullptr;
  glob_fn glob = nullptr;
  stat_fn lstat = nullptr; // the wide library's only
};

inline Library load_library(const char *file = SHM_BENCH_LIBRARY) {
  void *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", file, dlerror());
    exit(1);
  }
  return {reinterpret_cast<open_fn>(dlsym(handle, "open")),       reinterpret_cast<unlink_fn>(dlsym(handle, "unlink")),
          reinterpret_cast<open_fn>(dlsym(handle, "open64")),     reinterpret_cast<stat_fn>(dlsym(handle, "stat")),
          reinterpret_cast<readdir_fn>(dlsym(handle, "readdir")), reinterpret_cast<glob_fn>(dlsym(handle, "glob")),
          reinterpret_cast<stat_fn>(dlsym(handle, "lstat"))};
}

// Names that no other run uses.
struct Names {
  std::string plain, generic, moved;
};

inline Names make_names() {
  const std::string tag = "bench-" + std::to_string(getpid());
  return {"/dev/shm/" + tag + "-plain", "/dev/shm/shm-" + tag,
          std::string("/dev/shm/snap.") + instance + ".shm-" + tag};
}

inline void create(const std::string &path) { close(::open(path.c_str(), O_RDWR | O_CREAT, 0600)); }

} // namespace bench

// SPDX-License-Identifier: MIT
// The name moved in: which components of a name taken relative to a
// directory land on a generic shared-memory name directly in /dev/shm, and
// the name with each of those moved (shm-REST becomes snap.INSTANCE.shm-REST).
// Every route that takes a name relative to a directory asks here, and so
// does a link's relative target, taken from the link's own folder.
#pragma once

#include <fcntl.h>
#include <string.h>

#include "scan.h"
#include "shm_marigold.h"

namespace wide {

// Whether the component at `name` starts with shm- and goes on after it (its
// suffix is never empty: a component of exactly shm- stays, a slash after it
// or not). Byte by byte, so nothing past a short string's end is read.
[[gnu::always_inline]] inline bool starts_shm_component(const char *name) {
  return name[0] == 's' && name[1] == 'h' && name[2] == 'm' && name[3] == '-' && name[4] != 0 && name[4] != '/';
}

// Whether any component of `name` starts with shm-: only such a name can
// move. One scan of its bytes, no system call. It looks for the - of shm- (a
// block of bytes at a time, scan.h), then in a block that has one for an m
// before it, and looks around only there: of the four bytes, - is the one
// fewest file names hold (a header's .h, a word's s or m are everywhere).
[[gnu::always_inline]] inline bool names_shm_component(const char *name) {
  return shm::any_before_end(name, '-', 'm', [name](const char *dash) {
    return dash - name >= 3 && dash[-1] == 'm' && dash[-2] == 'h' && dash[-3] == 's' &&
           (dash - 3 == name || dash[-4] == '/') && dash[1] != 0 && dash[1] != '/';
  });
}

// Where a relative name is taken from: a directory descriptor (or
// AT_FDCWD), and for a link's target the link's own folder below it,
// `within` (its `within_len` bytes end with a slash; none: the directory).
struct Base {
  int dirfd = AT_FDCWD;
  const char *within = nullptr;
  size_t within_len = 0;

  Base(int directory = AT_FDCWD, const char *folder = nullptr, size_t folder_len = 0)
      : dirfd(directory), within(folder), within_len(folder_len) {}
};

// The folder that a link at `path` (from `dirfd`; null: none) is in, which
// its relative target is followed from.
inline Base link_folder(int dirfd, const char *path) {
  const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
  return Base{dirfd, path, slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0};
}

// At most this many components of one name move; later ones stay as written.
inline constexpr unsigned max_moved = 32;

// The decision for one name: where each moved component starts in it.
struct MovedIn {
  const char *snapname = nullptr;
  size_t snap_len = 0;
  size_t name_len = 0;
  unsigned short at[max_moved] = {};
  unsigned count = 0;
  size_t size = 0; // the new name's size, terminating zero included; 0: it stays
  bool debugging = false;
};

// Decides which components of `name` move, taken from `base` (an absolute
// name from /dev/shm/ onwards). A component moves when it starts with shm-
// and the folder it is named in is /dev/shm: for a relative name decided by
// device and inode, for an absolute one by its literal /dev/shm/ prefix. A
// `..` leads back out of a folder only where that folder is a real one (an
// lstat: no symlink); where it cannot be decided, the rest stays as written.
// errno is kept.
SHM_HIDDEN MovedIn plan_moved_in(shm::Environment &env, const char *name, const Base &base);
// Writes the new name, plan.size bytes, into `buffer`.
SHM_HIDDEN void write_moved_in(const MovedIn &plan, const char *name, char *buffer);

// Whether the part of an absolute path after /dev/shm/shm- has a `..`
// component, which may lead back into /dev/shm.
SHM_HIDDEN bool has_parent_step(const char *path);

// A link's target, `length` bytes read back: each component that a link's
// target made in /dev/shm moved (snap.INSTANCE.shm-REST, at the level the
// target was taken from or above it) is shown as shm-REST again, in place.
// A relative one only where the folder it is named in, taken from the link's
// `folder`, is /dev/shm (by device and inode, asked only for a component
// that looks moved); an absolute one only directly in /dev/shm/. Returns the
// new length. errno is kept.
SHM_HIDDEN size_t shown_target(char *target, size_t length, const char *instance, const Base &folder);

} // namespace wide

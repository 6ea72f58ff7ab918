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

// Whether `c` is a byte where a spelling of /dev/shm/ may differ from it
// (a second slash, a `.` component).
[[gnu::always_inline]] inline bool odd_byte(char c) { return static_cast<unsigned char>(c - '.') <= 1; }

// The suffix of a path under /dev/shm/shm- (null when there is none, or it is
// empty), as shm::shm_suffix; `spelt` is set when the path may still spell
// /dev/shm otherwise: the first byte that differs from /dev/shm/ is a second
// slash or a `.` right after one of its slashes (//dev/shm/, /dev//shm/,
// /dev/shm/./). Unrolled, so that a path that starts like no spelling of it
// costs only the byte that rules it out.
[[gnu::always_inline]] inline const char *path_suffix(const char *path, bool &spelt) {
  constexpr char prefix[] = "/dev/shm/shm-";
#pragma GCC unroll 16
  for (size_t i = 0; i + 1 < sizeof prefix; ++i)
    if (path[i] != prefix[i]) {
      spelt = (i == 1 || i == 5 || i == 9) && odd_byte(path[i]);
      return nullptr;
    }
  return path[sizeof prefix - 1] != 0 ? path + sizeof prefix - 1 : nullptr;
}

// The same test for an absolute path already known not to be under
// /dev/shm/shm-; reads no further than the first byte that rules it out.
[[gnu::always_inline]] inline bool may_spell_dev_shm(const char *path) {
  bool spelt = false;
  path_suffix(path, spelt);
  return spelt;
}

// Whether `path` (not null) is one that may move: under /dev/shm/shm-,
// however /dev/shm is spelt, or relative with a component starting shm-.
[[gnu::always_inline]] inline bool may_move(const char *path) {
  if (shm::shm_suffix(path, shm::Form::path) != nullptr)
    return true;
  return *path != '/' ? names_shm_component(path) : may_spell_dev_shm(path);
}

// How many of the `length` bytes at `path` spell /dev/shm/: slashes and `.`
// components, dev, slashes and `.` components, shm, slashes and `.`
// components; 0 when they do not. What follows is named directly in
// /dev/shm.
SHM_HIDDEN size_t dev_shm_spelling(const char *path, size_t length);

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
  bool failed = false; // no room could be had to decide it (errno ENOMEM)
};

// Decides which components of `name` move, taken from `base` (an absolute
// name from /dev/shm/ onwards). A component moves when it starts with shm-
// and the folder it is named in is /dev/shm: for a relative name decided by
// device and inode, for an absolute one by its spelling of /dev/shm/
// (dev_shm_spelling). A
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
// that looks moved); an absolute one only directly in /dev/shm/, however
// spelt (dev_shm_spelling). Returns the
// new length. errno is kept.
SHM_HIDDEN size_t shown_target(char *target, size_t length, const char *instance, const Base &folder);

} // namespace wide

// SPDX-License-Identifier: MIT
// Routes that walk a folder: nftw and ftw, and fts. A walk whose root moves
// runs on the moved folder; nftw and ftw hand the caller's function each path
// with the caller's own root in place of the moved one (and the FTW base
// moved with it). fts keeps every path of a walk in one buffer that it
// builds the next from, so its entries keep the moved names.
#include <errno.h>
#include <fts.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "rows.h"
#include "wide/directory.h"
#include "wide/room.h"

// The forms of 32-bit programs built with 64-bit time; only their paths
// matter here, so their stat and fts structures are handed on untyped.
extern "C" {
int __nftw64_time64(const char *, int (*)(const char *, const void *, int, struct FTW *), int, int);
int __ftw64_time64(const char *, int (*)(const char *, const void *, int), int);
void *__fts64_open_time64(char *const *, int, int (*)(const void **, const void **));
}

namespace {

template <typename Stat> using nftw_callback = int (*)(const char *, const Stat *, int, struct FTW *);
template <typename Stat> using ftw_callback = int (*)(const char *, const Stat *, int);
using fts_compare = int (*)(const FTSENT **, const FTSENT **);
using fts64_compare = int (*)(const FTSENT64 **, const FTSENT64 **);
using fts_time64_compare = int (*)(const void **, const void **);

SHM_CONSTINIT shm::Next<int (*)(const char *, nftw_callback<struct stat>, int, int)> next_nftw SHM_NEXT("nftw");
SHM_CONSTINIT shm::Next<int (*)(const char *, nftw_callback<struct stat64>, int, int)> next_nftw64 SHM_NEXT("nftw64");
SHM_CONSTINIT shm::Next<int (*)(const char *, ftw_callback<struct stat>, int)> next_ftw SHM_NEXT("ftw");
SHM_CONSTINIT shm::Next<int (*)(const char *, ftw_callback<struct stat64>, int)> next_ftw64 SHM_NEXT("ftw64");
SHM_CONSTINIT shm::Next<FTS *(*)(char *const *, int, fts_compare)> next_fts_open SHM_NEXT("fts_open");
SHM_CONSTINIT shm::Next<FTS64 *(*)(char *const *, int, fts64_compare)> next_fts64_open SHM_NEXT("fts64_open");
#ifdef SHM_TIME64_ROUTES
SHM_CONSTINIT shm::Next<int (*)(const char *, nftw_callback<void>, int, int)>
    next_nftw64_time64 SHM_NEXT("__nftw64_time64");
SHM_CONSTINIT shm::Next<int (*)(const char *, ftw_callback<void>, int)> next_ftw64_time64 SHM_NEXT("__ftw64_time64");
SHM_CONSTINIT shm::Next<void *(*)(char *const *, int, fts_time64_compare)>
    next_fts64_open_time64 SHM_NEXT("__fts64_open_time64");
#endif

// A root without the slashes that end it (one kept for "/"), as libc's
// walk names it and builds each path below it from.
size_t root_len(const char *root) {
  size_t length = strlen(root);
  while (length > 1 && root[length - 1] == '/')
    --length;
  return length;
}

// A walk that this thread is in: the caller's function, the root as libc
// was handed it (moved or not) and as the caller gave it, and what the walk
// has found of /dev/shm in the folder it is in. A function that walks again
// from inside the walk stacks its own.
struct Walk {
  void (*callback)();
  const char *moved;
  size_t moved_len;
  const char *root;
  size_t root_len;
  bool in_folder;   // FTW_CHDIR: the callback runs in the folder it reports
  bool depth_first; // FTW_DEPTH: a folder is reported after what is in it
  // The moved names directly in /dev/shm on the path of the folder the walk
  // is in: where each starts, its level, how many bytes it adds. A walk that
  // reports each folder first finds them as it reports them; one that
  // reports them last, from the path of the first entry in each (the level
  // whose folder they describe, -1: none yet, and how many bytes of its path
  // have been looked at).
  int folder_level;
  size_t scanned;
  unsigned count;
  unsigned at[wide::max_moved];
  unsigned short level_of[wide::max_moved];
  unsigned short extra[wide::max_moved];
  Walk *outer;
};
// Initial-exec: no call into the dynamic loader, whose TLS function would
// make this library depend on ld.so by name.
__thread Walk *current_walk [[gnu::tls_model("initial-exec")]] = nullptr;

// Calls `show(path, base)` with `path` as the caller named it: the moved
// root at its start swapped for the caller's own, and `base` (where its last
// component starts) moved with it. A path that does not start with the
// moved root is shown as it came.
template <typename Show> int as_given(const char *path, int base, const Walk &walk, Show show) {
  const size_t length = strlen(path);
  if (walk.moved == walk.root || length < walk.moved_len || memcmp(path, walk.moved, walk.moved_len) != 0 ||
      (path[walk.moved_len] != 0 && path[walk.moved_len] != '/'))
    return show(path, base);
  const size_t rest = length - walk.moved_len;
  size_t shown = 0;
  if (base >= 0 && static_cast<size_t>(base) >= walk.moved_len) {
    shown = static_cast<size_t>(base) - walk.moved_len + walk.root_len;
  } else { // within the root: its own last component
    for (size_t at = walk.root_len; at > 0 && shown == 0; --at)
      if (walk.root[at - 1] == '/')
        shown = at;
  }
  return wide::in_room(
      walk.root_len + rest + 1,
      [&](char *given) {
        memcpy(given, walk.root, walk.root_len);
        memcpy(given + walk.root_len, path + walk.moved_len, rest + 1);
        return show(static_cast<const char *>(given), static_cast<int>(shown));
      },
      [] { return -1; });
}

// Whether the folder that the component at `at` of `path` (at `level` of
// the walk) is named in is /dev/shm. By its path; in a walk that changes
// folder with a relative root, from the folder the callback runs in (the
// one reported, for FTW_DP, else the one it is in), by as many `..`.
bool named_in_dev_shm(const Walk &walk, const char *path, size_t at, int level, int entry_level, bool reported_dp) {
  const auto cannot = [] { return false; };
  if (path[0] == '/' || !walk.in_folder)
    return wide::in_room(
        at + 1,
        [&](char *folder) {
          memcpy(folder, path, at);
          folder[at] = 0;
          return wide::is_dev_shm_at(AT_FDCWD, folder);
        },
        cannot);
  const int ups = entry_level - level + (reported_dp ? 1 : 0);
  if (ups <= 0)
    return wide::is_dev_shm(AT_FDCWD);
  return wide::in_room(
      3 * static_cast<size_t>(ups) + 1,
      [&](char *up) {
        for (int i = 0; i < ups; ++i)
          memcpy(up + 3 * i, "../", 3);
        up[3 * ups] = 0;
        return wide::is_dev_shm_at(AT_FDCWD, up);
      },
      cannot);
}

// How many bytes the component at `at` (`length` bytes) has beyond its
// generic name when it is a moved name of this instance directly in
// /dev/shm; 0 otherwise. Only a name that starts with snap. gets here.
[[gnu::noinline]] size_t moved_here(const Walk &walk, const char *path, size_t at, size_t length, int level,
                                    int entry_level, bool reported_dp) {
  shm::Environment env{environ};
  const char *instance = shm::snap_name(env);
  if (instance == nullptr)
    return 0;
  const size_t extra = shm::moved_component_extra(instance, path + at, length);
  return extra != 0 && named_in_dev_shm(walk, path, at, level, entry_level, reported_dp) ? extra : 0;
}

bool starts_snap(const char *component) { return shm::after_prefix(component, shm::snap_prefix) != nullptr; }

// The folder of an entry at `level` whose last component starts at `base`:
// the moved names directly in /dev/shm on its path after the root. Between
// two folders the walk reports an entry nearer the root, so an entry
// deeper than the last is in a folder inside the one looked at last. Walking
// folders first, the names found on the way stay while the walk is below
// them. Walking them last, the components after the folder looked at last
// are looked at, once for each folder the walk goes into.
void follow(Walk &walk, const char *path, size_t base, int level, bool reported_dp) {
  if (!walk.depth_first) {
    while (walk.count > 0 && walk.level_of[walk.count - 1] >= level)
      --walk.count;
    return;
  }
  if (level == walk.folder_level)
    return;
  if (level < walk.folder_level) {
    while (walk.count > 0 && walk.at[walk.count - 1] >= base)
      --walk.count;
    walk.folder_level = level;
    walk.scanned = base;
    return;
  }
  int depth = walk.folder_level;
  size_t at = walk.scanned;
  if (depth < 1) { // the first folder below the root
    depth = 1;
    at = walk.moved_len + (path[walk.moved_len] == '/');
  }
  walk.folder_level = level;
  walk.scanned = base;
  for (; at < base && depth < level; ++depth) {
    const size_t length =
        depth + 1 == level ? base - 1 - at : static_cast<size_t>(strchrnul(path + at, '/') - (path + at));
    if (starts_snap(path + at) && walk.count < wide::max_moved) {
      const size_t extra = moved_here(walk, path, at, length, depth, level, reported_dp);
      if (extra != 0) {
        walk.at[walk.count] = static_cast<unsigned>(at);
        walk.level_of[walk.count] = static_cast<unsigned short>(depth);
        walk.extra[walk.count++] = static_cast<unsigned short>(extra);
      }
    }
    at += length + 1;
  }
}

// `path` with each moved name of the walk's folder, and its own last
// component when that is one, shown as the generic name, then as the caller
// named its root: `show(path, base)`.
template <typename Show>
[[gnu::noinline]] int shown_path(const Walk &walk, const char *path, int base, size_t own, Show show) {
  const size_t length = strlen(path);
  return wide::in_room(
      length + 1,
      [&](char *shown) {
        size_t kept = 0, from = 0, before_base = 0;
        const auto drop = [&](size_t at, size_t extra) {
          memcpy(shown + kept, path + from, at - from);
          kept += at - from;
          from = at + extra;
        };
        for (unsigned k = 0; k < walk.count; ++k) {
          drop(walk.at[k], walk.extra[k]);
          before_base += walk.extra[k];
        }
        if (own != 0)
          drop(static_cast<size_t>(base), own);
        memcpy(shown + kept, path + from, length - from + 1);
        return as_given(shown, base - static_cast<int>(before_base), walk, show);
      },
      [] { return -1; });
}

// What an entry at `level` (its last component at `base`; `folder`: a
// folder reported before what is in it) is shown as, out of line:
// `show(path, base)` as the caller named it.
template <typename Show>
[[gnu::noinline]] int entry_shown(Walk &walk, const char *path, int base, int level, bool folder, bool reported_dp,
                                  Show show) {
  size_t own = 0;
  if (level > 0 && starts_snap(path + base))
    own = moved_here(walk, path, static_cast<size_t>(base), strlen(path + base), level, level, reported_dp);
  if (walk.count == 0 && own == 0 && walk.moved == walk.root)
    return show(path, base);
  const int result = shown_path(walk, path, base, own, show);
  if (own != 0 && folder && !walk.depth_first && walk.count < wide::max_moved) {
    walk.at[walk.count] = static_cast<unsigned>(base);
    walk.level_of[walk.count] = static_cast<unsigned short>(level);
    walk.extra[walk.count++] = static_cast<unsigned short>(own);
  }
  return result;
}

// Whether an entry can be handed on as it came: nothing on its folder's
// path moved (walking folders last: it is in the last one's folder), the
// root did not move, and its own name does not start with s. What a walk
// that meets no moved name pays.
[[gnu::always_inline]] inline bool as_it_came(const Walk &walk, const char *path, int base, int level) {
  return path[base] != 's' && walk.count == 0 && walk.moved == walk.root &&
         (!walk.depth_first || level == walk.folder_level);
}

template <typename Stat>
[[gnu::noinline]] int nftw_shown(Walk &walk, const char *path, const Stat *info, int type, struct FTW *where) {
  const auto callback = reinterpret_cast<nftw_callback<Stat>>(walk.callback);
  return entry_shown(walk, path, where->base, where->level, type == FTW_D, type == FTW_DP,
                     [&](const char *given, int base) {
                       if (given == path)
                         return callback(path, info, type, where);
                       struct FTW shown = *where;
                       shown.base = base;
                       return callback(given, info, type, &shown);
                     });
}

template <typename Stat>
[[gnu::noinline]] int nftw_entry(Walk &walk, const char *path, const Stat *info, int type, struct FTW *where) {
  follow(walk, path, static_cast<size_t>(where->base), where->level, type == FTW_DP);
  if (as_it_came(walk, path, where->base, where->level))
    return reinterpret_cast<nftw_callback<Stat>>(walk.callback)(path, info, type, where);
  return nftw_shown(walk, path, info, type, where);
}

template <typename Stat> int shown_nftw(const char *path, const Stat *info, int type, struct FTW *where) {
  Walk &walk = *current_walk;
  if (as_it_came(walk, path, where->base, where->level))
    return reinterpret_cast<nftw_callback<Stat>>(walk.callback)(path, info, type, where);
  return nftw_entry(walk, path, info, type, where);
}

// ftw hands no FTW: the level is counted from the path, whose components
// after the root libc joins with one slash each.
template <typename Stat> int shown_ftw(const char *path, const Stat *info, int type) {
  Walk &walk = *current_walk;
  const auto callback = reinterpret_cast<ftw_callback<Stat>>(walk.callback);
  int level = 0, base = 0;
  if (path[walk.moved_len] != 0) {
    level = 1;
    for (const char *at = path + walk.moved_len + 1; *at != 0; ++at)
      if (*at == '/') {
        ++level;
        base = static_cast<int>(at - path) + 1;
      }
    if (level == 1)
      base = static_cast<int>(walk.moved_len) + (path[walk.moved_len] == '/');
  }
  follow(walk, path, static_cast<size_t>(base), level, false);
  if (as_it_came(walk, path, base, level))
    return callback(path, info, type);
  return entry_shown(walk, path, base, level, type == FTW_D, false,
                     [&](const char *given, int) { return callback(given, info, type); });
}

// A walk from `root` with `shown` in place of the caller's `callback`, on
// the moved root or as it came, with nftw's `flags` (ftw: none).
// `call(function, root, callback)`.
template <typename Fn, typename Callback, typename Call>
int walk(shm::Next<Fn> &next, const char *root, Callback callback, Callback shown, int flags, Call call) {
  return shm::forward(next, root, [&](Fn function, const char *moved) {
    if (callback == nullptr)
      return call(function, moved, callback);
    Walk walk{reinterpret_cast<void (*)()>(callback),
              moved,
              root_len(moved),
              root,
              root_len(root),
              (flags & FTW_CHDIR) != 0,
              (flags & FTW_DEPTH) != 0,
              -1,
              0,
              0,
              {},
              {},
              {},
              current_walk};
    if (moved == root)
      walk.moved = walk.root;
    current_walk = &walk;
    const int result = call(function, moved, shown);
    current_walk = walk.outer;
    return result;
  });
}

// fts_open on the roots, each moved on its own by the rule of every other
// route. Only when one moves is a list of the moved roots made (on the heap,
// as fts_open itself allocates): the first round measures, the second
// copies.
template <typename Fn, typename Compare>
auto fts_roots(shm::Next<Fn> &next, char *const *roots, int options, Compare compare) {
  using Result = decltype(Fn{}(roots, options, compare));
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return Result{nullptr};
  size_t count = 0, moving = 0;
  for (; roots != nullptr && roots[count] != nullptr; ++count)
    if (wide::may_move(roots[count]))
      ++moving;
  if (moving == 0)
    return function(roots, options, compare);
  // `each(i, moved)` for each root that moves.
  const auto moved_roots = [&](auto each) {
    for (size_t i = 0; i < count; ++i)
      shm::pass(next, function, roots[i], [&](Fn, const char *moved) {
        if (moved != roots[i])
          each(i, moved);
        return 0;
      });
  };
  size_t bytes = (count + 1) * sizeof(char *), text_bytes = 0;
  moved_roots([&](size_t, const char *moved) { text_bytes += strlen(moved) + 1; });
  char **moved = static_cast<char **>(malloc(bytes + text_bytes));
  if (moved == nullptr) {
    errno = ENOMEM;
    return Result{nullptr};
  }
  for (size_t i = 0; i < count; ++i)
    moved[i] = roots[i];
  moved[count] = nullptr;
  char *text = reinterpret_cast<char *>(moved + count + 1);
  moved_roots([&](size_t i, const char *moved_root) {
    const size_t size = strlen(moved_root) + 1;
    if (size > text_bytes) // (the folders changed meanwhile: as the caller named it)
      return;
    memcpy(text, moved_root, size);
    moved[i] = text;
    text += size;
    text_bytes -= size;
  });
  const Result result = function(moved, options, compare);
  const int saved_errno = errno;
  free(moved);
  errno = saved_errno;
  return result;
}

} // namespace

// Each version of nftw that libc has (an old one masks the flags it does not
// know) on libc's of the same version (rows.h).
#define SHM_NFTW_ROW(symbol, next, Stat)                                                                               \
  SHM_EXPORT int symbol(const char *dir, nftw_callback<Stat> fn, int descriptors, int flags) {                         \
    return walk(next, dir, fn, &shown_nftw<Stat>, flags, [&](auto function, const char *root, auto callback) {         \
      return function(root, callback, descriptors, flags);                                                             \
    });                                                                                                                \
  }
#define SHM_NFTW_STAT_ROW(symbol, next) SHM_NFTW_ROW(symbol, next, struct stat)
#define SHM_NFTW_STAT64_ROW(symbol, next) SHM_NFTW_ROW(symbol, next, struct stat64)
// clang-format off
SHM_ROUTE_nftw(SHM_NFTW_STAT_ROW)
SHM_ROUTE_nftw64(SHM_NFTW_STAT64_ROW)
    // clang-format on
    SHM_EXPORT int ftw(const char *dir, ftw_callback<struct stat> fn, int descriptors) {
  return walk(next_ftw, dir, fn, &shown_ftw<struct stat>, 0,
              [&](auto next, const char *root, auto callback) { return next(root, callback, descriptors); });
}
SHM_EXPORT int ftw64(const char *dir, ftw_callback<struct stat64> fn, int descriptors) {
  return walk(next_ftw64, dir, fn, &shown_ftw<struct stat64>, 0,
              [&](auto next, const char *root, auto callback) { return next(root, callback, descriptors); });
}
SHM_EXPORT FTS *fts_open(char *const *roots, int options, fts_compare compare) {
  return fts_roots(next_fts_open, roots, options, compare);
}
SHM_EXPORT FTS64 *fts64_open(char *const *roots, int options, fts64_compare compare) {
  return fts_roots(next_fts64_open, roots, options, compare);
}

#ifdef SHM_TIME64_ROUTES
SHM_NFTW_ROW(__nftw64_time64, next_nftw64_time64, void)
SHM_EXPORT int __ftw64_time64(const char *dir, ftw_callback<void> fn, int descriptors) {
  return walk(next_ftw64_time64, dir, fn, &shown_ftw<void>, 0,
              [&](auto next, const char *root, auto callback) { return next(root, callback, descriptors); });
}
SHM_EXPORT void *__fts64_open_time64(char *const *roots, int options, fts_time64_compare compare) {
  return fts_roots(next_fts64_open_time64, roots, options, compare);
}
#endif

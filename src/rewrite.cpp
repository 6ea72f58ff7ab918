// SPDX-License-Identifier: MIT
// The shared-memory path convention: /dev/shm/shm-SUFFIX becomes
// /dev/shm/snap.INSTANCE.shm-SUFFIX. The same rule moves the names that
// shm_open takes (shm-SUFFIX, the file's name under /dev/shm).
#include <string.h>

#include "shm_marigold.h"

namespace shm {
namespace {

constexpr size_t shm_dir_len = sizeof shm_dir - 1;
constexpr size_t snap_prefix_len = sizeof snap_prefix - 1;
constexpr size_t snap_infix_len = sizeof snap_infix - 1;
// The largest accepted size of the new path's buffer (instance + path + 7).
constexpr size_t max_len = 4096;

// The length of the path that a name of `given_len` bytes stands for: itself,
// or for an object name /dev/shm/ and the name after its leading slashes.
[[gnu::always_inline]] inline size_t path_len_of(const char *given, size_t given_len, Form form) {
  if (form == Form::path)
    return given_len;
  size_t slashes = 0;
  while (given[slashes] == '/')
    ++slashes;
  return shm_dir_len + given_len - slashes;
}

[[gnu::always_inline]] inline bool too_long(Environment &env, const char *given, size_t snap_len, size_t path_len) {
  // The new path, terminating zero included, is exactly this long: the
  // 13-byte prefix gives way to 19 fixed bytes around the instance name.
  if (snap_len + path_len + 7 <= max_len)
    return false;
  if (debugging(env)) {
    const char *pieces[] = {"path too long, ignoring: ", given};
    write_pieces(pieces, 2);
  }
  return true;
}

} // namespace

template <bool path_first> Rewrite redirect_shm(Environment &env, const char *pathname, Form form) {
  // Path first, a name that cannot move is not looked at further. Otherwise
  // every call asks for the snap first, and the length limit applies to every
  // path it is given, before the pattern is looked at.
  const char *suffix = nullptr;
  if constexpr (path_first)
    if (pathname == nullptr || (suffix = shm_suffix(pathname, form)) == nullptr)
      return {};
  const char *snapname = snap_identity(env);
  if (snapname == nullptr || pathname == nullptr)
    return {};
  const size_t snap_len = strlen(snapname), given_len = strlen(pathname);
  if (too_long(env, pathname, snap_len, path_len_of(pathname, given_len, form)))
    return {};
  if constexpr (!path_first)
    if ((suffix = shm_suffix(pathname, form)) == nullptr)
      return {};
  const size_t suffix_len = given_len - static_cast<size_t>(suffix - pathname);
  return Rewrite{snapname, snap_len, suffix, suffix_len, form, debugging(env)};
}

template Rewrite redirect_shm<false>(Environment &, const char *, Form);
template Rewrite redirect_shm<true>(Environment &, const char *, Form);

void write_redirected(const Rewrite &rewrite, char *buffer) {
  char *end = buffer;
  if (rewrite.form == Form::path) {
    memcpy(end, shm_dir, shm_dir_len);
    end += shm_dir_len;
  }
  memcpy(end, snap_prefix, snap_prefix_len);
  end += snap_prefix_len;
  memcpy(end, rewrite.snapname, rewrite.snap_len);
  end += rewrite.snap_len;
  memcpy(end, snap_infix, snap_infix_len);
  end += snap_infix_len;
  memcpy(end, rewrite.suffix, rewrite.suffix_len);
  // Terminated here, whatever another thread did to the name meanwhile.
  end[rewrite.suffix_len] = 0;
}

size_t moved_component_extra(const char *instance, const char *component, size_t length) {
  const size_t instance_len = strlen(instance);
  if (length <= snap_prefix_len + instance_len + snap_infix_len ||
      memcmp(component, snap_prefix, snap_prefix_len) != 0 ||
      memcmp(component + snap_prefix_len, instance, instance_len) != 0 ||
      memcmp(component + snap_prefix_len + instance_len, snap_infix, snap_infix_len) != 0 ||
      component[snap_prefix_len + instance_len + snap_infix_len] == '/') // snap.INSTANCE.shm-/…: never moved
    return 0;
  return snap_prefix_len + instance_len + 1;
}

size_t moved_extra(const char *instance, const char *name, size_t length) {
  if (length <= shm_dir_len || memcmp(name, shm_dir, shm_dir_len) != 0)
    return 0;
  return moved_component_extra(instance, name + shm_dir_len, length - shm_dir_len);
}

void restore_shm_suffix(char *pathname, const char *redirected_path) {
  // Nothing is inserted after the start of the last component that starts
  // with shm-, so from there on the two names line up at their ends.
  const size_t path_len = strlen(pathname), redirected_len = strlen(redirected_path);
  size_t from = path_len;
  for (size_t i = 0; i + 4 <= path_len; ++i)
    if ((i == 0 || pathname[i - 1] == '/') && memcmp(pathname + i, "shm-", 4) == 0)
      from = i;
  const size_t tail_len = path_len - from;
  if (tail_len == 0 || redirected_len < tail_len)
    return;
  char *tail = pathname + from;
  const char *filled = redirected_path + redirected_len - tail_len;
  for (size_t i = 0; i < tail_len; ++i)
    if (tail[i] != filled[i])
      tail[i] = filled[i];
}

} // namespace shm

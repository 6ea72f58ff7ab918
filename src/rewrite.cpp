// SPDX-License-Identifier: MIT
// The shared-memory path convention: /dev/shm/shm-SUFFIX becomes
// /dev/shm/snap.INSTANCE.shm-SUFFIX. The same rule moves the names that
// shm_open takes (shm-SUFFIX, the file's name under /dev/shm).
#include <string.h>

#include "shm_marigold.h"

namespace shm {
namespace {

constexpr char shm_dir[] = "/dev/shm/";
constexpr size_t shm_dir_len = sizeof shm_dir - 1;
constexpr char snap_prefix[] = "snap.";
constexpr size_t snap_prefix_len = sizeof snap_prefix - 1;
constexpr char snap_infix[] = ".shm-";
constexpr size_t snap_infix_len = sizeof snap_infix - 1;
// The largest accepted size of the new path's buffer (instance + path + 7).
constexpr size_t max_len = 4096;

// Bytes ahead of the suffix in the name as given: /dev/shm/shm- in a path;
// any leading slashes and shm- in an object name, which stands for the path
// /dev/shm/shm-SUFFIX.
size_t path_len_of(const char *given, const char *suffix, size_t suffix_len, Form form) {
  return form == Form::path ? static_cast<size_t>(suffix - given) + suffix_len : shm_dir_len + 4 + suffix_len;
}

bool too_long(Environment &env, const char *given, size_t snap_len, size_t path_len) {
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

Rewrite planned(Environment &env, const char *snapname, size_t snap_len, const char *suffix, size_t suffix_len,
                Form form) {
  Rewrite rewrite;
  rewrite.snapname = snapname;
  rewrite.snap_len = snap_len;
  rewrite.suffix = suffix;
  rewrite.suffix_len = suffix_len;
  rewrite.form = form;
  rewrite.size = (form == Form::path ? shm_dir_len : 0) + snap_prefix_len + snap_len + snap_infix_len + suffix_len + 1;
  rewrite.debugging = debugging(env);
  return rewrite;
}

} // namespace

Rewrite redirect_shm(Environment &env, const char *pathname, Form form, bool path_first) {
  if (path_first) {
    const char *suffix = pathname != nullptr ? shm_suffix(pathname, form) : nullptr;
    if (suffix == nullptr)
      return {};
    const char *snapname = snap_identity(env);
    if (snapname == nullptr)
      return {};
    const size_t snap_len = strlen(snapname), suffix_len = strlen(suffix);
    if (too_long(env, pathname, snap_len, path_len_of(pathname, suffix, suffix_len, form)))
      return {};
    return planned(env, snapname, snap_len, suffix, suffix_len, form);
  }
  // Every call asks for the snap first, and the length limit applies to
  // every path it is given, before the pattern is looked at.
  const char *snapname = snap_identity(env);
  if (snapname == nullptr || pathname == nullptr)
    return {};
  const size_t snap_len = strlen(snapname), given_len = strlen(pathname);
  const char *bare = pathname;
  if (form == Form::shm_object)
    while (*bare == '/')
      ++bare;
  const size_t path_len =
      form == Form::path ? given_len : shm_dir_len + given_len - static_cast<size_t>(bare - pathname);
  if (too_long(env, pathname, snap_len, path_len))
    return {};
  const char *suffix = shm_suffix(pathname, form);
  if (suffix == nullptr)
    return {};
  return planned(env, snapname, snap_len, suffix, given_len - static_cast<size_t>(suffix - pathname), form);
}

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

void restore_shm_suffix(char *pathname, const char *redirected_path) {
  const size_t prefix_len = shm_dir_len + 4; // /dev/shm/shm-
  const size_t path_len = strlen(pathname), redirected_len = strlen(redirected_path);
  if (path_len <= prefix_len || redirected_len < path_len - prefix_len)
    return;
  const size_t suffix_len = path_len - prefix_len;
  char *suffix = pathname + prefix_len;
  const char *filled = redirected_path + redirected_len - suffix_len;
  for (size_t i = 0; i < suffix_len; ++i)
    if (suffix[i] != filled[i])
      suffix[i] = filled[i];
}

} // namespace shm

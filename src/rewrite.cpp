// The shared-memory path convention: /dev/shm/shm-SUFFIX becomes
// /dev/shm/snap.INSTANCE.shm-SUFFIX. The same rule moves the names that
// shm_open takes (shm-SUFFIX, the file's name under /dev/shm).
#include <string.h>

#include "shm_marigold.h"

namespace {
constexpr char shm_dir[] = "/dev/shm/";
constexpr size_t shm_dir_len = sizeof shm_dir - 1;
constexpr char shm_name_prefix[] = "shm-";
constexpr size_t shm_name_prefix_len = sizeof shm_name_prefix - 1;
constexpr char shm_prefix[] = "/dev/shm/shm-";
constexpr size_t shm_prefix_len = sizeof shm_prefix - 1;
constexpr char snap_prefix[] = "snap.";
constexpr size_t snap_prefix_len = sizeof snap_prefix - 1;
constexpr char snap_infix[] = ".shm-";
constexpr size_t snap_infix_len = sizeof snap_infix - 1;

// One form of a shared-memory file's name: `text` (a path, or a name given to
// shm_open) stands for a path under /dev/shm of `path_len` bytes, and moves
// when its first `prefix_len` bytes are `prefix`. The moved form keeps
// `dir_len` bytes of /dev/shm/ ahead of snap.INSTANCE.shm-SUFFIX.
struct Form {
  const char *text;
  size_t text_len, path_len;
  const char *prefix;
  size_t prefix_len, dir_len;
};

size_t move(const char *snapname, const char *given, const Form &form, char *buffer, size_t capacity) {
  const size_t max_len = 4097;
  const size_t snap_len = strlen(snapname);
  // The new path, terminating zero included, is exactly this long: the
  // 13-byte prefix gives way to 19 fixed bytes around the instance name.
  const size_t rewritten_len = snap_len + form.path_len + 7;
  if (rewritten_len >= max_len) {
    debug("path too long, ignoring: %s", given);
    return 0;
  }
  // The suffix is every byte after the prefix and must not be empty; taking
  // it whole keeps distinct names distinct.
  if (form.text_len <= form.prefix_len || memcmp(form.text, form.prefix, form.prefix_len) != 0)
    return 0;
  const size_t size = rewritten_len - (shm_dir_len - form.dir_len);
  if (buffer == nullptr || capacity < size)
    return size;
  char *end = buffer;
  memcpy(end, shm_dir, form.dir_len);
  end += form.dir_len;
  memcpy(end, snap_prefix, snap_prefix_len);
  end += snap_prefix_len;
  memcpy(end, snapname, snap_len);
  end += snap_len;
  memcpy(end, snap_infix, snap_infix_len);
  end += snap_infix_len;
  // The suffix together with its terminating zero.
  memcpy(end, form.text + form.prefix_len, form.text_len - form.prefix_len + 1);
  return size;
}

} // namespace

size_t redirect_shm(const char *snapname, const char *pathname, char *buffer, size_t capacity) {
  const size_t path_len = strlen(pathname);
  return move(snapname, pathname, {pathname, path_len, path_len, shm_prefix, shm_prefix_len, shm_dir_len}, buffer,
              capacity);
}

size_t redirect_shm_name(const char *snapname, const char *name, char *buffer, size_t capacity) {
  // shm_open and shm_unlink skip the leading slashes themselves.
  const char *bare = name;
  while (*bare == '/')
    ++bare;
  const size_t bare_len = strlen(bare);
  return move(snapname, name, {bare, bare_len, shm_dir_len + bare_len, shm_name_prefix, shm_name_prefix_len, 0}, buffer,
              capacity);
}

void restore_shm_suffix(char *pathname, const char *redirected_path) {
  const size_t path_len = strlen(pathname), redirected_len = strlen(redirected_path);
  if (path_len <= shm_prefix_len || redirected_len < path_len - shm_prefix_len)
    return;
  const size_t suffix_len = path_len - shm_prefix_len;
  memcpy(pathname + shm_prefix_len, redirected_path + redirected_len - suffix_len, suffix_len);
}

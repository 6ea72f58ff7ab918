// The shared-memory path convention: /dev/shm/shm-SUFFIX becomes
// /dev/shm/snap.INSTANCE.shm-SUFFIX.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "shm_marigold.h"

namespace {
constexpr char shm_prefix[] = "/dev/shm/shm-";
constexpr size_t shm_prefix_len = sizeof shm_prefix - 1;
constexpr char snap_prefix[] = "/dev/shm/snap.";
constexpr size_t snap_prefix_len = sizeof snap_prefix - 1;
constexpr char snap_infix[] = ".shm-";
constexpr size_t snap_infix_len = sizeof snap_infix - 1;
} // namespace

char *redirect_shm(const char *snapname, const char *pathname) {
  const size_t max_len = 4097;
  const size_t snap_len = strlen(snapname);
  const size_t path_len = strlen(pathname);
  // The new path, terminating zero included, is exactly this long: the
  // 13-byte prefix gives way to 19 fixed bytes around the instance name.
  const size_t rewritten_len = snap_len + path_len + 7;
  if (rewritten_len >= max_len) {
    debug("path too long, ignoring: %s", pathname);
    return nullptr;
  }
  // The suffix is every byte after the prefix and must not be empty; taking
  // it whole keeps distinct names distinct.
  if (path_len <= shm_prefix_len || memcmp(pathname, shm_prefix, shm_prefix_len) != 0)
    return nullptr;

  const int saved_errno = errno;
  char *rewritten = static_cast<char *>(malloc(rewritten_len));
  if (rewritten == nullptr) {
    errno = saved_errno; // the call goes on unchanged, so must its errno
    return nullptr;
  }
  char *end = rewritten;
  memcpy(end, snap_prefix, snap_prefix_len);
  end += snap_prefix_len;
  memcpy(end, snapname, snap_len);
  end += snap_len;
  memcpy(end, snap_infix, snap_infix_len);
  end += snap_infix_len;
  // The suffix together with its terminating zero.
  memcpy(end, pathname + shm_prefix_len, path_len - shm_prefix_len + 1);
  return rewritten;
}

// SPDX-License-Identifier: MIT
#include "wide/addresses.h"

#include <errno.h>
#include <string.h>

#include "wide/view.h"

namespace wide {
namespace {

constexpr size_t path_room = sizeof(sockaddr_un::sun_path);

// The path of the `len` bytes at `addr`: up to its zero, or to the end.
size_t path_length(const sockaddr_un *un, socklen_t len) { return strnlen(un->sun_path, len - path_offset); }

} // namespace

shm::Rewrite socket_rewrite(shm::Environment &env, int dirfd, const char *path) {
  (void)dirfd; // only an absolute path moves
  return shm::redirect_shm<true>(env, path, shm::Form::path);
}

int move_address(const char *entry, const void *addr, socklen_t len, AddressBuffer &moved, socklen_t &moved_len,
                 bool &debugging) {
  const auto *un = static_cast<const sockaddr_un *>(addr);
  const size_t given_len = path_length(un, len);
  if (given_len > path_room)
    return 0; // longer than any path the kernel takes: its own error
  char given[path_room + 1];
  memcpy(given, un->sun_path, given_len);
  given[given_len] = 0;
  shm::Environment env{environ};
  const shm::Rewrite rewrite = socket_rewrite(env, AT_FDCWD, given);
  if (rewrite.suffix == nullptr)
    return 0;
  const size_t size = rewrite.size(); // terminating zero included
  if (size - 1 > path_room) {
    errno = ENAMETOOLONG;
    return -1;
  }
  moved.un.sun_family = AF_UNIX;
  shm::write_redirected(rewrite, moved.un.sun_path);
  // A zero that the caller counted is counted again, where there is room.
  const bool counted_zero = given_len < len - path_offset;
  moved_len = static_cast<socklen_t>(path_offset + size - 1 + (counted_zero && size - 1 < path_room ? 1 : 0));
  debugging = rewrite.debugging;
  if (debugging)
    shm::line_pre_call(entry, moved.un.sun_path, given);
  return 1;
}

void show_address(void *addr, socklen_t *len) {
  auto *un = static_cast<sockaddr_un *>(addr);
  const size_t length = path_length(un, *len), extra = moved_extra(un->sun_path, length);
  if (extra == 0)
    return;
  const size_t bytes = *len - path_offset; // the path, and the zero the kernel counted
  char *path = un->sun_path;
  memmove(path + dir_len, path + dir_len + extra, bytes - dir_len - extra);
  // Cleared, as the kernel would have left them untouched for the generic path.
  memset(path + bytes - extra, 0, extra);
  *len -= static_cast<socklen_t>(extra);
}

// (Another family's address may be longer than the buffer; then the kernel
// cut it there, and the caller's smaller room cuts it again.)
void deliver_address(AddressBuffer &taken, socklen_t taken_len, void *addr, socklen_t given, socklen_t *len) {
  if (taken_len <= whole_address && may_show(&taken, taken_len))
    show_address(&taken, &taken_len);
  memcpy(addr, &taken, given < taken_len ? given : taken_len);
  *len = taken_len;
}

} // namespace wide

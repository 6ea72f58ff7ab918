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

size_t address_path(const void *addr, socklen_t len, char *given) {
  const size_t given_len = path_length(static_cast<const sockaddr_un *>(addr), len);
  if (given_len <= path_room) {
    memcpy(given, static_cast<const sockaddr_un *>(addr)->sun_path, given_len);
    given[given_len] = 0;
  }
  return given_len;
}

bool moved_address(const char *path, bool counted_zero, AddressBuffer &moved, socklen_t &moved_len) {
  const size_t length = strlen(path);
  if (length > path_room) {
    errno = ENAMETOOLONG;
    return false;
  }
  moved.un.sun_family = AF_UNIX;
  memcpy(moved.un.sun_path, path, length + (length < path_room ? 1 : 0));
  // A zero that the caller counted is counted again, where there is room.
  moved_len = static_cast<socklen_t>(path_offset + length + (counted_zero && length < path_room ? 1 : 0));
  return true;
}

void show_address(void *addr, socklen_t *len) {
  auto *un = static_cast<sockaddr_un *>(addr);
  size_t at = 0;
  const size_t length = path_length(un, *len), extra = moved_extra(un->sun_path, length, at);
  if (extra == 0)
    return;
  const size_t bytes = *len - path_offset; // the path, and the zero the kernel counted
  char *path = un->sun_path;
  memmove(path + at, path + at + extra, bytes - at - extra);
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

// SPDX-License-Identifier: MIT
#include "wide/room.h"

#include <errno.h>
#include <sys/mman.h>

namespace wide {

char *map_room(size_t size) {
  const int saved_errno = errno;
  void *room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) {
    // Any mmap failure becomes ENOMEM, even EINVAL for a zero size.
    errno = ENOMEM;
    return nullptr;
  }
  errno = saved_errno;
  return static_cast<char *>(room);
}

void unmap_room(char *room, size_t size) {
  // in_room unmaps after `use(room)`, so the errno that call left must outlast munmap.
  const int saved_errno = errno;
  munmap(room, size);
  errno = saved_errno;
}

} // namespace wide

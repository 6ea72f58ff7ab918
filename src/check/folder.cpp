// SPDX-License-Identifier: MIT
#include "folder.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace check {
namespace {

struct Entry {
  std::uint64_t inode;
  std::int64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

} // namespace

bool each_name(int fd, const std::function<void(const char *name, unsigned char type)> &each) {
  if (lseek(fd, 0, SEEK_SET) < 0)
    return false;
  alignas(Entry) char buffer[32 * 1024];
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    for (long at = 0; at < got;) {
      const Entry *entry = reinterpret_cast<const Entry *>(buffer + at);
      const char *name = buffer + at + offsetof(Entry, name);
      if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        each(name, entry->type);
      at += entry->length;
    }
  }
}

} // namespace check

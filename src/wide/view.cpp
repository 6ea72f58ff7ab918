// SPDX-License-Identifier: MIT
#include "wide/view.h"

#include <string.h>
#include <unistd.h>

#include "wide/directory.h"
#include "wide/moved_in.h"

namespace wide {

size_t moved_extra(const char *text, size_t length, size_t &at) {
  if (length >= moved_start_len && memcmp(text, moved_start, moved_start_len) == 0)
    at = dir_len;
  else if (length > dir_len && text[0] == '/' && may_spell_dev_shm(text))
    at = dev_shm_spelling(text, length);
  else
    return 0;
  shm::Environment env{environ};
  const char *instance = shm::snap_name(env);
  return instance != nullptr && at != 0 ? shm::moved_component_extra(instance, text + at, length - at) : 0;
}

char *shown_back(char *name) {
  if (name == nullptr)
    return name;
  size_t at = 0;
  const size_t length = strlen(name), extra = moved_extra(name, length, at);
  if (extra != 0)
    memmove(name + at, name + at + extra, length - at - extra + 1);
  return name;
}

// The entry's name is matched first, by the same rule as a path, so that the
// descriptor is looked at only for one of this instance's moved names.
void show_moved_entry(DIR *stream, char *name) {
  shm::Environment env{environ};
  const char *instance = shm::snap_name(env);
  if (instance == nullptr)
    return;
  const size_t instance_len = strlen(instance);
  const char *after = name + sizeof shm::snap_prefix - 1;
  if (strncmp(after, instance, instance_len) != 0)
    return;
  const char *suffix = shm::after_prefix(after + instance_len, shm::snap_infix);
  if (suffix == nullptr || *suffix == 0 || !is_dev_shm(dirfd(stream)))
    return;
  // snap.INSTANCE. goes; shm-SUFFIX and its terminating zero move up.
  const size_t extra = sizeof shm::snap_prefix - 1 + instance_len + 1;
  memmove(name, name + extra, strlen(name + extra) + 1);
}

} // namespace wide

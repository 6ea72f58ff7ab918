// SPDX-License-Identifier: MIT
// A name shown back: where the library hands a name to the program (a path
// such as getcwd's, a directory entry, what glob finds), a moved name of
// this process's own instance, snap.INSTANCE.shm-REST, reads as the generic
// name shm-REST that moved there. Every route that shows names back comes
// here; moving names in is rewrite.cpp's.
#pragma once

#include <dirent.h>
#include <stddef.h>

#include "shm_marigold.h"

namespace wide {

// How every moved path starts, /dev/shm/snap.; the name that moved there
// differs from it only after /dev/shm/.
inline constexpr char moved_start[] = "/dev/shm/snap.";
inline constexpr size_t moved_start_len = sizeof moved_start - 1;
inline constexpr size_t dir_len = sizeof shm::shm_dir - 1;
static_assert(moved_start_len == dir_len + sizeof shm::snap_prefix - 1);

// How many bytes (snap.INSTANCE.) the generic name lacks when the `length`
// bytes at `text` are a moved path of this process's instance
// (/dev/shm/snap.INSTANCE.shm-SUFFIX, /dev/shm however spelt); 0 otherwise.
// `at` is where they start. Only a name that starts like a moved one reads
// the environment.
SHM_HIDDEN size_t moved_extra(const char *text, size_t length, size_t &at);

// A zero-terminated path shown under its generic form, in place (it only
// gets shorter). Null stays null.
SHM_HIDDEN char *shown_back(char *name);

// The fewest bytes that a link's target can hold and still be shown back:
// one moved component, snap.INSTANCE.shm-X, of the shortest instance name
// (an empty one).
inline constexpr size_t shortest_moved_target = sizeof shm::snap_prefix - 1 + sizeof shm::snap_infix - 1 + 1;

// The length that readlink shows of the target of the link at `path` from
// `dirfd` (an empty path: the link that `dirfd` itself is, as with
// AT_EMPTY_PATH), which a stat reported as `stored` bytes: `stored` again
// when the target holds no moved name, or cannot be read, or is no longer
// `stored` bytes long. Out of line: only a link of at least
// shortest_moved_target bytes comes here. errno is kept.
SHM_HIDDEN size_t shown_link_size(int dirfd, const char *path, size_t stored);

// The entry name of a stream that reads /dev/shm itself, shown in place as
// its generic name when it is a moved name of this instance. Out of line: only
// a name that starts with snap. comes here.
SHM_HIDDEN void show_moved_entry(DIR *stream, char *name);

// An entry as the program must see it. A name that does not start with snap.
// costs one comparison; only one of this instance's moved names costs a look
// at the stream's descriptor (two system calls, errno kept).
[[gnu::always_inline]] inline void show_entry(DIR *stream, char *name) {
  if (shm::after_prefix(name, shm::snap_prefix) != nullptr)
    show_moved_entry(stream, name);
}

// `found` (a dirent or dirent64 of `stream`, or null), shown as the program
// must see it. The common case, a name that cannot be a moved one, costs a
// test of its first byte; the rest is out of line and reached by a tail call,
// so that a readdir keeps only the stream across libc's call.
template <typename Dirent> [[gnu::noinline]] Dirent *entry_shown(DIR *stream, Dirent *found) {
  show_entry(stream, found->d_name);
  return found;
}
template <typename Dirent> [[gnu::always_inline]] inline Dirent *shown_entry(DIR *stream, Dirent *found) {
  if (__builtin_expect(found != nullptr && found->d_name[0] == shm::snap_prefix[0], 0))
    return entry_shown(stream, found);
  return found;
}

} // namespace wide

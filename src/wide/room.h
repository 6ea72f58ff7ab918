// SPDX-License-Identifier: MIT
// Room for a name that a call builds (a moved path, a probe, a name shown
// back). A short one lives on the call's stack; a longer one in a mapping
// made for the call and removed before it returns, never on the heap, so
// that any route with any name runs from a signal handler on a small
// alternate stack, as the same call does without the library.
#pragma once

#include <stddef.h>

#include "shm_marigold.h"

namespace wide {

// The most bytes that one name takes on the stack.
inline constexpr size_t stack_room = 256;

// A private mapping of `size` bytes, or null with ENOMEM. errno is kept
// otherwise.
SHM_HIDDEN char *map_room(size_t size);
// Removes it again; errno is kept.
SHM_HIDDEN void unmap_room(char *room, size_t size);

// `use(room)` with `size` bytes of room, and its result; `failed()` when no
// mapping can be made for it (errno ENOMEM). Inlined, so that a short room
// is taken from the caller's own frame (and lasts as long as it).
template <typename Use, typename Failed>
[[gnu::always_inline]] inline auto in_room(size_t size, Use use, Failed failed) {
  const bool mapped = size > stack_room;
  char *room = mapped ? map_room(size) : static_cast<char *>(__builtin_alloca(size));
  if (room == nullptr)
    return failed();
  const auto result = use(room);
  if (mapped)
    unmap_room(room, size);
  return result;
}

} // namespace wide

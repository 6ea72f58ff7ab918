// SPDX-License-Identifier: MIT
// How each library names itself: an ELF note in a segment of its own, which
// readelf -n shows, strings finds and shm-marigold-check --which reads. It is
// data only: loading the library runs nothing for it.
#pragma once

#include <stdint.h>

namespace shm {

// The note's owner and type, and its text: "FILE KIND VERSION", for
// instance "libshm-marigold-wrap-wide.so wide 1.3.0".
#define SHM_NOTE_OWNER "shm-marigold-wrap"
inline constexpr char note_owner[] = SHM_NOTE_OWNER;
inline constexpr uint32_t note_type = 1;

} // namespace shm

// SPDX-License-Identifier: MIT
// The library's name, kind and version, as an ELF note. SHM_NOTE_TEXT is
// given by the build.
#include <stddef.h>

#include "note.h"
#include "shm_marigold.h"

namespace {

constexpr size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

// The layout of an ELF note, the same for 32- and 64-bit files: three 4-byte
// words, then the owner and the text, each padded to 4 bytes.
struct Note {
  uint32_t owner_size, text_size, type;
  char owner[padded(sizeof SHM_NOTE_OWNER)];
  char text[padded(sizeof SHM_NOTE_TEXT)];
};

// A section whose name starts with .note is of note type, so the linker puts
// it in a PT_NOTE segment; it is allocated, hence read through the program
// headers too.
[[gnu::used, gnu::section(".note.shm-marigold-wrap"), gnu::aligned(4)]] SHM_CONSTINIT const Note note = {
    sizeof SHM_NOTE_OWNER, sizeof SHM_NOTE_TEXT, shm::note_type, SHM_NOTE_OWNER, SHM_NOTE_TEXT};

} // namespace

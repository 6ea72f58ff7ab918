// SPDX-License-Identifier: MIT
// A moved name of this process's instance, shown as the name that moved
// there: /dev/shm/snap.INSTANCE.shm-REST becomes /dev/shm/shm-REST. Every
// route that hands a path back to its caller shows it this way.
#pragma once

#include <stddef.h>

#include "shm_marigold.h"

namespace wide {

// How many bytes (snap.INSTANCE.) the generic name lacks when the `length`
// bytes at `text` are a moved name of this process's instance; 0 otherwise.
// Only a name that starts like a moved one reads the environment.
SHM_HIDDEN size_t moved_extra(const char *text, size_t length);

// A zero-terminated name shown under its generic form, in place (it only
// gets shorter); null stays null.
SHM_HIDDEN char *shown_back(char *name);

} // namespace wide

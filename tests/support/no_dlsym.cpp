// SPDX-License-Identifier: MIT
// Preloaded ahead of the library under test: a dlsym that never finds a
// next definition.
#include <stddef.h>

extern "C" void *dlsym(void *, const char *) { return nullptr; }

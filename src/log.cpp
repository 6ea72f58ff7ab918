// SPDX-License-Identifier: MIT
// The two helpers that the library exports beside its entry points.
#include <stdarg.h>
#include <unistd.h>

#include "shm_marigold.h"

extern "C" const char *get_snap_name(void) {
  shm::Environment env{environ};
  return shm::snap_identity(env);
}

extern "C" void debug(const char *fmt, ...) {
  shm::Environment env{environ};
  if (!shm::debugging(env))
    return;
  va_list args;
  va_start(args, fmt);
  shm::write_line(fmt, args);
  va_end(args);
}

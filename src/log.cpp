// Snap identity and the diagnostic channel.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "shm_marigold.h"

extern "C" const char *get_snap_name(void) {
  // An empty instance name is still a name: only an unset variable falls back.
  const char *snapname = getenv("SNAP_INSTANCE_NAME");
  if (snapname != nullptr)
    return snapname;
  snapname = getenv("SNAP_NAME");
  if (snapname != nullptr)
    return snapname;
  debug("SNAP_NAME and SNAP_INSTANCE_NAME not set");
  return nullptr;
}

extern "C" void debug(const char *fmt, ...) {
  if (getenv("SHM_MARIGOLD_DEBUG") == nullptr)
    return;
  // A failing standard error must not show through to the application's errno.
  const int saved_errno = errno;
  // Held across the three writes so that lines from several threads stay whole.
  flockfile(stderr);
  fwrite("SHM_MARIGOLD_WRAP: ", 1, 19, stderr);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
  funlockfile(stderr);
  errno = saved_errno;
}

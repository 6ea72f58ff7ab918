// Snap identity and the diagnostic switch.
#include <stdarg.h>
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

bool debug_enabled(void) { return getenv("SHM_MARIGOLD_DEBUG") != nullptr; }

extern "C" void debug(const char *fmt, ...) {
  if (!debug_enabled())
    return;
  va_list args;
  va_start(args, fmt);
  write_line(fmt, args);
  va_end(args);
}

void debug_if(bool enabled, const char *fmt, ...) {
  if (!enabled)
    return;
  va_list args;
  va_start(args, fmt);
  write_line(fmt, args);
  va_end(args);
}

// Internal interface shared by the library's sources.
#pragma once

#include <stddef.h>

extern "C" {

// Exported: callable from outside, and used by the wrappers.
[[gnu::visibility("default")]] const char *get_snap_name(void);
[[gnu::visibility("default"), gnu::format(printf, 1, 2)]] void debug(const char *fmt, ...);

// Internal: the rewritten path for `pathname` inside the snap `snapname`,
// newly allocated (release with free), or null when the path stays as it is.
[[gnu::visibility("hidden")]] char *redirect_shm(const char *snapname, const char *pathname);
}

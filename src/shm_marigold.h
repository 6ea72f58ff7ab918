// Internal interface shared by the library's sources.
#pragma once

#include <stdarg.h>
#include <stddef.h>

extern "C" {

// Exported: callable from outside, and used by the wrappers.
[[gnu::visibility("default")]] const char *get_snap_name(void);
[[gnu::visibility("default"), gnu::format(printf, 1, 2)]] void debug(const char *fmt, ...);

// The moved form of `pathname` inside the snap `snapname`: returns the size of
// its buffer, terminating zero included, or 0 when the path stays as it is.
// The new path is written to `buffer` only when `capacity` holds that size,
// so a caller asks first with no buffer, then again with one of that size.
[[gnu::visibility("hidden")]] size_t redirect_shm(const char *snapname, const char *pathname, char *buffer,
                                                  size_t capacity);
// The same for a name given to shm_open or shm_unlink: shm-SUFFIX, after any
// leading slashes, becomes snap.INSTANCE.shm-SUFFIX.
[[gnu::visibility("hidden")]] size_t redirect_shm_name(const char *snapname, const char *name, char *buffer,
                                                       size_t capacity);
// Copies the suffix of `redirected_path` back over that of `pathname`, for a
// call that fills in part of its path (the mkstemp family).
[[gnu::visibility("hidden")]] void restore_shm_suffix(char *pathname, const char *redirected_path);

// The diagnostic switch, for a caller that writes several lines in one call.
[[gnu::visibility("hidden")]] bool debug_enabled(void);
// A diagnostic line when `enabled`, without looking at the switch again.
[[gnu::visibility("hidden"), gnu::format(printf, 2, 3)]] void debug_if(bool enabled, const char *fmt, ...);
// Writes the tag, the message and a newline to descriptor 2; keeps errno.
[[gnu::visibility("hidden"), gnu::format(printf, 1, 0)]] void write_line(const char *fmt, va_list args);
}

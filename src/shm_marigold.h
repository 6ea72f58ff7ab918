// SPDX-License-Identifier: MIT
// Internal interface shared by the library's sources.
#pragma once

#include <stdarg.h>
#include <stddef.h>

extern "C" {
// Exported: callable from outside, and used by the wrappers.
[[gnu::visibility("default")]] const char *get_snap_name(void);
[[gnu::visibility("default"), gnu::format(printf, 1, 2)]] void debug(const char *fmt, ...);
}

#define SHM_HIDDEN [[gnu::visibility("hidden")]]

// Static data that must be constant-initialised, so that loading the library
// runs none of its code. The language level is C++17, for old toolchains;
// the compilers that can check it do.
#if defined(__clang__)
#define SHM_CONSTINIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__) && __GNUC__ >= 10
#define SHM_CONSTINIT __constinit
#else
#define SHM_CONSTINIT
#endif

namespace shm {

// The library's three variables as one call sees them. The entries are
// looked at once, in order, and only as far as the call needs: a later
// question resumes where the last one stopped. Each name means what getenv
// makes of it: the first NAME= entry wins, and an empty value is a value.
struct Environment {
  char *const *next; // the first entry not looked at yet; null once at the end
  const char *instance_name = nullptr, *snap_name = nullptr, *debug_switch = nullptr;
};

// The snap's instance name (SNAP_INSTANCE_NAME, else SNAP_NAME), or null.
SHM_HIDDEN const char *snap_name(Environment &env);
// Whether SHM_MARIGOLD_DEBUG is set: diagnostic lines are written.
SHM_HIDDEN bool debugging(Environment &env);
// snap_name, with the diagnostic line that a call outside a snap writes.
SHM_HIDDEN const char *snap_identity(Environment &env);

// How a call names its file: a path, or a name given to shm_open and
// shm_unlink (shm-SUFFIX after any leading slashes, a file under /dev/shm).
enum class Form : unsigned char { path, shm_object };

// What follows `prefix` at the start of `text`, or null. Byte by byte and
// unrolled: the first byte that differs, the terminating zero included, stops
// it, so nothing past the end of a short string is read.
template <size_t size>
[[gnu::always_inline]] inline const char *after_prefix(const char *text, const char (&prefix)[size]) {
#pragma GCC unroll 32
  for (size_t i = 0; i + 1 < size; ++i)
    if (text[i] != prefix[i])
      return nullptr;
  return text + size - 1;
}

// The suffix of a shared-memory name: what follows /dev/shm/shm- in a path,
// or shm- in an object name. Null when the name cannot move. The suffix is
// never empty and is taken whole, so distinct names stay distinct.
[[gnu::always_inline]] inline const char *shm_suffix(const char *text, Form form) {
  const char *suffix = nullptr;
  if (form == Form::path) {
    suffix = after_prefix(text, "/dev/shm/shm-");
  } else {
    while (*text == '/')
      ++text;
    suffix = after_prefix(text, "shm-");
  }
  return suffix != nullptr && *suffix != 0 ? suffix : nullptr;
}

// The pieces of a moved name: /dev/shm/ (paths only), snap., the instance,
// .shm-, the suffix.
inline constexpr char shm_dir[] = "/dev/shm/";
inline constexpr char snap_prefix[] = "snap.";
inline constexpr char snap_infix[] = ".shm-";

// How the moved name is built.
struct Rewrite {
  const char *snapname = nullptr;
  size_t snap_len = 0;
  const char *suffix = nullptr; // null: the name stays as it is
  size_t suffix_len = 0;
  Form form = Form::path;
  bool debugging = false; // the switch, read once for the call's two lines

  // The new name's size, terminating zero included; 0 when it stays.
  size_t size() const {
    if (suffix == nullptr)
      return 0;
    return (form == Form::path ? sizeof shm_dir - 1 : 0) + sizeof snap_prefix - 1 + snap_len + sizeof snap_infix - 1 +
           suffix_len + 1;
  }
};

// Decides whether `pathname` moves. By default the environment is read first
// and the length limit applies to every path; with `path_first` a name that
// cannot move costs only the comparison, and only shared-memory names read
// the environment or are reported. Both orders are built in rewrite.cpp.
template <bool path_first> SHM_HIDDEN Rewrite redirect_shm(Environment &env, const char *pathname, Form form);
// Writes the new name, rewrite.size() bytes, into `buffer`.
SHM_HIDDEN void write_redirected(const Rewrite &rewrite, char *buffer);
// How many bytes ("snap.INSTANCE.") the `length` bytes at `name` have beyond
// their generic form when they are a moved path of `instance`
// (/dev/shm/snap.INSTANCE.shm-SUFFIX, the suffix not empty and not starting
// with a slash: such a name never moved); 0 otherwise.
// Removing those bytes after /dev/shm/ gives the name that moved there.
SHM_HIDDEN size_t moved_extra(const char *instance, const char *name, size_t length);
// The same for the `length` bytes at `component`, a name directly in
// /dev/shm (snap.INSTANCE.shm-SUFFIX…).
SHM_HIDDEN size_t moved_component_extra(const char *instance, const char *component, size_t length);
// Copies the suffix of `redirected_path` back over that of `pathname` (from
// its last component that starts with shm- on), for a call that fills in part
// of its path (the mkstemp family). Only bytes that
// differ are written, so a template that libc left alone is never touched.
SHM_HIDDEN void restore_shm_suffix(char *pathname, const char *redirected_path);

// Diagnostic lines, written to descriptor 2 with one writev each, without
// stdio and without copying their strings; errno is kept.
// The tag, the pieces one after another, a newline.
SHM_HIDDEN void write_pieces(const char *const *pieces, size_t count);
// "[ENTRY pre-call] redirected_path=REDIRECTED (from path=GIVEN)"
SHM_HIDDEN void line_pre_call(const char *entry, const char *redirected, const char *given);
// "[ENTRY post-call] redirected_path=REDIRECTED ret=0x%x" / "ret=%p"
SHM_HIDDEN void line_post_call(const char *entry, const char *redirected, unsigned result);
SHM_HIDDEN void line_post_call(const char *entry, const char *redirected, const void *result);
// The tag, a printf-formatted message and a newline, for the exported debug.
SHM_HIDDEN [[gnu::format(printf, 1, 0)]] void write_line(const char *fmt, va_list args);

} // namespace shm

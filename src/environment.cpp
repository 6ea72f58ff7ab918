// SPDX-License-Identifier: MIT
// The snap identity and the diagnostic switch, read from the environment in
// one pass. getenv would walk every entry again for each of the three names;
// here a call looks at each entry at most once, and stops as soon as it knows
// what it asked for.
#include <stddef.h>

#include "shm_marigold.h"

namespace shm {
namespace {

void keep_first(const char *&slot, const char *value) {
  if (slot == nullptr)
    slot = value;
}

// Notes an entry that starts with 'S' if it is one of the three names
// (each matched with its '=', so that SNAP_NAMES= is not SNAP_NAME). A
// snap's environment holds many SNAP_* entries, so the byte after SNAP_
// decides at once between the two snap names and all the others.
[[gnu::always_inline]] inline void note(Environment &env, const char *entry) {
  if (const char *rest = after_prefix(entry + 1, "NAP_")) {
    if (*rest == 'I') {
      if (const char *value = after_prefix(rest + 1, "NSTANCE_NAME="))
        keep_first(env.instance_name, value);
    } else if (*rest == 'N') {
      if (const char *value = after_prefix(rest + 1, "AME="))
        keep_first(env.snap_name, value);
    }
  } else if (const char *value = after_prefix(entry + 1, "HM_MARIGOLD_DEBUG=")) {
    keep_first(env.debug_switch, value);
  }
}

// Looks at further entries until `enough` holds or the entries end.
template <typename Enough> void scan(Environment &env, Enough enough) {
  char *const *entry = env.next;
  if (entry == nullptr)
    return;
  for (; *entry != nullptr; ++entry) {
    const char *text = *entry;
    if (*text != 'S')
      continue;
    note(env, text);
    if (enough()) {
      env.next = entry + 1;
      return;
    }
  }
  env.next = nullptr;
}

} // namespace

const char *snap_name(Environment &env) {
  // The instance name wins wherever it stands; SNAP_NAME counts only once
  // every entry has been seen without it.
  scan(env, [&] { return env.instance_name != nullptr; });
  return env.instance_name != nullptr ? env.instance_name : env.snap_name;
}

bool debugging(Environment &env) {
  scan(env, [&] { return env.debug_switch != nullptr; });
  return env.debug_switch != nullptr;
}

const char *snap_identity(Environment &env) {
  const char *name = snap_name(env);
  if (name == nullptr && debugging(env)) {
    const char *message = "SNAP_NAME and SNAP_INSTANCE_NAME not set";
    write_pieces(&message, 1);
  }
  return name;
}

} // namespace shm

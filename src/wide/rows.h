// SPDX-License-Identifier: MIT
// The helpers that make each of the wide library's entry points one row: the
// path (or paths) moved, the other arguments handed on as they came.
#pragma once

#include "wrap.h"

namespace wide {

// The path first, the other arguments handed on as they came.
template <shm::Form form = shm::Form::path, typename Fn, typename... Args>
auto path_first(shm::Next<Fn> &next, const char *pathname, Args... args) {
  return shm::forward(
      next, pathname, [&](Fn function, const char *path) { return function(path, args...); }, form);
}

// One argument (a layout version, a descriptor) before the path, the others
// after it. Only an absolute path can name a shared-memory file, so a
// directory descriptor given first is handed on as it came.
template <typename Fn, typename First, typename... Args>
auto path_second(shm::Next<Fn> &next, First first, const char *pathname, Args... args) {
  return shm::forward(next, pathname, [&](Fn function, const char *path) { return function(first, path, args...); });
}

// libc fills in the template's Xs; they are copied back from the moved
// template, so that the caller's own later unlink or open of its template
// reaches the file that was made. A call that returns the template
// (mkdtemp, mktemp) returns the caller's own, emptied where libc emptied it.
template <typename Fn, typename... Args> auto make_temporary(shm::Next<Fn> &next, char *templ, Args... args) {
  return shm::forward(next, templ, [&](Fn function, const char *path) {
    char *writable = const_cast<char *>(path); // the caller's template, or this call's copy of it
    const auto result = function(writable, args...);
    if (writable != templ && writable[0] == 0)
      templ[0] = 0;
    else if (writable != templ)
      shm::restore_shm_suffix(templ, writable);
    if constexpr (std::is_pointer_v<decltype(result)>)
      return result != nullptr ? templ : nullptr;
    else
      return result;
  });
}

// Two paths, each moved on its own: `call(function, first, second)`.
template <typename Fn, typename Call> auto both(shm::Next<Fn> &next, const char *first, const char *second, Call call) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return shm::unresolved<decltype(call(function, first, second))>();
  return shm::pass(next, function, first, [&](Fn once, const char *moved_first) {
    return shm::pass(next, once, second,
                     [&](Fn twice, const char *moved_second) { return call(twice, moved_first, moved_second); });
  });
}

} // namespace wide

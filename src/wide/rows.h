// SPDX-License-Identifier: MIT
// The helpers that make each of the wide library's entry points one row: the
// path (or paths) moved, the other arguments handed on as they came.
#pragma once

#include "wrap.h"

// The rows of a route that libc keeps more than one version of
// (cmake/routes.cmake writes SHM_ROUTE_<name>(row) from the target's libc):
// `row(symbol, next)` defines the entry point `symbol` on the next definition
// `next`. Each version is exported as its own entry point, bound to the
// version by .symver and forwarded to libc's function of that version (an
// old one by dlvsym; the default one by dlsym, which also finds a library
// loaded after this one that defines the name without a version); a route
// that libc has one function of is the plain row on next_<name>.
#define SHM_VERSIONED(row, name, index, version, at)                                                                   \
  namespace {                                                                                                          \
  SHM_CONSTINIT decltype(next_##name) next_##name##_##index                                                            \
      [[gnu::used]]{#name, {nullptr}, at[1] == '@' ? nullptr : version};                                               \
  }                                                                                                                    \
  row(shm_versioned_##name##_##index,                                                                                  \
      next_##name##_##index) asm(".symver shm_versioned_" #name "_" #index ", " #name at version);
#define SHM_PLAIN(row, name) row(name, next_##name)

namespace wide {

// The path first, the other arguments handed on as they came. (They are
// copied into the call, so that a path passed through is handed on with a
// jump.)
template <shm::Form form = shm::Form::path, typename Fn, typename... Args>
[[gnu::always_inline]] inline auto path_first(shm::Next<Fn> &next, const char *pathname, Args... args) {
  return shm::forward(
      next, pathname, [args...](Fn function, const char *path) { return function(path, args...); }, form);
}

// A directory descriptor before the path, the other arguments after it: a
// relative name is taken from that directory.
template <typename Fn, typename... Args>
[[gnu::always_inline]] inline auto path_second(shm::Next<Fn> &next, int dirfd, const char *pathname, Args... args) {
  return shm::forward(
      next, pathname, [dirfd, args...](Fn function, const char *path) { return function(dirfd, path, args...); },
      shm::Form::path, dirfd);
}

// One argument that is not a directory (a layout version, an inotify
// descriptor) before the path, the others after it.
template <typename Fn, typename First, typename... Args>
[[gnu::always_inline]] inline auto path_after(shm::Next<Fn> &next, First first, const char *pathname, Args... args) {
  return shm::forward(next, pathname,
                      [first, args...](Fn function, const char *path) { return function(first, path, args...); });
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

// Two paths, the first taken from `first_dir`, the second from what
// `second_base(moved_first)` gives (a directory, or a Base): `call(function,
// first, second)`, moved.
template <typename Fn, typename SecondBase, typename Call>
auto in_turn(shm::Next<Fn> &next, int first_dir, const char *first, const char *second, SecondBase second_base,
             Call call) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return shm::unresolved<decltype(call(function, first, second))>();
  return shm::pass(
      next, function, first,
      [&](Fn once, const char *moved_first) {
        return shm::pass(
            next, once, second,
            [&](Fn twice, const char *moved_second) { return call(twice, moved_first, moved_second); }, shm::Form::path,
            second_base(moved_first));
      },
      shm::Form::path, first_dir);
}

// Two paths, each moved on its own and each taken from its own directory:
// `call(function, first, second)`.
template <typename Fn, typename Call>
auto both(shm::Next<Fn> &next, int first_dir, const char *first, int second_dir, const char *second, Call call) {
  return in_turn(
      next, first_dir, first, second, [&](const char *) { return second_dir; }, call);
}

// A symlink: its path moved as any other, then its target, which the kernel
// follows from the link's own folder when it is relative, taken from there:
// `call(function, target, link_path)`.
template <typename Fn, typename Call>
auto link_to(shm::Next<Fn> &next, const char *target, int dirfd, const char *link_path, Call call) {
  const auto folder = [&](const char *moved_link) { return link_folder(dirfd, moved_link); };
  return in_turn(next, dirfd, link_path, target, folder,
                 [&](Fn function, const char *moved_link, const char *moved_target) {
                   return call(function, moved_target, moved_link);
                 });
}

} // namespace wide

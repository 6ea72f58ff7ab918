// SPDX-License-Identifier: MIT
// Which of a file's imports open, create or remove files, whether the chosen
// library moves them on the file's architecture, and the verdict's words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace check {

enum class Library { default_library, wide };

const char *library_name(Library library);

// The routes each library moves on some architecture, and those that act on
// paths but that neither moves.
const std::vector<std::string_view> &moved_routes(Library library);
const std::vector<std::string_view> &unmoved_routes();
// Whether `library` exports `name` where libc has the 64-bit-time forms
// (`time64`) or where it has not.
bool moves(Library library, std::string_view name, bool time64);
// The route table's own copy of `name`, or an empty view when it is no
// route of either kind: the only imports worth keeping.
std::string_view find_route(std::string_view name);
inline bool is_route(std::string_view name) { return !find_route(name).empty(); }

// The routes of one file, sorted by what the library does with them.
struct Routes {
  std::vector<std::string> moved;   // that the library moves
  std::vector<std::string> missed;  // of the wide library's, that this one does not move here
  std::vector<std::string> unmoved; // on paths, that neither library moves
  bool raw_syscalls = false;        // imports syscall
  bool any() const { return !moved.empty() || !missed.empty(); }
};

// A library that a file loads, and the routes it reaches through it.
struct Through {
  std::string library; // as the file names it
  Routes routes;
};

// Why a file is not covered whatever its routes.
enum class Reason { none, go, statically_linked, no_architecture, not_found, refused };

// A library that the loader finds but refuses, which ends the program's
// start: a linker script, a truncated file, an executable...
struct Refusal {
  std::string library, path, problem;
};

struct Verdict {
  Reason reason = Reason::none;
  Routes own;                          // the file's own imports
  std::vector<Through> through;        // its libraries' (only those that import routes)
  std::vector<std::string> not_found;  // needed libraries that no folder has
  std::vector<Refusal> refused;        // found first, and refused by the loader
  std::vector<std::string> go_through; // libraries it loads that hold Go code
  bool missed() const;
  bool covered() const { return reason == Reason::none && !missed() && any_routes(); }
  bool any_routes() const;
};

// Sorts imported `routes` (any order, repeats allowed) for a file of an
// architecture with the 64-bit-time forms or without.
Routes sort_routes(std::vector<std::string_view> routes, Library library, bool time64);

// How much of a file's routes its line tells: what decides the verdict (the
// routes not moved, or the reason; for a file covered, the routes on paths
// that neither library moves), a few names of each list; or every route.
enum class Detail { brief, full };

// The report's line for one file, after its name and ": ".
std::string describe(const Verdict &verdict, Library library, Detail detail);

} // namespace check

// SPDX-License-Identifier: MIT
// Which of a file's imports open, create or remove files, and whether the
// chosen library moves them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace check {

enum class Library { default_library, wide };

const char *library_name(Library library);

// The routes each library moves, and those that act on paths but that
// neither moves.
const std::vector<std::string_view> &moved_routes(Library library);
const std::vector<std::string_view> &unmoved_routes();
// Whether `name` is a route of either kind: the only imports worth keeping.
bool is_route(std::string_view name);

struct Verdict {
  bool statically_linked = false;
  std::vector<std::string> moved;   // imported routes that the library moves
  std::vector<std::string> missed;  // imported routes of the wide library's that this one does not move
  std::vector<std::string> unmoved; // imported routes on paths that neither library moves
  bool covered() const { return !statically_linked && missed.empty(); }
};

// The verdict on a file that imports `routes` (any order, repeats allowed).
Verdict judge(std::vector<std::string> routes, bool statically_linked, Library library);

// The report's line for one file, without the newline.
std::string describe(const std::string &file, const Verdict &verdict, Library library);

} // namespace check

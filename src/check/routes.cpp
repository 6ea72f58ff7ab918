// SPDX-License-Identifier: MIT
#include "routes.h"

#include <algorithm>
#include <unordered_set>

namespace check {
namespace {

bool listed(const std::vector<std::string_view> &routes, const std::string &name) {
  return std::find(routes.begin(), routes.end(), name) != routes.end();
}

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

} // namespace

const char *library_name(Library library) { return library == Library::wide ? "wide" : "default"; }

const std::vector<std::string_view> &moved_routes(Library library) {
  static const std::vector<std::string_view> default_routes = {"open", "unlink"};
  static const std::vector<std::string_view> wide_routes = {
#include "wide_routes.inc"
  };
  return library == Library::wide ? wide_routes : default_routes;
}

// Routes on paths that the wide library does not move, with their reasons in
// src/wide/libc_functions.txt.
const std::vector<std::string_view> &unmoved_routes() {
  static const std::vector<std::string_view> routes = {
#include "unmoved_routes.inc"
  };
  return routes;
}

bool is_route(std::string_view name) {
  static const std::unordered_set<std::string_view> routes = [] {
    std::unordered_set<std::string_view> all(moved_routes(Library::wide).begin(), moved_routes(Library::wide).end());
    all.insert(unmoved_routes().begin(), unmoved_routes().end());
    return all;
  }();
  return routes.count(name) != 0;
}

Verdict judge(std::vector<std::string> routes, bool statically_linked, Library library) {
  std::sort(routes.begin(), routes.end());
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  Verdict verdict;
  verdict.statically_linked = statically_linked;
  if (statically_linked)
    return verdict;
  for (const std::string &name : routes) {
    if (listed(moved_routes(library), name))
      verdict.moved.push_back(name);
    else if (listed(moved_routes(Library::wide), name))
      verdict.missed.push_back(name);
    else if (listed(unmoved_routes(), name))
      verdict.unmoved.push_back(name);
  }
  return verdict;
}

std::string describe(const std::string &file, const Verdict &verdict, Library library) {
  const std::string which = std::string("the ") + library_name(library) + " library";
  std::string line = file + ": ";
  if (verdict.statically_linked)
    return line + "not covered, statically linked: LD_PRELOAD cannot reach it";
  if (verdict.covered())
    line += "covered by " + which +
            (verdict.moved.empty() ? " (imports no route to open, create or remove files)"
                                   : " (moves " + joined(verdict.moved) + ")");
  else
    line += "not covered by " + which + ": it does not move " + joined(verdict.missed) +
            (verdict.moved.empty() ? "" : " (moves " + joined(verdict.moved) + ")");
  if (!verdict.unmoved.empty())
    line += "; also acts on paths through " + joined(verdict.unmoved) + ", which neither library moves";
  return line;
}

} // namespace check

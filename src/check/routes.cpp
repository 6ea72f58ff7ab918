// SPDX-License-Identifier: MIT
#include "routes.h"

#include <algorithm>
#include <unordered_map>

namespace check {
namespace {

// The name's view is copied into the other tables without its text, so the text must last as long
// as the run.
struct WideRoute {
  std::string_view name;
  bool time64; // only where libc has the 64-bit-time forms
};

// Built at the first call, so the tables made from it find it ready whichever of them is asked for
// first.
const std::vector<WideRoute> &wide_table() {
  static const std::vector<WideRoute> routes = {
#include "wide_routes.inc"
  };
  return routes;
}

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool routes_missed(const Routes &routes) { return !routes.missed.empty(); }

} // namespace

const char *library_name(Library library) { return library == Library::wide ? "wide" : "default"; }

// The wide list leaves out the time64 mark, so it also holds names that moves() turns down where
// libc lacks the 64-bit-time forms.
const std::vector<std::string_view> &moved_routes(Library library) {
  static const std::vector<std::string_view> default_routes = {"open", "unlink"};
  static const std::vector<std::string_view> wide_routes = [] {
    std::vector<std::string_view> names;
    for (const WideRoute &route : wide_table())
      names.push_back(route.name);
    return names;
  }();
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

namespace {

// Every route of either kind, with whether each library moves it.
struct Known {
  std::string_view name;
  // `time64` narrows `wide`: when both are set, the route is moved only where the 64-bit-time
  // forms exist.
  bool wide, time64, unmoved;
};

const std::unordered_map<std::string_view, Known> &known_routes() {
  static const std::unordered_map<std::string_view, Known> routes = [] {
    std::unordered_map<std::string_view, Known> all;
    for (const WideRoute &route : wide_table())
      all[route.name] = {route.name, true, route.time64, false};
    // emplace leaves an existing entry alone, so a name in both tables stays a route that the wide
    // library moves.
    for (const std::string_view name : unmoved_routes())
      all.emplace(name, Known{name, false, false, true});
    return all;
  }();
  return routes;
}

} // namespace

// `time64` matters to the wide library alone. A row marked time64 gives false when the argument is
// false, and sort_routes() then files the name under missed.
bool moves(Library library, std::string_view name, bool time64) {
  if (library == Library::default_library) {
    const auto &routes = moved_routes(library);
    return std::find(routes.begin(), routes.end(), name) != routes.end();
  }
  const auto found = known_routes().find(name);
  return found != known_routes().end() && found->second.wide && (time64 || !found->second.time64);
}

// The view returned points into the table and not into `name`, so it outlives the caller's text.
// It is empty for a name in neither table.
std::string_view find_route(std::string_view name) {
  const auto found = known_routes().find(name);
  return found == known_routes().end() ? std::string_view() : found->second.name;
}

// Takes its own copy because it sorts and removes duplicates, which also leaves each resulting
// list sorted. For the default library, open goes to moved, a name that only the wide library
// moves to missed, and one from the unmoved table to unmoved.
Routes sort_routes(std::vector<std::string_view> routes, Library library, bool time64) {
  std::sort(routes.begin(), routes.end());
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  Routes sorted;
  for (const std::string_view name : routes) {
    const auto found = known_routes().find(name);
    // An import in neither table is not a file route and leaves no trace in the result.
    if (found == known_routes().end())
      continue;
    // Kept as a flag and not in a list. It still needs a row in one of the tables, or the check
    // above would drop it.
    if (name == "syscall")
      sorted.raw_syscalls = true;
    else if (moves(library, name, time64))
      sorted.moved.emplace_back(name);
    else if (found->second.wide)
      sorted.missed.emplace_back(name);
    else
      sorted.unmoved.emplace_back(name);
  }
  return sorted;
}

// Unmoved routes and raw system calls do not count here: describe() reports them as limits beside
// a "covered" verdict.
bool Verdict::missed() const {
  return routes_missed(own) ||
         std::any_of(through.begin(), through.end(), [](const Through &t) { return routes_missed(t.routes); });
}

bool Verdict::any_routes() const {
  return own.any() || std::any_of(through.begin(), through.end(), [](const Through &t) { return t.routes.any(); });
}

namespace {

// Past this many, a list shows its first few names and "and N more".
constexpr std::size_t names_shown = 4;

std::string first_few(const std::vector<std::string> &names) {
  if (names.size() <= names_shown)
    return joined(names);
  // Four names are shown whole; five become three "and 2 more", so "more" never stands for a
  // single name.
  const std::vector<std::string> few(names.begin(), names.begin() + names_shown - 1);
  return joined(few) + " and " + std::to_string(names.size() - few.size()) + " more";
}

// Every route of the file and its libraries that the library does not move
// here, each once, sorted.
std::vector<std::string> all_missed(const Verdict &verdict) {
  std::vector<std::string> missed = verdict.own.missed;
  for (const Through &t : verdict.through)
    missed.insert(missed.end(), t.routes.missed.begin(), t.routes.missed.end());
  // Several libraries may miss the same route; sorting puts the equal names side by side, as
  // unique needs.
  std::sort(missed.begin(), missed.end());
  missed.erase(std::unique(missed.begin(), missed.end()), missed.end());
  return missed;
}

// How a line writes a list of names: whole, or its first few.
using Names = std::string (*)(const std::vector<std::string> &);

// What decides the verdict: the reason or the start of the routes not moved;
// an empty string for a file covered or with no file routes.
std::string why_not(const Verdict &verdict, const std::string &which, Names names) {
  // A reason takes precedence over missed routes, which are looked at only when there is none.
  switch (verdict.reason) {
  case Reason::go:
    return "not covered: makes its system calls directly" +
           (verdict.go_through.empty() ? std::string() : " through " + names(verdict.go_through));
  case Reason::statically_linked:
    return "not covered, statically linked: LD_PRELOAD cannot reach it";
  case Reason::no_architecture:
    return "not covered: no library for this architecture";
  case Reason::not_found:
  case Reason::refused: {
    // A file can have both libraries not found and libraries refused, so the two cases share this
    // code. In a brief line `names` shortens twice: the names not found, then the parts
    // themselves.
    std::vector<std::string> parts;
    if (!verdict.not_found.empty())
      parts.push_back(names(verdict.not_found) + " not found");
    for (const Refusal &refusal : verdict.refused)
      parts.push_back(refusal.library + " refused by the loader (" + refusal.path + ": " + refusal.problem + ")");
    return "not covered: " + names(parts);
  }
  case Reason::none:
    break;
  }
  // This text is left unfinished on purpose: describe() adds the routes after it.
  return verdict.missed() ? "not covered by " + which + ": it does not move " : "";
}

// The documented limits a file reaches: the routes on paths that neither
// library moves, and raw system calls (`syscall`), that it or its libraries
// import, and which of them import any.
std::string limits(const Verdict &verdict) {
  std::vector<std::string> names, libraries;
  // Collects the limits of one set of routes and tells whether it had any, which decides who is
  // named in the brackets.
  const auto add = [&](const Routes &routes) {
    names.insert(names.end(), routes.unmoved.begin(), routes.unmoved.end());
    if (routes.raw_syscalls)
      names.emplace_back("syscall");
    return !routes.unmoved.empty() || routes.raw_syscalls;
  };
  const bool itself = add(verdict.own);
  for (const Through &t : verdict.through)
    if (add(t.routes))
      libraries.push_back(t.library);
  if (names.empty())
    return "";
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string text = "; known limits: " + first_few(names);
  // The brackets appear only when a library has limits, as in "; known limits: syscall (itself and
  // through libx.so)". When they are the file's alone, nothing is added.
  if (!libraries.empty())
    text += std::string(" (") + (itself ? "itself and " : "") + "through " + first_few(libraries) + ")";
  return text;
}

} // namespace

std::string describe(const Verdict &verdict, Library library, Detail detail) {
  const std::string which = std::string("the ") + library_name(library) + " library";
  if (detail == Detail::brief) {
    // The order matters: missed routes complete the unfinished text, any other reason stands as it
    // is, and only an empty text means covered or no file routes. Limits are told in that last
    // case alone.
    const std::string line = why_not(verdict, which, first_few);
    if (verdict.reason == Reason::none && verdict.missed())
      return line + first_few(all_missed(verdict));
    if (!line.empty())
      return line;
    return (verdict.any_routes() ? "covered by " + which : "no file routes") + limits(verdict);
  }
  // The full form uses the same opening but shortens no list, then adds what each library moves,
  // misses or leaves.
  std::string line = why_not(verdict, which, joined);
  if (verdict.reason == Reason::statically_linked)
    return line;
  const std::string moves_own = verdict.own.moved.empty() ? "" : " (moves " + joined(verdict.own.moved) + ")";
  if (verdict.reason == Reason::none && verdict.missed())
    line += joined(all_missed(verdict)) + moves_own;
  else if (!line.empty())
    line += moves_own;
  else if (verdict.any_routes())
    line = "covered by " + which + moves_own;
  else
    line = "no file routes";
  // An empty string stands for the file itself. It is added before any library, so looking at the
  // front is enough to find it.
  std::vector<std::string> raw;
  if (verdict.own.raw_syscalls)
    raw.emplace_back();
  for (const Through &t : verdict.through) {
    std::vector<std::string> parts;
    if (!t.routes.moved.empty())
      parts.push_back(joined(t.routes.moved) + " (moved)");
    if (!t.routes.missed.empty())
      parts.push_back(joined(t.routes.missed) + " (not moved)");
    if (!t.routes.unmoved.empty())
      parts.push_back(joined(t.routes.unmoved) + " (moved by neither library)");
    // A library whose only route is a raw system call gets no part here; it is named in the clause
    // on raw calls below.
    if (!parts.empty())
      line += "; through " + t.library + ": " + joined(parts);
    if (t.routes.raw_syscalls)
      raw.push_back(t.library);
  }
  if (!raw.empty()) {
    std::vector<std::string> libraries;
    std::copy_if(raw.begin(), raw.end(), std::back_inserter(libraries),
                 [](const std::string &s) { return !s.empty(); });
    // For the file and libx.so this reads "; also makes raw system calls itself and through
    // libx.so"; for the file alone it stops after "calls".
    line += "; also makes raw system calls";
    if (raw.front().empty())
      line += libraries.empty() ? "" : " itself and";
    if (!libraries.empty())
      line += " through " + joined(libraries);
  }
  if (!verdict.own.unmoved.empty())
    line += "; also acts on paths through " + joined(verdict.own.unmoved) + ", which neither library moves";
  return line;
}

} // namespace check

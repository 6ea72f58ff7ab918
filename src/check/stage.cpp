// SPDX-License-Identifier: MIT
#include "stage.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "elf_reader.h"

namespace check {

const char *outcome_name(Outcome outcome) {
  constexpr const char *names[] = {"covered", "not covered", "statically linked", "skipped", "unreadable"};
  return names[static_cast<int>(outcome)];
}

namespace {

FileReport unjudged(const std::string &path, Outcome outcome, std::string why) {
  FileReport report;
  report.path = path;
  report.outcome = outcome;
  report.error = std::move(why);
  return report;
}

} // namespace

FileReport judge_file(const std::string &path, Library library, bool named) {
  FileReport report;
  report.path = path;
  std::vector<std::string> routes;
  const ElfFile file = read_elf_file(path, [&](std::string_view name, bool defined) {
    // Only routes are kept: a file's other names may be many and long.
    if (!defined && is_route(name))
      routes.emplace_back(name);
  });
  switch (file.status) {
  case ElfStatus::ok:
    report.verdict = judge(std::move(routes), file.statically_linked, library);
    report.outcome = report.verdict.statically_linked ? Outcome::statically_linked
                     : report.verdict.covered()       ? Outcome::covered
                                                      : Outcome::not_covered;
    return report;
  case ElfStatus::not_elf:
  case ElfStatus::not_regular:
  case ElfStatus::not_program:
    report.outcome = named ? Outcome::unreadable : Outcome::skipped;
    break;
  case ElfStatus::unreadable:
    report.outcome = Outcome::unreadable;
    break;
  }
  report.error = file.problem;
  return report;
}

void walk(const std::string &folder, Library library, const std::function<void(const FileReport &)> &found) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    entries.push_back(*it);
  if (error) {
    found(unjudged(folder, Outcome::unreadable, error.message()));
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry &a, const fs::directory_entry &b) { return a.path() < b.path(); });
  for (const fs::directory_entry &entry : entries) {
    std::error_code ignored;
    const std::string path = entry.path().string();
    const bool symlink = entry.is_symlink(ignored), is_folder = entry.is_directory(ignored);
    if (is_folder && !symlink)
      walk(path, library, found);
    else if (symlink && (is_folder || !entry.exists(ignored)))
      found(unjudged(path, Outcome::skipped, is_folder ? "symlink to a folder, not followed" : "symlink to nothing"));
    else
      found(judge_file(path, library, false));
  }
}

} // namespace check

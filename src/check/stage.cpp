// SPDX-License-Identifier: MIT
#include "stage.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "elf_reader.h"

namespace check {

const char *outcome_name(Outcome outcome) {
  switch (outcome) {
  case Outcome::covered:
    return "covered";
  case Outcome::not_covered:
    return "not covered";
  case Outcome::statically_linked:
    return "statically linked";
  case Outcome::skipped:
    return "skipped";
  case Outcome::unreadable:
    break;
  }
  return "unreadable";
}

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
    FileReport report;
    report.path = folder;
    report.outcome = Outcome::unreadable;
    report.error = error.message();
    found(report);
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry &a, const fs::directory_entry &b) { return a.path() < b.path(); });
  for (const fs::directory_entry &entry : entries) {
    std::error_code ignored;
    const std::string path = entry.path().string();
    const bool symlink = entry.is_symlink(ignored);
    if (entry.is_directory(ignored) && !symlink) {
      walk(path, library, found);
    } else if (symlink && (entry.is_directory(ignored) || !entry.exists(ignored))) {
      FileReport report;
      report.path = path;
      report.outcome = Outcome::skipped;
      report.error = entry.exists(ignored) ? "symlink to a folder, not followed" : "symlink to nothing";
      found(report);
    } else {
      found(judge_file(path, library, false));
    }
  }
}

} // namespace check

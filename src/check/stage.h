// SPDX-License-Identifier: MIT
// The files a packager names, and the files inside the folders they name.
#pragma once

#include <functional>
#include <string>

#include "routes.h"

namespace check {

enum class Outcome { covered, not_covered, statically_linked, skipped, unreadable };
inline constexpr Outcome all_outcomes[] = {Outcome::covered, Outcome::not_covered, Outcome::statically_linked,
                                           Outcome::skipped, Outcome::unreadable};

// The verdict's name in reports: "covered", "not covered", ...
const char *outcome_name(Outcome outcome);

struct FileReport {
  std::string path;
  Outcome outcome = Outcome::covered;
  Verdict verdict;
  std::string error; // why the file was skipped or could not be read
};

// Judges one file. A file found inside a folder (`named` false) that is not
// a program or a shared library (a script, data, an object) is skipped; one
// named on the command line is an error.
FileReport judge_file(const std::string &path, Library library, bool named);

// Calls `found` for every file below `folder`, each folder's entries in name
// order. Symlinks to files are judged under their own name; symlinks to
// folders are not followed, so no walk can loop. A folder that cannot be
// read is reported as unreadable.
void walk(const std::string &folder, Library library, const std::function<void(const FileReport &)> &found);

} // namespace check

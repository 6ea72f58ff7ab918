// SPDX-License-Identifier: MIT
// The files a packager names, and the files inside the folders they name.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "file_set.h"
#include "loader.h"
#include "routes.h"

namespace check {

enum class Outcome { covered, not_covered, no_file_routes, skipped, unreadable };
inline constexpr Outcome all_outcomes[] = {Outcome::covered, Outcome::not_covered, Outcome::no_file_routes,
                                           Outcome::skipped, Outcome::unreadable};

// The verdict's name in reports: "covered", "not covered", ...
const char *outcome_name(Outcome outcome);

struct FileReport {
  std::string path;
  Outcome outcome = Outcome::covered;
  Verdict verdict;
  std::string error; // why the file was skipped or could not be read
};

using Found = std::function<void(const FileReport &)>;

class Checker {
public:
  Checker(Library library, SearchOptions options);
  // Judges the file at `path`, or every file below it when it is a folder:
  // each folder's entries in name order; symlinks to files judged under
  // their own name, symlinks to folders not followed, so no walk can loop.
  // A file found inside a folder, or listed (`named` false), that is not a
  // program or a shared library (a script, data, an object, a FIFO) is
  // skipped; one named on the command line is an error. A file already
  // judged (the same device and inode) is not judged again.
  void check(const std::string &path, bool named, const Found &found);

private:
  void walk(const std::string &folder, const std::string &root, const Found &found);
  void judge(int dirfd, const char *name, const std::string &path, const std::string &root, bool named,
             const Found &found);

  Library library_;
  Loader loader_;
  FileSet judged_;
  std::size_t walk_held_ = 0; // the bytes of the names a walk holds
};

} // namespace check

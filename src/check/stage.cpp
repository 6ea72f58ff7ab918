// SPDX-License-Identifier: MIT
#include "stage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <vector>

#include "folder.h"

namespace check {

const char *outcome_name(Outcome outcome) {
  constexpr const char *names[] = {"covered", "not covered", "no file routes", "skipped", "unreadable"};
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

Outcome outcome_of(const Verdict &verdict) {
  return verdict.reason != Reason::none || verdict.missed() ? Outcome::not_covered
         : verdict.any_routes()                             ? Outcome::covered
                                                            : Outcome::no_file_routes;
}

} // namespace

Checker::Checker(Library library, SearchOptions options) : library_(library), loader_(std::move(options)) {}

void Checker::check(const std::string &path, bool named, const Found &found) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::string root = path;
    while (root.size() > 1 && root.back() == '/')
      root.pop_back();
    walk(root, root, found);
    walk_held_ = 0; // however the walk ended
  } else {
    judge(AT_FDCWD, path.c_str(), path, "/", named, found);
  }
}

namespace {

// The names of the folders being walked are held in name order, a batch
// at a time, in at most `walk_bytes` for all of them at once. A folder read
// while none above it holds names takes up to `alone_bytes`, which leaves
// `share` at least to the folders below it: a folder of many names and
// many folders is not read again for each of them. A folder read below
// others that hold names takes up to `batch_bytes` of what they leave;
// when it needs more, they all give way and it takes up to `alone_bytes`.
// A new batch is never left less than `share`: the folders above give way
// first, the one of fewest names (the quickest to read again) first. A
// folder that gave way is read again when the walk climbs back to it.
constexpr std::size_t walk_bytes = 32 << 20, share = 4 << 20, alone_bytes = walk_bytes - share, batch_bytes = 8 << 20;
// Descriptors held open at once, whatever the depth: an ancestor's is
// closed, and opened again through ".." when the walk climbs back to it.
constexpr std::size_t max_open = 32;

// A folder being walked.
struct Level {
  std::size_t length; // of the walk's path up to this folder
  int fd = -1;        // -1 while closed
  dev_t dev = 0;
  ino_t ino = 0;
  NameBatch batch;       // the names still to take
  std::size_t bytes = 0; // that the batch holds
  std::string after;     // every name up to this one is taken
  bool started = false, complete = false;
};

bool same_folder(int fd, const Level &level) {
  struct stat info;
  return fstat(fd, &info) == 0 && info.st_dev == level.dev && info.st_ino == level.ino;
}

} // namespace

// Each folder's names in name order, a batch at a time, without recursion;
// files opened by their names relative to their folder's descriptor, so
// that neither the depth nor the length of a path limits the walk.
void Checker::walk(const std::string &top, const std::string &root, const Found &found) {
  std::vector<Level> levels;
  std::size_t first_open = 0;
  std::size_t &held = walk_held_; // bytes, by the batches of all levels
  held = 0;
  // The path of the folder being walked: each level's is a prefix of it.
  std::string path = top;
  const auto path_of = [&](const Level &level) { return path.substr(0, level.length); };
  const auto close_level = [&](Level &level) {
    if (level.fd >= 0)
      close(level.fd);
    level.fd = -1;
  };
  const auto release = [&](Level &level) {
    held -= level.bytes;
    level.bytes = 0;
    level.batch.clear();
  };
  // Drops the batch of the folder above that is the quickest to read
  // again, the one of fewest names; false when none holds any.
  const auto give_way = [&] {
    Level *cheapest = nullptr;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i)
      if (levels[i].bytes > 0 && (cheapest == nullptr || levels[i].batch.names() < cheapest->batch.names()))
        cheapest = &levels[i];
    if (cheapest == nullptr)
      return false;
    release(*cheapest);
    cheapest->complete = false;
    return true;
  };
  const auto widen = [&] {
    while (give_way())
      continue;
    return alone_bytes;
  };
  // Enters the folder open on `fd`, whose path `path` now is.
  const auto enter = [&](int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      found(unjudged(path, Outcome::unreadable, strerror(errno)));
      close(fd);
      return false;
    }
    levels.emplace_back();
    Level &level = levels.back();
    level.length = path.size();
    level.fd = fd;
    level.dev = info.st_dev;
    level.ino = info.st_ino;
    if (levels.size() - first_open > max_open)
      close_level(levels[first_open++]);
    return true;
  };
  const int top_fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (top_fd < 0)
    return found(unjudged(top, Outcome::unreadable, strerror(errno)));
  enter(top_fd);
  while (!levels.empty()) {
    Level &level = levels.back();
    if (level.batch.empty() && !level.complete) {
      while (held + share > walk_bytes && give_way())
        continue;
      const std::size_t budget = held == 0 ? alone_bytes : std::min(batch_bytes, walk_bytes - held);
      const bool read = level.batch.read(level.fd, level.started ? level.after.c_str() : nullptr, budget, widen);
      level.started = true;
      level.complete = !read || level.batch.complete();
      if (read) {
        level.bytes = level.batch.bytes();
        held += level.bytes;
      } else {
        found(unjudged(path_of(level), Outcome::unreadable, strerror(errno)));
      }
    }
    if (level.batch.empty()) {
      // The folder is done: climb back to its parent.
      if (levels.size() > 1 && levels.size() - 2 < first_open) {
        Level &parent = levels[levels.size() - 2];
        parent.fd = openat(level.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (parent.fd < 0 || !same_folder(parent.fd, parent)) {
          found(unjudged(path_of(parent), Outcome::unreadable, "moved while being walked"));
          for (Level &rest : levels)
            close_level(rest);
          return;
        }
        --first_open;
      }
      close_level(level);
      levels.pop_back();
      if (!levels.empty())
        path.resize(levels.back().length);
      continue;
    }
    level.after = level.batch.name();
    unsigned char kind = level.batch.type();
    level.batch.pop();
    if (level.batch.empty())
      release(level);
    // Valid until a folder below is entered.
    const char *name = level.after.c_str();
    const std::string file = (path == "/" ? path : path + "/") + level.after;
    struct stat info;
    if (kind == DT_UNKNOWN && fstatat(level.fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
      kind = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    // A symlink leads where it leads when the snap runs: inside the stage,
    // or the base, never this machine's own files.
    std::string target;
    if (kind == DT_DIR) {
      const int fd = openat(level.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) {
        found(unjudged(file, Outcome::unreadable, strerror(errno)));
      } else {
        const std::size_t length = path.size();
        path = file;
        if (!enter(fd))
          path.resize(length);
      }
    } else if (kind == DT_LNK && file.size() >= PATH_MAX) {
      // Its target is resolved by path, which cannot be this long.
      found(unjudged(file, Outcome::unreadable, std::string("symlink not resolved: ") + strerror(ENAMETOOLONG)));
    } else if (kind == DT_LNK && !loader_.locate(root, file, target)) {
      found(unjudged(file, Outcome::skipped, "symlink to nothing"));
    } else if (kind == DT_LNK && stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      found(unjudged(file, Outcome::skipped, "symlink to a folder, not followed"));
    } else if (kind == DT_LNK) {
      judge(AT_FDCWD, target.c_str(), file, root, false, found);
    } else {
      judge(level.fd, name, file, root, false, found);
    }
  }
}

void Checker::judge(int dirfd, const char *name, const std::string &path, const std::string &root, bool named,
                    const Found &found) {
  const Outcome not_judged = named ? Outcome::unreadable : Outcome::skipped;
  OpenFile file;
  if (!stat_regular(dirfd, name, file))
    return found(unjudged(path, file.status == ElfStatus::unreadable ? Outcome::unreadable : not_judged, file.problem));
  // Only programs and libraries are remembered: a walk over many other
  // files costs nothing for each.
  if (judged_.contains(file.info.st_dev, file.info.st_ino))
    return found(unjudged(path, Outcome::skipped, "the same file as one judged before"));
  // A library read already, as another file's, is not opened again.
  loader_.bound(walk_held_);
  Object scratch;
  const Object *read = loader_.cached(file.info);
  if (read == nullptr) {
    open_checked(dirfd, name, file);
    if (file.status != ElfStatus::ok)
      return found(unjudged(path, Outcome::unreadable, file.problem));
    read = &loader_.read(file.fd, file.info, scratch);
  }
  const Object &object = *read;
  const ElfFile &elf = object.elf;
  if (elf.status != ElfStatus::ok)
    return found(unjudged(path, elf.status == ElfStatus::unreadable ? Outcome::unreadable : not_judged, elf.problem));
  judged_.insert(file.info.st_dev, file.info.st_ino);
  FileReport report;
  report.path = path;
  Verdict &verdict = report.verdict;
  verdict.own = sort_routes(object.routes, library_, elf.architecture != nullptr && elf.architecture->time64);
  if (elf.go)
    verdict.reason = Reason::go;
  else if (elf.statically_linked)
    verdict.reason = Reason::statically_linked;
  else if (elf.architecture == nullptr)
    verdict.reason = Reason::no_architecture;
  else if (std::string problem = loader_.follow(object, path, root, library_, verdict); !problem.empty())
    return found(unjudged(path, Outcome::unreadable, problem));
  report.outcome = outcome_of(verdict);
  found(report);
}

} // namespace check

// SPDX-License-Identifier: MIT
#include "stage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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
  } else {
    judge(AT_FDCWD, path.c_str(), path, "/", named, found);
  }
}

void Checker::walk(const std::string &folder, const std::string &root, const Found &found) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    found(unjudged(folder, Outcome::unreadable, strerror(errno)));
    if (fd >= 0)
      close(fd);
    return;
  }
  // The names, sorted, packed end to end (each after its type byte and
  // before a zero byte): a folder of a million files costs a few bytes a
  // name, not a string each.
  std::string names;
  std::vector<std::size_t> entries;
  errno = 0;
  while (const dirent *entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      entries.push_back(names.size());
      names += static_cast<char>(entry->d_type);
      names.append(entry->d_name, strlen(entry->d_name) + 1);
    }
  const int error = errno;
  names.shrink_to_fit();
  std::sort(entries.begin(), entries.end(),
            [&](std::size_t a, std::size_t b) { return strcmp(names.c_str() + a + 1, names.c_str() + b + 1) < 0; });
  const std::string prefix = folder == "/" ? folder : folder + "/";
  for (const std::size_t at : entries) {
    const char *name = names.c_str() + at + 1;
    const std::string path = prefix + name;
    unsigned char kind = static_cast<unsigned char>(names[at]);
    struct stat info;
    if (kind == DT_UNKNOWN && fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
      kind = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    // A symlink leads where it leads when the snap runs: inside the stage,
    // or the base, never this machine's own files.
    std::string target;
    if (kind == DT_DIR) {
      walk(path, root, found);
    } else if (kind == DT_LNK && !loader_.locate(root, path, target)) {
      found(unjudged(path, Outcome::skipped, "symlink to nothing"));
    } else if (kind == DT_LNK && stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      found(unjudged(path, Outcome::skipped, "symlink to a folder, not followed"));
    } else if (kind == DT_LNK) {
      judge(AT_FDCWD, target.c_str(), path, root, false, found);
    } else {
      judge(fd, name, path, root, false, found);
    }
  }
  closedir(dir);
  if (error != 0)
    found(unjudged(folder, Outcome::unreadable, strerror(error)));
}

void Checker::judge(int dirfd, const char *name, const std::string &path, const std::string &root, bool named,
                    const Found &found) {
  const Outcome not_judged = named ? Outcome::unreadable : Outcome::skipped;
  OpenFile file;
  if (!stat_regular(dirfd, name, file))
    return found(unjudged(path, file.status == ElfStatus::unreadable ? Outcome::unreadable : not_judged, file.problem));
  // Only programs and libraries are remembered: a walk over many other
  // files costs nothing for each.
  const std::pair<dev_t, ino_t> key{file.info.st_dev, file.info.st_ino};
  if (judged_.count(key) != 0)
    return found(unjudged(path, Outcome::skipped, "the same file as one judged before"));
  // A library read already, as another file's, is not opened again.
  loader_.bound();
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
  judged_.insert(key);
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
  else
    loader_.follow(object, path, root, library_, verdict);
  report.outcome = outcome_of(verdict);
  found(report);
}

} // namespace check

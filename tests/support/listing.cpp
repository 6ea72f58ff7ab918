// SPDX-License-Identifier: MIT
// Lists folders and expands patterns the ways C programs do, and prints what
// each step found, sorted where the order is the file system's:
//   listing STEP ARGS... [STEP ARGS...]...
//     readdir DIR PREFIX      entries starting with PREFIX, by readdir, readdir_r
//                             and readdir64
//     scandir DIR PREFIX      scandir, scandir64 and scandirat (relative to the
//                             folder's parent) with a filter keeping PREFIX and
//                             alphasort, and what the filter was shown
//     glob PATTERN FLAGS      glob and glob64; FLAGS a comma-separated list of
//                             brace, tilde, mark, nocheck, onlydir, altdirfunc
//                             (the caller's own directory functions) or -
//     oldglob PATTERN FLAGS   glob of glibc's first version, when it has two:
//                             with GLOB_ALTDIRFUNC it calls gl_stat where the
//                             current one calls gl_lstat
//     touch PATH, mkdir PATH, symlink TARGET PATH
//                             make what the steps after it list
//     rawtouch PATH           makes PATH with a raw system call, which no
//                             preloaded library sees
// Run bare on real generic names and with the wide library on the same
// names, the outputs must be the same.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef LISTING_OLD_GLOB_VERSION
// A program linked against the first version of glob, which calls gl_stat where
// the current one calls gl_lstat.
extern "C" int old_glob(const char *, int, int (*)(const char *, int), glob_t *);
asm(".symver old_glob, glob@" LISTING_OLD_GLOB_VERSION);
#endif

namespace {

std::string prefix;
std::string filtered; // what the filter was shown, in order

void show(const char *step, std::vector<std::string> names, bool sort = true) {
  if (sort)
    std::sort(names.begin(), names.end());
  printf("%s:", step);
  for (const std::string &name : names)
    printf(" %s", name.c_str());
  printf("\n");
}

bool wanted(const char *name) { return strncmp(name, prefix.c_str(), prefix.size()) == 0; }

template <typename Dirent> int keep(const Dirent *entry) {
  filtered += std::string(entry->d_name) + ",";
  return wanted(entry->d_name);
}

template <typename Dirent> std::vector<std::string> taken(Dirent **list, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(list[i]->d_name);
    free(list[i]);
  }
  free(list);
  return names;
}

void list(const char *dir) {
  std::vector<std::string> by_readdir, by_readdir_r, by_readdir64;
  if (DIR *stream = opendir(dir)) {
    while (const dirent *entry = readdir(stream))
      if (wanted(entry->d_name))
        by_readdir.push_back(entry->d_name);
    rewinddir(stream);
    dirent into, *result = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    while (readdir_r(stream, &into, &result) == 0 && result != nullptr)
      if (wanted(result->d_name))
        by_readdir_r.push_back(result->d_name);
#pragma GCC diagnostic pop
    rewinddir(stream);
    while (const dirent64 *entry = readdir64(stream))
      if (wanted(entry->d_name))
        by_readdir64.push_back(entry->d_name);
    closedir(stream);
  }
  show("readdir", by_readdir);
  show("readdir_r", by_readdir_r);
  show("readdir64", by_readdir64);
}

void scan(const char *dir) {
  dirent **list = nullptr;
  filtered.clear();
  errno = 4242; // kept by a scandir that succeeds
  int count = scandir(dir, &list, keep<dirent>, alphasort);
  const int after = errno;
  std::string filter_saw = filtered;
  printf("scandir ret=%d errno=%d\n", count, count >= 0 ? after : 0);
  if (count >= 0)
    show("scandir", taken(list, count), false);
  dirent64 **list64 = nullptr;
  count = scandir64(dir, &list64, keep<dirent64>, alphasort64);
  if (count >= 0)
    show("scandir64", taken(list64, count), false);
  // Relative to the folder's parent, through a descriptor.
  const std::string path = dir, parent = path.substr(0, path.rfind('/')), base = path.substr(path.rfind('/') + 1);
  const int fd = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY);
  count = scandirat(fd, base.c_str(), &list, keep<dirent>, alphasort);
  if (count >= 0)
    show("scandirat", taken(list, count), false);
  count = scandirat64(fd, base.c_str(), &list64, nullptr, nullptr);
  if (count >= 0) {
    std::vector<std::string> names = taken(list64, count);
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const std::string &name) { return !wanted(name.c_str()); }),
        names.end());
    show("scandirat64", names);
  }
  close(fd);
  // The filter sees every entry, in the file system's order.
  std::vector<std::string> seen;
  for (size_t at = 0, comma; (comma = filter_saw.find(',', at)) != std::string::npos; at = comma + 1)
    seen.push_back(filter_saw.substr(at, comma - at));
  show("filter saw", seen);
  errno = 0;
  count = scandir("/nonexistent-dir", &list, nullptr, nullptr);
  printf("scandir missing ret=%d errno=%d\n", count, errno);
}

// The caller's own directory functions, through libc's names; each call counted.
int own_calls = 0;
void *own_opendir(const char *path) {
  ++own_calls;
  return opendir(path);
}
void own_closedir(void *stream) { closedir(static_cast<DIR *>(stream)); }
template <typename Dirent, Dirent *(*read)(DIR *)> Dirent *own_readdir(void *stream) {
  return read(static_cast<DIR *>(stream));
}
template <typename Stat, int (*call)(const char *, Stat *)> int own_stat(const char *path, Stat *info) {
  ++own_calls;
  return call(path, info);
}

int flags_of(const std::string &words) {
  int flags = 0;
  for (const auto &[word, flag] : {std::pair{"brace", GLOB_BRACE}, std::pair{"tilde", GLOB_TILDE},
                                   std::pair{"mark", GLOB_MARK}, std::pair{"nocheck", GLOB_NOCHECK},
                                   std::pair{"onlydir", GLOB_ONLYDIR}, std::pair{"altdirfunc", GLOB_ALTDIRFUNC}})
    if (words.find(word) != std::string::npos)
      flags |= flag;
  return flags;
}

template <typename Glob, typename Call> void globbed(const char *step, Call call, const char *pattern, int flags) {
  Glob found{};
  own_calls = 0;
  if ((flags & GLOB_ALTDIRFUNC) != 0) {
    found.gl_opendir = own_opendir;
    found.gl_closedir = own_closedir;
    if constexpr (std::is_same_v<Glob, glob_t>) {
      found.gl_readdir = own_readdir<dirent, readdir>;
      found.gl_stat = own_stat<struct stat, stat>;
      found.gl_lstat = own_stat<struct stat, lstat>;
    } else {
      found.gl_readdir = own_readdir<dirent64, readdir64>;
      found.gl_stat = own_stat<struct stat64, stat64>;
      found.gl_lstat = own_stat<struct stat64, lstat64>;
    }
  }
  const int ret = call(pattern, flags, nullptr, &found);
  std::vector<std::string> paths;
  for (size_t i = 0; i < found.gl_pathc; ++i)
    paths.push_back(found.gl_pathv[i]);
  // The list keeps the flags and the functions its caller gave.
  const bool kept = (flags & GLOB_ALTDIRFUNC) != 0 ? found.gl_opendir == own_opendir : found.gl_opendir == nullptr;
  printf("%s ret=%d flags=%#x functions %s, own calls %s\n", step, ret, found.gl_flags & ~GLOB_MAGCHAR,
         kept ? "kept" : "changed", own_calls > 0 ? "made" : "none");
  show(step, paths, false);
  if constexpr (std::is_same_v<Glob, glob_t>)
    globfree(&found);
  else
    globfree64(&found);
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc;) {
    const std::string step = argv[i];
    if (step == "readdir" && i + 2 < argc) {
      prefix = argv[i + 2];
      list(argv[i + 1]);
      i += 3;
    } else if (step == "scandir" && i + 2 < argc) {
      prefix = argv[i + 2];
      scan(argv[i + 1]);
      i += 3;
    } else if (step == "glob" && i + 2 < argc) {
      const int flags = flags_of(argv[i + 2]);
      globbed<glob_t>("glob", glob, argv[i + 1], flags);
      globbed<glob64_t>("glob64", glob64, argv[i + 1], flags);
      i += 3;
    } else if (step == "touch" && i + 1 < argc) {
      close(open(argv[i + 1], O_WRONLY | O_CREAT, 0600));
      i += 2;
    } else if (step == "rawtouch" && i + 1 < argc) {
      close(static_cast<int>(syscall(SYS_openat, AT_FDCWD, argv[i + 1], O_WRONLY | O_CREAT, 0600)));
      i += 2;
    } else if (step == "mkdir" && i + 1 < argc) {
      mkdir(argv[i + 1], 0700);
      i += 2;
    } else if (step == "symlink" && i + 2 < argc) {
      if (symlink(argv[i + 1], argv[i + 2]) != 0)
        perror("symlink");
      i += 3;
    } else if (step == "oldglob" && i + 2 < argc) {
#ifdef LISTING_OLD_GLOB_VERSION
      globbed<glob_t>("oldglob", old_glob, argv[i + 1], flags_of(argv[i + 2]));
#else
      printf("oldglob: none\n");
#endif
      i += 3;
    } else {
      fprintf(stderr, "unknown step: %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}

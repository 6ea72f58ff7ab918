// SPDX-License-Identifier: MIT
// The pure parts of names moved in and shown back: a link's target as the
// program wrote it, a template filled in through a moved name, and the scan
// that tells a relative name that cannot move.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "scan.h"
#include "shm_marigold.h"
#include "wide/moved_in.h"
#include "wide/view.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BY_CLANG
#endif
#endif

namespace {

// Whether any component of `name` starts with shm- and goes on after it,
// read component by component.
bool has_shm_component(const std::string &name) {
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string component = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (component.size() > 4 && component.compare(0, 4, "shm-") == 0)
      return true;
    if (slash == std::string::npos)
      return false;
    start = slash + 1;
  }
}

// Two pages, the second one unreadable: a string placed to end at the first
// page's last byte makes any read past its end fault.
struct GuardedPage {
  char *page = nullptr;
  size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  GuardedPage() {
    void *map = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED && mprotect(static_cast<char *>(map) + size, size, PROT_NONE) == 0)
      page = static_cast<char *>(map);
  }
  ~GuardedPage() {
    if (page != nullptr)
      munmap(page, 2 * size);
  }
  // A copy of `text` whose terminating zero is `after` bytes before the end
  // of the readable page.
  const char *place(const std::string &text, size_t after) {
    char *at = page + size - text.size() - 1 - after;
    memset(page, '-', size); // what lies around the string looks like the end of shm-
    memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }
};

// The scan that passes a relative name through: the same answer as reading
// it component by component, for every name at every position in a block,
// and nothing read past the end of a string that ends a page.
TEST(RelativeName, MovesOnlyWithAComponentStartingWithShm) {
  const std::string long_part(40, 'x'), block_part(13, 'y');
  const std::vector<std::string> names = {
      "", "h", "s", "sh", "shm", "shm-", "shm-x", "shm-/x", "shm-/shm-", "x/shm-", "x/shm-/y", "shm-x/y", "a/shm-b",
      "a//shm-b", "ashm-b", "a/bshm-c", "sh/m-x", "shmm-x", "shm_x", "SHM-x", "hhhh/shm-1", "--/shm-1", "-shm-1",
      "m-/shm-1", "shm--", "./shm-x", "../shm-x", "d3/../shm-x", "f123.c", "d3/f123.c", "d3/../d3/f123.c",
      "x/y/z/entry-0001-long-name.c",
      // Bytes of 0x80 and up: a - with its top bit set starts no shm-, and
      // such bytes make a suffix like any other.
      "shm\xadx", "x/shm\xad/y", "\xff/shm-\xff", "\x80shm-x",
      // A component start, its shm- and its suffix on either side of a block's edge.
      block_part + "/shm-z", block_part + "xx/shm-z", block_part + "x/shm-z", block_part + "xxx/shm-z",
      long_part + "/shm-a", long_part + "/shm-", long_part + "/hshm-a", long_part + "/sh", long_part + "/s",
      long_part + "/" + long_part + "/shm-q", "d3/../some-longer-folder-name-here/and-a-long-file-name-for-te.c"};
  GuardedPage guarded;
  ASSERT_NE(guarded.page, nullptr);
  for (const std::string &name : names)
    for (size_t after = 0; after < 40; ++after) {
      const char *placed = guarded.place(name, after);
      EXPECT_EQ(wide::names_shm_component(placed), has_shm_component(name)) << name << " ending " << after;
      EXPECT_EQ(shm::find_end_or(placed, 0), placed + name.size()) << name;
      const size_t dash = name.find('-');
      EXPECT_EQ(shm::find_end_or(placed, '-'), placed + (dash == std::string::npos ? name.size() : dash)) << name;
    }
}

TEST(ShownTarget, EachMovedComponentWhereAMoveCanBe) {
  // The link's folder: /dev/shm itself, one and two folders below it, or
  // elsewhere (relative folders taken from a descriptor of /tmp).
  char below[] = "/dev/shm/marigold-target-XXXXXX";
  ASSERT_NE(mkdtemp(below), nullptr);
  const std::string one = std::string(below) + "/", two = one + "a/";
  ASSERT_EQ(mkdir(two.c_str(), 0700), 0);
  const int tmp = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(tmp, 0);
  struct Case {
    std::string target, shown, folder = "/dev/shm/";
    int dirfd = AT_FDCWD;
  };
  // The folder one below /dev/shm, with slashes to make the probe of its
  // parent (folder, ../, terminating zero) `probe` bytes.
  const auto padded = [&](size_t probe) { return one + std::string(probe - 4 - one.size(), '/'); };
  const std::vector<Case> cases = {
      {"snap.ed.shm-a", "shm-a"},
      {"../snap.ed.shm-a", "../shm-a", one},
      {"../../snap.ed.shm-a/b", "../../shm-a/b", two},
      {"../snap.ed.shm-a", "../shm-a", padded(PATH_MAX - 1)},
      {"../snap.ed.shm-a", "../shm-a", padded(PATH_MAX)},
      {"../snap.ed.shm-a", "../snap.ed.shm-a", padded(PATH_MAX + 1)},
      {"./snap.ed.shm-d/../snap.ed.shm-a", "./shm-d/../shm-a"},
      {"/dev/shm/snap.ed.shm-a", "/dev/shm/shm-a", "/tmp/"},
      {"/dev/shm/snap.ed.shm-d/../snap.ed.shm-f", "/dev/shm/shm-d/../shm-f"},
      // Other spellings of /dev/shm/ keep theirs.
      {"//dev/shm/snap.ed.shm-a", "//dev/shm/shm-a", "/tmp/"},
      {"/dev//shm/./snap.ed.shm-a", "/dev//shm/./shm-a", "/tmp/"},
      {"/./dev/shm//snap.ed.shm-d/../snap.ed.shm-f", "/./dev/shm//shm-d/../shm-f"},
      {"/dev/../dev/shm/snap.ed.shm-a", "/dev/../dev/shm/snap.ed.shm-a"},
      {"/dev/shm./snap.ed.shm-a", "/dev/shm./snap.ed.shm-a"},
      // Inside a folder the target names, of another instance, nothing
      // after the name, or not under /dev/shm: as they are.
      {"x/snap.ed.shm-a", "x/snap.ed.shm-a"},
      {"snap.ed.shm-d/snap.ed.shm-a", "shm-d/snap.ed.shm-a"},
      {"snap.edx.shm-a", "snap.edx.shm-a"},
      {"snap.e.shm-a", "snap.e.shm-a"},
      {"snap.ed.shm-", "snap.ed.shm-"},
      {"snap.ed.shm-/x", "snap.ed.shm-/x"},
      {"snap.ed.shm", "snap.ed.shm"},
      {"/tmp/snap.ed.shm-a", "/tmp/snap.ed.shm-a"},
      {"/dev/shmx/snap.ed.shm-a", "/dev/shmx/snap.ed.shm-a"},
      {"/dev/shm/../snap.ed.shm-a", "/dev/shm/../snap.ed.shm-a"},
      {"", ""},
      // A link whose folder is not /dev/shm, nor the folder its target
      // climbs to: as it is.
      {"snap.ed.shm-a", "snap.ed.shm-a", "/tmp/"},
      {"snap.ed.shm-a", "snap.ed.shm-a", "", tmp},
      {"snap.ed.shm-a", "snap.ed.shm-a", one},
      {"../snap.ed.shm-a", "../snap.ed.shm-a"},
      {"../snap.ed.shm-a", "../snap.ed.shm-a", two},
      {"snap.ed.shm-d/../../snap.ed.shm-a", "shm-d/../../snap.ed.shm-a"},
  };
  for (const Case &c : cases) {
    std::string target = c.target;
    const size_t length =
        wide::shown_target(target.data(), target.size(), "ed", wide::Base{c.dirfd, c.folder.c_str(), c.folder.size()});
    EXPECT_EQ(target.substr(0, length), c.shown) << c.target << " in " << c.folder;
  }
  close(tmp);
  rmdir(two.c_str());
  rmdir(below);
}

TEST(RestoreSuffix, CopiesBackThroughRelativeAndDotDotNames) {
  // template, the moved one as libc filled it in, the template filled in
  const std::vector<std::vector<std::string>> cases = {
      {"shm-XXXXXX", "snap.editor.shm-a1B2c3", "shm-a1B2c3"},
      {"shm-d/../shm-XXXXXX", "snap.editor.shm-d/../snap.editor.shm-q1w2e3", "shm-d/../shm-q1w2e3"},
      {"./shm-d/XXXXXX", "./snap.editor.shm-d/z9y8x7", "./shm-d/z9y8x7"},
  };
  for (const auto &c : cases) {
    std::string templ = c[0];
    shm::restore_shm_suffix(templ.data(), c[1].c_str());
    EXPECT_EQ(templ, c[2]);
  }
}

// How many bytes spell /dev/shm/ (0: none), and whether the byte test of a
// path that is not /dev/shm/shm-… lets it be looked at.
TEST(Spelling, SlashesAndDotComponentsAnywhereInDevShm) {
  struct Case {
    const char *path;
    size_t spelt;
    bool looked_at;
  };
  const std::vector<Case> cases = {
      {"/dev/shm/x", 9, false},
      {"/dev/shm//x", 10, true},
      {"//dev/shm/x", 10, true},
      {"/dev//shm/x", 10, true},
      {"/dev/shm/./x", 11, true},
      {"/./dev/./shm/.//x", 16, true},
      {"/dev/shm/.", 10, true},
      {"/dev/shm", 0, false},
      {"/dev/shm.", 0, false},
      {"/dev/shmx/x", 0, false},
      {"/devshm/x", 0, false},
      {"/dev/shm.x/x", 0, false},
      {"/dev/../dev/shm/x", 0, true},
      {"/dev/shm/../x", 9, true},
      {"/dev/.x/shm/x", 0, true},
      {"/run/shm/x", 0, false},
      {"/usr/lib", 0, false},
      {"/.cache/x", 0, true},
      {"/", 0, false},
      {"/dev/sh", 0, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(wide::dev_shm_spelling(c.path, strlen(c.path)), c.spelt) << c.path;
    EXPECT_EQ(wide::may_spell_dev_shm(c.path), c.looked_at) << c.path;
  }
  // Only the bytes given are read.
  EXPECT_EQ(wide::dev_shm_spelling("/dev/shm/x", 8), 0u);
  EXPECT_EQ(wide::dev_shm_spelling("/dev/shm/x", 9), 9u);
}

// A name handed back (a working directory, a resolved path) under the
// generic name, cut where the caller's spelling of /dev/shm ends.
// The process runs as instance `ed` of snap `ed` while it lives.
struct AsInstanceEd {
  std::vector<std::pair<const char *, std::string>> saved;
  AsInstanceEd() {
    for (const char *name : {"SNAP_INSTANCE_NAME", "SNAP_NAME"}) {
      const char *value = getenv(name);
      saved.emplace_back(name, value != nullptr ? value : std::string(1, 0));
      setenv(name, "ed", 1);
    }
  }
  ~AsInstanceEd() {
    for (const auto &[name, value] : saved)
      value == std::string(1, 0) ? unsetenv(name) : setenv(name, value.c_str(), 1);
  }
};

TEST(ShownBack, TheMovedComponentInTheSpellingItCameIn) {
  const AsInstanceEd as_ed;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/shm/snap.ed.shm-a/b", "/dev/shm/shm-a/b"},         {"//dev/shm/snap.ed.shm-a", "//dev/shm/shm-a"},
      {"/dev//shm/snap.ed.shm-a/b", "/dev//shm/shm-a/b"},       {"/./dev/shm/.//snap.ed.shm-a", "/./dev/shm/.//shm-a"},
      {"//dev/shm/snap.edx.shm-a", "//dev/shm/snap.edx.shm-a"}, {"//dev/shm/snap.ed.shm-", "//dev/shm/snap.ed.shm-"},
      {"//dev/shmx/snap.ed.shm-a", "//dev/shmx/snap.ed.shm-a"}, {"/tmp/snap.ed.shm-a", "/tmp/snap.ed.shm-a"},
  };
  for (const auto &[name, shown] : cases) {
    std::string buffer = name;
    EXPECT_EQ(wide::shown_back(buffer.data()), buffer.data());
    EXPECT_STREQ(buffer.c_str(), shown.c_str()) << name;
  }
  EXPECT_EQ(wide::shown_back(nullptr), nullptr);
}

// An absolute name moves while its new name, terminating zero included,
// fits in PATH_MAX bytes; one byte more and it stays as written.
TEST(PlanMovedIn, UpToTheLongestPath) {
  const AsInstanceEd as_ed;
  shm::Environment env{environ};
  const size_t added = sizeof "snap.ed." - 1, given = sizeof "/dev/shm/shm-" - 1;
  for (const size_t size : {size_t{PATH_MAX - 1}, size_t{PATH_MAX}, size_t{PATH_MAX + 1}}) {
    const std::string name = "/dev/shm/shm-" + std::string(size - 1 - added - given, 'x');
    EXPECT_EQ(wide::plan_moved_in(env, name.c_str(), wide::Base{}).size, size <= PATH_MAX ? size : 0) << size;
  }
}

// The bytes a process has mapped, summed over /proc/self/maps: an emulator
// shows there the program's own mappings, where /proc/self/statm would count
// the emulator's.
long mapped_bytes() {
  long bytes = -1;
  if (FILE *maps = fopen("/proc/self/maps", "r")) {
    bytes = 0;
    char *line = nullptr;
    size_t room = 0;
    while (getline(&line, &room, maps) != -1) {
      unsigned long start = 0, end = 0;
      if (sscanf(line, "%lx-%lx", &start, &end) == 2)
        bytes += static_cast<long>(end - start);
    }
    free(line);
    fclose(maps);
  }
  return bytes;
}

// A name too long for the stack is decided in a mapping of its own, which
// is gone when the call returns, and errno is as it was.
TEST(PlanMovedIn, ALongNameLeavesNoMappingBehind) {
  const AsInstanceEd as_ed;
  shm::Environment env{environ};
  const int tmp = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(tmp, 0);
  std::string folder;
  while (folder.size() < 2 * PATH_MAX / 3)
    folder += "marigold-missing/";
  const long before = mapped_bytes();
  for (int i = 0; i < 64; ++i) {
    errno = EXDEV;
    const wide::MovedIn plan = wide::plan_moved_in(env, "shm-a", wide::Base{tmp, folder.c_str(), folder.size()});
    EXPECT_EQ(plan.size, 0u);
    EXPECT_FALSE(plan.failed);
    EXPECT_EQ(errno, EXDEV);
  }
  EXPECT_EQ(mapped_bytes(), before);
  close(tmp);
}

// Where no mapping can be had, a call whose room is over the 256 bytes taken
// on the stack says so (ENOMEM) and touches no memory it does not have; one
// within them needs none. The room here: the folder, shm-a moved, a slash
// and the terminating zero (15 bytes).
TEST(PlanMovedIn, WithoutRoomForAMapping) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(SANITIZED_BY_CLANG)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
  const AsInstanceEd as_ed;
  for (const size_t room : {255, 256, 257, 315}) {
    const std::string folder(room - 15, '/');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      shm::Environment env{environ};
      const rlimit none{0, 0};
      setrlimit(RLIMIT_AS, &none);
      // (An emulator that runs the test may keep the limit to itself.)
      if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED)
        _exit(2);
      errno = EXDEV;
      const wide::MovedIn plan = wide::plan_moved_in(env, "shm-a", wide::Base{AT_FDCWD, folder.c_str(), folder.size()});
      const bool mapped = room > 256;
      _exit(plan.failed == mapped && plan.size == 0 && errno == (mapped ? ENOMEM : EXDEV) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
      GTEST_SKIP() << "the address space is not limited here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << room << " bytes: " << status;
  }
}

TEST(ParentStep, OnlyWholeDotDotComponents) {
  EXPECT_TRUE(wide::has_parent_step("d/../f"));
  EXPECT_TRUE(wide::has_parent_step("d/.."));
  EXPECT_FALSE(wide::has_parent_step("d/..f"));
  EXPECT_FALSE(wide::has_parent_step("d/.x/f"));
  EXPECT_FALSE(wide::has_parent_step("d..f"));
}

} // namespace

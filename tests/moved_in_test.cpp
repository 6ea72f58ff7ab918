// SPDX-License-Identifier: MIT
// The pure parts of names moved in and shown back: a link's target as the
// program wrote it, and a template filled in through a moved name.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shm_marigold.h"
#include "wide/moved_in.h"

namespace {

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
  const std::vector<Case> cases = {
      {"snap.ed.shm-a", "shm-a"},
      {"../snap.ed.shm-a", "../shm-a", one},
      {"../../snap.ed.shm-a/b", "../../shm-a/b", two},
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

TEST(ParentStep, OnlyWholeDotDotComponents) {
  EXPECT_TRUE(wide::has_parent_step("d/../f"));
  EXPECT_TRUE(wide::has_parent_step("d/.."));
  EXPECT_FALSE(wide::has_parent_step("d/..f"));
  EXPECT_FALSE(wide::has_parent_step("d/.x/f"));
  EXPECT_FALSE(wide::has_parent_step("d..f"));
}

} // namespace

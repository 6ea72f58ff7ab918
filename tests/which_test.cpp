// SPDX-License-Identifier: MIT
// shm-marigold-check --which: the built libraries tell their name, kind and
// version, on this machine's files and on libraries of other architectures;
// other files are told apart.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "which_paths.h"

namespace {

harness::Result which(const std::vector<std::string> &files) {
  harness::Child child;
  child.args = {WHICH_COMMAND, "--which"};
  child.args.insert(child.args.end(), files.begin(), files.end());
  child.preload = false;
  return harness::run(child);
}

std::string library_line(const std::string &path, const std::string &kind, const std::string &file) {
  return path + ": the " + kind + " library (" + file + "), version " + WHICH_VERSION + "\n";
}

const std::string default_line = library_line(WHICH_DEFAULT_LIBRARY, "default", "libshm-marigold-wrap.so");
const std::string wide_line = library_line(WHICH_WIDE_LIBRARY, "wide", "libshm-marigold-wrap-wide.so");

TEST(Which, TellsEachFileAndExitsByTheWorst) {
  const std::string text = testing::TempDir() + "which-text";
  std::ofstream(text) << "not a program\n";
  const std::string other = std::string(WHICH_OTHER_LIBRARY) + ": not one of the shm-marigold-wrap libraries\n";
  struct Case {
    std::vector<std::string> files;
    int exit_code;
    std::string out, err; // err: a part of it
  };
  const Case cases[] = {
      {{WHICH_DEFAULT_LIBRARY}, 0, default_line, ""},
      {{WHICH_WIDE_LIBRARY, WHICH_DEFAULT_LIBRARY}, 0, wide_line + default_line, ""},
      {{WHICH_OTHER_LIBRARY, WHICH_WIDE_LIBRARY}, 1, other + wide_line, ""},
      {{text}, 1, text + ": not one of the shm-marigold-wrap libraries\n", ""},
      {{"/nonexistent/lib.so", WHICH_WIDE_LIBRARY}, 2, wide_line, "/nonexistent/lib.so: No such file or directory"},
      {{"/", WHICH_OTHER_LIBRARY}, 2, other, "/: not a regular file"},
      {{"/dev/null"}, 2, "", "/dev/null: not a regular file"},
      {{}, 2, "", "--which needs a file"},
  };
  for (const Case &c : cases) {
    std::string names;
    for (const std::string &file : c.files)
      names += file + " ";
    const auto result = which(c.files);
    EXPECT_EQ(result.exit_code, c.exit_code) << names;
    EXPECT_EQ(result.out, c.out) << names;
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "") << names;
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << names << ": " << result.err;
    }
  }
  remove(text.c_str());
}

// The note is read the same way from 32-bit and big-endian files.
TEST(Which, ReadsLibrariesOfOtherArchitectures) {
  const std::vector<std::string> fixtures = {WHICH_CROSS_LIBRARIES};
  if (fixtures.empty())
    GTEST_SKIP() << "no cross compiler installed";
  for (const std::string &fixture : fixtures) {
    const auto result = which({fixture});
    EXPECT_EQ(result.exit_code, 0) << fixture << ": " << result.err;
    EXPECT_EQ(result.out, library_line(fixture, "wide", "libshm-marigold-wrap-wide.so"));
  }
}

} // namespace

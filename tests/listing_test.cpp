// SPDX-License-Identifier: MIT
// Listing /dev/shm and expanding patterns over it with the wide library: every
// program sees its files under the generic names, exactly as it would bare
// on real generic names, and another instance's moved names as they are.
// Each test runs in a private /dev/shm, so that listing and removing by
// pattern never meet other programs' files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "listing_paths.h"

namespace {

using harness::Child;

const std::string instance = "editor";

class WideListing : public ::testing::Test {
protected:
  void SetUp() override { SHM_SKIP_WITHOUT_PRIVATE_SHM(); }

  // `args` with a private /dev/shm, inside the snap, with the wide library or
  // bare.
  static Child child(std::vector<std::string> args, bool preload) {
    Child child;
    child.args = std::move(args);
    child.library = SHM_TEST_WIDE_LIBRARY;
    child.preload = preload;
    child.private_shm = true;
    child.env = {{"SNAP_INSTANCE_NAME", instance}};
    if (harness::sanitized()) // python and find leave their memory to the exit
      child.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    return child;
  }

  // Runs `args` bare and with the library: the same output, and with the
  // library no call names a generic file under /dev/shm, absolute or relative
  // to it (strace -y shows a descriptor's folder).
  static void expect_as_bare(const std::vector<std::string> &args) {
    const auto bare = harness::run(child(args, false));
    ASSERT_EQ(bare.exit_code, 0) << bare.err;
    Child preloaded = child(args, true);
    char trace[] = "/tmp/shm-marigold-listing-XXXXXX";
    close(mkstemp(trace));
    const bool traced = !harness::cross_build() && !harness::sanitized() && harness::exists("/usr/bin/strace");
    if (traced)
      preloaded.args.insert(preloaded.args.begin(),
                            {"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=%file,fchdir,getdents64", "-o", trace});
    const auto result = harness::run(preloaded);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, bare.out);
    EXPECT_EQ(result.err, bare.err);
    if (traced) {
      // (strace, preloaded too, shows a descriptor's file under its generic name.)
      EXPECT_EQ(harness::traced_calls_naming(trace, "\"/dev/shm/shm-"), "");
      EXPECT_EQ(harness::traced_calls_naming(trace, "</dev/shm>, \"shm-"), "");
      EXPECT_NE(harness::traced_calls_naming(trace, "/dev/shm/snap." + instance + ".shm-"), "");
    }
    unlink(trace);
  }
};

// What every step lists: this instance's files under generic names, and
// names that never move (another instance's, one of the same length, one
// whose name begins with this one's, a moved-looking name without a suffix,
// a plain one).
const std::vector<std::string> others = {"snap.other.shm-o", "snap.editos.shm-s", "snap.editor_b.shm-p",
                                         "snap.editor.shm-", "plain"};
// A folder other than /dev/shm that holds this instance's moved-looking
// name: shown as it is.
const std::string elsewhere = "/dev/shm/sub", elsewhere_file = elsewhere + "/snap." + instance + ".shm-q";

TEST_F(WideListing, ProgramsListAndRemoveByPatternAsBare) {
  if (harness::cross_build())
    GTEST_SKIP() << "this machine's programs cannot load a library built for another architecture";
  std::string script = "set -e; cd /; sub=" + elsewhere + "; q=" + elsewhere_file + "; for n in shm-a shm-b shm-c";
  for (const std::string &name : others)
    script += " " + name;
  script += R"(; do echo "$n" > "/dev/shm/$n"; done
ln -s /dev/shm/shm-a /dev/shm/shm-link
mkdir "$sub" && echo q > "$q"
ls /dev/shm "$sub"
echo "$sub"/*
echo /dev/shm/shm-*
echo /dev/shm/shm-[ab] /dev/shm/*-c /dev/shm/shm-none*
python3 -c '
import glob, os, sys
print(sorted(os.listdir("/dev/shm")), os.listdir(sys.argv[1]))
print(sorted(glob.glob("/dev/shm/shm-*")), glob.glob("/dev/shm/shm-[a]"), glob.glob("/dev/shm/shm-a"))
print(sorted((e.name, e.is_file(), e.is_symlink()) for e in os.scandir("/dev/shm")))' "$sub"
find /dev/shm -maxdepth 1 -name 'shm-*' | sort
cat /dev/shm/shm-link
rm -f /dev/shm/shm-* "$q"
ls -A /dev/shm
)";
  expect_as_bare({"bash", "-c", script});
}

TEST_F(WideListing, CProgramsListScanAndGlobAsBare) {
  std::vector<std::string> args = {"program"};
  for (const std::string name : {"shm-a", "shm-b", "shm-c", "shm-h/f1", "shm-h/f2"}) {
    if (name == "shm-h/f1")
      args.insert(args.end(), {"mkdir", "/dev/shm/shm-h"});
    args.insert(args.end(), {"touch", "/dev/shm/" + name});
  }
  for (const std::string &name : others)
    args.insert(args.end(), {"touch", "/dev/shm/" + name});
  args.insert(args.end(), {"symlink", "/dev/shm/shm-nowhere", "/dev/shm/shm-dangling"});
  args.insert(args.end(), {"mkdir", elsewhere, "touch", elsewhere_file});
  // Steps, and the patterns each expands, with and without braces and ~, a
  // caller's own directory functions, and glob's first version, whose
  // gl_stat follows a link where the current one's gl_lstat does not. The
  // client is also built with 64-bit time on 32-bit targets.
  const std::vector<std::vector<std::string>> steps = {
      {"readdir", "/dev/shm", ""},
      {"readdir", "/dev/shm/shm-h", "f"},
      {"readdir", elsewhere, ""},
      {"scandir", elsewhere, ""},
      {"glob", elsewhere + "/*", "-"},
      {"scandir", "/dev/shm", "shm-"},
      {"glob", "/dev/shm/shm-*", "-"},
      {"glob", "/dev/shm/*", "mark"},
      {"glob", "/dev/shm/{shm-a,shm-c,plain,shm-h/f*}", "brace"},
      {"glob", "/dev/s*/shm-[ab]", "-"},
      {"glob", "~/f*", "tilde"},
      {"glob", "/dev/shm/shm-*", "onlydir"},
      {"glob", "/dev/shm/shm-none*", "nocheck"},
      {"glob", "/dev/shm/shm-*", "altdirfunc"},
      {"glob", "/dev/shm/shm-dangling", "-"},
      {"glob", "/dev/shm/shm-dangling", "altdirfunc"},
      {"oldglob", "/dev/shm/shm-dangling", "-"},
      {"oldglob", "/dev/shm/shm-dangling", "altdirfunc"},
  };
  for (const auto &step : steps) {
    // A sanitizer's own unversioned glob, ahead of the library, takes the
    // first version's calls too.
    if (step[0] == "oldglob" && harness::sanitized())
      continue;
    args.insert(args.end(), step.begin(), step.end());
  }
  for (const char *program : {SHM_TEST_LISTINGS}) {
    SCOPED_TRACE(program);
    args[0] = program;
    Child bare = child(args, false), preloaded = child(args, true);
    for (Child *each : {&bare, &preloaded})
      each->env.push_back({"HOME", "/dev/shm/shm-h"});
    const auto expected = harness::run(bare);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    // The bare run sees what the steps must show: ~ expanded, and glob's first
    // version testing a name as the current one does, but through gl_stat.
    EXPECT_NE(expected.out.find("glob: /dev/shm/shm-h/f1 /dev/shm/shm-h/f2\n"), std::string::npos) << expected.out;
    if (expected.out.find("oldglob ret") != std::string::npos) {
      EXPECT_NE(expected.out.find("oldglob ret=0 flags=0x10 functions kept, own calls none\noldglob: "
                                  "/dev/shm/shm-dangling\noldglob ret=3"),
                std::string::npos)
          << expected.out;
    }
    const auto result = harness::run(preloaded);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected.out);
  }
}

// A real generic file beside this instance's moved one of the same name: the
// listing shows both entries, under the one name that reaches the moved file.
TEST_F(WideListing, ARealGenericNameBesideTheMovedOneIsListedTwice) {
  const auto result = harness::run(child({SHM_TEST_LISTING, "rawtouch", "/dev/shm/shm-x", "touch", "/dev/shm/shm-x",
                                          "readdir", "/dev/shm", "shm-", "scandir", "/dev/shm", "shm-"},
                                         true));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("readdir: shm-x shm-x\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("scandir: shm-x shm-x\n"), std::string::npos) << result.out;
}

} // namespace

// SPDX-License-Identifier: MIT
// A program linked against the old versions that glibc keeps of a route
// reaches the library's entry point of that version, which goes on to
// libc's function of the same version: bare on generic names and preloaded
// on the same names, in a /dev/shm of its own, each version answers as it
// does bare, and the old ones as old ones (cmake/routes.cmake finds which
// the target's libc has).
#include <errno.h>
#include <ftw.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Child;

const std::string instance = "ed";

Child child(bool preload) {
  Child child;
  child.args = {SHM_TEST_OLD_VERSIONS,   "nftw",  "/dev/shm/shm-walk",  "realpath",
                "/dev/shm/shm-walk/sub", "spawn", "/dev/shm/shm-script"};
  // (Under qemu-user a spawned child that cannot run its file ends with 127
  // rather than telling posix_spawn why, so the library cannot see the file
  // that an old posix_spawnp's search hands to the shell.)
  if (!harness::cross_build())
    child.args.insert(child.args.end(), {"spawnp", "/dev/shm/shm-bin"});
  child.args.insert(child.args.end(), {"walk-shm", "/dev/shm/shm-w2", "cwd", "/dev/shm/snap.ed.shm-/x", "cwd",
                                       "/dev/shm/shm-c/snap.ed.shm-/y"});
  child.library = SHM_TEST_WIDE_LIBRARY;
  child.preload = preload;
  child.private_shm = true;
  child.env = {{"SNAP_INSTANCE_NAME", instance}};
  return child;
}

TEST(WideVersions, EachVersionOfARouteAnswersAsLibcsOfThatVersion) {
  SHM_SKIP_WITHOUT_PRIVATE_SHM();
  if (harness::sanitized())
    GTEST_SKIP() << "the sanitizer runtime, loaded first, takes realpath and posix_spawn of every version and hands "
                    "them to the newest";
  const auto bare = harness::run(child(false));
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  Child preloaded = child(true);
  char trace[] = "/tmp/shm-marigold-versions-XXXXXX";
  close(mkstemp(trace));
  const bool traced = !harness::cross_build() && !harness::sanitized() && harness::exists("/usr/bin/strace");
  if (traced)
    preloaded.args.insert(preloaded.args.begin(), {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", trace});
  const auto result = harness::run(preloaded);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, bare.out);
  if (traced) {
    EXPECT_EQ(harness::traced_calls_naming(trace, "\"/dev/shm/shm-"), "");
    EXPECT_NE(harness::traced_calls_naming(trace, "/dev/shm/snap." + instance + ".shm-script"), "");
  }
  unlink(trace);

  // What tells each version from the other, as bare libc answers. (Under
  // qemu-user the child runs as after fork, and a file it cannot run ends
  // it with 127.)
  const std::string walked = " seen /dev/shm/shm-walk@9\n",
                    not_run = harness::cross_build() ? "ret=0 status=127\n"
                                                     : "ret=" + std::to_string(ENOEXEC) + " status=-1\n";
  std::vector<std::string> lines = {"nftw: ret=0" + walked, "nftw64: ret=0" + walked,
                                    "realpath null: /dev/shm/shm-walk/sub ", "posix_spawn: " + not_run,
                                    "posix_spawnp: " + not_run};
  if (!harness::cross_build())
    lines.push_back("posix_spawnp search: " + not_run);
#ifdef OLD_NFTW
  lines.push_back("nftw@old: ret=" + std::to_string(FTW_SKIP_SUBTREE) + walked);
#endif
#ifdef OLD_NFTW64
  lines.push_back("nftw64@old: ret=" + std::to_string(FTW_SKIP_SUBTREE) + walked);
#endif
#ifdef OLD_REALPATH
  lines.push_back("realpath@old null: (null) errno=" + std::to_string(EINVAL) + "\n");
#endif
#ifdef OLD_POSIX_SPAWN
  lines.push_back("posix_spawn@old: ret=0 status=7\n");
#endif
#ifdef OLD_POSIX_SPAWNP
  lines.push_back("posix_spawnp@old: ret=0 status=7\n");
  // The shell is given the name alone, which names no file here.
  if (!harness::cross_build())
    lines.push_back("posix_spawnp@old search: ret=0 status=");
  EXPECT_EQ(result.out.find("posix_spawnp@old search: ret=0 status=7\n"), std::string::npos) << result.out;
#endif
  // Entries of /dev/shm itself reach the function under their generic
  // names, however the walk got there; an empty suffix never moved.
  lines.push_back("nftw /dev/shm: ret=0 seen /dev/shm/shm-w2@9/1 /dev/shm/shm-w2/file@16/0");
  lines.push_back("nftw-chdir-depth shm: ret=0 seen shm/shm-w2/file@11/0");
  lines.push_back("cwd: chdir=0 getcwd=/dev/shm/snap.ed.shm-/x realpath=/dev/shm/snap.ed.shm-/x chdir-back=0\n");
  lines.push_back("cwd: chdir=0 getcwd=/dev/shm/shm-c/snap.ed.shm-/y realpath=/dev/shm/shm-c/snap.ed.shm-/y "
                  "chdir-back=0\n");
  for (const std::string &line : lines)
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "in\n" << result.out;
}

} // namespace

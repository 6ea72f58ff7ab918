// SPDX-License-Identifier: MIT
// The wide library's routes that run programs, name unix sockets, walk
// folders and make up names, each worked on real files: bare on generic names
// and through the library on the same names, the program sees the same
// results, and no generic name reaches the kernel.
#include <dirent.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "routes_test_paths.h"

namespace {

using harness::Child;

const std::string instance = "editor";

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

class WideRoutes : public ::testing::Test {
protected:
  // Short: socket paths must fit sun_path once moved.
  const std::string tag = "mg" + std::to_string(getpid());
  std::string generic(const std::string &part) const { return "/dev/shm/shm-" + tag + "-" + part; }
  std::string moved(const std::string &part) const { return "/dev/shm/snap." + instance + ".shm-" + tag + "-" + part; }

  // Whatever this test left under either name on /dev/shm.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names;
    if (DIR *shm = opendir("/dev/shm")) {
      while (const dirent *entry = readdir(shm))
        if (strstr(entry->d_name, ("shm-" + tag + "-").c_str()) != nullptr)
          names.push_back(entry->d_name);
      closedir(shm);
    }
    return names;
  }
  void TearDown() override {
    for (const std::string &name : left_behind())
      nftw(("/dev/shm/" + name).c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  }

  Child wide(std::vector<std::string> args) const {
    Child child;
    child.library = SHM_TEST_WIDE_LIBRARY;
    child.env = {{"SNAP_INSTANCE_NAME", instance}};
    child.args = std::move(args);
    return child;
  }
  static Child bare(std::vector<std::string> args) {
    Child child;
    child.preload = false;
    child.args = std::move(args);
    return child;
  }
};

// strace of the file calls and of the socket calls that take an address.
bool trace_calls(Child &child, const std::string &trace) {
  if (harness::cross_build() || harness::sanitized() || !harness::exists("/usr/bin/strace"))
    return false;
  child.args.insert(child.args.begin(), {"/usr/bin/strace", "-f", "-qq", "-e",
                                         "trace=%file,bind,connect,sendto,sendmsg,sendmmsg", "-o", trace});
  return true;
}

// The traced calls that name a generic file; a program run counts by the
// path it runs alone, not by its arguments.
std::string generic_names_reaching_the_kernel(const std::string &trace) {
  std::istringstream calls(harness::read_file(trace));
  std::string found;
  for (std::string line; std::getline(calls, line);) {
    std::string judged = line;
    for (const char *run : {" execve(", " execveat("}) {
      const size_t at = line.find(run);
      if (at == std::string::npos)
        continue;
      // execveat names the descriptor first.
      size_t start = line.find('"', at), end = line.find('"', start + 1);
      judged = start == std::string::npos || end == std::string::npos ? "" : line.substr(start, end - start);
    }
    // (An abstract socket's name is no file, whatever it reads.)
    if (judged.find("/dev/shm/shm-") != std::string::npos && judged.find("sun_path=@") == std::string::npos)
      found += line + "\n";
  }
  return found;
}

TEST_F(WideRoutes, ARoundTripOfEveryNewRouteSeesItsFilesUnderTheNamesItUsed) {
  for (const char *program : {SHM_TEST_ROUTES_ROUNDTRIPS}) {
    SCOPED_TRACE(program);
    // Programs built for another architecture cannot be run by this kernel.
    const std::vector<std::string> args = {program, "/dev/shm/shm-" + tag, harness::cross_build() ? "no-exec" : "exec"};
    const auto expected = harness::run(bare(args));
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    ASSERT_NE(expected.out.find("bind ret=0 errno=0 type=140000"), std::string::npos) << expected.out;
    EXPECT_EQ(left_behind(), std::vector<std::string>{});

    Child child = wide(args);
    const std::string trace = "/tmp/" + tag + ".trace";
    const bool traced = trace_calls(child, trace);
    const auto result = harness::run(child);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
    if (traced) {
      const std::string calls = harness::read_file(trace);
      EXPECT_NE(calls.find(moved("s")), std::string::npos);
      for (const char *spelt : {"/dev/shm//", "//dev/shm/", "/dev//shm/", "/dev/shm/./", "/./dev/./shm/.//"})
        EXPECT_NE(calls.find(spelt + ("snap." + instance + ".shm-" + tag + "-sp")), std::string::npos) << spelt;
      EXPECT_NE(calls.find("execve(\"" + moved("bin/prog") + "\""), std::string::npos);
      // A command from an empty PATH folder runs as FILE itself, moved, and
      // no generic name taken from /dev/shm reaches the kernel.
      const std::string moved_here = "snap." + instance + ".shm-" + tag;
      EXPECT_NE(calls.find("execve(\"" + moved_here + "-run\""), std::string::npos);
      EXPECT_NE(calls.find("execve(\"" + moved_here + "-bin/prog\""), std::string::npos);
      EXPECT_EQ(calls.find("execve(\"shm-" + tag + "-run"), std::string::npos);
      // A file the kernel cannot run goes to the shell under its moved name
      // (strace shows a string's first 32 bytes).
      EXPECT_NE(calls.find("execve(\"/bin/sh\", [\"/bin/sh\", \"" + moved("bin/script").substr(0, 32)),
                std::string::npos);
      std::istringstream lines(calls);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.find("execve(\"./") != std::string::npos && line.find("-run\"") != std::string::npos) << line;
        EXPECT_FALSE(line.find("execve(\"shm-" + tag + "-bin/") != std::string::npos &&
                     line.find("relative-folder\"") != std::string::npos)
            << line;
      }
      EXPECT_EQ(generic_names_reaching_the_kernel(trace), "");
      unlink(trace.c_str());
    }
  }
}

// The moved path of a socket that no longer fits sun_path is refused rather
// than bound under the generic name.
TEST_F(WideRoutes, ASocketPathThatNoLongerFitsOnceMovedIsRefused) {
  const std::string prefix = "/dev/shm/shm-" + tag + "-";
  EXPECT_EQ(harness::run(bare({SHM_TEST_ROUTES_ROUNDTRIP, "long-socket", prefix})).out, "bind-long ret=0 errno=0\n");
  EXPECT_EQ(harness::run(wide({SHM_TEST_ROUTES_ROUNDTRIP, "long-socket", prefix})).out,
            "bind-long ret=-1 errno=" + std::to_string(ENAMETOOLONG) + "\n");
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// Addresses taken into the library's own room are read only as far as the
// kernel wrote them: valgrind finds no uninitialised read.
TEST_F(WideRoutes, AnUnnamedSendersAddressIsReadOnlyAsFarAsTheKernelWroteIt) {
  if (harness::cross_build() || harness::sanitized() || !harness::exists("/usr/bin/valgrind") ||
      !harness::exists("/usr/bin/objcopy"))
    GTEST_SKIP() << "needs this machine's valgrind and objcopy, without a sanitizer";
  const std::vector<std::string> args = {SHM_TEST_ROUTES_ROUNDTRIP, "unnamed-sender"};
  const auto expected = harness::run(bare(args));
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  // Without its debug information, which valgrind cannot read from every
  // compiler.
  const std::string stripped = "/tmp/" + tag + "-wide.so";
  ASSERT_EQ(harness::run(bare({"/usr/bin/objcopy", "--strip-debug", SHM_TEST_WIDE_LIBRARY, stripped})).exit_code, 0);
  std::vector<std::string> checked = {"/usr/bin/valgrind", "-q", "--error-exitcode=99"};
  checked.insert(checked.end(), args.begin(), args.end());
  Child child = wide(checked);
  child.library = stripped;
  const auto result = harness::run(child);
  unlink(stripped.c_str());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, expected.out);
}

// A fortified program's fixed-size buffer (__getcwd_chk) and getcwd's own
// allocation, each given room for the generic name but not the moved one: the
// library retries, and errno stays as the caller left it.
TEST_F(WideRoutes, AWorkingDirectoryThatFitsOnlyUnderItsGenericName) {
  const std::string folder = generic("cwd");
  ASSERT_EQ(mkdir(moved("cwd").c_str(), 0700), 0);
  const std::string room = std::to_string(folder.size() + 1);
  const auto result = harness::run(wide({SHM_TEST_CWD_CLIENT, folder, room}));
  EXPECT_EQ(result.out, "fixed ok errno=4242 " + folder + "\nchecked ok errno=4242 " + folder +
                            "\nallocated ok errno=4242 " + folder + "\n");
  // One byte less is too little for either name.
  const auto short_room = harness::run(wide({SHM_TEST_CWD_CLIENT, folder, std::to_string(folder.size())}));
  const std::string erange = std::to_string(ERANGE);
  EXPECT_EQ(short_room.out, "fixed null errno=" + erange + " \nchecked null errno=" + erange +
                                " \nallocated null errno=" + erange + " \n");
}

// CPython's own tests of pathlib, with its temporary files in a folder under
// a generic name, pass through the library as they do bare.
TEST_F(WideRoutes, PythonsPathlibTestsPassInAGenericTemporaryFolder) {
  if (harness::cross_build())
    GTEST_SKIP() << "this machine's programs cannot load a library built for another architecture";
  if (!harness::exists("/usr/lib/python3.11/test/test_pathlib.py"))
    GTEST_SKIP() << "no CPython test suite (Debian's libpython3.11-testsuite)";
  const std::vector<std::string> args = {"/usr/bin/python3", "-m", "test", "test_pathlib"};
  ASSERT_EQ(mkdir(generic("py").c_str(), 0700), 0);
  Child plain = bare(args);
  plain.env = {{"TMPDIR", generic("py")}};
  plain.timeout_seconds = 240;
  const auto expected = harness::run(plain);
  EXPECT_EQ(expected.exit_code, 0) << expected.out << expected.err;
  rmdir(generic("py").c_str());

  ASSERT_EQ(mkdir(moved("py").c_str(), 0700), 0);
  Child child = wide(args);
  child.env.push_back({"TMPDIR", generic("py")});
  // (CPython's own leaks are no concern here.)
  if (harness::sanitized("asan"))
    child.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  child.timeout_seconds = 240;
  const auto result = harness::run(child);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("SUCCESS"), std::string::npos) << result.out;
  EXPECT_FALSE(harness::exists(generic("py")));
}

} // namespace

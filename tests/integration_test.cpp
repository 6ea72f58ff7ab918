// SPDX-License-Identifier: MIT
// The built library preloaded into real processes: what reaches libc and the
// file system, what the caller gets back, and what is written to stderr.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using harness::Child;
using harness::Stderr;

const std::string tag_line = "SHM_MARIGOLD_WRAP: ";
const std::string not_set_line = tag_line + "SNAP_NAME and SNAP_INSTANCE_NAME not set\n";

std::string hex(int value) {
  std::ostringstream text;
  text << std::hex << static_cast<unsigned>(value);
  return text.str();
}

// A name part of this process and test alone (parameterised test names
// contain slashes, which a file name cannot).
std::string unique_tag() {
  std::string tag =
      "marigold-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char &c : tag)
    if (c == '/')
      c = '_';
  return tag;
}

// Takes the child out of the snap.
void outside_snap(Child &child) {
  auto &env = child.env;
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const auto &variable) { return variable.first == "SNAP_INSTANCE_NAME"; }),
            env.end());
}

// Each test gets its own names on /dev/shm, removed again afterwards, so that
// parallel runs never meet.
class Preloaded : public ::testing::Test {
protected:
  const std::string tag = unique_tag();
  const std::string instance = "editor";

  void SetUp() override {
    char dir[] = "/tmp/shm-marigold-record-XXXXXX";
    record_dir_ = mkdtemp(dir);
    record_file_ = record_dir_ + "/record";
  }

  void TearDown() override {
    if (DIR *dir = opendir("/dev/shm")) {
      while (dirent *entry = readdir(dir))
        if (std::string(entry->d_name).find(tag) != std::string::npos)
          unlink(("/dev/shm/" + std::string(entry->d_name)).c_str());
      closedir(dir);
    }
    unlink(record_file_.c_str());
    rmdir(record_dir_.c_str());
  }

  std::string generic(const std::string &name = "a") const { return "/dev/shm/shm-" + tag + "-" + name; }
  std::string moved(const std::string &name = "a") const {
    return "/dev/shm/snap." + instance + ".shm-" + tag + "-" + name;
  }

  // The test client, inside the snap, with diagnostics on and every call
  // recorded on its way to libc.
  Child client(std::vector<std::string> args) const {
    Child child;
    child.args = {SHM_TEST_CLIENT};
    child.args.insert(child.args.end(), args.begin(), args.end());
    child.env = {{"SNAP_INSTANCE_NAME", instance}, {"SHM_MARIGOLD_DEBUG", ""}, {"SHM_TEST_RECORD", record_file_}};
    child.preload_after = {SHM_TEST_RECORD_LIB};
    return child;
  }

  // What reached libc, one line per call.
  std::string recorded() const { return harness::read_file(record_file_); }
  const std::string &recorded_path() const { return record_file_; }

  static std::string redirected_lines(const std::string &call, const std::string &to, const std::string &from,
                                      int ret) {
    return tag_line + "[" + call + " pre-call] redirected_path=" + to + " (from path=" + from + ")\n" + tag_line + "[" +
           call + " post-call] redirected_path=" + to + " ret=0x" + hex(ret) + "\n";
  }

  static void touch(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }

private:
  std::string record_dir_, record_file_;
};

std::string flags(int value) { return std::to_string(value); }

TEST_F(Preloaded, MovesOpenAndUnlinkOfSharedMemoryNames) {
  const int create = O_RDWR | O_CREAT | O_EXCL;
  auto opened = harness::run(client({"open3", generic(), flags(create), "0600"}));
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  int fd = -1;
  ASSERT_EQ(sscanf(opened.out.c_str(), "open ret=%d errno=4242", &fd), 1) << opened.out;
  EXPECT_GE(fd, 0);
  EXPECT_EQ(opened.err, redirected_lines("open", moved(), generic(), fd));
  EXPECT_EQ(recorded(), "open " + moved() + " " + flags(create) + " 600\n");

  struct stat info;
  ASSERT_EQ(stat(moved().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(harness::exists(generic()));

  auto removed = harness::run(client({"unlink", generic()}));
  EXPECT_EQ(removed.out, "unlink ret=0 errno=4242\n");
  EXPECT_EQ(removed.err, redirected_lines("unlink", moved(), generic(), 0));
  EXPECT_FALSE(harness::exists(moved()));
}

TEST_F(Preloaded, FailuresOfTheMovedCallReachTheCallerUnchanged) {
  // The generic name exists, the moved one does not: neither call falls back.
  touch(generic());
  auto result = harness::run(client({"unlink", generic(), "open2", generic(), flags(O_RDONLY)}));
  EXPECT_EQ(result.out,
            "unlink ret=-1 errno=" + std::to_string(ENOENT) + "\nopen ret=-1 errno=" + std::to_string(ENOENT) + "\n");
  EXPECT_EQ(result.err,
            redirected_lines("unlink", moved(), generic(), -1) + redirected_lines("open", moved(), generic(), -1));
  EXPECT_NE(result.err.find("ret=0xffffffff"), std::string::npos);
  EXPECT_TRUE(harness::exists(generic()));
}

TEST_F(Preloaded, OtherPathsPassUntouchedAndSilently) {
  const std::string other = "/tmp/" + tag + "-x";
  touch(other);
  touch(generic());
  auto result = harness::run(client({"open2", "/etc/hosts", flags(O_RDONLY), "unlink", other, "open2",
                                     "/dev/shm/" + tag + "-shm-a", flags(O_RDONLY)}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(recorded(), "open /etc/hosts " + flags(O_RDONLY) + " 0\nunlink " + other + "\nopen /dev/shm/" + tag +
                            "-shm-a " + flags(O_RDONLY) + " 0\n");
  EXPECT_FALSE(harness::exists(other));
  unlink(generic().c_str());
}

TEST_F(Preloaded, OutsideASnapEveryCallPassesAndIsReported) {
  Child child = client({"open3", generic(), flags(O_RDWR | O_CREAT), "0644", "unlink", generic()});
  outside_snap(child);
  auto result = harness::run(child);
  EXPECT_EQ(result.err, not_set_line + not_set_line);
  EXPECT_EQ(recorded(), "open " + generic() + " " + flags(O_RDWR | O_CREAT) + " 644\nunlink " + generic() + "\n");
  EXPECT_NE(result.out.find("unlink ret=0 errno=4242"), std::string::npos) << result.out;
}

TEST_F(Preloaded, WritesNothingToStderrWithoutTheSwitch) {
  Child child = client({"open3", generic(), flags(O_RDWR | O_CREAT), "0600", "unlink", generic(), "unlink", generic()});
  child.env = {{"SNAP_NAME", instance}, {"SHM_TEST_RECORD", recorded_path()}};
  auto result = harness::run(child);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(recorded(), "open " + moved() + " " + flags(O_RDWR | O_CREAT) + " 600\nunlink " + moved() + "\nunlink " +
                            moved() + "\n");
}

struct ModeCase {
  const char *what;
  int flags;
  const char *mode; // null: open called with two arguments
  const char *expected;
};

class Mode : public Preloaded, public ::testing::WithParamInterface<ModeCase> {};

// Only a creating open carries a mode on to libc: anything else gets 0, even
// when the caller passed a third argument.
TEST_P(Mode, ReachesLibcOnlyWhenTheFlagsCreate) {
  const ModeCase &c = GetParam();
  const bool directory = (c.flags & O_DIRECTORY) != 0;
  const std::string path = directory ? "/dev/shm" : generic();
  const std::string reached = directory ? "/dev/shm" : moved();
  if (!directory && (c.flags & O_CREAT) == 0)
    touch(moved());
  std::vector<std::string> args = {c.mode ? "open3" : "open2", path, flags(c.flags)};
  if (c.mode)
    args.push_back(c.mode);
  auto result = harness::run(client(args));
  EXPECT_EQ(result.out.rfind("open ret=", 0), 0u);
  EXPECT_EQ(result.out.find("ret=-1"), std::string::npos) << result.out;
  EXPECT_EQ(recorded(), "open " + reached + " " + flags(c.flags) + " " + c.expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(Flags, Mode,
                         ::testing::Values(ModeCase{"create", O_RDWR | O_CREAT | O_EXCL, "0600", "600"},
                                           ModeCase{"create_odd_mode", O_WRONLY | O_CREAT, "04751", "4751"},
                                           ModeCase{"read", O_RDONLY, nullptr, "0"},
                                           ModeCase{"read_with_mode", O_RDONLY, "0644", "0"},
                                           ModeCase{"directory", O_RDONLY | O_DIRECTORY, nullptr, "0"},
                                           ModeCase{"directory_with_mode", O_RDONLY | O_DIRECTORY, "0755", "0"},
                                           ModeCase{"tmpfile", O_RDWR | O_TMPFILE, "0600", "600"}),
                         [](const auto &info) { return std::string(info.param.what); });

struct BrokenStderrCase {
  const char *what;
  Stderr err;
};

class BrokenStderr : public Preloaded, public ::testing::WithParamInterface<BrokenStderrCase> {};

// The diagnostic lines fail to write, which must not show in errno.
TEST_P(BrokenStderr, LeavesErrnoAsLibcLeftIt) {
  Child child = client({"open3", generic(), flags(O_RDWR | O_CREAT | O_EXCL), "0600", "open2", generic("missing"),
                        flags(O_RDONLY), "unlink", generic(), "unlink", generic()});
  child.err = GetParam().err;
  auto result = harness::run(child);
  const std::string enoent = std::to_string(ENOENT);
  std::istringstream out(result.out);
  std::string line;
  std::getline(out, line);
  EXPECT_NE(line.find("errno=4242"), std::string::npos) << line;
  std::getline(out, line);
  EXPECT_EQ(line, "open ret=-1 errno=" + enoent);
  std::getline(out, line);
  EXPECT_EQ(line, "unlink ret=0 errno=4242");
  std::getline(out, line);
  EXPECT_EQ(line, "unlink ret=-1 errno=" + enoent);

  // Outside a snap the line comes before the call.
  outside_snap(child);
  child.args = {SHM_TEST_CLIENT, "open2", "/etc/hosts", flags(O_RDONLY)};
  EXPECT_NE(harness::run(child).out.find("errno=4242"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stderr, BrokenStderr,
                         ::testing::Values(BrokenStderrCase{"closed", Stderr::closed},
                                           BrokenStderrCase{"full", Stderr::full}),
                         [](const auto &info) { return std::string(info.param.what); });

// The moved path is built on the caller's stack: a moved call allocates
// nothing, so nothing can leak when its thread is cancelled inside open.
TEST_F(Preloaded, MovedCallsAllocateNothing) {
  if (harness::sanitized())
    GTEST_SKIP() << "the sanitizer runtime owns malloc";
  const int create = O_RDWR | O_CREAT;
  Child child = client({"open3", generic("warm"), flags(create), "0600", "unlink", generic("warm"), "allocations",
                        "open3", generic(), flags(create), "0600", "open2", generic(), flags(O_RDONLY), "unlink",
                        generic(), "allocations"});
  child.env = {{"SNAP_INSTANCE_NAME", instance}};
  child.preload_before = {SHM_TEST_COUNT_LIB};
  child.preload_after.clear();
  auto result = harness::run(child);
  long before = -1, after = -2;
  const size_t first = result.out.find("allocations="), second = result.out.rfind("allocations=");
  ASSERT_NE(first, second) << result.out;
  before = std::stol(result.out.substr(first + 12));
  after = std::stol(result.out.substr(second + 12));
  EXPECT_GE(before, 0);
  EXPECT_EQ(after, before) << result.out;
  EXPECT_EQ(result.out.find("ret=-1"), std::string::npos) << result.out;
  EXPECT_FALSE(harness::exists(moved()));
}

// The environment is read afresh on every call: a change made between two
// calls takes effect on the second, and after clearenv nothing moves.
TEST_F(Preloaded, EnvironmentChangesTakeEffectOnTheNextCall) {
  const std::string create = flags(O_RDWR | O_CREAT);
  touch(generic());
  auto result = harness::run(client({"open3",
                                     generic(),
                                     create,
                                     "0600",
                                     "setenv",
                                     "SNAP_INSTANCE_NAME",
                                     "other",
                                     "open3",
                                     generic(),
                                     create,
                                     "0600",
                                     "unsetenv",
                                     "SNAP_INSTANCE_NAME",
                                     "setenv",
                                     "SNAP_NAME",
                                     "third",
                                     "unlink",
                                     generic(),
                                     "clearenv",
                                     "unlink",
                                     generic()}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string other = "/dev/shm/snap.other.shm-" + tag + "-a";
  EXPECT_EQ(recorded(), "open " + moved() + " " + create + " 600\nopen " + other + " " + create +
                            " 600\nunlink /dev/shm/snap.third.shm-" + tag + "-a\n");
  // After clearenv the generic name itself is removed, and with the switch
  // gone too, silently.
  EXPECT_NE(result.out.find("unlink ret=-1 errno=" + std::to_string(ENOENT) + "\nunlink ret=0 errno=4242\n"),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(harness::exists(generic()));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 6) << result.err;
  unlink(other.c_str());
}

// A handler on an alternate stack of SIGSTKSZ (8 KiB on x86_64) opens a
// moved path near the length limit, with diagnostics on.
TEST_F(Preloaded, MovedCallsWithDiagnosticsFitASmallSignalStack) {
  if (harness::sanitized())
    GTEST_SKIP() << "instrumented code needs more stack than the library itself";
  std::string path = generic("dir");
  while (path.size() + 2 + instance.size() + 7 <= 4000)
    path += "/x";
  Child child = client({"altstack-open", path, "200"});
  child.env = {{"SNAP_INSTANCE_NAME", instance}, {"SHM_MARIGOLD_DEBUG", ""}};
  child.preload_after.clear();
  child.timeout_seconds = 60;
  auto result = harness::run(child);
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 300);
  EXPECT_EQ(result.out, "altstack-open failures=0\n");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2 * 201);
}

// A moved readlink, lstat and getcwd of a 500-byte folder (a link to it in
// it) from a handler on the least alternate stack the system asks for, and
// 4 KiB: the library's frames are sized to the names, never to the largest
// path.
TEST_F(Preloaded, MovedResultsFitTheLeastSignalStack) {
  if (harness::sanitized())
    GTEST_SKIP() << "instrumented code needs more stack than the library itself";
  SHM_SKIP_WITHOUT_PRIVATE_SHM();
  std::string folder = generic("dir");
  while (folder.size() + 2 <= 500)
    folder += "/x";
  Child child = client({"altstack-results", folder});
  child.library = SHM_TEST_WIDE_LIBRARY;
  child.private_shm = true;
  child.preload_after.clear();
  auto result = harness::run(child);
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 300);
  EXPECT_EQ(result.out, "altstack-results failures=0\n");

  // Each exec and spawn route on a missing program of a 2000-byte generic
  // name (a path, a command in such a PATH folder, relative ones, and
  // relative to a spawn's chdir), with diagnostics on, fails as bare libc's
  // on the same stack: with ENOENT (where the system has the call).
  std::string bare;
  for (const bool preloaded : {false, true}) {
    Child runs = client({"altstack-runs", "2000"});
    runs.library = SHM_TEST_WIDE_LIBRARY;
    runs.preload = preloaded;
    runs.private_shm = true;
    runs.preload_after.clear();
    runs.env = {{"SNAP_INSTANCE_NAME", instance}, {"SHM_MARIGOLD_DEBUG", ""}};
    result = harness::run(runs);
    EXPECT_EQ(result.exit_code, 0) << preloaded << result.err.substr(0, 300);
    if (!preloaded)
      bare = result.out;
    EXPECT_EQ(result.out, bare);
  }
  ASSERT_EQ(bare.rfind("altstack-runs failures=0\n", 0), 0u) << bare;
  std::istringstream outcomes(bare.substr(bare.find('\n') + 1));
  int routes = 0;
  for (int failure = 0; outcomes >> failure; ++routes)
    EXPECT_TRUE(failure == ENOENT || failure == ENOSYS) << bare;
  EXPECT_EQ(routes, 11) << bare;
}

// Names up to PATH_MAX once moved (both, on a two-path route), from a handler
// on the least alternate stack the system asks for and 4 KiB, diagnostics
// on: the calls succeed as they do bare on the generic names, where a long
// moved name takes no more stack than a short one. (Bare, libc's own
// realpath handles that name on that stack too.)
TEST_F(Preloaded, TheLongestNamesFitTheLeastSignalStack) {
  if (harness::sanitized())
    GTEST_SKIP() << "instrumented code needs more stack than the library itself";
  SHM_SKIP_WITHOUT_PRIVATE_SHM();
  const std::string folder = "/dev/shm/shm-long";
  const std::string added = "snap." + instance + ".";
  const std::string longest = std::to_string(PATH_MAX - 1 - added.size());
  std::vector<std::string> args = {SHM_TEST_CLIENT, "altstack-long", folder, longest, longest};
  std::string expected = "altstack-long failures=0\n";
  for (const char *step : {"rename", "link", "symlink", "fstatat", "bind", "realpath", "unlink"})
    expected += std::string("altstack-long ") + step + " ret=0 errno=0\n";
  Child bare;
  bare.args = args;
  bare.preload = false;
  bare.private_shm = true;
  const auto without = harness::run(bare);
  ASSERT_EQ(without.out, expected) << without.err.substr(0, 300);
  Child child;
  child.args = args;
  child.library = SHM_TEST_WIDE_LIBRARY;
  child.private_shm = true;
  child.env = {{"SNAP_INSTANCE_NAME", instance}, {"SHM_MARIGOLD_DEBUG", ""}};
  const auto result = harness::run(child);
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 300);
  EXPECT_EQ(result.out, expected);
  // The calls moved, in the handler as before it: rename writes a pre-call
  // line for each of its paths, each time.
  size_t renames = 0;
  for (size_t at = result.err.find("[rename pre-call]"); at != std::string::npos;
       at = result.err.find("[rename pre-call]", at + 1))
    ++renames;
  EXPECT_EQ(renames, 4u) << result.err.substr(0, 300);
}

// A signal handler may call open and unlink; the library must be as safe
// there as libc, also while the interrupted code holds malloc's locks.
TEST_F(Preloaded, MovedCallsInASignalHandlerInterruptingMalloc) {
  if (harness::sanitized("tsan"))
    GTEST_SKIP() << "ThreadSanitizer's own allocator fails a check when a handler opens files during malloc";
  // The second run also writes diagnostic lines from the handler.
  for (const char *idle_thread : {"0", "1"}) {
    Child child = client({"signal-open", generic(), "300000", idle_thread});
    child.env = {{"SNAP_INSTANCE_NAME", instance}};
    if (std::string(idle_thread) == "1")
      child.env.push_back({"SHM_MARIGOLD_DEBUG", ""});
    child.preload_after.clear();
    child.timeout_seconds = 60;
    auto result = harness::run(child);
    EXPECT_FALSE(result.timed_out) << "idle thread: " << idle_thread;
    EXPECT_EQ(result.exit_code, 0) << "idle thread: " << idle_thread << "\n" << result.err;
    EXPECT_EQ(result.out, "signal-open handled=some failures=0\n");
  }
}

// With diagnostics on, the application's stderr stream is not touched: its
// lock, its orientation and its error flag stay the application's own.
TEST_F(Preloaded, DiagnosticsLeaveTheStderrStreamAlone) {
  Child held = client({"flockfile-open", generic()});
  held.timeout_seconds = 30;
  auto result = harness::run(held);
  EXPECT_FALSE(result.timed_out) << "a thread holding stderr's lock blocked the line";
  EXPECT_EQ(result.out, "flockfile-open opened=1\n");
  EXPECT_EQ(result.err.rfind(tag_line + "[open pre-call] redirected_path=" + moved(), 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 4) << result.err;

  auto wide = harness::run(client({"unlink", generic(), "stderr-state", "fwprintf"}));
  EXPECT_EQ(wide.out, "unlink ret=-1 errno=" + std::to_string(ENOENT) + "\nferror=0 fwide=0\nfwprintf=7\n");
  EXPECT_EQ(wide.err, redirected_lines("unlink", moved(), generic(), -1) + "wide 1\n");

  Child full = client({"unlink", generic(), "stderr-state"});
  full.err = Stderr::full;
  EXPECT_EQ(harness::run(full).out, "unlink ret=-1 errno=" + std::to_string(ENOENT) + "\nferror=0 fwide=0\n");
}

TEST_F(Preloaded, ANullPathFailsInLibcAsWithoutTheLibrary) {
  const std::string efault = std::to_string(EFAULT);
  for (bool in_snap : {true, false}) {
    Child child = client({"null-open", "null-unlink"});
    if (!in_snap)
      outside_snap(child);
    auto result = harness::run(child);
    EXPECT_EQ(result.exit_code, 0) << "in snap: " << in_snap;
    EXPECT_EQ(result.out, "open ret=-1 errno=" + efault + "\nunlink ret=-1 errno=" + efault + "\n");
    EXPECT_EQ(recorded(), "open (null) " + flags(O_RDONLY) + " 0\nunlink (null)\n");
    unlink(recorded_path().c_str());
  }
}

TEST_F(Preloaded, ApplicationFunctionsOfTheHelpersNamesAreNotUsed) {
  Child child = client({"open3", generic(), flags(O_RDWR | O_CREAT), "0600"});
  child.args[0] = SHM_TEST_CLIENT_HELPERS;
  auto result = harness::run(child);
  EXPECT_EQ(recorded(), "open " + moved() + " " + flags(O_RDWR | O_CREAT) + " 600\n");
  EXPECT_EQ(result.err.find("application"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(tag_line + "[open pre-call]"), std::string::npos) << result.err;
}

TEST_F(Preloaded, WithoutANextDefinitionCallsFailWithENOSYS) {
  if (harness::sanitized())
    GTEST_SKIP() << "the sanitizer runtime needs dlsym";
  Child child = client({"open2", "/etc/hosts", flags(O_RDONLY), "unlink", generic()});
  child.preload_before = {SHM_TEST_NO_DLSYM_LIB};
  child.preload_after.clear();
  auto result = harness::run(child);
  const std::string enosys = std::to_string(ENOSYS);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "open ret=-1 errno=" + enosys + "\nunlink ret=-1 errno=" + enosys + "\n");
}

// Threads released together, so that the first calls of both wrappers race.
TEST_F(Preloaded, ManyThreadsAtOnceEachKeepTheirOwnNames) {
  Child child = client({"threads", "32", "40", tag});
  child.env = {{"SNAP_INSTANCE_NAME", instance}};
  child.preload_after.clear();
  auto result = harness::run(child);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "threads failures=0\n");
  EXPECT_EQ(result.err, "");
}

// Programs nobody here wrote, which call open and unlink through libc's
// dynamic symbols.
class RealPrograms : public Preloaded {
protected:
  void SetUp() override {
    if (harness::cross_build())
      GTEST_SKIP() << "this machine's programs cannot load a library built for another architecture";
    Preloaded::SetUp();
  }
  // The program inside the snap, with the library under test.
  Child in_snap(std::vector<std::string> args) const {
    Child child;
    child.library = library;
    child.args = std::move(args);
    child.env = {{"SNAP_INSTANCE_NAME", instance}};
    if (harness::sanitized()) // python, perl and tar leave their memory to the exit
      child.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    return child;
  }
  harness::Result run(std::vector<std::string> args) const { return harness::run(in_snap(std::move(args))); }
  std::string library = harness::library_under_test();
};

TEST_F(RealPrograms, CreateReadWriteAndRemoveOnTheMovedName) {
  auto made = run({"bash", "-c", "echo hello > " + generic()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(harness::read_file(moved()), "hello\n");
  EXPECT_FALSE(harness::exists(generic()));

  auto read = run({"cat", generic()});
  EXPECT_EQ(read.out, "hello\n");

  auto written = run({"dd", "if=/dev/zero", "of=" + generic(), "bs=4096", "count=1", "status=none"});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(harness::read_file(moved()).size(), 4096u);

  auto removed = run({"unlink", generic()});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(harness::exists(moved()));
}

// The private /dev/shm that listing and pattern tests run in: empty at the
// start, and gone with the child, whatever it left there.
TEST_F(RealPrograms, APrivateDevShmStartsEmptyAndGoesAway) {
  SHM_SKIP_WITHOUT_PRIVATE_SHM();
  const std::string name = "private-" + tag;
  Child child = in_snap({"sh", "-c", "ls -A /dev/shm; echo x >/dev/shm/" + name + "; ls /dev/shm"});
  child.private_shm = true;
  const auto result = harness::run(child);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, name + "\n");
  EXPECT_FALSE(harness::exists("/dev/shm/" + name));
}

TEST_F(RealPrograms, PythonRemovesTheMovedName) {
  if (!harness::exists("/usr/bin/python3"))
    GTEST_SKIP() << "no /usr/bin/python3";
  touch(moved());
  auto result = run({"/usr/bin/python3", "-c", "import os, sys; os.unlink(sys.argv[1])", generic()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(harness::exists(moved()));
}

} // namespace

namespace {

// The wide library's own entry points, each called by its own name.
class Wide : public Preloaded {
protected:
  Child wide_client(std::vector<std::string> args) const {
    Child child = client(std::move(args));
    child.library = SHM_TEST_WIDE_LIBRARY;
    return child;
  }
  std::string object() const { return "/shm-" + tag + "-a"; }
  std::string moved_object() const { return "snap." + instance + ".shm-" + tag + "-a"; }
};

struct EntryCase {
  std::string name;
  std::vector<std::string> args; // after the name
  std::string recorded;          // what must reach libc
  enum Effect { creates, opens, removes } effect;
};

TEST_F(Wide, EveryEntryPointMovesItsPathAndPassesTheRestOn) {
  const std::string G = generic(), M = moved(), cwd = std::to_string(AT_FDCWD);
  const std::string create = flags(O_RDWR | O_CREAT | O_EXCL), read = flags(O_RDONLY);
  const std::vector<EntryCase> cases = {
      {"open", {G, create, "0600"}, "open " + M + " " + create + " 600", EntryCase::creates},
      {"open64", {G, create, "0640"}, "open64 " + M + " " + create + " 640", EntryCase::creates},
      {"open64", {G, read, "0644"}, "open64 " + M + " " + read + " 0", EntryCase::opens},
      {"__open_2", {G, read}, "__open_2 " + M + " " + read, EntryCase::opens},
      {"__open64_2", {G, read}, "__open64_2 " + M + " " + read, EntryCase::opens},
      {"openat", {"cwd", G, create, "0600"}, "openat " + cwd + " " + M + " " + create + " 600", EntryCase::creates},
      {"openat64", {"cwd", G, read, "0644"}, "openat64 " + cwd + " " + M + " " + read + " 0", EntryCase::opens},
      {"__openat_2", {"cwd", G, read}, "__openat_2 " + cwd + " " + M + " " + read, EntryCase::opens},
      {"__openat64_2", {"cwd", G, read}, "__openat64_2 " + cwd + " " + M + " " + read, EntryCase::opens},
      {"creat", {G, "0600"}, "creat " + M + " 600", EntryCase::creates},
      {"creat64", {G, "0604"}, "creat64 " + M + " 604", EntryCase::creates},
      {"unlink", {G}, "unlink " + M, EntryCase::removes},
      {"unlinkat", {"cwd", G, "0"}, "unlinkat " + cwd + " " + M + " 0", EntryCase::removes},
      {"remove", {G}, "remove " + M, EntryCase::removes},
      {"fopen", {G, "w"}, "fopen " + M + " w", EntryCase::creates},
      {"fopen64", {G, "r"}, "fopen64 " + M + " r", EntryCase::opens},
      {"freopen", {G, "w"}, "freopen " + M + " w", EntryCase::creates},
      {"freopen64", {G, "r"}, "freopen64 " + M + " r", EntryCase::opens},
      {"shm_open",
       {object(), flags(O_RDWR | O_CREAT), "0600"},
       "shm_open " + moved_object() + " " + flags(O_RDWR | O_CREAT) + " 600",
       EntryCase::creates},
      {"shm_unlink", {"//" + object().substr(1)}, "shm_unlink " + moved_object(), EntryCase::removes},
  };
  for (const EntryCase &c : cases) {
    SCOPED_TRACE(c.name + " " + c.args[0]);
    if (c.effect != EntryCase::creates)
      touch(M);
    std::vector<std::string> args = {"call", c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = harness::run(wide_client(args));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.rfind(c.name + " ret=", 0), 0u) << result.out;
    EXPECT_EQ(result.out.find("ret=-1"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("ret=null"), std::string::npos) << result.out;
    EXPECT_EQ(recorded(), c.recorded + "\n");
    EXPECT_EQ(harness::exists(M), c.effect != EntryCase::removes);
    EXPECT_FALSE(harness::exists(G));
    // Each line names its own entry point.
    EXPECT_EQ(result.err.rfind(tag_line + "[" + c.name + " pre-call] redirected_path=", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\n" + tag_line + "[" + c.name + " post-call] redirected_path="), std::string::npos);
    unlink(M.c_str());
    unlink(recorded_path().c_str());
  }
}

// Every other path route, each called by its own name: the path (both paths
// of a two-path call, and a symlink's target) reaches the next definition
// moved, and a plain path untouched. P and Q stand for the paths; the
// recorder behind the library reads nothing else. The routes built on the
// library's own calls reach those instead (scandir opens its folder with
// opendir, which the recorder fails), and glob hands its pattern on as it
// came, for its directory functions to move what they are given.
TEST_F(Wide, EveryPathRouteHandsItsPathsOnMoved) {
  struct Route {
    const char *name;
    std::vector<std::string> args;
    const char *reaches = nullptr; // when not the route itself
    const char *ret = "0";
    bool moves = true;
  };
  std::vector<Route> routes = {
      {"stat", {"P", "buf"}},
      {"stat64", {"P", "buf"}},
      {"lstat", {"P", "buf"}},
      {"lstat64", {"P", "buf"}},
      {"fstatat", {"cwd", "P", "buf", "0"}},
      {"fstatat64", {"cwd", "P", "buf", "0"}},
      {"statx", {"cwd", "P", "0", "0", "buf"}},
      {"__xstat", {"1", "P", "buf"}},
      {"__xstat64", {"1", "P", "buf"}},
      {"__lxstat", {"1", "P", "buf"}},
      {"__lxstat64", {"1", "P", "buf"}},
      {"__fxstatat", {"1", "cwd", "P", "buf", "0"}},
      {"__fxstatat64", {"1", "cwd", "P", "buf", "0"}},
      {"access", {"P", "0"}},
      {"faccessat", {"cwd", "P", "0", "0"}},
      {"euidaccess", {"P", "0"}},
      {"eaccess", {"P", "0"}},
      {"chmod", {"P", "0600"}},
      {"fchmodat", {"cwd", "P", "0600", "0"}},
      {"chown", {"P", "0", "0"}},
      {"lchown", {"P", "0", "0"}},
      {"fchownat", {"cwd", "P", "0", "0", "0"}},
      {"truncate", {"P", "0"}},
      {"truncate64", {"P", "0", "0"}},
      {"utime", {"P", "buf"}},
      {"utimes", {"P", "buf"}},
      {"lutimes", {"P", "buf"}},
      {"utimensat", {"cwd", "P", "buf", "0"}},
      {"futimesat", {"cwd", "P", "buf"}},
      {"link", {"P", "Q"}},
      {"linkat", {"cwd", "P", "cwd", "Q", "0"}},
      {"rename", {"P", "Q"}},
      {"renameat", {"cwd", "P", "cwd", "Q"}},
      {"renameat2", {"cwd", "P", "cwd", "Q", "0"}},
      {"symlink", {"P", "Q"}},
      {"symlinkat", {"P", "cwd", "Q"}},
      {"mkdir", {"P", "0700"}},
      {"mkdirat", {"cwd", "P", "0700"}},
      {"rmdir", {"P"}},
      {"chdir", {"P"}},
      {"opendir", {"P"}},
      {"scandir", {"P", "buf", "0", "0"}, "opendir", "-1"},
      {"scandir64", {"P", "buf", "0", "0"}, "opendir", "-1"},
      {"mkfifo", {"P", "0600"}},
      {"mkfifoat", {"cwd", "P", "0600"}},
      {"mknod", {"P", "0", "0", "0"}},
      {"mknodat", {"cwd", "P", "0", "0", "0", "0"}},
      {"__xmknod", {"0", "P", "0", "buf"}},
      {"__xmknodat", {"0", "cwd", "P", "0", "buf"}},
      {"statfs", {"P", "buf"}},
      {"statfs64", {"P", "buf"}},
      {"statvfs", {"P", "buf"}},
      {"statvfs64", {"P", "buf"}},
      {"pathconf", {"P", "0"}},
      {"getxattr", {"P", "user.x", "buf", "0"}},
      {"lgetxattr", {"P", "user.x", "buf", "0"}},
      {"setxattr", {"P", "user.x", "buf", "0", "0"}},
      {"lsetxattr", {"P", "user.x", "buf", "0", "0"}},
      {"listxattr", {"P", "buf", "0"}},
      {"llistxattr", {"P", "buf", "0"}},
      {"removexattr", {"P", "user.x"}},
      {"lremovexattr", {"P", "user.x"}},
      {"inotify_add_watch", {"0", "P", "0"}},
      {"name_to_handle_at", {"cwd", "P", "buf", "buf", "0"}},
      {"mkdtemp", {"P"}},
      {"glob", {"P", "0", "0", "buf"}, nullptr, "0", false},
      {"glob64", {"P", "0", "0", "buf"}, nullptr, "0", false},
      {"realpath", {"P", "buf"}},
      {"__realpath_chk", {"P", "buf", "4096"}},
      {"canonicalize_file_name", {"P"}},
      {"readlink", {"P", "buf", "16"}},
      {"__readlink_chk", {"P", "buf", "16", "4096"}},
      {"readlinkat", {"cwd", "P", "buf", "16"}},
      {"__readlinkat_chk", {"cwd", "P", "buf", "16", "4096"}},
  };
#ifdef SHM_TEST_TIME64_ROUTES
  routes.insert(routes.end(), {{"__stat64_time64", {"P", "buf"}},
                               {"__lstat64_time64", {"P", "buf"}},
                               {"__fstatat64_time64", {"cwd", "P", "buf", "0"}},
                               {"__utime64", {"P", "buf"}},
                               {"__utimes64", {"P", "buf"}},
                               {"__lutimes64", {"P", "buf"}},
                               {"__utimensat64", {"cwd", "P", "buf", "0"}},
                               {"__futimesat64", {"cwd", "P", "buf"}},
                               {"__glob64_time64", {"P", "0", "0", "buf"}, nullptr, "0", false}});
#endif
  const std::string plain = "/tmp/" + tag + "-";
  for (const auto &[p, q, p_reached, q_reached] : {std::tuple{generic(), generic("b"), moved(), moved("b")},
                                                   std::tuple{plain + "a", plain + "b", plain + "a", plain + "b"}}) {
    SCOPED_TRACE(p);
    std::vector<std::string> args;
    std::string expected_out, expected_record;
    for (const Route &route : routes) {
      args.insert(args.end(), {"raw", route.name, std::to_string(route.args.size())});
      expected_record += route.reaches != nullptr ? route.reaches : route.name;
      for (const std::string &arg : route.args) {
        args.push_back(arg == "P" ? p : arg == "Q" ? q : arg);
        if (arg == "P" || arg == "Q")
          expected_record += " " + (!route.moves ? (arg == "P" ? p : q) : arg == "P" ? p_reached : q_reached);
      }
      expected_record += "\n";
      expected_out += route.name + std::string(" ret=") + route.ret + " errno=4242\n";
    }
    auto result = harness::run(wide_client(args));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The client reads every result as a long: an int -1 is read as either,
    // as the architecture leaves the upper half.
    for (size_t at; (at = result.out.find("ret=4294967295 ")) != std::string::npos;)
      result.out.replace(at, 15, "ret=-1 ");
    EXPECT_EQ(result.out, expected_out);
    EXPECT_EQ(recorded(), expected_record);
    unlink(recorded_path().c_str());
  }
}

// Only a moved name of this process's own instance is shown back, and only
// as the generic name that moves to it.
TEST_F(Wide, OnlyThisInstancesMovedNamesAreShownBack) {
  // An instance of this process alone: one folder's name ends at "shm-".
  const std::string me = "e" + std::to_string(getpid()), snap = "/dev/shm/snap." + me;
  const std::string mine = snap + ".shm-" + tag, shown = "/dev/shm/shm-" + tag;
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      // folder, as getcwd must show it, inside the snap or not
      {mine + "-d", shown + "-d", true},
      {mine + "-d/sub", shown + "-d/sub", true},
      {mine + "-d", mine + "-d", false},
      {snap + "x.shm-" + tag, snap + "x.shm-" + tag, true},
      {snap.substr(0, snap.size() - 1) + ".shm-" + tag, snap.substr(0, snap.size() - 1) + ".shm-" + tag, true},
      {snap + ".shm" + tag, snap + ".shm" + tag, true},
      {snap + ".shm-", snap + ".shm-", true},
  };
  for (const auto &[folder, expected, in_snap] : cases) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) << strerror(errno);
    Child child = wide_client({"raw", "chdir", "1", folder, "getcwd"});
    child.preload_after.clear();
    child.env = {{"SNAP_INSTANCE_NAME", me}};
    if (!in_snap)
      child.env.clear();
    const auto result = harness::run(child);
    EXPECT_EQ(result.out, "chdir ret=0 errno=4242\ngetcwd " + expected + "\n");
  }
  for (auto it = cases.rbegin(); it != cases.rend(); ++it)
    rmdir(std::get<0>(*it).c_str());
}

// A name relative to a directory descriptor moves when that directory is
// /dev/shm, and is handed on as it is anywhere else; the caller's descriptor
// reaches libc either way, not AT_FDCWD.
TEST_F(Wide, RelativePathsMoveOnlyInDevShm) {
  const std::string relative = "shm-" + tag + "-a", create = flags(O_RDWR | O_CREAT);
  for (const auto &[folder, reached] :
       {std::pair<std::string, std::string>{"/dev/shm", moved().substr(9)}, {"/tmp", relative}}) {
    SCOPED_TRACE(folder);
    auto result = harness::run(
        wide_client({"call", "openat", folder, relative, create, "0600", "call", "unlinkat", folder, relative, "0"}));
    EXPECT_EQ(result.err.empty(), folder != "/dev/shm") << result.err;
    EXPECT_EQ(result.out.find("ret=-1"), std::string::npos) << result.out;
    int open_dir = -1, unlink_dir = -1;
    char open_path[256] = "", unlink_path[256] = "";
    ASSERT_EQ(sscanf(recorded().c_str(), "openat %d %255s %*d %*o\nunlinkat %d %255s", &open_dir, open_path,
                     &unlink_dir, unlink_path),
              4)
        << recorded();
    EXPECT_GE(open_dir, 3);
    EXPECT_GE(unlink_dir, 3);
    EXPECT_EQ(open_path, reached);
    EXPECT_EQ(unlink_path, reached);
    EXPECT_FALSE(harness::exists(moved()));
    EXPECT_FALSE(harness::exists(folder + "/" + relative));
    unlink(recorded_path().c_str());
  }
}

// The generated characters come back into the caller's template, so that its
// own later unlink or open of the template reaches the file that was made.
TEST_F(Wide, TemporaryFilesAreMadeUnderTheMovedNameAndTheTemplateFilledIn) {
  const std::string cloexec = flags(O_CLOEXEC);
  const std::vector<std::vector<std::string>> calls = {
      {"mkstemp", generic("XXXXXX")},
      {"mkstemp64", generic("XXXXXX")},
      {"mkostemp", generic("XXXXXX"), cloexec},
      {"mkostemp64", generic("XXXXXX"), cloexec},
      {"mkstemps", generic("XXXXXX.t"), "2"},
      {"mkstemps64", generic("XXXXXX.t"), "2"},
      {"mkostemps", generic("XXXXXX.t"), "2", cloexec},
      {"mkostemps64", generic("XXXXXX.t"), "2", cloexec},
  };
  for (const auto &call : calls) {
    SCOPED_TRACE(call[0]);
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), call.begin(), call.end());
    auto result = harness::run(wide_client(args));
    const size_t at = result.out.find("template=");
    ASSERT_NE(at, std::string::npos) << result.out;
    EXPECT_EQ(result.out.rfind(call[0] + " ret=fd errno=", 0), 0u) << result.out;
    const std::string filled = result.out.substr(at + 9, result.out.size() - at - 10);
    ASSERT_EQ(filled.size(), call[1].size());
    EXPECT_EQ(filled.find("XXXXXX"), std::string::npos) << filled;
    const std::string moved_file = "/dev/shm/snap." + instance + ".shm-" + filled.substr(13);
    EXPECT_TRUE(harness::exists(moved_file)) << moved_file;
    EXPECT_FALSE(harness::exists(filled));
    std::string expected = call[0] + " /dev/shm/snap." + instance + ".shm-" + call[1].substr(13);
    for (size_t i = 2; i < call.size(); ++i)
      expected += " " + call[i];
    EXPECT_EQ(recorded(), expected + "\n");
    // The caller's template, as filled in, now reaches the file.
    auto removed = harness::run(wide_client({"unlink", filled}));
    EXPECT_EQ(removed.out, "unlink ret=0 errno=4242\n");
    EXPECT_FALSE(harness::exists(moved_file));
    unlink(recorded_path().c_str());
  }
}

// libc refuses a template without XXXXXX and leaves it alone; so must the
// copy-back, even when the template cannot be written at all.
TEST_F(Wide, RefusedTemplatesAreNeverWritten) {
  const std::string einval = std::to_string(EINVAL);
  for (const char *name :
       {"mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "mkstemps", "mkstemps64", "mkostemps", "mkostemps64"}) {
    auto result = harness::run(wide_client({"readonly-template", name}));
    EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
    EXPECT_EQ(result.out, std::string(name) + " ret=-1 errno=" + einval + " template=/dev/shm/shm-no-placeholder\n");
  }
}

// The wide library looks at the path first: only shared-memory names read
// the environment or write lines, also outside a snap.
TEST_F(Wide, OnlySharedMemoryNamesAreReported) {
  const std::string long_plain = "/tmp/" + std::string(4090, 'l');
  Child child = wide_client({"open2", "/etc/hosts", flags(O_RDONLY), "call", "shm_open", "/sem.x", flags(O_RDONLY), "0",
                             "open2", long_plain, flags(O_RDONLY), "open2", generic(), flags(O_RDONLY)});
  outside_snap(child);
  auto result = harness::run(child);
  EXPECT_EQ(result.err, not_set_line);
  child.env.push_back({"SNAP_INSTANCE_NAME", instance});
  EXPECT_EQ(harness::run(child).err, redirected_lines("open", moved(), generic(), -1));
}

TEST_F(Wide, FortifiedFormsKeepLibcsChecks) {
  // __open_2 refuses O_CREAT without a mode by aborting, moved or not.
  for (const std::string &path : {generic(), "/tmp/" + tag + "-x"}) {
    auto result = harness::run(wide_client({"call", "__open_2", path, flags(O_RDWR | O_CREAT)}));
    EXPECT_EQ(result.exit_code, -1) << path;
    EXPECT_NE(result.err.find("without mode"), std::string::npos) << result.err;
    EXPECT_FALSE(harness::exists(moved()));
  }
}

TEST_F(Wide, NullPathsAndMissingDefinitionsAsForOpen) {
  auto reopened = harness::run(wide_client({"call", "freopen", "NULL", "r"}));
  EXPECT_EQ(reopened.out.rfind("freopen ret=stream", 0), 0u) << reopened.out;
  EXPECT_EQ(recorded(), "freopen (null) r\n");
  if (harness::sanitized())
    return;
  Child child = wide_client({"call", "fopen", generic(), "w", "call", "shm_open", object(), flags(O_RDWR | O_CREAT),
                             "0600", "call", "mkstemp", generic("XXXXXX")});
  child.preload_before = {SHM_TEST_NO_DLSYM_LIB};
  child.preload_after.clear();
  auto result = harness::run(child);
  const std::string enosys = "errno=" + std::to_string(ENOSYS);
  EXPECT_EQ(result.out, "fopen ret=null " + enosys + "\nshm_open ret=-1 " + enosys + "\nmkstemp ret=-1 " + enosys +
                            " template=" + generic("XXXXXX") + "\n");
}

TEST_F(Wide, ReachesAProgramBuiltTheDistributionWay) {
  const std::vector<std::string> args = {
      SHM_TEST_DISTRO_CLIENT, "create", generic(), "read", generic(), "write", generic(), "unlink", generic()};
  for (const bool wide : {false, true}) {
    Child child = wide ? wide_client({}) : client({});
    child.args = args;
    auto result = harness::run(child);
    // The default library moves only the unlink, which then misses the file.
    EXPECT_EQ(result.out,
              std::string("create ok\nread ok\nwrite ok\nunlink ") + (wide ? "ok" : strerror(ENOENT)) + "\n")
        << "wide: " << wide;
    const std::string reached = wide ? moved() : generic();
    // g++'s fortified open with flags it cannot see is __open64_2; clang's
    // headers leave it open64.
    const std::string read_line = SHM_TEST_FORTIFIED_OPEN ? "__open64_2 " + reached + " " + flags(O_RDONLY)
                                                          : "open64 " + reached + " " + flags(O_RDONLY) + " 0";
    EXPECT_EQ(recorded(), "open64 " + reached + " " + flags(O_RDWR | O_CREAT) + " 600\n" + read_line + "\nfopen64 " +
                              reached + " w\nunlink " + moved() + "\n")
        << "wide: " << wide;
    if (wide) {
      EXPECT_FALSE(harness::exists(moved()));
    }
    unlink(generic().c_str());
    unlink(recorded_path().c_str());
  }
}

// Every kind of path call on files under generic names gives, through the
// wide library, exactly what it gives bare when those names are real: the
// program cannot tell that its files were moved. Nothing under a generic
// name reaches the kernel. The client is built plainly, the distribution way
// (fortified, 64-bit offsets), as for glibc before 2.33 (__xstat and
// __xmknod), and on 32-bit targets with 64-bit time.
TEST_F(Wide, ARoundTripSeesItsFilesUnderTheNamesItUsed) {
  for (const char *program : {SHM_TEST_ROUNDTRIPS}) {
    SCOPED_TRACE(program);
    const std::string prefix = generic("rt");
    // A sanitizer's glob, preloaded ahead of the library, mishandles
    // GLOB_DOOFFS, so under one the client leaves offsets out.
    const std::vector<std::string> args = {program, prefix, harness::sanitized() ? "no-offsets" : "offsets"};
    Child bare;
    bare.args = args;
    bare.preload = false;
    const auto expected = harness::run(bare);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    ASSERT_NE(expected.out.find("getcwd ret=0 errno=0 " + prefix + "-d\n"), std::string::npos) << expected.out;

    Child child = wide_client({});
    child.env = {{"SNAP_INSTANCE_NAME", instance}};
    child.preload_after.clear();
    child.args = args;
    const std::string trace = recorded_path() + ".trace";
    const bool traced = harness::trace_file_calls(child, trace);
    const auto result = harness::run(child);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected.out);
    if (traced) {
      EXPECT_NE(harness::traced_calls_naming(trace, moved("rt")), "");
      EXPECT_EQ(harness::traced_calls_naming(trace, "/dev/shm/shm-"), "");
      unlink(trace.c_str());
    }
  }
}

// Programs nobody here wrote, through the routes the default library misses.
class WideRealPrograms : public RealPrograms {
protected:
  WideRealPrograms() { library = SHM_TEST_WIDE_LIBRARY; }

  // Runs `args` twice with WORK and TMPDIR naming a folder that exists: bare
  // on the moved name, and through the wide library on the generic name. The
  // outputs must be the same once the moved name reads as the generic one,
  // and no generic name may reach the kernel.
  void expect_as_bare_on_the_moved_tree(const std::vector<std::string> &args) {
    const std::string work = generic("work"), moved_work = moved("work");
    ASSERT_EQ(mkdir(moved_work.c_str(), 0700), 0);
    Child bare;
    bare.args = args;
    bare.preload = false;
    bare.env = {{"WORK", moved_work}, {"TMPDIR", moved_work}};
    auto expected = harness::run(bare);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    for (size_t at; (at = expected.out.find(moved_work)) != std::string::npos;)
      expected.out.replace(at, moved_work.size(), work);

    Child child = in_snap(args);
    child.env.insert(child.env.end(), {{"WORK", work}, {"TMPDIR", work}});
    const std::string trace = recorded_path() + ".trace";
    const bool traced = harness::trace_file_calls(child, trace);
    const auto result = harness::run(child);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected.out);
    if (traced) {
      EXPECT_NE(harness::traced_calls_naming(trace, moved_work), "");
      EXPECT_EQ(harness::traced_calls_naming(trace, "/dev/shm/shm-"), "");
      unlink(trace.c_str());
    }
    rmdir(moved_work.c_str());
  }
};

TEST_F(WideRealPrograms, PythonWorksInATemporaryFolderUnderAGenericName) {
  if (!harness::exists("/usr/bin/python3"))
    GTEST_SKIP() << "no /usr/bin/python3";
  expect_as_bare_on_the_moved_tree({"/usr/bin/python3", "-c", R"(
import os, pathlib, shutil, tempfile
with tempfile.TemporaryDirectory() as d:
    print(os.path.dirname(d) == os.environ["TMPDIR"], os.path.dirname(d))
    src = pathlib.Path(d, "src")
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f.txt").write_text("hi")
    os.symlink(src / "sub" / "f.txt", src / "link")
    shutil.copytree(src, pathlib.Path(d, "copy"), symlinks=True)
    shutil.move(str(pathlib.Path(d, "copy")), str(pathlib.Path(d, "moved")))
    for root, dirs, files in sorted(os.walk(d)):
        print(os.path.relpath(root, d), sorted(dirs), sorted(files))
    print(sorted(str(p.relative_to(d)) for p in pathlib.Path(d).glob("**/*.txt")))
    # (The folder's own name is made up afresh on each run.)
    shown = lambda path: str(path).replace(d, "D")
    print(shown(os.readlink(pathlib.Path(d, "moved", "link"))), shown(pathlib.Path(d, "moved", "link").resolve()))
    os.chdir(pathlib.Path(d, "moved", "sub"))
    print(shown(os.getcwd()), pathlib.Path("f.txt").read_text(), shown(os.path.abspath("f.txt")))
    os.chdir("/")
    shutil.rmtree(src)
    print(sorted(os.listdir(d)))
print(os.path.exists(d))
)"});
}

TEST_F(WideRealPrograms, CoreutilsWorkOnATreeUnderAGenericName) {
  expect_as_bare_on_the_moved_tree({"bash", "-ec", R"(
mkdir "$WORK/a" "$WORK/a/b"
echo one > "$WORK/a/b/f"
cp -a "$WORK/a" "$WORK/c"
mv "$WORK/c" "$WORK/d"
ln -s "$WORK/d/b/f" "$WORK/link"
readlink "$WORK/link"; cat "$WORK/link"; realpath "$WORK/link"
tar -C "$WORK" -cf "$WORK/t.tar" a
mkdir "$WORK/x"; tar -C "$WORK/x" -xf "$WORK/t.tar"
find "$WORK" | sort
stat -c '%F %a %s' "$WORK/x/a/b/f"
cd "$WORK/d/b"; pwd; /bin/pwd
cd /
rm -r "$WORK/a" "$WORK/d" "$WORK/x" "$WORK/link" "$WORK/t.tar"
ls -A "$WORK"
)"});
}

TEST_F(WideRealPrograms, Python) {
  if (!harness::exists("/usr/bin/python3"))
    GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script = R"(
import os, sys, tempfile
from multiprocessing import shared_memory
generic, moved, tag, instance = sys.argv[1:5]
with open(generic, "w") as f: f.write("py")
fd = os.open(generic + "-os", os.O_RDWR | os.O_CREAT, 0o600); os.close(fd)
memory = shared_memory.SharedMemory(name="shm-" + tag + "-m", create=True, size=16)
print(os.path.exists("/dev/shm/snap." + instance + ".shm-" + tag + "-m"), os.path.exists("/dev/shm/shm-" + tag + "-m"))
memory.close(); memory.unlink()
fd, name = tempfile.mkstemp(dir="/dev/shm", prefix="shm-" + tag + "-t"); os.close(fd)
print(os.path.exists("/dev/shm/snap." + instance + "." + os.path.basename(name)), os.path.exists(name))
os.unlink(name)
)";
  auto result = run({"/usr/bin/python3", "-c", script, generic(), moved(), tag, instance});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The program sees its files under the names it used, and the moved names
  // themselves pass untouched.
  EXPECT_EQ(result.out, "True True\nTrue True\n");
  EXPECT_EQ(harness::read_file(moved()), "py");
  EXPECT_TRUE(harness::exists(moved("a-os")));
  EXPECT_FALSE(harness::exists(generic()));
}

TEST_F(WideRealPrograms, PerlAndCoreutils) {
  auto perl = run({"perl", "-e", "open(my $f, '>', $ARGV[0]) or die $!; print $f 'pl'; close $f", generic()});
  EXPECT_EQ(perl.exit_code, 0) << perl.err;
  EXPECT_EQ(harness::read_file(moved()), "pl");

  auto copied = run({"cp", "/etc/hostname", generic("cp")});
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(harness::read_file(moved("cp")), harness::read_file("/etc/hostname"));

  auto teed = run({"bash", "-c", "echo tee | tee " + generic("tee") + " >/dev/null"});
  EXPECT_EQ(teed.exit_code, 0) << teed.err;
  EXPECT_EQ(harness::read_file(moved("tee")), "tee\n");

  auto removed = run({"rm", generic(), generic("cp")});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(harness::exists(moved()));
  EXPECT_FALSE(harness::exists(moved("cp")));

  // find reads the generic name from the directory, and rm removes the moved
  // file by it; in a /dev/shm of its own, where no other test's files come
  // and go meanwhile.
  if (harness::private_shm_available()) {
    Child finder = in_snap({"bash", "-c",
                            "echo tee > " + generic("tee") +
                                "; find /dev/shm -maxdepth 1 -name '*-tee' -print -exec rm {} +; ls -A /dev/shm"});
    finder.private_shm = true;
    const auto found = harness::run(finder);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, generic("tee") + "\n");
  }
}

} // namespace

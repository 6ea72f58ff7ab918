// The built library preloaded into real processes: what reaches libc and the
// file system, what the caller gets back, and what is written to stderr.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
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
  std::erase_if(child.env, [](const auto &variable) { return variable.first == "SNAP_INSTANCE_NAME"; });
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

TEST_F(Preloaded, WithoutMemoryForTheNewPathTheCallPassesUnchanged) {
  if (harness::sanitized())
    GTEST_SKIP() << "the sanitizer runtime owns malloc";
  Child child = client({"open3", generic(), flags(O_RDWR | O_CREAT), "0600", "unlink", generic()});
  const size_t rewritten_len = instance.size() + generic().size() + 7;
  child.env.push_back({"SHM_TEST_FAIL_MALLOC", std::to_string(rewritten_len)});
  child.preload_before = {SHM_TEST_FAIL_MALLOC_LIB};
  auto result = harness::run(child);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(recorded(), "open " + generic() + " " + flags(O_RDWR | O_CREAT) + " 600\nunlink " + generic() + "\n");
  EXPECT_EQ(result.out.find("ret=-1"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("unlink ret=0 errno=4242"), std::string::npos) << result.out;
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
  harness::Result run(std::vector<std::string> args) const {
    Child child;
    child.args = std::move(args);
    child.env = {{"SNAP_INSTANCE_NAME", instance}};
    return harness::run(child);
  }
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

TEST_F(RealPrograms, PythonRemovesTheMovedName) {
  if (!harness::exists("/usr/bin/python3"))
    GTEST_SKIP() << "no /usr/bin/python3";
  touch(moved());
  auto result = run({"/usr/bin/python3", "-c", "import os, sys; os.unlink(sys.argv[1])", generic()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(harness::exists(moved()));
}

} // namespace

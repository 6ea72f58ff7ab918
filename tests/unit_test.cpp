// In-process tests of the pure parts: the path rewrite, the snap identity and
// the diagnostic channel.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shm_marigold.h"

namespace {

// Points standard error at a file (or at another file such as /dev/full) for
// the life of the object.
class Stderr {
public:
  explicit Stderr(const char *target = nullptr) {
    char name[] = "/tmp/shm-marigold-unit-XXXXXX";
    const int fd = target ? open(target, O_WRONLY) : mkstemp(name);
    path_ = target ? "" : name;
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~Stderr() {
    restore();
    if (!path_.empty())
      unlink(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

private:
  void restore() {
    if (saved_ < 0)
      return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Sets the library's variables for one test and puts them back afterwards.
class Environment : public ::testing::Test {
protected:
  static constexpr const char *names[] = {"SNAP_INSTANCE_NAME", "SNAP_NAME", "SHM_MARIGOLD_DEBUG"};
  void SetUp() override {
    for (const char *name : names) {
      const char *value = getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(names[i], saved_[i]->c_str(), 1);
      else
        unsetenv(names[i]);
    }
  }
  static void set(const char *name, const char *value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

private:
  std::vector<std::optional<std::string>> saved_;
};

std::optional<std::string> rewrite(const std::string &snapname, const std::string &pathname) {
  char *rewritten = redirect_shm(snapname.c_str(), pathname.c_str());
  if (rewritten == nullptr)
    return std::nullopt;
  std::string result = rewritten;
  free(rewritten);
  return result;
}

struct RewriteCase {
  const char *snapname;
  std::string pathname;
  std::optional<std::string> expected;
};

class Rewrite : public Environment, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(Rewrite, MovesExactlyTheSharedMemoryNames) {
  const RewriteCase &c = GetParam();
  set("SHM_MARIGOLD_DEBUG", "");
  Stderr err;
  EXPECT_EQ(rewrite(c.snapname, c.pathname), c.expected);
  EXPECT_EQ(err.text(), "") << "only an overlong path is reported";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Rewrite,
    ::testing::Values(
        RewriteCase{"editor", "/dev/shm/shm-AbC1", "/dev/shm/snap.editor.shm-AbC1"},
        RewriteCase{"editor", "/dev/shm/shm-a/b", "/dev/shm/snap.editor.shm-a/b"},
        RewriteCase{"editor", "/dev/shm/shm-x", "/dev/shm/snap.editor.shm-x"},
        // Every byte of the suffix is kept, so distinct names stay distinct.
        RewriteCase{"editor", "/dev/shm/shm- x", "/dev/shm/snap.editor.shm- x"},
        RewriteCase{"editor", "/dev/shm/shm-a b", "/dev/shm/snap.editor.shm-a b"},
        RewriteCase{"editor", "/dev/shm/shm-a\tb\n", "/dev/shm/snap.editor.shm-a\tb\n"},
        RewriteCase{"editor", "/dev/shm/shm-\xff\x01%s%n", "/dev/shm/snap.editor.shm-\xff\x01%s%n"},
        RewriteCase{"editor", "/dev/shm/shm-/../x", "/dev/shm/snap.editor.shm-/../x"},
        RewriteCase{"", "/dev/shm/shm-a", "/dev/shm/snap..shm-a"},
        RewriteCase{"my-app_1", "/dev/shm/shm-a", "/dev/shm/snap.my-app_1.shm-a"},
        RewriteCase{"editor", "/dev/shm/shm-", std::nullopt}, RewriteCase{"editor", "/dev/shm/shm", std::nullopt},
        RewriteCase{"editor", "/dev/shm/SHM-a", std::nullopt}, RewriteCase{"editor", "/dev/shm/sem.x", std::nullopt},
        RewriteCase{"editor", "/run/shm/shm-a", std::nullopt}, RewriteCase{"editor", "/dev/shm//shm-a", std::nullopt},
        RewriteCase{"editor", " /dev/shm/shm-a", std::nullopt}, RewriteCase{"editor", "shm-a", std::nullopt},
        RewriteCase{"editor", "", std::nullopt}, RewriteCase{"editor", "/dev/shm/snap.editor.shm-a", std::nullopt}));

// The length rule counts instance + path + 7 bytes, the new path's buffer.
class LengthLimit : public Environment {
protected:
  static std::string path_for(const std::string &prefix, size_t buffer_size, const std::string &snapname) {
    return prefix + std::string(buffer_size - 7 - snapname.size() - prefix.size(), 'x');
  }
};

TEST_F(LengthLimit, AcceptsAFullPageAndRefusesOneByteMore) {
  set("SHM_MARIGOLD_DEBUG", "");
  const std::string path = path_for("/dev/shm/shm-", 4096, "editor");
  Stderr err;
  const auto moved = rewrite("editor", path);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->size(), 4095u);
  EXPECT_EQ(*moved, "/dev/shm/snap.editor.shm-" + path.substr(13));
  EXPECT_EQ(err.text(), "");
}

TEST_F(LengthLimit, RefusesEveryOverlongPathWithAMessage) {
  set("SHM_MARIGOLD_DEBUG", "");
  for (const std::string prefix : {"/dev/shm/shm-", "/tmp/"}) {
    for (const size_t size : {4097, 4200, 9000}) {
      const std::string path = path_for(prefix, size, "editor");
      Stderr err;
      EXPECT_EQ(rewrite("editor", path), std::nullopt);
      EXPECT_EQ(err.text(), "SHM_MARIGOLD_WRAP: path too long, ignoring: " + path + "\n");
    }
  }
  // The instance name counts as much as the path.
  Stderr err;
  EXPECT_EQ(rewrite(std::string(4084, 'i'), "/dev/shm/shm-a"), std::nullopt);
  EXPECT_NE(err.text(), "");
}

TEST_F(LengthLimit, IsSilentWithoutTheSwitch) {
  Stderr err;
  EXPECT_EQ(rewrite("editor", path_for("/dev/shm/shm-", 4097, "editor")), std::nullopt);
  EXPECT_EQ(err.text(), "");
}

struct IdentityCase {
  const char *instance_name;
  const char *snap_name;
  const char *expected;
};

class Identity : public Environment, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, PrefersTheInstanceNameWhenSet) {
  const IdentityCase &c = GetParam();
  set("SNAP_INSTANCE_NAME", c.instance_name);
  set("SNAP_NAME", c.snap_name);
  const char *snapname = get_snap_name();
  ASSERT_NE(snapname, nullptr);
  EXPECT_STREQ(snapname, c.expected);
  // Borrowed from the environment, not copied.
  EXPECT_EQ(snapname, getenv(c.instance_name ? "SNAP_INSTANCE_NAME" : "SNAP_NAME"));
}

INSTANTIATE_TEST_SUITE_P(Variables, Identity,
                         ::testing::Values(IdentityCase{"editor_two", "editor", "editor_two"},
                                           IdentityCase{"", "editor", ""}, IdentityCase{"editor", nullptr, "editor"},
                                           IdentityCase{nullptr, "editor", "editor"}, IdentityCase{nullptr, "", ""}));

TEST_F(Environment, NoSnapNameIsNullAndReportedOnEveryCall) {
  EXPECT_EQ(get_snap_name(), nullptr);
  set("SHM_MARIGOLD_DEBUG", "1");
  Stderr err;
  EXPECT_EQ(get_snap_name(), nullptr);
  EXPECT_EQ(get_snap_name(), nullptr);
  const std::string line = "SHM_MARIGOLD_WRAP: SNAP_NAME and SNAP_INSTANCE_NAME not set\n";
  EXPECT_EQ(err.text(), line + line);
}

TEST_F(Environment, DebugWritesTaggedLinesOnlyWithTheSwitch) {
  {
    Stderr err;
    debug("hidden %d", 1);
    EXPECT_EQ(err.text(), "");
  }
  set("SHM_MARIGOLD_DEBUG", "");
  Stderr err;
  debug("[open post-call] redirected_path=%s ret=0x%x", "/dev/shm/snap.e.shm-a", static_cast<unsigned>(-1));
  debug("plain");
  EXPECT_EQ(err.text(), "SHM_MARIGOLD_WRAP: [open post-call] redirected_path=/dev/shm/snap.e.shm-a ret=0xffffffff\n"
                        "SHM_MARIGOLD_WRAP: plain\n");
}

TEST_F(Environment, DebugLeavesErrnoAsItFoundIt) {
  set("SHM_MARIGOLD_DEBUG", "");
  for (const char *target : {"/dev/full", "/dev/null"}) {
    Stderr err(target);
    errno = 4242;
    debug("a line that %s", target);
    EXPECT_EQ(errno, 4242) << target;
  }
}

TEST_F(Environment, DebugLinesFromManyThreadsStayWhole) {
  set("SHM_MARIGOLD_DEBUG", "");
  constexpr int threads = 8, lines = 300;
  Stderr err;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < lines; ++i)
          debug("thread %d line %d %s", t, i, "padding-padding-padding-padding");
      });
  }
  std::istringstream text(err.text());
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) {
    int t = -1, i = -1;
    char tail[64] = "";
    ASSERT_EQ(sscanf(line.c_str(), "SHM_MARIGOLD_WRAP: thread %d line %d %63s", &t, &i, tail), 3) << line;
    ASSERT_STREQ(tail, "padding-padding-padding-padding") << line;
  }
  EXPECT_EQ(count, threads * lines);
}

} // namespace

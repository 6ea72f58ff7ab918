// SPDX-License-Identifier: MIT
// In-process tests of the code that needs no preloading: the path rewrite, the snap identity and
// the diagnostic channel.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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
  // mkstemp replaces the XXXXXX in name in place, so path_ is taken only after the call. With a
  // target, path_ stays empty, which keeps the destructor from unlinking a file such as /dev/full.
  explicit Stderr(const char *target = nullptr) {
    char name[] = "/tmp/shm-marigold-unit-XXXXXX";
    const int fd = target ? open(target, O_WRONLY) : mkstemp(name);
    path_ = target ? "" : name;
    // The original descriptor is duplicated before dup2 replaces descriptor 2; in the other order
    // there would be nothing left to restore. Descriptor 2 then keeps the file open on its own, so
    // fd can be closed.
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~Stderr() {
    restore();
    if (!path_.empty())
      unlink(path_.c_str());
  }
  // Ends the capture before reading: whatever is written to standard error after this call goes to
  // the original descriptor. A test that needs another capture makes a new object. It reads the
  // file named by path_, so it has a use only for objects made without a target.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

private:
  // Runs from text() and again from the destructor. Setting saved_ to -1 makes the second run do
  // nothing; otherwise it would use a descriptor number that is already closed and may by then
  // belong to something else.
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

// What printf makes of the same format and arguments, under the tag.
template <typename... Args> std::string printf_line(const char *fmt, Args... args) {
  // Has to hold the longest text a test formats. That is "%s and %s" with two paths of 5013 bytes,
  // 10031 in all. A longer text would be cut by snprintf, and the resize to its full length would
  // fill the tail with zeros.
  std::string text(16384, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // snprintf returns the length without the terminating zero, so the resize leaves exactly the
  // formatted text.
  text.resize(static_cast<size_t>(snprintf(text.data(), text.size(), fmt, args...)));
#pragma GCC diagnostic pop
  return "SHM_MARIGOLD_WRAP: " + text + "\n";
}

// Sets the library's variables for one test and puts them back afterwards.
class Environment : public ::testing::Test {
protected:
  // TearDown pairs these with saved_ by index, so SetUp must push one entry for each name, in this
  // order.
  static constexpr const char *names[] = {"SNAP_INSTANCE_NAME", "SNAP_NAME", "SHM_MARIGOLD_DEBUG"};
  // Each value is copied into a string before unsetenv, since the pointer from getenv need not
  // outlive the change. Every test on this fixture therefore begins with no snap name and the
  // diagnostic switch off.
  void SetUp() override {
    for (const char *name : names) {
      const char *value = getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  // A variable that was absent is removed, not set to an empty string: the tests treat an empty
  // value as set, both for the names and for the switch.
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(names[i], saved_[i]->c_str(), 1);
      else
        unsetenv(names[i]);
    }
  }
  // Null removes the variable, while "" sets it to an empty value. The tests rely on the
  // difference, as set("SHM_MARIGOLD_DEBUG", "") turns the diagnostics on.
  static void set(const char *name, const char *value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

private:
  std::vector<std::optional<std::string>> saved_;
};

// An environment of the given entries, as the library's view of it.
class Entries {
public:
  // The pointers are taken from storage_ after the strings have moved into it, and storage_ must
  // not change afterwards. A copy of the object would hold pointers into the strings of the one it
  // was copied from.
  explicit Entries(std::vector<std::string> entries) : storage_(std::move(entries)) {
    for (std::string &entry : storage_)
      pointers_.push_back(entry.data());
    // The list ends with a null pointer, as environ does.
    pointers_.push_back(nullptr);
  }
  // The view is made from a pointer into this object, so the Entries must outlive it.
  shm::Environment view() { return shm::Environment{pointers_.data()}; }

private:
  std::vector<std::string> storage_;
  std::vector<char *> pointers_;
};

// The moved form of `pathname` inside the snap `snapname`, built into a buffer
// of exactly the size the plan gives, or nothing when it stays. The process's
// own diagnostic switch decides whether lines are written.
std::optional<std::string> rewrite(const std::string &snapname, const std::string &pathname,
                                   shm::Form form = shm::Form::path, bool path_first = false) {
  // The snap name comes from this private list, not from the process's variables, so a test can
  // pass any instance name, the empty one included, without calling set.
  std::vector<std::string> entries = {"SNAP_INSTANCE_NAME=" + snapname};
  if (getenv("SHM_MARIGOLD_DEBUG") != nullptr)
    entries.push_back("SHM_MARIGOLD_DEBUG=");
  Entries env(entries);
  shm::Environment view = env.view();
  // The order is a template argument, so a run-time flag has to choose between two instantiations.
  // Tests pass path_first to check that both give the same answer.
  const shm::Rewrite plan = path_first ? shm::redirect_shm<true>(view, pathname.c_str(), form)
                                       : shm::redirect_shm<false>(view, pathname.c_str(), form);
  if (plan.size() == 0)
    return std::nullopt;
  // Eight '#' bytes after the planned size act as a guard. For "/dev/shm/shm-x" in "editor" the
  // result has 26 characters, so the plan gives 27 with the terminating zero, and bytes 27 to 34
  // must still be '#' after the write.
  std::string buffer(plan.size() + 8, '#');
  shm::write_redirected(plan, buffer.data());
  EXPECT_EQ(buffer.substr(plan.size()), std::string(8, '#')) << "written past the planned size";
  EXPECT_EQ(buffer[plan.size() - 1], '\0') << "the size counts the terminating zero";
  // Reading up to the first zero drops the guard bytes. It also makes a stray zero inside the path
  // show up as a result that is too short.
  return std::string(buffer.c_str());
}

// An expected value of nullopt means that the path must be left alone.
struct RewriteCase {
  const char *snapname;
  std::string pathname;
  std::optional<std::string> expected;
};

// Not to be confused with shm::Rewrite, the plan type that rewrite() uses by its qualified name.
class Rewrite : public Environment, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(Rewrite, MovesExactlyTheSharedMemoryNames) {
  const RewriteCase &c = GetParam();
  set("SHM_MARIGOLD_DEBUG", "");
  // The switch is on during both calls, so a line written for an ordinary path in either order
  // fails the test.
  Stderr err;
  EXPECT_EQ(rewrite(c.snapname, c.pathname), c.expected);
  EXPECT_EQ(rewrite(c.snapname, c.pathname, shm::Form::path, true), c.expected) << "path first";
  EXPECT_EQ(err.text(), "") << "only an overlong path is reported";
}

// A moved path gets "snap.", the instance and "." straight after /dev/shm/. The cases that stay
// fix the edges of the match: at least one byte must follow "shm-", case and slashes count, the
// match starts at the first byte, and a path already moved is not moved again. The percent signs
// check that a name is never taken as a format.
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
  // The 7 is "snap." and "." plus the terminating zero. For 4096 and "editor" the path has 4096 -
  // 7 - 6 = 4083 characters; moving adds 12, giving 4095 and the zero. buffer_size must be at
  // least 7 plus the lengths of snapname and prefix, or the unsigned subtraction wraps round.
  static std::string path_for(const std::string &prefix, size_t buffer_size, const std::string &snapname) {
    return prefix + std::string(buffer_size - 7 - snapname.size() - prefix.size(), 'x');
  }
};

TEST_F(LengthLimit, AcceptsAFullPageAndRefusesOneByteMore) {
  set("SHM_MARIGOLD_DEBUG", "");
  // A byte under the page and the full page.
  for (const size_t size : {4095, 4096}) {
    const std::string path = path_for("/dev/shm/shm-", size, "editor");
    Stderr err;
    const auto moved = rewrite("editor", path);
    ASSERT_TRUE(moved.has_value()) << size;
    // size includes the terminating zero, which the string's length does not.
    EXPECT_EQ(moved->size(), size - 1);
    // 13 is the length of "/dev/shm/shm-", so what is compared after the new prefix is the filling
    // alone.
    EXPECT_EQ(*moved, "/dev/shm/snap.editor.shm-" + path.substr(13));
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(LengthLimit, RefusesEveryOverlongPathWithAMessage) {
  set("SHM_MARIGOLD_DEBUG", "");
  // "/tmp/" is no shared memory path and would stay in any case, yet the message is expected for
  // it too: with path_first off, the length is judged whatever the prefix.
  for (const std::string prefix : {"/dev/shm/shm-", "/tmp/"}) {
    for (const size_t size : {4097, 4200, 9000}) {
      const std::string path = path_for(prefix, size, "editor");
      Stderr err;
      EXPECT_EQ(rewrite("editor", path), std::nullopt);
      EXPECT_EQ(err.text(), "SHM_MARIGOLD_WRAP: path too long, ignoring: " + path + "\n");
    }
  }
  // The instance name counts as much as the path: at the page, and a byte
  // over it.
  const std::string path = "/dev/shm/shm-a";
  // 4096 - 7 - 14 = 4075 bytes of instance name fill the page exactly; 4076 go one over.
  const size_t longest = 4096 - 7 - path.size();
  EXPECT_TRUE(rewrite(std::string(longest, 'i'), path).has_value());
  Stderr err;
  EXPECT_EQ(rewrite(std::string(longest + 1, 'i'), path), std::nullopt);
  EXPECT_NE(err.text(), "");
}

// SetUp has removed the switch, and rewrite() then leaves it out of its own entries. The path is
// still refused; only the message goes.
TEST_F(LengthLimit, IsSilentWithoutTheSwitch) {
  Stderr err;
  EXPECT_EQ(rewrite("editor", path_for("/dev/shm/shm-", 4097, "editor")), std::nullopt);
  EXPECT_EQ(err.text(), "");
}

struct NameCase {
  std::string name;
  std::optional<std::string> expected;
};

class ShmName : public Environment, public ::testing::WithParamInterface<NameCase> {};

// shm_open's names follow the same rule as the files they stand for:
// /dev/shm/NAME after the leading slashes.
TEST_P(ShmName, MovesTheNamesOfSharedMemoryFiles) {
  // The expected names have no leading slash: however many the caller gave, the moved object name
  // begins at "snap.".
  EXPECT_EQ(rewrite("editor", GetParam().name, shm::Form::shm_object, true), GetParam().expected);
}

// "/dev/shm/shm-a" stays because, once its slash is dropped, the name begins with "dev/" and not
// with "shm-".
INSTANTIATE_TEST_SUITE_P(Names, ShmName,
                         ::testing::Values(NameCase{"/shm-AbC1", "snap.editor.shm-AbC1"},
                                           NameCase{"shm-AbC1", "snap.editor.shm-AbC1"},
                                           NameCase{"///shm-a b", "snap.editor.shm-a b"},
                                           NameCase{"/shm-a/b", "snap.editor.shm-a/b"}, NameCase{"/shm-", std::nullopt},
                                           NameCase{"/sem.a", std::nullopt}, NameCase{"/", std::nullopt},
                                           NameCase{"", std::nullopt}, NameCase{"/dev/shm/shm-a", std::nullopt},
                                           NameCase{"/snap.editor.shm-a", std::nullopt}));

// substr(9) takes "/dev/shm/" off a path of 4083 characters, and the slash put in front makes a
// name of 4075. The slash is not counted by the rule, so the name that fits still stands for a
// full page, and the other for one byte more.
TEST_F(LengthLimit, CountsAnObjectNameAsItsPathUnderDevShm) {
  set("SHM_MARIGOLD_DEBUG", "");
  // /dev/shm/ + name must fit exactly as the open route's path would.
  const std::string fits = "/" + path_for("/dev/shm/shm-", 4096, "editor").substr(9);
  const std::string over = "/" + path_for("/dev/shm/shm-", 4097, "editor").substr(9);
  Stderr err;
  EXPECT_EQ(rewrite("editor", fits, shm::Form::shm_object, true), "snap.editor." + fits.substr(1));
  EXPECT_EQ(rewrite("editor", over, shm::Form::shm_object, true), std::nullopt);
  // The message quotes the name as the caller passed it, with its slash and without /dev/shm/.
  EXPECT_EQ(err.text(), "SHM_MARIGOLD_WRAP: path too long, ignoring: " + over + "\n");
}

TEST(RestoreSuffix, CopiesTheFilledInCharactersBack) {
  char templ[] = "/dev/shm/shm-XXXXXX.tmp";
  // Both names have the same bytes from "shm-" on, as moving only inserts "snap.editor.". The six
  // characters that replaced XXXXXX thus go back to the same places in the shorter template, and
  // ".tmp" stays as it was.
  shm::restore_shm_suffix(templ, "/dev/shm/snap.editor.shm-a1B2c3.tmp");
  EXPECT_STREQ(templ, "/dev/shm/shm-a1B2c3.tmp");
  char bare[] = "/dev/shm/shm-";
  shm::restore_shm_suffix(bare, "/dev/shm/snap.editor.shm-");
  EXPECT_STREQ(bare, "/dev/shm/shm-");
  // A template that libc left as it was is not written at all: here it lies
  // in read-only memory, and a write would fault.
  static const char refused[] = "/dev/shm/shm-no-placeholder";
  shm::restore_shm_suffix(const_cast<char *>(refused), "/dev/shm/snap.editor.shm-no-placeholder");
  EXPECT_STREQ(refused, "/dev/shm/shm-no-placeholder");
}

// A moved name of the given instance is recognised, and only that; what
// it lacks removed after /dev/shm/ is the name that moved there.
TEST(MovedName, IsRecognisedForItsOwnInstanceOnly) {
  const std::vector<std::pair<std::string, const char *>> cases = {
      {"/dev/shm/snap.editor.shm-a", "/dev/shm/shm-a"},
      {"/dev/shm/snap.editor.shm-a/b c", "/dev/shm/shm-a/b c"},
      {"/dev/shm/snap.editor.shm-", nullptr}, // /dev/shm/shm- alone never moves
      {"/dev/shm/snap.editor.shm", nullptr},
      {"/dev/shm/snap.editor.shmx", nullptr},
      {"/dev/shm/snap.editorx.shm-a", nullptr}, // another instance
      {"/dev/shm/snap.edit.shm-a", nullptr},
      {"/dev/shm/snap..shm-a", nullptr},
      {"/dev/shm/shm-a", nullptr},
      {"/run/shm/snap.editor.shm-a", nullptr},
      {"dev/shm/snap.editor.shm-a", nullptr},
      {"", nullptr},
  };
  for (const auto &[name, generic] : cases) {
    SCOPED_TRACE(name);
    // The result is the number of bytes to take out after /dev/shm/, or 0 when the name is not a
    // moved one. For "/dev/shm/snap.editor.shm-a" it is 12, the length of "snap.editor.", so
    // joining the first 9 bytes to those from 21 on gives /dev/shm/shm-a.
    const size_t extra = shm::moved_extra("editor", name.c_str(), name.size());
    EXPECT_EQ(extra != 0, generic != nullptr);
    if (generic != nullptr) {
      EXPECT_EQ(name.substr(0, 9) + name.substr(9 + extra), generic);
    }
  }
  // Only the bytes given count: a name cut short is not a moved name.
  EXPECT_EQ(shm::moved_extra("editor", "/dev/shm/snap.editor.shm-a", 25), 0u);
  // An empty instance has its own moved names.
  EXPECT_EQ(shm::moved_extra("", "/dev/shm/snap..shm-a", 20), 6u);
}

struct LookupCase {
  const char *what;
  std::vector<std::string> entries;
  const char *snap_name; // null: outside a snap
  bool debugging;
};

// The three names mean exactly what getenv makes of them.
TEST(Lookup, ReadsTheEnvironmentAsGetenvDoes) {
  // The names with shared prefixes check that an entry counts only when the whole name is followed
  // directly by '='.
  const std::vector<LookupCase> cases = {
      {"instance wins", {"SNAP_NAME=snap", "SNAP_INSTANCE_NAME=inst"}, "inst", false},
      {"first entry wins", {"SNAP_INSTANCE_NAME=one", "SNAP_INSTANCE_NAME=two", "SNAP_NAME=x"}, "one", false},
      {"snap name alone", {"HOME=/root", "SNAP_NAME=editor", "SNAP_NAME=other"}, "editor", false},
      {"empty value is a value", {"SNAP_INSTANCE_NAME=", "SNAP_NAME=editor", "SHM_MARIGOLD_DEBUG="}, "", true},
      {"no equals sign", {"SNAP_INSTANCE_NAME", "SNAP_NAME", "SHM_MARIGOLD_DEBUG"}, nullptr, false},
      {"shared prefixes",
       {"SNAP_NAMES=a", "SNAP_INSTANCE_NAME_X=b", "SHM_MARIGOLD_DEBUGGER=c", "SNAP=d", "S", "SNAP_", "SNAP_I"},
       nullptr,
       false},
      {"switch before the names", {"SHM_MARIGOLD_DEBUG=1", "X=y", "SNAP_INSTANCE_NAME=late"}, "late", true},
      {"nothing", {}, nullptr, false},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Asked in either order, over one pass.
    for (const bool switch_first : {false, true}) {
      // Each order gets a fresh list and view, so nothing found by the first round can help the
      // second.
      Entries entries(c.entries);
      shm::Environment env = entries.view();
      // The false is only a filler: when the switch is not asked first, the check below calls
      // debugging() after snap_name() and ignores this value.
      const bool debugging = switch_first ? shm::debugging(env) : false;
      const char *name = shm::snap_name(env);
      EXPECT_EQ(switch_first ? debugging : shm::debugging(env), c.debugging);
      if (c.snap_name == nullptr)
        EXPECT_EQ(name, nullptr);
      else
        EXPECT_STREQ(name, c.snap_name);
    }
  }
  // After clearenv, environ itself is null.
  shm::Environment cleared{nullptr};
  // A null list must read as an empty one: no name and no diagnostics, without following the
  // pointer.
  EXPECT_EQ(shm::snap_name(cleared), nullptr);
  EXPECT_FALSE(shm::debugging(cleared));
}

// The wrappers' lines are the bytes that printf made of their formats.
TEST_F(Environment, LinesOfTheWrappersAreTheirFormatsAsPrintfWritesThem) {
  // The long path takes the pre-call line past 4096 bytes, so a line that long is compared too.
  const std::string path(5000, 'p');
  Stderr err;
  // The switch is unset in this test and the lines are still expected: these functions write
  // without asking it, so their callers have to.
  shm::line_pre_call("open", "/dev/shm/snap.e.shm-a", path.c_str());
  shm::line_post_call("open", "/dev/shm/snap.e.shm-a", 0xffffffffu);
  shm::line_post_call("unlink", "r", 0u);
  // The casts settle the argument type: a pointer is printed as %p would, an unsigned value as
  // 0x%x would. The text for a null pointer is taken from printf itself below, not spelled out
  // here.
  shm::line_post_call("fopen", "r", static_cast<const void *>(nullptr));
  shm::line_post_call("fopen", "r", reinterpret_cast<const void *>(uintptr_t{0x5a4b2a0}));
  EXPECT_EQ(err.text(),
            printf_line("[open pre-call] redirected_path=%s (from path=%s)", "/dev/shm/snap.e.shm-a", path.c_str()) +
                printf_line("[open post-call] redirected_path=%s ret=0x%x", "/dev/shm/snap.e.shm-a", 0xffffffffu) +
                printf_line("[unlink post-call] redirected_path=%s ret=0x%x", "r", 0u) +
                printf_line("[fopen post-call] redirected_path=%s ret=%p", "r", nullptr) +
                printf_line("[fopen post-call] redirected_path=%s ret=%p", "r",
                            reinterpret_cast<void *>(uintptr_t{0x5a4b2a0})));
}

// A null name leaves that variable unset, whereas "" sets it to an empty value.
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

// An instance name that is set but empty still wins over SNAP_NAME, so the second case expects ""
// and not "editor".
INSTANTIATE_TEST_SUITE_P(Variables, Identity,
                         ::testing::Values(IdentityCase{"editor_two", "editor", "editor_two"},
                                           IdentityCase{"", "editor", ""}, IdentityCase{"editor", nullptr, "editor"},
                                           IdentityCase{nullptr, "editor", "editor"}, IdentityCase{nullptr, "", ""}));

TEST_F(Environment, NoSnapNameIsNullAndReportedOnEveryCall) {
  // This call runs with the switch off. The later calls must report all the same, so neither the
  // switch nor the missing name may be remembered from here.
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
    // The block ends this capture before the next one starts, so that the second object saves the
    // real standard error.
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

// The caller must have set the switch, or debug writes nothing. The arguments are formatted twice,
// so they must give the same text both times; %n and %m are tested separately for that reason.
template <typename... Args> void expect_like_printf(const char *fmt, Args... args) {
  const std::string expected = printf_line(fmt, args...);
  Stderr err;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  debug(fmt, args...);
#pragma GCC diagnostic pop
  EXPECT_EQ(err.text(), expected) << fmt;
}

// debug formats without stdio, one conversion at a time: every conversion
// must come out as printf would write it.
TEST_F(Environment, DebugFormatsAsPrintfDoes) {
  set("SHM_MARIGOLD_DEBUG", "");
  // volatile keeps the compiler from seeing that the argument is null, which it could otherwise
  // diagnose or optimise on. What a null string looks like, with or without a precision, is left
  // to printf.
  const char *volatile null_string = nullptr;
  const std::string long_path = "/dev/shm/shm-" + std::string(5000, 'p');
  expect_like_printf("[open post-call] redirected_path=%s ret=0x%x", "/dev/shm/snap.e.shm-a",
                     static_cast<unsigned>(-1));
  expect_like_printf("plain, 100%% literal");
  expect_like_printf("%d %i %5d|%-5d|%05d %+d % d %x %X %#x %o %u", -3, 4, 42, 42, 42, 42, 42, 255, 255, 255, 8, 7u);
  // The last three values do not fit their types and must be cut down as printf does it: 300 as
  // %hhd gives 300 - 256 = 44, and 70000 as %hd or %hu gives 70000 - 65536 = 4464.
  expect_like_printf("%ld %lu %lld %llx %zu %zd %jd %td %hhd %hd %hu", -1L, 2UL, -3LL, 0xabcLL, size_t{4}, ssize_t{-5},
                     intmax_t{6}, ptrdiff_t{-7}, 300, 70000, 70000);
  // A precision of -1 given through the star counts as no precision, so the last "ab" is printed
  // whole.
  expect_like_printf("%s|%10s|%-10s|%.2s|%*s|%-*s|%.*s|%.*s", "abc", "abc", "abc", "abc", 6, "ab", 6, "ab", 1, "ab", -1,
                     "ab");
  // A negative width given through the star means left alignment: -6 with 1 prints the digit and
  // five spaces. The precision 3 with the value 3 prints 003.
  expect_like_printf("%*d|%-*d|%.*d", -6, 1, 4, 2, 3, 3);
  expect_like_printf("%s %.3s %.8s %10s", null_string, null_string, null_string, null_string);
  expect_like_printf("%c%c %p %e %f %.3g %a %Lf %10.4f", 'o', 'k', reinterpret_cast<void *>(0x1234), 1.5, -2.25, 1e-7,
                     0.5, 3.0L, 3.14159);
  expect_like_printf("%ls %lc", L"wide", L'w');
  expect_like_printf("%2$s then %1$s", "first", "second");
  expect_like_printf("%s and %s", long_path.c_str(), long_path.c_str());
  // The precision ends the second path after 4000 of its 5013 bytes, so the cut falls inside a
  // long argument.
  expect_like_printf("%s%.4000s", long_path.c_str(), long_path.c_str());
}

TEST_F(Environment, DebugCountsAndNamesErrorsAsPrintfDoes) {
  set("SHM_MARIGOLD_DEBUG", "");
  Stderr err;
  int count = -1;
  long long wide_count = -1;
  // errno is set after Stderr is made, because the calls in its constructor may change it, and
  // directly before debug, whose %m reads it.
  errno = ENOENT;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  debug("%s%n %m%lln", "abcd", &count, &wide_count);
#pragma GCC diagnostic pop
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(count, 4) << "the tag is not counted";
  // The 5 is "abcd" and the space; the text that %m wrote is counted after it.
  EXPECT_EQ(wide_count, static_cast<long long>(5 + strlen(strerror(ENOENT))));
  EXPECT_EQ(err.text(), std::string("SHM_MARIGOLD_WRAP: abcd ") + strerror(ENOENT) + "\n");
}

// Lines that fit the buffer go out in one write, so they cannot interleave
// with other threads' lines; longer ones in pieces that add up to the line.
TEST_F(Environment, DebugWritesEachLineInOneWriteWhenItFits) {
  set("SHM_MARIGOLD_DEBUG", "");
  // A datagram socket keeps the bounds of each write, so every message received below is exactly
  // one write by debug. A file or a stream would run them together.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  const int saved = dup(2);
  dup2(pair[0], 2);
  const std::string middling(900, 'm'), long_path = "/dev/shm/shm-" + std::string(6000, 'p');
  debug("short %d", 1);
  debug("%s", middling.c_str());
  debug("path too long, ignoring: %s", long_path.c_str());
  // Standard error is put back before any check can fail and leave the test early.
  dup2(saved, 2);
  close(saved);
  close(pair[0]);
  std::vector<std::string> writes;
  for (char datagram[8192];;) {
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop instead of
    // blocking. The buffer of 8192 bytes would hold even the whole long line of 6058, so no piece
    // is cut.
    const ssize_t length = recv(pair[1], datagram, sizeof datagram, MSG_DONTWAIT);
    if (length < 0)
      break;
    writes.emplace_back(datagram, static_cast<size_t>(length));
  }
  close(pair[1]);
  // Two short lines in one write each, and at least two pieces for the long one.
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0], "SHM_MARIGOLD_WRAP: short 1\n");
  EXPECT_EQ(writes[1], "SHM_MARIGOLD_WRAP: " + middling + "\n");
  std::string rest;
  for (size_t i = 2; i < writes.size(); ++i)
    rest += writes[i];
  EXPECT_EQ(rest, "SHM_MARIGOLD_WRAP: path too long, ignoring: " + long_path + "\n");
}

TEST_F(Environment, DebugLeavesErrnoAsItFoundIt) {
  set("SHM_MARIGOLD_DEBUG", "");
  // Writing to /dev/full fails with ENOSPC and writing to /dev/null succeeds, so errno must
  // survive both outcomes.
  for (const char *target : {"/dev/full", "/dev/null"}) {
    Stderr err(target);
    // Set only after Stderr is made, as opening and duplicating descriptors may change errno.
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
    // The writers are joined inside this block, so all lines are in the file before text() reads
    // it.
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < lines; ++i)
          debug("thread %d line %d %s", t, i, "padding-padding-padding-padding");
      });
    for (auto &writer : writers)
      writer.join();
  }
  std::istringstream text(err.text());
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) {
    int t = -1, i = -1;
    char tail[64] = "";
    // A line broken by another thread's output fails this pattern or the check of its tail; a lost
    // or split line also shows in the final count of 8 * 300 = 2400. The limit of 63 leaves room
    // in tail for the terminating zero.
    ASSERT_EQ(sscanf(line.c_str(), "SHM_MARIGOLD_WRAP: thread %d line %d %63s", &t, &i, tail), 3) << line;
    ASSERT_STREQ(tail, "padding-padding-padding-padding") << line;
  }
  EXPECT_EQ(count, threads * lines);
}

} // namespace

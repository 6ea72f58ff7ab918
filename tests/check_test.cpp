// The packager's command on real files: the system's programs, programs and
// libraries built here (static, cross-built, shared) and files that are not
// programs at all.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check_paths.h"
#include "elf_reader.h"
#include "harness.h"
#include "routes.h"

namespace {

harness::Result check(std::vector<std::string> args) {
  harness::Child child;
  child.args = {CHECK_COMMAND};
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.preload = false;
  return harness::run(child);
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<std::uint8_t> bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempFile {
public:
  explicit TempFile(const std::string &content) {
    char name[] = "/tmp/shm-marigold-check-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      if (write(fd, content.data(), content.size()) < 0)
        path_.clear();
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

struct ProgramCase {
  std::string file;
  bool default_covers;
  std::string default_says; // part of the default library's line
};

// What the README's coverage table shows, for the system's own programs.
TEST(Check, SystemProgramsAsEachLibraryReachesThem) {
  const std::vector<ProgramCase> cases = {
      {"/usr/bin/cat", true, "covered by the default library (moves open)"},
      {"/usr/bin/rm", false, "not covered by the default library: it does not move openat, unlinkat"},
      {"/usr/bin/python3", false, "it does not move __open64_2, fopen64, open64"},
  };
  for (const ProgramCase &c : cases) {
    if (!harness::exists(c.file))
      continue;
    SCOPED_TRACE(c.file);
    auto by_default = check({c.file});
    EXPECT_EQ(by_default.exit_code, c.default_covers ? 0 : 1) << by_default.err;
    EXPECT_TRUE(contains(by_default.out, c.default_says)) << by_default.out;
    EXPECT_EQ(std::count(by_default.out.begin(), by_default.out.end(), '\n'), 1);
    auto wide = check({"--library", "wide", c.file});
    EXPECT_EQ(wide.exit_code, 0) << wide.out;
    EXPECT_TRUE(contains(wide.out, c.file + ": covered by the wide library (moves ")) << wide.out;
  }
  // Routes on paths that neither library moves are named, verdict unchanged.
  auto rm = check({"--library=wide", "/usr/bin/rm"});
  EXPECT_TRUE(contains(rm.out, "; also acts on paths through ")) << rm.out;
  EXPECT_TRUE(contains(rm.out, "lstat")) << rm.out;
}

TEST(Check, FilesBuiltHere) {
  for (const std::string library : {"default", "wide"}) {
    auto result = check({"--library", library, CHECK_FIXTURE_STATIC});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              std::string(CHECK_FIXTURE_STATIC) + ": not covered, statically linked: LD_PRELOAD cannot reach it\n");
  }
  auto shared = check({CHECK_FIXTURE_LIB});
  EXPECT_EQ(shared.exit_code, 1);
  EXPECT_EQ(shared.out,
            std::string(CHECK_FIXTURE_LIB) + ": not covered by the default library: it does not move fopen\n");
  EXPECT_EQ(check({"--library", "wide", CHECK_FIXTURE_LIB}).out,
            std::string(CHECK_FIXTURE_LIB) + ": covered by the wide library (moves fopen)\n");
  // Our own libraries import no file routes of their own.
  EXPECT_EQ(check({CHECK_DEFAULT_LIBRARY, CHECK_WIDE_LIBRARY}).exit_code, 0);
}

// 32-bit armhf and big-endian s390x read as well as the host's own files.
TEST(Check, ProgramsOfOtherArchitecturesBuiltWithLargeFileOffsets) {
  std::vector<std::string> fixtures;
  std::stringstream list(CHECK_FIXTURES_CROSS);
  for (std::string item; std::getline(list, item, ';');)
    fixtures.push_back(item);
  if (fixtures.empty())
    GTEST_SKIP() << "no cross compiler installed";
  for (const std::string &fixture : fixtures) {
    SCOPED_TRACE(fixture);
    auto by_default = check({fixture});
    EXPECT_EQ(by_default.exit_code, 1);
    EXPECT_EQ(by_default.out, fixture + ": not covered by the default library: it does not move fopen64, open64 "
                                        "(moves unlink)\n");
    auto wide = check({"--library", "wide", fixture});
    EXPECT_EQ(wide.out, fixture + ": covered by the wide library (moves fopen64, open64, unlink)\n");
  }
}

TEST(Check, FilesThatCannotBeReadAreNamedAndTheRestStillReported) {
  const TempFile text("#!/bin/sh\necho not a program\n");
  const std::vector<std::uint8_t> program = bytes_of("/usr/bin/cat");
  ASSERT_GT(program.size(), 200u);
  const TempFile truncated(std::string(program.begin(), program.begin() + 200));
  const TempFile empty("");
  auto result = check({text.path(), "/nonexistent/program", "/usr/bin/cat", truncated.path(), "/tmp", empty.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "/usr/bin/cat: covered by the default library (moves open)\n");
  EXPECT_TRUE(contains(result.err, text.path() + ": not an ELF file")) << result.err;
  EXPECT_TRUE(contains(result.err, "/nonexistent/program: No such file or directory")) << result.err;
  EXPECT_TRUE(contains(result.err, truncated.path() + ": truncated")) << result.err;
  EXPECT_TRUE(contains(result.err, "/tmp: Is a directory")) << result.err;
  EXPECT_TRUE(contains(result.err, empty.path() + ": not an ELF file")) << result.err;
}

TEST(Check, Usage) {
  auto help = check({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.out, "statically linked")) << help.out;
  for (const auto &args : std::vector<std::vector<std::string>>{{}, {"--library", "all", "/usr/bin/cat"}, {"--wat"}}) {
    auto result = check(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(contains(result.err, "usage: shm-marigold-check")) << result.err;
  }
}

// The checker's tables are what the built libraries really export.
TEST(Routes, AreWhatEachLibraryExports) {
  for (const auto &[file, library] : {std::pair{CHECK_DEFAULT_LIBRARY, check::Library::default_library},
                                      std::pair{CHECK_WIDE_LIBRARY, check::Library::wide}}) {
    const check::ElfImports read = check::read_elf(bytes_of(file));
    ASSERT_EQ(read.status, check::ElfStatus::ok) << read.problem;
    std::set<std::string> exported(read.defined.begin(), read.defined.end());
    exported.erase("debug");
    exported.erase("get_snap_name");
    const auto &routes = check::moved_routes(library);
    EXPECT_EQ(exported, std::set<std::string>(routes.begin(), routes.end())) << file;
  }
}

// Every prefix of a real file is read without fault (the sanitizer builds
// catch any read past it) and is still taken for ELF.
TEST(Elf, EveryPrefixOfARealFile) {
  const std::vector<std::uint8_t> program = bytes_of(CHECK_FIXTURE_LIB);
  ASSERT_EQ(check::read_elf(program).status, check::ElfStatus::ok);
  for (size_t length = 0; length < program.size(); length += length < 256 ? 1 : 97) {
    const std::vector<std::uint8_t> prefix(program.begin(), program.begin() + static_cast<long>(length));
    const check::ElfStatus status = check::read_elf(prefix).status;
    EXPECT_EQ(status == check::ElfStatus::not_elf, length < 4) << length;
  }
}

} // namespace

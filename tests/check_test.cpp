// SPDX-License-Identifier: MIT
// The packager's command on real files: the system's programs, programs and
// libraries built here (static, cross-built, shared) and files that are not
// programs at all.
#include <dlfcn.h>
#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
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

// The command run by bash, which first applies `setup` (a limit, a
// redirection) to it: `bash -c 'SETUP; exec checker "$@"'`.
harness::Result check_under(const std::string &setup, std::vector<std::string> args, int timeout_seconds = 60) {
  harness::Child child;
  child.args = {"bash", "-c", setup + "; exec \"$0\" \"$@\"", CHECK_COMMAND};
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.preload = false;
  child.timeout_seconds = timeout_seconds;
  return harness::run(child);
}

// A folder of the test's own, removed with everything in it afterwards.
class TempDir {
public:
  TempDir() {
    char name[] = "/tmp/shm-marigold-check-dir-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void copy_file(const std::string &from, const std::string &to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to);
}

// A small shared library whose `symbols` dynamic symbols all name the same
// string of `name_length` bytes: a reader that copies each name needs
// symbols * name_length bytes for a file of a few hundred kilobytes.
std::string many_symbols_file(size_t symbols, size_t name_length) {
  const std::string names = std::string(1, '\0') + std::string(name_length, 'n') + std::string(1, '\0');
  const std::string section_names = std::string("\0.dynsym\0.dynstr\0.shstrtab\0", 27);
  const size_t table = sizeof(Elf64_Ehdr), table_size = (symbols + 1) * sizeof(Elf64_Sym);
  const size_t strings = table + table_size, shstrings = strings + names.size();
  const size_t headers = (shstrings + section_names.size() + 7) / 8 * 8;
  std::string file(headers + 4 * sizeof(Elf64_Shdr), '\0');
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shoff = headers;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 4;
  header.e_shstrndx = 3;
  memcpy(file.data(), &header, sizeof header);
  for (size_t i = 1; i <= symbols; ++i) {
    Elf64_Sym symbol{};
    symbol.st_name = 1;
    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    memcpy(file.data() + table + i * sizeof symbol, &symbol, sizeof symbol);
  }
  file.replace(strings, names.size(), names);
  file.replace(shstrings, section_names.size(), section_names);
  const Elf64_Shdr sections[4] = {
      {},
      {1, SHT_DYNSYM, SHF_ALLOC, 0, table, table_size, 2, 1, 8, sizeof(Elf64_Sym)},
      {9, SHT_STRTAB, SHF_ALLOC, 0, strings, names.size(), 0, 0, 1, 0},
      {17, SHT_STRTAB, 0, 0, shstrings, section_names.size(), 0, 0, 1, 0},
  };
  memcpy(file.data() + headers, sections, sizeof sections);
  return file;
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
      {"/usr/bin/rm", false,
       "not covered by the default library: it does not move faccessat, fstatat, lstat, openat, "
       "unlinkat (moves open)"},
      {"/usr/bin/python3", false, "it does not move __open64_2, __realpath_chk, accept, accept4, access, bind, "},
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
  if (harness::exists("/usr/bin/python3")) {
    auto python = check({"--library=wide", "/usr/bin/python3"});
    EXPECT_TRUE(contains(python.out, "; also acts on paths through dlopen, syscall, which neither")) << python.out;
  }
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

struct HostileCase {
  std::string what, file;
  int exit_code;
  std::string says; // what the command printed after the path, on out or err
};

// Files that once hung the command, exhausted its memory or got the wrong
// verdict; each run with a timeout and, unless a sanitizer reserves its
// shadow memory, an address-space limit far below what a copy would need.
TEST(Check, HostileAndUnusualFiles) {
  const TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  { std::ofstream sparse(dir / "sparse"); }
  ASSERT_EQ(truncate((dir / "sparse").c_str(), 2L << 30), 0);
  write_file(dir / "many-symbols.so", many_symbols_file(10000, 100000));
  const std::vector<HostileCase> cases = {
      {"FIFO", dir / "fifo", 2, ": not a regular file"},
      {"device", "/dev/zero", 2, ": not a regular file"},
      {"2 GiB sparse file", dir / "sparse", 2, ": not an ELF file"},
      {"crafted names", dir / "many-symbols.so", 0, ": covered by the default library"},
      {"library without libc", CHECK_FIXTURE_NOSTDLIB, 0, ": covered by the default library (moves open)"},
      {"static program", CHECK_FIXTURE_STATIC, 1, ": not covered, statically linked: LD_PRELOAD cannot reach it"},
      {"static-pie program", CHECK_FIXTURE_STATIC_PIE, 1, ": not covered, statically linked"},
      {"object file", CHECK_FIXTURE_OBJECT, 2, ": not a program or shared library"},
  };
  const std::string limit = harness::sanitized() ? "true" : "ulimit -v 300000";
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check_under(limit, {c.file}, 30);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_TRUE(contains(result.out + result.err, c.file + c.says)) << result.out << result.err;
  }
}

// A 32-bit big-endian library (s390 in 31-bit mode), read on any host.
TEST(Check, ThirtyTwoBitBigEndianLibrary) {
  if (std::string(CHECK_FIXTURE_31BIT).empty())
    GTEST_SKIP() << "no s390x cross compiler installed";
  EXPECT_EQ(check({CHECK_FIXTURE_31BIT}).out,
            std::string(CHECK_FIXTURE_31BIT) + ": covered by the default library (moves open)\n");
}

// A stage as a packager has one: programs, libraries, scripts, data and links.
class Stage : public ::testing::Test {
protected:
  void SetUp() override {
    copy_file("/usr/bin/cat", dir / "usr/bin/cat");
    copy_file("/usr/bin/rm", dir / "usr/bin/rm");
    copy_file(CHECK_FIXTURE_LIB, dir / "usr/lib/plugins/deep/libfixture.so");
    write_file(dir / "bin/run.sh", "#!/bin/sh\nexec cat \"$@\"\n");
    write_file(dir / "share/data.txt", "data\n");
    std::filesystem::create_symlink("cat", dir / "usr/bin/cat-link");
    std::filesystem::create_symlink("usr/lib", dir / "lib"); // not followed
  }
  const TempDir dir;
};

TEST_F(Stage, IsJudgedWholeByFolder) {
  const std::string root = dir.path();
  auto by_default = check({root});
  EXPECT_EQ(by_default.exit_code, 1) << by_default.err;
  EXPECT_EQ(by_default.err, "");
  EXPECT_EQ(by_default.out, root + "/usr/bin/cat: covered by the default library (moves open)\n" + root +
                                "/usr/bin/cat-link: covered by the default library (moves open)\n" +
                                check({"/usr/bin/rm"}).out.replace(0, 11, root + "/usr/bin/rm") + root +
                                "/usr/lib/plugins/deep/libfixture.so: not covered by the default library: it does "
                                "not move fopen\n"
                                "4 files: 2 covered, 2 not covered, 3 skipped\n");
  auto wide = check({"--library", "wide", root + "/"});
  EXPECT_EQ(wide.exit_code, 0) << wide.out;
  EXPECT_TRUE(contains(wide.out, "\n4 files: 4 covered, 0 not covered, 3 skipped\n")) << wide.out;
  // Named on its own, a file that is not a program is an error, and so is
  // a script named beside a program.
  EXPECT_EQ(check({dir / "bin/run.sh"}).exit_code, 2);
  auto mixed = check({dir / "bin/run.sh", dir / "usr/bin/cat"});
  EXPECT_EQ(mixed.exit_code, 2);
  EXPECT_TRUE(contains(mixed.err, "run.sh: not an ELF file")) << mixed.err;
  EXPECT_TRUE(contains(mixed.out, "2 files: 1 covered, 0 not covered, 1 unreadable, 0 skipped")) << mixed.out;
}

TEST_F(Stage, AsJson) {
  auto result = check({"--library=wide", "--format", "json", dir.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["library"], "wide");
  EXPECT_EQ(document["counts"], nlohmann::json::parse(R"({"covered": 4, "not covered": 0, "statically linked": 0,
                                                          "skipped": 3, "unreadable": 0})"));
  ASSERT_EQ(document["files"].size(), 7u);
  std::map<std::string, nlohmann::json> files;
  for (const auto &file : document["files"])
    files[file["path"].get<std::string>().substr(dir.path().size())] = file;
  EXPECT_EQ(files["/usr/bin/cat"]["verdict"], "covered");
  EXPECT_EQ(files["/usr/bin/cat"]["moved"], nlohmann::json::array({"open"}));
  EXPECT_EQ(files["/usr/bin/cat"]["missed"], nlohmann::json::array());
  EXPECT_FALSE(files["/usr/bin/cat"].contains("error"));
  EXPECT_TRUE(contains(files["/usr/bin/rm"]["moved"].dump(), "\"unlinkat\"")) << files["/usr/bin/rm"];
  EXPECT_EQ(files["/usr/bin/rm"]["elsewhere"], nlohmann::json::array());
  EXPECT_EQ(files["/share/data.txt"]["verdict"], "skipped");
  EXPECT_EQ(files["/share/data.txt"]["error"], "not an ELF file");
  EXPECT_EQ(files["/lib"]["verdict"], "skipped");
  // By the default library, what it misses is named.
  const auto by_default = nlohmann::json::parse(check({"--format=json", dir / "usr/lib"}).out);
  EXPECT_EQ(by_default["files"][0]["verdict"], "not covered");
  EXPECT_EQ(by_default["files"][0]["missed"], nlohmann::json::array({"fopen"}));
  // A path that is not UTF-8 is still a JSON string.
  const std::string odd = dir / "usr/bin/\xff\xfe";
  copy_file("/usr/bin/cat", odd);
  const auto odd_document = nlohmann::json::parse(check({"--format", "json", odd}).out);
  EXPECT_EQ(odd_document["files"][0]["path"], dir / "usr/bin/\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Check, ReportsThatCannotBeWrittenAndTheVersion) {
  EXPECT_EQ(check_under("exec >/dev/full", {"/usr/bin/cat"}).exit_code, 2);
  EXPECT_EQ(check_under("exec >/dev/full", {"--format", "json", "/usr/bin/cat"}).exit_code, 2);
  auto version = check({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("shm-marigold-check ") + CHECK_VERSION + "\n");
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
  auto result = check({text.path(), "/nonexistent/program", "/usr/bin/cat", truncated.path(), empty.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "/usr/bin/cat: covered by the default library (moves open)\n"
                        "5 files: 1 covered, 0 not covered, 4 unreadable, 0 skipped\n");
  EXPECT_TRUE(contains(result.err, text.path() + ": not an ELF file")) << result.err;
  EXPECT_TRUE(contains(result.err, "/nonexistent/program: No such file or directory")) << result.err;
  EXPECT_TRUE(contains(result.err, truncated.path() + ": program header")) << result.err;
  EXPECT_TRUE(contains(result.err, empty.path() + ": not an ELF file")) << result.err;
  // Alone, a file that is not ELF is exit status 2 by itself.
  auto alone = check({text.path()});
  EXPECT_EQ(alone.exit_code, 2);
  EXPECT_EQ(alone.out, "");
}

TEST(Check, Usage) {
  auto help = check({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.out, "statically linked")) << help.out;
  for (const auto &args : std::vector<std::vector<std::string>>{
           {}, {"--library", "all", "/usr/bin/cat"}, {"--wat"}, {"--format=xml", "/usr/bin/cat"}, {"--library"}}) {
    auto result = check(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(contains(result.err, "usage: shm-marigold-check")) << result.err;
  }
  EXPECT_TRUE(contains(check({"--library=", "/usr/bin/cat"}).err, "--library needs a value: default or wide"));
}

// The checker's tables are what the built libraries really export.
TEST(Routes, AreWhatEachLibraryExports) {
  for (const auto &[file, library] : {std::pair{CHECK_DEFAULT_LIBRARY, check::Library::default_library},
                                      std::pair{CHECK_WIDE_LIBRARY, check::Library::wide}}) {
    std::set<std::string> exported;
    const check::ElfFile read = check::read_elf_file(file, [&](std::string_view name, bool defined) {
      if (defined)
        exported.emplace(name);
    });
    ASSERT_EQ(read.status, check::ElfStatus::ok) << read.problem;
    exported.erase("debug");
    exported.erase("get_snap_name");
    // The checker knows every architecture's routes; the library here
    // leaves out only those that this machine's libc does not have.
    std::set<std::string> expected;
    for (const std::string_view route : check::moved_routes(library))
      if (dlsym(RTLD_DEFAULT, std::string(route).c_str()) != nullptr)
        expected.emplace(route);
    EXPECT_EQ(exported, expected) << file;
  }
}

// Every prefix of a real file is read without fault (the sanitizer builds
// catch any read past it) and is still taken for ELF.
TEST(Elf, EveryPrefixOfARealFile) {
  const std::vector<std::uint8_t> program = bytes_of(CHECK_FIXTURE_LIB);
  const auto read = [&](size_t length) {
    return check::read_elf_memory(reinterpret_cast<const char *>(program.data()), length,
                                  [](std::string_view, bool) {});
  };
  ASSERT_EQ(read(program.size()).status, check::ElfStatus::ok);
  for (size_t length = 0; length < program.size(); length += length < 256 ? 1 : 97)
    EXPECT_EQ(read(length).status == check::ElfStatus::not_elf, length < 4) << length;
}

} // namespace

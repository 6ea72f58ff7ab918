// SPDX-License-Identifier: MIT
// The packager's command on files the tests build: small C programs and
// libraries, a C++ program, a Go-marked program, static, cross-built and
// crafted files, files the loader would reject, and staged trees with the
// libraries their programs load.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check_paths.h"
#include "elf_reader.h"
#include "file_set.h"
#include "folder.h"
#include "harness.h"
#include "routes.h"
#include "stage.h"

namespace {

harness::Child command(const std::vector<std::string> &args) {
  harness::Child child;
  child.args = {CHECK_COMMAND};
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.preload = false;
  return child;
}

harness::Result check(const std::vector<std::string> &args) { return harness::run(command(args)); }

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
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string folder_of(const std::string &path) { return std::filesystem::path(path).parent_path(); }

std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> parts;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ':');)
    parts.push_back(item);
  return parts;
}

std::string bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An ELF file made to order: one loadable segment holding everything, a
// dynamic segment, and the symbol count in the hash table of its kind (or,
// with `sections`, in a section header alone). Either class and byte order.
struct Crafted {
  bool is64 = true, big = false;
  unsigned machine = EM_X86_64, type = ET_DYN;
  bool interpreter = true;
  std::vector<std::string> needed, imports, exports;
  std::uint64_t flags_1 = 0, entry = 0;
  std::string rpath, runpath, soname;
  bool empty_runpath = false; // a DT_RUNPATH even when `runpath` is empty
  enum Hash { gnu, sysv, sections } hash = sysv;
  // A GNU hash table as the linker makes one: `buckets` buckets (none: a
  // single one, and a Bloom filter of all ones), the exports in bucket
  // order, and a Bloom filter of `bloom_words` words of the class's width.
  unsigned buckets = 0, bloom_words = 1, bloom_shift = 6;
};

// The GNU hash of a name (Bernstein's, h * 33 + c from 5381), as the ELF
// GNU hash section defines it.
std::uint32_t gnu_hash(const std::string &name) {
  std::uint32_t hash = 5381;
  for (const char c : name)
    hash = hash * 33 + static_cast<unsigned char>(c);
  return hash;
}

class Bytes {
public:
  explicit Bytes(bool big) : big_(big) {}
  void put(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
      data += static_cast<char>(value >> (8 * (big_ ? size - 1 - i : i)));
  }
  void align(std::size_t to) { data.resize((data.size() + to - 1) / to * to, '\0'); }
  std::string data;

private:
  bool big_;
};

std::string crafted(const Crafted &given) {
  Crafted c = given;
  if (c.hash == Crafted::gnu && c.buckets > 0)
    std::stable_sort(c.exports.begin(), c.exports.end(), [&](const std::string &a, const std::string &b) {
      return gnu_hash(a) % c.buckets < gnu_hash(b) % c.buckets;
    });
  const int word = c.is64 ? 8 : 4;
  const std::size_t ehdr = c.is64 ? 64 : 52, phent = c.is64 ? 56 : 32, syment = c.is64 ? 24 : 16;
  const std::size_t dynent = 2 * word, segments = c.interpreter ? 3 : 2;
  // Strings, each once.
  std::string strings(1, '\0');
  std::map<std::string, std::size_t> at;
  const auto name = [&](const std::string &text) {
    auto [it, added] = at.emplace(text, strings.size());
    if (added)
      strings += text + '\0';
    return it->second;
  };
  std::vector<std::pair<std::int64_t, std::string>> named;
  for (const std::string &library : c.needed)
    named.emplace_back(DT_NEEDED, library);
  if (!c.rpath.empty())
    named.emplace_back(DT_RPATH, c.rpath);
  if (!c.runpath.empty() || c.empty_runpath)
    named.emplace_back(DT_RUNPATH, c.runpath);
  if (!c.soname.empty())
    named.emplace_back(DT_SONAME, c.soname);
  std::vector<std::size_t> named_at, import_at, export_at;
  for (const auto &entry : named)
    named_at.push_back(name(entry.second));
  for (const std::string &symbol : c.imports)
    import_at.push_back(name(symbol));
  for (const std::string &symbol : c.exports)
    export_at.push_back(name(symbol));
  const std::string interpreter = "/lib/ld-crafted.so.1";
  // Layout: headers, interpreter, strings, symbols, hash, dynamic, sections.
  const std::size_t interp_at = ehdr + segments * phent;
  const std::size_t strings_at = interp_at + interpreter.size() + 1;
  const std::size_t symbols_at = (strings_at + strings.size() + 7) / 8 * 8;
  const std::size_t count = 1 + c.imports.size() + c.exports.size();
  const std::size_t hash_at = symbols_at + count * syment;
  const int hash_word = c.is64 && (c.machine == EM_S390) ? 8 : 4;
  const std::size_t hash_size =
      c.hash == Crafted::gnu
          ? 16 + (c.buckets > 0 ? c.bloom_words * word + 4 * c.buckets : word + 4) + 4 * c.exports.size()
      : c.hash == Crafted::sysv ? hash_word * (3 + count)
                                : 0;
  const std::size_t dynamic_at = (hash_at + hash_size + 7) / 8 * 8;
  std::vector<std::pair<std::int64_t, std::uint64_t>> dynamic;
  for (std::size_t i = 0; i < named.size(); ++i)
    dynamic.emplace_back(named[i].first, named_at[i]);
  dynamic.insert(dynamic.end(), {{DT_STRTAB, strings_at}, {DT_STRSZ, strings.size()}, {DT_SYMTAB, symbols_at}});
  if (c.hash != Crafted::sections)
    dynamic.emplace_back(c.hash == Crafted::gnu ? DT_GNU_HASH : DT_HASH, hash_at);
  if (c.flags_1 != 0)
    dynamic.emplace_back(DT_FLAGS_1, c.flags_1);
  dynamic.emplace_back(DT_NULL, 0);
  const std::size_t sections_at = dynamic_at + dynamic.size() * dynent;
  const std::size_t shent = c.is64 ? 64 : 40, shnum = c.hash == Crafted::sections ? 2 : 0;
  const std::size_t size = sections_at + shnum * shent;

  Bytes out(c.big);
  out.data = std::string(ELFMAG, SELFMAG);
  out.put(c.is64 ? ELFCLASS64 : ELFCLASS32, 1), out.put(c.big ? ELFDATA2MSB : ELFDATA2LSB, 1), out.put(EV_CURRENT, 1);
  out.data.resize(EI_NIDENT, '\0');
  out.put(c.type, 2), out.put(c.machine, 2), out.put(EV_CURRENT, 4), out.put(c.entry, word), out.put(ehdr, word);
  out.put(shnum ? sections_at : 0, word), out.put(0, 4), out.put(ehdr, 2), out.put(phent, 2), out.put(segments, 2);
  out.put(shent, 2), out.put(shnum, 2), out.put(0, 2);
  const auto segment = [&](unsigned kind, std::uint64_t offset, std::uint64_t length, unsigned flags) {
    out.put(kind, 4);
    if (c.is64)
      out.put(flags, 4);
    out.put(offset, word), out.put(offset, word), out.put(offset, word), out.put(length, word), out.put(length, word);
    if (!c.is64)
      out.put(flags, 4);
    out.put(8, word);
  };
  segment(PT_LOAD, 0, size, PF_R | PF_X);
  segment(PT_DYNAMIC, dynamic_at, dynamic.size() * dynent, PF_R);
  if (c.interpreter)
    segment(PT_INTERP, interp_at, interpreter.size() + 1, PF_R);
  out.data += interpreter + '\0';
  out.data += strings;
  out.align(8);
  const auto symbol = [&](std::size_t name_at, bool defined) {
    const unsigned info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), section = defined ? 1 : SHN_UNDEF;
    out.put(name_at, 4);
    if (c.is64) {
      out.put(info, 1), out.put(0, 1), out.put(section, 2), out.put(defined ? 0x100 : 0, 8), out.put(0, 8);
    } else {
      out.put(defined ? 0x100 : 0, 4), out.put(0, 4), out.put(info, 1), out.put(0, 1), out.put(section, 2);
    }
  };
  out.data.resize(out.data.size() + syment, '\0');
  for (const std::size_t name_at : import_at)
    symbol(name_at, false);
  for (const std::size_t name_at : export_at)
    symbol(name_at, true);
  if (c.hash == Crafted::gnu && c.buckets > 0) {
    // Each export sets two bits of one Bloom word (the hash, and the hash
    // shifted); each bucket holds the index of its first export, and each
    // chain entry the export's hash, its low bit set on the bucket's last.
    const std::size_t first = 1 + c.imports.size(), bits = 8 * static_cast<std::size_t>(word);
    std::vector<std::uint64_t> bloom(c.bloom_words, 0);
    std::vector<std::uint32_t> buckets(c.buckets, 0), chain;
    for (std::size_t i = 0; i < c.exports.size(); ++i) {
      const std::uint32_t hash = gnu_hash(c.exports[i]);
      bloom[hash / bits % c.bloom_words] |= std::uint64_t{1} << (hash % bits) | std::uint64_t{1}
                                                                                    << ((hash >> c.bloom_shift) % bits);
      if (buckets[hash % c.buckets] == 0)
        buckets[hash % c.buckets] = static_cast<std::uint32_t>(first + i);
      const bool last = i + 1 == c.exports.size() || gnu_hash(c.exports[i + 1]) % c.buckets != hash % c.buckets;
      chain.push_back((hash & ~1u) | (last ? 1 : 0));
    }
    out.put(c.buckets, 4), out.put(first, 4), out.put(c.bloom_words, 4), out.put(c.bloom_shift, 4);
    for (const std::uint64_t bloom_word : bloom)
      out.put(bloom_word, word);
    for (const std::uint32_t bucket : buckets)
      out.put(bucket, 4);
    for (const std::uint32_t hash : chain)
      out.put(hash, 4);
  } else if (c.hash == Crafted::gnu) {
    // One bucket that starts at the first export; the imports come first.
    // The chain holds each name's hash, its low bit marking the chain's
    // end; a Bloom filter of all ones.
    const std::size_t first = 1 + c.imports.size();
    out.put(1, 4), out.put(first, 4), out.put(1, 4), out.put(6, 4), out.put(~0ull, word);
    out.put(c.exports.empty() ? 0 : first, 4);
    for (std::size_t i = 0; i < c.exports.size(); ++i)
      out.put((gnu_hash(c.exports[i]) & ~1u) | (i + 1 == c.exports.size() ? 1 : 0), 4);
  } else if (c.hash == Crafted::sysv) {
    out.put(1, hash_word), out.put(count, hash_word);
    for (std::size_t i = 0; i < 1 + count; ++i)
      out.put(0, hash_word);
  }
  out.align(8);
  for (const auto &[tag, value] : dynamic)
    out.put(static_cast<std::uint64_t>(tag), word), out.put(value, word);
  if (shnum != 0) {
    out.data.resize(out.data.size() + shent, '\0');
    out.put(0, 4), out.put(SHT_DYNSYM, 4), out.put(SHF_ALLOC, word), out.put(symbols_at, word);
    out.put(symbols_at, word), out.put(count * syment, word), out.put(0, 4), out.put(1, 4), out.put(8, word);
    out.put(syment, word);
  }
  return out.data;
}

struct Case {
  std::string what;
  std::vector<std::string> args; // the file last
  int exit_code;
  std::string says;         // the file's line after "FILE: "
  std::string in_full = ""; // the same with --verbose, when it says more
};

// Runs each case, brief and with --verbose (or -v), and compares the first
// line of what it printed.
void expect_lines(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    for (const std::string verbose : {"", "--verbose", "-v"}) {
      SCOPED_TRACE(c.what + " " + verbose);
      std::vector<std::string> args = c.args;
      if (!verbose.empty())
        args.insert(args.begin(), verbose);
      const auto result = check(args);
      EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
      const std::string says = verbose.empty() || c.in_full.empty() ? c.says : c.in_full;
      EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.args.back() + ": " + says) << result.err;
    }
  }
}

const std::string wide = "--library=wide";
const std::string reader = std::string("lib") + "check_fixture_reader.so";

TEST(Check, ProgramsAndLibrariesBuiltHere) {
  expect_lines({
      {"open alone",
       {CHECK_FIXTURE_OPENS},
       0,
       "covered by the default library",
       "covered by the default library (moves open)"},
      {"open alone, wide",
       {wide, CHECK_FIXTURE_OPENS},
       0,
       "covered by the wide library",
       "covered by the wide library (moves open)"},
      {"no file touched", {CHECK_FIXTURE_QUIET}, 0, "no file routes"},
      {"no file touched, wide", {wide, CHECK_FIXTURE_QUIET}, 0, "no file routes"},
      {"raw system calls",
       {wide, CHECK_FIXTURE_RAW},
       0,
       "covered by the wide library; known limits: syscall",
       "covered by the wide library (moves open); also makes raw system calls"},
      {"a library of its own",
       {CHECK_FIXTURE_USES_LIB},
       1,
       "not covered by the default library: it does not move fopen",
       "not covered by the default library: it does not move fopen (moves open); through " + reader +
           ": fopen (not moved)"},
      {"a library of its own, wide",
       {wide, CHECK_FIXTURE_USES_LIB},
       0,
       "covered by the wide library",
       "covered by the wide library (moves open); through " + reader + ": fopen (moved)"},
      {"the library itself", {CHECK_FIXTURE_LIB}, 1, "not covered by the default library: it does not move fopen"},
      {"Go",
       {wide, CHECK_FIXTURE_GO},
       1,
       "not covered: makes its system calls directly",
       "not covered: makes its system calls directly (moves open)"},
      {"static", {wide, CHECK_FIXTURE_STATIC}, 1, "not covered, statically linked: LD_PRELOAD cannot reach it"},
      {"static-pie", {CHECK_FIXTURE_STATIC_PIE}, 1, "not covered, statically linked: LD_PRELOAD cannot reach it"},
      {"library without libc",
       {CHECK_FIXTURE_NOSTDLIB},
       0,
       "covered by the default library",
       "covered by the default library (moves open)"},
  });
  // Ours import no file routes of their own (instrumented, their sanitizer
  // runtime does).
  for (const char *library : {CHECK_DEFAULT_LIBRARY, CHECK_WIDE_LIBRARY}) {
    const auto entry = nlohmann::json::parse(check({"--format=json", library}).out)["files"][0];
    EXPECT_EQ(entry["moved"], nlohmann::json::array()) << entry;
    EXPECT_EQ(entry["missed"], nlohmann::json::array()) << entry;
  }
}

// What coreutils-like programs import differs by glibc version, and a C++
// program opens its files through libstdc++; which library moves them does
// not differ, and only the wide one reaches libstdc++'s.
TEST(Check, ImportsThatDependOnTheToolchain) {
  struct Parts {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> parts;
  };
  const std::string missed = ": not covered by the default library: it does not move ";
  const std::vector<Parts> cases = {
      {{CHECK_FIXTURE_REMOVER}, 1, {missed, "unlinkat", " (moves open)\n"}},
      {{wide, CHECK_FIXTURE_REMOVER}, 0, {": covered by the wide library (moves "}},
      {{CHECK_FIXTURE_STREAM}, 1, {missed, "; through libstdc++.so.6: ", " (not moved)"}},
      {{wide, CHECK_FIXTURE_STREAM}, 0, {": covered by the wide library; through libstdc++.so.6: "}},
  };
  for (const Parts &c : cases) {
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = check(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out;
    for (const std::string &part : c.parts)
      EXPECT_TRUE(contains(result.out, part)) << part << " in " << result.out;
  }
  const auto json = nlohmann::json::parse(check({"--format=json", CHECK_FIXTURE_STREAM}).out)["files"][0];
  EXPECT_EQ(json["moved"], nlohmann::json::array());
  bool through_libstdcxx = false;
  for (const auto &library : json["through"])
    through_libstdcxx |= library["library"] == "libstdc++.so.6" && !library["missed"].empty();
  EXPECT_TRUE(through_libstdcxx) << json;
}

// Files made to order: architectures, the static-pie and shared-library
// rules, the three ways to count symbols, either byte order.
TEST(Check, CraftedFiles) {
  const TempDir dir;
  struct Made {
    std::string name;
    Crafted file;
    bool wide;
    int exit_code;
    std::string says;
  };
  Crafted i386;
  i386.is64 = false, i386.machine = EM_386, i386.imports = {"open"};
  Crafted time64_x86 = i386;
  time64_x86.is64 = true, time64_x86.machine = EM_X86_64, time64_x86.imports = {"__stat64_time64"};
  Crafted time64_arm = time64_x86;
  time64_arm.is64 = false, time64_arm.machine = EM_ARM;
  Crafted static_pie; // no interpreter, an entry point, nothing to load
  static_pie.interpreter = false, static_pie.entry = 0x1000, static_pie.exports = {"main"};
  Crafted marked_pie = static_pie;
  marked_pie.flags_1 = DF_1_PIE;
  Crafted library = static_pie; // the same, but it imports open
  library.imports = {"open"};
  Crafted gnu = library;
  gnu.hash = Crafted::gnu, gnu.exports = {"a", "b", "c"};
  Crafted sections = library;
  sections.hash = Crafted::sections;
  Crafted s390x = gnu;
  s390x.big = true, s390x.machine = EM_S390;
  Crafted s390x_sysv = library;
  s390x_sysv.big = true, s390x_sysv.machine = EM_S390;
  Crafted missing;
  missing.imports = {"open"}, missing.needed = {"libshm-marigold-gone.so.1"};
  Crafted odd_name = missing; // a needed name with a newline, escaped too
  odd_name.needed = {"libgone\n.so"};
  // Go's cgo symbols: read by name without a hash table, looked up in one
  // (and read by name past a chain longer than the lookup follows); only
  // a definition counts.
  Crafted cgo_unhashed = sections;
  cgo_unhashed.exports = {"main", "crosscall2"};
  Crafted cgo_long_chain = gnu;
  cgo_long_chain.exports.assign(5000, "filler");
  cgo_long_chain.exports.push_back("_cgo_panic");
  Crafted cgo_imported = library;
  cgo_imported.imports = {"open", "crosscall2"};
  // Each of the symbols looked up in the hash table, and a c-shared
  // library's exported Go function, read by name.
  Crafted cgo_crosscall2 = gnu, cgo_panic = gnu, cgo_topofstack = gnu, cgo_export = sections;
  cgo_crosscall2.exports = {"a", "crosscall2"}, cgo_panic.exports = {"a", "_cgo_panic"};
  cgo_topofstack.exports = {"a", "_cgo_topofstack"}, cgo_export.exports = {"main", "_cgoexp_0a1b2c_Hello"};
  // GNU hash tables of many buckets, as the linker makes them, whose Bloom
  // filter words are of the class's width: 64 bits, and 32 on a 32-bit file.
  Crafted cgo_buckets = gnu, cgo_buckets32 = gnu;
  cgo_buckets.buckets = 37, cgo_buckets.bloom_words = 8;
  for (int i = 0; i < 300; ++i)
    cgo_buckets.exports.push_back("export_" + std::to_string(i));
  Crafted no_cgo_buckets = cgo_buckets;
  cgo_buckets.exports.push_back("crosscall2");
  cgo_buckets32 = cgo_buckets, cgo_buckets32.is64 = false, cgo_buckets32.machine = EM_ARM;
  Crafted no_cgo_buckets32 = no_cgo_buckets;
  no_cgo_buckets32.is64 = false, no_cgo_buckets32.machine = EM_ARM;
  // A name of crosscall2's own hash (two characters traded, keeping c * 33
  // + d: "al" for "bK"), which passes the Bloom filter and is first in the
  // same bucket, the first of 17; the chain ends there, so the lookup is
  // sure, and the _cgo_ name more than 4,096 exports further on, which only
  // a reading of every name would count, does not.
  ASSERT_EQ(gnu_hash("crosscbKl2"), gnu_hash("crosscall2"));
  ASSERT_EQ(gnu_hash("crosscall2") % 17, 0u);
  Crafted chain_ends = gnu;
  chain_ends.buckets = 17, chain_ends.bloom_words = 64, chain_ends.exports = {"crosscbKl2"};
  for (int i = 0; chain_ends.exports.size() < 6000; ++i)
    if (gnu_hash("filler" + std::to_string(i)) % 17 != 0)
      chain_ends.exports.push_back("filler" + std::to_string(i));
  chain_ends.exports.push_back("_cgo_helper");
  Crafted chain_ends32 = chain_ends;
  chain_ends32.is64 = false, chain_ends32.machine = EM_ARM;
  Crafted long_names; // 10,000 imports all naming one 100,000-byte string
  long_names.imports.assign(10000, std::string(100000, 'n'));
  const std::vector<Made> cases = {
      {"i386", i386, false, 1, "not covered: no library for this architecture"},
      {"64-bit-time name on x86-64", time64_x86, true, 1,
       "not covered by the wide library: it does not move __stat64_time64"},
      {"64-bit-time name on armhf", time64_arm, true, 0, "covered by the wide library"},
      {"static-pie without DF_1_PIE", static_pie, false, 1,
       "not covered, statically linked: LD_PRELOAD cannot reach it"},
      {"static-pie", marked_pie, false, 1, "not covered, statically linked: LD_PRELOAD cannot reach it"},
      {"library without DT_NEEDED", library, false, 0, "covered by the default library"},
      {"GNU hash", gnu, false, 0, "covered by the default library"},
      {"no hash table", sections, false, 0, "covered by the default library"},
      {"big-endian, GNU hash", s390x, false, 0, "covered by the default library"},
      {"big-endian, 64-bit hash words", s390x_sysv, false, 0, "covered by the default library"},
      {"library not found", missing, false, 1, "not covered: libshm-marigold-gone.so.1 not found"},
      {"needed name with a newline", odd_name, false, 1, "not covered: libgone\\x0a.so not found"},
      {"long names", long_names, false, 0, "no file routes"},
      {"cgo's symbol, no hash table", cgo_unhashed, false, 1, "not covered: makes its system calls directly"},
      {"cgo's symbol past a long hash chain", cgo_long_chain, false, 1, "not covered: makes its system calls directly"},
      {"cgo's symbol imported", cgo_imported, false, 0, "covered by the default library"},
      {"crosscall2 hashed", cgo_crosscall2, false, 1, "not covered: makes its system calls directly"},
      {"_cgo_panic hashed", cgo_panic, false, 1, "not covered: makes its system calls directly"},
      {"_cgo_topofstack hashed", cgo_topofstack, false, 1, "not covered: makes its system calls directly"},
      {"an exported Go function", cgo_export, false, 1, "not covered: makes its system calls directly"},
      {"cgo's symbol in a table of 37 buckets", cgo_buckets, false, 1, "not covered: makes its system calls directly"},
      {"cgo's symbol in a table of 37 buckets, 32-bit", cgo_buckets32, false, 1,
       "not covered: makes its system calls directly"},
      {"no cgo symbol in a table of 37 buckets", no_cgo_buckets, false, 0, "covered by the default library"},
      {"no cgo symbol in a table of 37 buckets, 32-bit", no_cgo_buckets32, false, 0, "covered by the default library"},
      {"a chain that ends at a name of cgo's hash", chain_ends, false, 0, "covered by the default library"},
      {"a chain that ends at a name of cgo's hash, 32-bit", chain_ends32, false, 0, "covered by the default library"},
  };
  for (const Made &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    write_file(path, crafted(c.file));
    const auto result = check_under(harness::sanitized() ? "true" : "ulimit -v 300000",
                                    {c.wide ? wide : "--library=default", path}, 30);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_EQ(result.out, path + ": " + c.says + "\n") << result.err;
  }
  // At most 4096 DT_NEEDED entries, whatever they name.
  for (const std::size_t count : {4095, 4096, 4097}) {
    SCOPED_TRACE(count);
    Crafted many = missing;
    many.needed.assign(count, "libg.so"); // 8 bytes each: within the names' bound
    const std::string path = dir / "many-needed";
    write_file(path, crafted(many));
    const auto result = check({path});
    if (count <= 4096) {
      EXPECT_EQ(result.out, path + ": not covered: libg.so not found\n") << result.err;
      EXPECT_EQ(result.exit_code, 1);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(contains(result.err, path + ": more than 4096 needed libraries\n")) << result.err;
      EXPECT_EQ(result.exit_code, 2);
    }
  }
}

// A file's line without --verbose: what decides its verdict, each list cut
// to its first three names and "and N more" past four; for a file covered
// or with no file routes, the routes that neither library moves, with the
// libraries that import them.
TEST(Check, BriefLinesSayWhatDecides) {
  const TempDir dir;
  for (int i = 1; i <= 5; ++i) {
    Crafted library; // a shared library that imports one route that neither library moves
    library.interpreter = false, library.imports = {"dlopen"};
    write_file(dir / ("lib/lib" + std::to_string(i) + ".so"), crafted(library));
  }
  Crafted stats; // one that imports routes of the wide library's alone
  stats.interpreter = false, stats.imports = {"stat", "fopen"};
  write_file(dir / "lib/libstats.so", crafted(stats));
  write_file(dir / "lib/libscript.so", "INPUT(-lstats)\n"); // a linker script, which the loader refuses
  const std::string refused_script = "libscript.so refused by the loader (" + dir / "lib/libscript.so: file too short)";
  const auto needs = [](int count, const std::string &stem = "lib") {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i)
      names.push_back(stem + std::to_string(i) + ".so");
    return names;
  };
  struct Line {
    std::string what;
    bool wide;
    std::vector<std::string> imports, needed;
    int exit_code;
    std::string says;
  };
  const std::string missed = "not covered by the default library: it does not move ";
  const std::string neither = "covered by the wide library; known limits: ";
  const std::vector<Line> lines = {
      {"3 routes not moved", false, {"open", "stat", "lstat", "fopen"}, {}, 1, missed + "fopen, lstat, stat"},
      {"4 routes not moved",
       false,
       {"open", "stat", "lstat", "fopen", "access"},
       {},
       1,
       missed + "access, fopen, lstat, stat"},
      {"5 routes not moved",
       false,
       {"open", "stat", "lstat", "fopen", "access", "chmod"},
       {},
       1,
       missed + "access, chmod, fopen and 2 more"},
      {"routes not moved, its own and its library's, each once",
       false,
       {"open", "stat"},
       {"libstats.so"},
       1,
       missed + "fopen, stat"},
      {"the same, wide", true, {"open", "stat"}, {"libstats.so"}, 0, "covered by the wide library"},
      {"4 libraries not found",
       false,
       {"open"},
       needs(4, "gone"),
       1,
       "not covered: gone1.so, gone2.so, gone3.so, gone4.so not found"},
      {"5 libraries not found",
       false,
       {"open"},
       needs(5, "gone"),
       1,
       "not covered: gone1.so, gone2.so, gone3.so and 2 more not found"},
      {"not moved by the default library, whatever neither moves",
       false,
       {"open", "stat", "dlopen"},
       {},
       1,
       missed + "stat"},
      {"its own routes that neither moves, 4",
       true,
       {"open", "dlopen", "dlmopen", "wordexp", "fts_read"},
       {},
       0,
       neither + "dlmopen, dlopen, fts_read, wordexp"},
      {"its own routes that neither moves, 5",
       true,
       {"open", "dlopen", "dlmopen", "wordexp", "fts_read", "syscall"},
       {},
       0,
       neither + "dlmopen, dlopen, fts_read and 2 more"},
      {"through a library", true, {"open"}, needs(1), 0, neither + "dlopen (through lib1.so)"},
      {"itself and through 4 libraries",
       true,
       {"open", "dlopen"},
       needs(4),
       0,
       neither + "dlopen (itself and through lib1.so, lib2.so, lib3.so, lib4.so)"},
      {"through 5 libraries",
       true,
       {"open"},
       needs(5),
       0,
       neither + "dlopen (through lib1.so, lib2.so, lib3.so and 2 more)"},
      {"a library refused", false, {"open"}, {"libscript.so"}, 1, "not covered: " + refused_script},
      {"a library not found and one refused",
       true,
       {"open"},
       {"gone.so", "libscript.so"},
       1,
       "not covered: gone.so not found, " + refused_script},
      {"no routes to files, one that neither moves", false, {"dlopen"}, {}, 0, "no file routes; known limits: dlopen"},
      {"a negative control: nothing that neither moves",
       true,
       {"open"},
       {"libstats.so"},
       0,
       "covered by the wide library"},
  };
  for (const Line &l : lines) {
    SCOPED_TRACE(l.what);
    Crafted program;
    program.imports = l.imports, program.needed = l.needed;
    const std::string path = dir / "program";
    write_file(path, crafted(program));
    const auto result = check({l.wide ? wide : "--library=default", "--library-path", dir / "lib", path});
    EXPECT_EQ(result.exit_code, l.exit_code) << result.out << result.err;
    EXPECT_EQ(result.out, path + ": " + l.says + "\n") << result.err;
  }
}

// Files that once exhausted the command's memory, hung it or got the wrong
// verdict; each run with a timeout and, unless a sanitizer reserves its
// shadow memory, an address-space limit far below what a copy would need.
// The sparse files are those the checker's figures in docs/performance.md are
// measured on.
TEST(Check, HostileAndUnusualFiles) {
  const TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  { std::ofstream sparse(dir / "sparse"); }
  ASSERT_EQ(truncate((dir / "sparse").c_str(), 2L << 30), 0);
  harness::Child craft;
  craft.args = {"python3",
                "-B",
                "-c",
                "import sys; sys.path.insert(0, sys.argv[1]); import measure; measure.crafted(sys.argv[2])",
                std::string(CHECK_SOURCE_DIR) + "/tests/check_fixtures",
                dir.path()};
  craft.preload = false;
  ASSERT_EQ(harness::run(craft).exit_code, 0);
  const std::string program = bytes_of(CHECK_FIXTURE_OPENS);
  write_file(dir / "first-100-bytes", program.substr(0, 100));
  write_file(dir / "elf-header-alone", program.substr(0, sizeof(ElfW(Ehdr))));
  // The loader never reads section headers: without them, or with them
  // pointing anywhere, a program is what it was.
  for (const auto &[name, offset] :
       {std::pair{"no-section-headers", ElfW(Off){0}}, {"wild-section-headers", ~ElfW(Off){0} / 2}}) {
    std::string copy = program;
    ElfW(Ehdr) header;
    memcpy(&header, copy.data(), sizeof header);
    header.e_shoff = offset;
    header.e_shnum = offset == 0 ? 0 : 60000;
    memcpy(copy.data(), &header, sizeof header);
    write_file(dir / name, copy);
  }
  // A loadable segment of the loader's zeros, executable: the program runs
  // as before, and it is no separate debug file.
  {
    std::string copy = program;
    ElfW(Ehdr) header;
    memcpy(&header, copy.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
      ElfW(Phdr) segment;
      const std::size_t at = header.e_phoff + i * sizeof segment;
      memcpy(&segment, copy.data() + at, sizeof segment);
      if (segment.p_type != PT_GNU_STACK)
        continue;
      segment = {};
      segment.p_type = PT_LOAD, segment.p_flags = PF_R | PF_X, segment.p_vaddr = segment.p_paddr = 1 << 30;
      segment.p_memsz = 4096, segment.p_align = 4096;
      memcpy(copy.data() + at, &segment, sizeof segment);
    }
    write_file(dir / "zeros-to-run", copy);
  }
  const std::vector<Case> cases = {
      {"FIFO", {dir / "fifo"}, 2, ": not a regular file"},
      {"device", {"/dev/zero"}, 2, ": not a regular file"},
      {"2 GiB sparse file", {dir / "sparse"}, 2, ": not an ELF file"},
      {"4 million big-endian symbols", {dir / "big-endian-1GiB-dynsym"}, 1, ": not covered: libc.so.6 not found"},
      {"20 million section headers", {dir / "20M-section-headers"}, 0, ": no file routes"},
      {"2^28 hash buckets", {dir / "huge-gnu-hash-and-dynamic"}, 2, ": GNU hash table of more than 4194304 buckets"},
      {"65,535 program headers", {dir / "65535-program-headers"}, 0, ": no file routes"},
      {"16 GiB of relocations", {dir / "16GiB-relocations"}, 2, ": more than 16777216 relocations"},
      {"4096 needed names of 4 KiB",
       {dir / "4096-needed-names-of-4KiB"},
       2,
       ": needed libraries' names of more than 65536 bytes"},
      {"the first 100 bytes of a program", {dir / "first-100-bytes"}, 2, ": program headers outside the file"},
      {"an ELF header alone", {dir / "elf-header-alone"}, 2, ": program headers outside the file"},
      {"no section headers", {dir / "no-section-headers"}, 0, ": covered by the default library\n"},
      {"wild section headers", {dir / "wild-section-headers"}, 0, ": covered by the default library\n"},
      {"an executable segment of zeros", {dir / "zeros-to-run"}, 0, ": covered by the default library\n"},
      {"separate debug file", {CHECK_FIXTURE_DEBUG}, 2, ": a separate debug file"},
      {"object file", {CHECK_FIXTURE_OBJECT}, 2, ": not a program or shared library"},
  };
  const std::string limit = harness::sanitized() ? "true" : "ulimit -v 300000";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check_under(limit, c.args, 30);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_TRUE(contains(result.out + result.err, c.args.back() + c.says)) << result.out << result.err;
  }
}

// The loader's order: DT_RPATH (of the loading object and those that loaded
// it, unless it has DT_RUNPATH), the library path, DT_RUNPATH, then the
// base's ld.so.conf folders and its defaults; $ORIGIN and $LIB expanded,
// absolute symlinks resolved inside the base, wrong class or machine passed
// over. Each copy of libdep.so.1 imports a route that tells which was found.
TEST(Check, LibrariesFoundInTheLoadersOrder) {
  const TempDir dir;
  const std::string stage = dir / "stage", base = dir / "base", empty = dir / "empty";
  std::filesystem::create_directories(empty);
  const auto library = [&](const std::string &path, const std::string &route, bool is64 = true,
                           const std::string &soname = "libdep.so.1") {
    Crafted file;
    file.interpreter = false, file.is64 = is64, file.soname = soname, file.imports = {route};
    write_file(path, crafted(file));
  };
  library(stage + "/rpath/libdep.so.1", "chmod");
  library(stage + "/runpath/libdep.so.1", "mkdir");
  library(stage + "/lib/x86_64-linux-gnu/libdep.so.1", "rmdir");
  library(dir / "path/libdep.so.1", "chdir");
  library(dir / "path32/libdep.so.1", "rename", false);
  library(base + "/custom/libdep.so.1", "link");
  write_file(base + "/etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
  write_file(base + "/etc/ld.so.conf.d/custom.conf", "# a comment\n/custom\n");
  // The cache has a library under its soname: a file of the needed name
  // with another soname is not there; nor are lib64 and usr/lib64 Debian's.
  const std::string cache = dir / "cache";
  library(cache + "/custom/libdep.so.1", "link", true, "libdep.so.2");
  write_file(cache + "/etc/ld.so.conf", "/custom\n");
  library(cache + "/lib64/libdep.so.1", "chmod");
  library(cache + "/usr/lib64/libdep.so.1", "chmod");
  // Bases of five glibc versions, told by their libc's words: the hwcaps
  // subfolders are 2.33's and later, the legacy ones 2.36's and earlier.
  const std::string multiarch = "/usr/lib/x86_64-linux-gnu";
  for (const std::string version : {"2.31", "2.32", "2.33", "2.36", "2.37"}) {
    const std::string versioned = dir / ("glibc-" + version);
    write_file(versioned + "/lib/x86_64-linux-gnu/libc.so.6", std::string(5000, 'x') + "GNU C Library (Debian GLIBC " +
                                                                  version + "-1) stable release version " + version +
                                                                  ".\n");
    library(versioned + multiarch + "/glibc-hwcaps/x86-64-v2/libdep.so.1", "mkdir");
    library(versioned + multiarch + "/tls/libdep.so.1", "chdir");
    library(versioned + multiarch + "/libdep.so.1", "rmdir");
  }
  // A base whose default folder links to the library with an absolute
  // symlink, which leads inside the base, not to this machine's /opt.
  const std::string linked = dir / "linked";
  library(linked + "/opt/real/libdep.so.1", "symlink");
  std::filesystem::create_directories(linked + "/usr/lib/x86_64-linux-gnu");
  std::filesystem::create_symlink("/opt/real/libdep.so.1", linked + "/usr/lib/x86_64-linux-gnu/libdep.so.1");
  // A middle library without search paths of its own: the program's
  // DT_RPATH finds what it needs.
  Crafted middle;
  middle.interpreter = false, middle.needed = {"libdep.so.1"};
  write_file(stage + "/rpath/libmiddle.so.1", crafted(middle));
  // Chains of three: every object up the chain passes its DT_RPATH down,
  // each expanded at its own $ORIGIN, unless it has DT_RUNPATH, which hides
  // its own DT_RPATH and passes nothing down.
  library(stage + "/rpath/deep/libdep.so.1", "truncate");
  Crafted last, passes, hides;
  last.interpreter = false, last.soname = "libchain2.so.1", last.needed = {"libdep.so.1"};
  write_file(stage + "/rpath/deep/libchain2.so.1", crafted(last));
  passes.interpreter = false, passes.needed = {"libchain2.so.1"}, passes.rpath = "$ORIGIN/deep";
  write_file(stage + "/rpath/libpasses.so.1", crafted(passes));
  hides = passes, hides.runpath = "$ORIGIN/deep";
  write_file(stage + "/rpath/libhides.so.1", crafted(hides));
  // An empty DT_RUNPATH names no folder, yet still hides the DT_RPATH of
  // those that load it.
  Crafted silent = middle;
  silent.empty_runpath = true;
  write_file(stage + "/rpath/libsilent.so.1", crafted(silent));
  struct Order {
    std::string what;
    std::string rpath, runpath;
    std::vector<std::string> options;
    std::string says;
    std::string needed = "libdep.so.1";
  };
  const std::string through = "covered by the wide library (moves open); through libdep.so.1: ";
  const std::vector<Order> cases = {
      {"DT_RPATH first", "$ORIGIN/rpath", "", {"--library-path", dir / "path"}, through + "chmod (moved)"},
      {"DT_RUNPATH after the library path",
       "$ORIGIN/rpath",
       "$ORIGIN/runpath",
       {"--library-path", dir / "path"},
       through + "chdir (moved)"},
      {"DT_RUNPATH hides DT_RPATH", "$ORIGIN/rpath", "${ORIGIN}/runpath", {}, through + "mkdir (moved)"},
      {"${ORIGIN} beside the program, not in the base",
       "",
       "${ORIGIN}/runpath",
       {"--base", base},
       through + "mkdir (moved)"},
      {"$LIB", "", "$ORIGIN/$LIB", {}, through + "rmdir (moved)"},
      {"wrong class passed over",
       "",
       "",
       {"--library-path", dir / "path32:" + dir / "path"},
       through + "chdir (moved)"},
      {"ld.so.conf of the base", "", "", {"--base", base}, through + "link (moved)"},
      {"absolute symlink inside the base", "", "", {"--base", linked + "/"}, through + "symlink (moved)"},
      {"the program's DT_RPATH for its libraries' needs",
       "$ORIGIN/rpath",
       "",
       {},
       "covered by the wide library (moves open); through libdep.so.1: chmod (moved)",
       "libmiddle.so.1"},
      {"a DT_RPATH from the middle of a chain",
       "$ORIGIN/rpath",
       "",
       {},
       through + "truncate (moved)",
       "libpasses.so.1"},
      {"no DT_RPATH from a DT_RUNPATH in the chain",
       "$ORIGIN/rpath",
       "",
       {},
       through + "chmod (moved)",
       "libhides.so.1"},
      {"no DT_RPATH from an empty DT_RUNPATH in the chain",
       "$ORIGIN/rpath",
       "",
       {},
       "not covered: libdep.so.1 not found (moves open)",
       "libsilent.so.1"},
      {"not found", "", "", {"--base", empty}, "not covered: libdep.so.1 not found (moves open)"},
      {"the cache by soname, lib64 and usr/lib64 not searched",
       "",
       "",
       {"--base", cache},
       "not covered: libdep.so.1 not found (moves open)"},
      {"glibc 2.31: legacy subfolders alone", "", "", {"--base", dir / "glibc-2.31"}, through + "chdir (moved)"},
      {"glibc 2.32: legacy subfolders alone", "", "", {"--base", dir / "glibc-2.32"}, through + "chdir (moved)"},
      {"glibc 2.33: glibc-hwcaps, then legacy subfolders",
       "",
       "",
       {"--base", dir / "glibc-2.33"},
       through + "mkdir (moved); through libdep.so.1: chdir (moved)"},
      {"glibc 2.36: glibc-hwcaps, then legacy subfolders",
       "",
       "",
       {"--base", dir / "glibc-2.36"},
       through + "mkdir (moved); through libdep.so.1: chdir (moved)"},
      {"glibc 2.37: glibc-hwcaps alone",
       "",
       "",
       {"--base", dir / "glibc-2.37"},
       through + "mkdir (moved); through libdep.so.1: rmdir (moved)"},
  };
  for (const Order &c : cases) {
    SCOPED_TRACE(c.what);
    Crafted program;
    program.imports = {"open"}, program.needed = {c.needed}, program.rpath = c.rpath, program.runpath = c.runpath;
    const std::string path = stage + "/program";
    write_file(path, crafted(program));
    std::vector<std::string> args = {wide, "--verbose"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    const auto result = check(args);
    EXPECT_EQ(result.out, path + ": " + c.says + "\n") << result.err;
  }
}

// The loader's choices, against this machine's loader.

// The interpreter that `program` names (PT_INTERP): this machine's loader.
std::string interpreter_of(const std::string &program) {
  const std::string bytes = bytes_of(program);
  ElfW(Ehdr) header;
  memcpy(&header, bytes.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_INTERP)
      return std::string(bytes.data() + segment.p_offset);
  }
  return "";
}

std::string dep_library(const std::string &route) {
  return std::string(CHECK_FIXTURE_DEP_DIR) + "/libcheck_fixture_dep_" + route + ".so";
}

// A copy of a file with bytes changed at `at`.
std::string patched(const std::string &path, std::size_t at, const std::string &bytes) {
  std::string copy = bytes_of(path);
  copy.replace(at, bytes.size(), bytes);
  return copy;
}

// A copy of a program whose needed name `from` is `to` (of the same length).
std::string renamed_needed(const std::string &program, const std::string &from, const std::string &to) {
  std::string copy = bytes_of(program);
  const std::size_t at = copy.find(from + '\0');
  copy.replace(at, to.size(), to);
  return copy;
}

// A program or library whose PT_DYNAMIC header says one thing to a reader
// of the file and another to the loader: `at_offset` points p_offset at
// zeros (the loader reads the segment at p_vaddr); the `first_` ones put a
// first PT_DYNAMIC header in place of the real one, which comes last (the
// loader takes the last): at zeros, of no bytes at all, or of memory alone;
// `none` leaves no PT_DYNAMIC header.
enum class Decoy { at_offset, first_at_zeros, first_zero_size, first_memory_only, last_zero_size, none };
std::string decoyed(const std::string &program, Decoy decoy);

// What goes into a layout: a copy of libdep.so.1 by its route, or a file
// that the loader refuses or passes over.
std::string made(const std::string &kind) {
  if (kind.rfind("dep:", 0) == 0)
    return bytes_of(dep_library(kind.substr(4)));
  const std::string chmod = dep_library("chmod");
  if (kind == "linker script")
    return "/* GNU ld script */\nOUTPUT_FORMAT(elf64-x86-64)\nGROUP ( /usr/lib/x86_64-linux-gnu/libdep.so.1.0 )\n";
  if (kind == "short script")
    return "INPUT(-ldep)\n";
  if (kind == "truncated")
    return bytes_of(chmod).substr(0, 100);
  if (kind == "object")
    return bytes_of(CHECK_FIXTURE_OBJECT);
  if (kind == "PIE")
    return bytes_of(CHECK_FIXTURE_OPENS);
  if (kind == "executable")
    return bytes_of(CHECK_FIXTURE_STATIC);
  if (kind == "big-endian")
    return patched(chmod, EI_DATA, std::string(1, ELFDATA2MSB));
  if (kind == "OS ABI 99")
    return patched(chmod, EI_OSABI, std::string(1, 99));
  if (kind == "ABI version 1")
    return patched(chmod, EI_ABIVERSION, std::string(1, 1));
  if (kind == "padding")
    return patched(chmod, EI_PAD + 3, std::string(1, 1));
  if (kind == "GNU OS ABI, ABI version 3")
    return patched(dep_library("mkdir"), EI_OSABI, std::string{ELFOSABI_GNU, 3});
  if (kind == "GNU OS ABI, ABI version 4")
    return patched(chmod, EI_OSABI, std::string{ELFOSABI_GNU, 4});
  const std::size_t machine = offsetof(ElfW(Ehdr), e_machine);
  const auto also = [](std::string copy, std::size_t at, const std::string &bytes) {
    return copy.replace(at, bytes.size(), bytes);
  };
  if (kind == "another machine")
    return patched(chmod, machine, std::string{static_cast<char>(EM_AARCH64), 0});
  // The loader reads e_machine in its own byte order.
  if (kind == "big-endian, this machine") {
    const std::string own = bytes_of(chmod).substr(machine, 2);
    return also(made("big-endian"), machine, std::string{own[1], own[0]});
  }
  if (kind == "class 0")
    return patched(chmod, EI_CLASS, std::string(1, 0));
  if (kind == "OS ABI 99, another machine")
    return also(made("OS ABI 99"), machine, std::string{static_cast<char>(EM_AARCH64), 0});
  if (kind == "e_version 0, another machine")
    return also(made("another machine"), offsetof(ElfW(Ehdr), e_version), std::string(1, 0));
  if (kind == "32-bit, e_version 0") // at the same offset in either class
    return also(made("32-bit"), offsetof(ElfW(Ehdr), e_version), std::string(1, 0));
  if (kind == "32-bit") {
    Crafted library;
    library.is64 = false, library.interpreter = false, library.soname = "libdep.so.1", library.imports = {"rmdir"};
    return crafted(library);
  }
  if (kind == "zero-size PT_DYNAMIC first")
    return decoyed(chmod, Decoy::first_zero_size);
  if (kind == "memory-only PT_DYNAMIC first")
    return decoyed(chmod, Decoy::first_memory_only);
  if (kind == "PT_DYNAMIC at zeros first")
    return decoyed(chmod, Decoy::first_at_zeros);
  if (kind == "no PT_DYNAMIC")
    return decoyed(chmod, Decoy::none);
  if (kind == "alias")
    return bytes_of(std::string(CHECK_FIXTURE_DEP_DIR) + "/libcheck_fixture_alias.so");
  if (kind == "middle")
    return bytes_of(std::string(CHECK_FIXTURE_DEP_DIR) + "/libcheck_fixture_middle.so");
  if (kind == "filter" || kind == "auxiliary")
    return bytes_of(std::string(CHECK_FIXTURE_DEP_DIR) + "/libcheck_fixture_" + kind + ".so");
  ADD_FAILURE() << "no such kind: " << kind;
  return "";
}

struct Layout {
  std::string what;
  std::string program;                                    // the fixture, or its bytes with its needed name changed
  std::vector<std::pair<std::string, std::string>> files; // where, and what: made(), "folder" or "loop"
  std::string library_path;                               // folders of the layout, with ':'
  std::string says;                                       // the checker's line after "program: "
  // The loader's choice: one of these files (more than one where the CPU
  // decides), none when it starts nothing (and then what it says), and
  // what it must not list.
  std::vector<std::string> loads = {};
  std::string refuses = "";
  std::string not_listed = "";
  // The library path's folders named relative to the layout's folder, where
  // the checker and the loader run (the program's own search paths may be
  // relative too); `loads` as the loader names them, relative.
  bool relative = false;
};

// Each layout is built in a folder, the program at its top; the checker
// judges it with the wide library, and this machine's loader lists what it
// loads (`ld.so --library-path ... --list`, which runs no code of it), both
// run in that folder.
void expect_loaders_choices(const std::vector<Layout> &layouts) {
  const std::string loader = interpreter_of(CHECK_FIXTURE_NEEDS_DEP);
  ASSERT_FALSE(loader.empty());
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.what);
    const TempDir dir;
    const std::string program = dir / "program";
    write_file(program, layout.program.rfind("/", 0) == 0 ? bytes_of(layout.program) : layout.program);
    chmod(program.c_str(), 0755);
    for (const auto &[where, kind] : layout.files) {
      if (kind == "folder") {
        std::filesystem::create_directories(dir / where);
      } else if (kind == "loop") {
        std::filesystem::create_directories(std::filesystem::path(dir / where).parent_path());
        std::filesystem::create_symlink(std::filesystem::path(where).filename(), dir / where);
      } else {
        write_file(dir / where, made(kind));
      }
    }
    // Relative folders as they stand, empty ones too.
    std::string path = layout.relative ? layout.library_path : "";
    for (const std::string &folder : split_list(layout.relative ? "" : layout.library_path))
      path += (path.empty() ? "" : ":") + (dir / folder);
    std::string says = layout.says;
    for (std::size_t at; (at = says.find("{dir}")) != std::string::npos;)
      says.replace(at, 5, dir.path());
    const auto in_layout = [&](std::vector<std::string> args) {
      // Without a library path when there is none: an empty one would name
      // the current folder to the loader.
      if (const auto option = std::find(args.begin(), args.end(), "--library-path"); path.empty())
        args.erase(option, option + 2);
      harness::Child child;
      child.args = {"bash", "-c", "cd \"$0\" && exec \"$@\"", dir.path()};
      child.args.insert(child.args.end(), args.begin(), args.end());
      child.preload = false;
      return harness::run(child);
    };
    // With every route: the library each route comes through is the one chosen.
    const auto checked = in_layout({CHECK_COMMAND, "--library-path", path, wide, "--verbose", program});
    EXPECT_EQ(checked.out, program + ": " + says + "\n") << checked.err;
    const auto listed = in_layout({loader, "--library-path", path, "--list", program});
    const bool chosen = std::any_of(layout.loads.begin(), layout.loads.end(), [&](const std::string &file) {
      // Found in the folder it runs in, the path is the name: listed alone.
      return contains(listed.out, "=> " + (layout.relative ? file : dir / file) + " (") ||
             (layout.relative && contains(listed.out, "\t" + file + " ("));
    });
    EXPECT_EQ(chosen, !layout.loads.empty()) << "the loader's choice:\n" << listed.out << listed.err;
    EXPECT_EQ(listed.exit_code == 0, !layout.loads.empty()) << listed.out << listed.err;
    if (layout.loads.empty()) {
      EXPECT_TRUE(contains(listed.out + listed.err, layout.refuses)) << layout.refuses << " in " << listed.err;
    }
    if (!layout.not_listed.empty()) {
      EXPECT_FALSE(contains(listed.out, layout.not_listed)) << listed.out;
    }
  }
}

const std::string covered_wide = "covered by the wide library";
std::string through(const std::string &route, const std::string &library = "libdep.so.1") {
  return "; through " + library + ": " + route + " (moved)";
}
std::string refused(const std::string &where, const std::string &problem) {
  return "not covered: libdep.so.1 refused by the loader (" + where + ": " + problem + ")";
}

// What a loader's `--help` says of the glibc-hwcaps levels: the levels in
// its priority order, and those that this CPU has.
struct Levels {
  bool said = false; // the loader answered
  std::vector<std::string> order;
  std::set<std::string> supported;
};

Levels loader_levels(const std::vector<std::string> &loader) {
  harness::Child child;
  child.args = loader;
  child.args.push_back("--help");
  child.preload = false;
  const auto result = harness::run(child);
  Levels levels;
  if (result.exit_code != 0)
    return levels;
  std::istringstream lines(result.out);
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    if (contains(line, "No subdirectories of glibc-hwcaps directories are searched"))
      levels.said = true;
    if (contains(line, "Subdirectories of glibc-hwcaps directories, in priority order:")) {
      levels.said = listing = true;
      continue;
    }
    listing = listing && line.rfind("  ", 0) == 0;
    if (!listing)
      continue;
    std::istringstream words(line);
    std::string level;
    words >> level;
    levels.order.push_back(level);
    if (contains(line, "supported"))
      levels.supported.insert(level);
  }
  return levels;
}

// The glibc-hwcaps levels of each architecture, the most capable first,
// are those that its loader lists: this machine's, and the others' under
// qemu-user where their cross libc is installed.
TEST(Check, HwcapsLevelsAreTheLoaders) {
  const std::string host = bytes_of(CHECK_FIXTURE_NEEDS_DEP);
  ElfW(Ehdr) header;
  memcpy(&header, host.data(), sizeof header);
  struct Row {
    std::vector<std::string> loader; // empty: this machine's
    unsigned char elf_class;
    unsigned machine;
    unsigned char data;
  };
  const std::vector<Row> rows = {
      {{}, header.e_ident[EI_CLASS], header.e_machine, header.e_ident[EI_DATA]},
      {{"qemu-x86_64", "/usr/x86_64-linux-gnu/lib/ld-linux-x86-64.so.2"}, ELFCLASS64, EM_X86_64, ELFDATA2LSB},
      {{"qemu-aarch64", "/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1"}, ELFCLASS64, EM_AARCH64, ELFDATA2LSB},
      {{"qemu-arm", "/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3"}, ELFCLASS32, EM_ARM, ELFDATA2LSB},
      {{"qemu-ppc64le", "/usr/powerpc64le-linux-gnu/lib/ld64.so.2"}, ELFCLASS64, EM_PPC64, ELFDATA2LSB},
      {{"qemu-s390x", "/usr/s390x-linux-gnu/lib/ld64.so.1"}, ELFCLASS64, EM_S390, ELFDATA2MSB},
      {{"qemu-riscv64", "/usr/riscv64-linux-gnu/lib/ld-linux-riscv64-lp64d.so.1"}, ELFCLASS64, EM_RISCV, ELFDATA2LSB},
  };
  int asked = 0;
  for (const Row &row : rows) {
    std::vector<std::string> loader = row.loader;
    if (loader.empty())
      loader = {interpreter_of(CHECK_FIXTURE_NEEDS_DEP)};
    else if (row.machine == header.e_machine || access(loader.back().c_str(), R_OK) != 0)
      continue;
    SCOPED_TRACE(loader.back());
    const Levels levels = loader_levels(loader);
    if (!levels.said && !row.loader.empty())
      continue; // no qemu-user for it here
    ASSERT_TRUE(levels.said);
    ++asked;
    const check::Architecture *architecture = check::architecture_of(row.elf_class, row.machine, row.data);
    ASSERT_NE(architecture, nullptr);
    // These loaders are glibc 2.36's: a level added later would be marked
    // "@minor" past 36, and one they have is not marked past it.
    std::vector<std::string> table;
    for (std::string level : split_list(architecture->hwcaps)) {
      const std::size_t at = level.find('@');
      EXPECT_TRUE(at == std::string::npos || std::stoi(level.substr(at + 1)) <= 36) << level;
      table.push_back(level.substr(0, at));
    }
    EXPECT_EQ(table, levels.order) << architecture->name;
  }
  EXPECT_GE(asked, 1);
}

// What differs with the base's glibc, told by its libc's words. A library
// with a PT_DYNAMIC header of no bytes before its real one: glibc 2.31's
// loader (the Debian 11 root's, asked with --list) loads it, 2.36's refuses
// it. glibc-hwcaps/z16 on s390x: glibc 2.36's loader lists it first, and
// glibc 2.35 came before z16 CPUs.
TEST(Check, WhatDiffersWithTheBasesGlibc) {
  const TempDir dir;
  // A libc that the real library needs, with its words after its bytes.
  const auto base = [&](const std::string &version, const std::string &triplet) {
    const std::string folder = dir / (triplet + "-" + version);
    Crafted libc;
    libc.interpreter = false, libc.soname = "libc.so.6";
    if (triplet == "s390x-linux-gnu")
      libc.big = true, libc.machine = EM_S390;
    write_file(folder + "/lib/" + triplet + "/libc.so.6", crafted(libc) + "GNU C Library (Debian GLIBC " + version +
                                                              "-1) stable release version " + version + ".\n");
    return folder;
  };
  Crafted program;
  program.imports = {"open"}, program.needed = {"libdep.so.1"};
  write_file(dir / "program", crafted(program));
  Crafted s390x = program;
  s390x.big = true, s390x.machine = EM_S390;
  write_file(dir / "program-s390x", crafted(s390x));
  Crafted level = s390x;
  level.interpreter = false, level.needed = {}, level.imports = {"mkdir"};
  Crafted plain = level;
  plain.imports = {"chmod"};
  struct Row {
    std::string version, triplet, says;
  };
  const std::string through_dep = "covered by the wide library (moves open); through libdep.so.1: ";
  const std::vector<Row> rows = {
      {"2.31", "x86_64-linux-gnu", through_dep + "chmod (moved)"},
      {"2.36", "x86_64-linux-gnu",
       "not covered: libdep.so.1 refused by the loader ({base}/usr/lib/x86_64-linux-gnu/libdep.so.1: object file has "
       "no dynamic section) (moves open)"},
      {"2.35", "s390x-linux-gnu", through_dep + "chmod (moved)"},
      {"2.36", "s390x-linux-gnu", through_dep + "mkdir (moved); through libdep.so.1: chmod (moved)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.version + " " + row.triplet);
    const std::string folder = base(row.version, row.triplet);
    const std::string libraries = folder + "/usr/lib/" + row.triplet;
    std::string path = dir / "program";
    if (row.triplet == "x86_64-linux-gnu") {
      write_file(libraries + "/libdep.so.1", decoyed(dep_library("chmod"), Decoy::first_zero_size));
    } else {
      write_file(libraries + "/glibc-hwcaps/z16/libdep.so.1", crafted(level));
      write_file(libraries + "/libdep.so.1", crafted(plain));
      path = dir / "program-s390x";
    }
    std::string says = row.says;
    if (const std::size_t at = says.find("{base}"); at != std::string::npos)
      says.replace(at, 6, folder);
    const auto result = check({wide, "--verbose", "--base", folder, path});
    EXPECT_EQ(result.out, path + ": " + says + "\n") << result.err;
  }
}

// Where the loader looks: each folder's glibc-hwcaps subfolders (those of
// the CPU: a program is covered on every CPU or not at all), then the
// legacy tls/ and platform subfolders that glibc 2.36 still has.
TEST(Check, WhereTheLoaderLooksInEachFolder) {
#ifndef __x86_64__
  GTEST_SKIP() << "the subfolders are x86-64's";
#endif
  const std::string v2 = "lib/glibc-hwcaps/x86-64-v2/libdep.so.1", plain = "lib/libdep.so.1";
  // This machine's loader takes the copy of the most capable level that its
  // CPU has (and says which it has); each class of CPU, the most capable
  // first, its own copy.
  const Levels here = loader_levels({interpreter_of(CHECK_FIXTURE_NEEDS_DEP)});
  ASSERT_TRUE(here.said);
  const auto has = [&](const std::string &level) { return here.supported.count("x86-64-" + level) != 0; };
  const auto at = [](const std::string &level, const std::string &name) {
    return "lib/glibc-hwcaps/x86-64-" + level + "/" + name;
  };
  const std::string most = has("v4") ? "v4" : has("v3") ? "v3" : has("v2") ? "v2" : "";
  expect_loaders_choices({
      {"every level, each CPU class its own, the most capable first",
       CHECK_FIXTURE_NEEDS_DEP,
       {{at("v4", "libdep.so.1"), "dep:link"},
        {at("v3", "libdep.so.1"), "dep:mkdir"},
        {at("v2", "libdep.so.1"), "dep:rmdir"},
        {plain, "dep:chmod"}},
       "lib",
       covered_wide + through("link") + through("mkdir") + through("rmdir") + through("chmod"),
       {most.empty() ? plain : at(most, "libdep.so.1")}},
      // libdep.so.1 is in x86-64-v2 alone: a CPU of x86-64-v3 loads the
      // copy of libalias.so there, which lacks the soname libdep.so.1, and
      // finds libdep.so.1 in x86-64-v2, which it has too; a CPU of
      // x86-64-v2 alone loads the folder's copy, whose soname answers it.
      {"a CPU of a level has the levels below it",
       CHECK_FIXTURE_NEEDS_ALIAS,
       {{at("v3", "libalias.so"), "alias"},
        {at("v2", "libdep.so.1"), "dep:chmod"},
        {"lib/libalias.so", "dep:rename"},
        {"lib/libmiddle.so", "middle"}},
       "lib",
       covered_wide + through("chown", "libalias.so") + through("chmod") + through("rename", "libalias.so"),
       {has("v3") ? at("v3", "libalias.so") : "lib/libalias.so"}},
      // Only a CPU of x86-64-v4 loads that copy, and then finds no
      // libdep.so.1: the program is not covered, though the others start.
      {"the most capable level, on its CPUs alone",
       CHECK_FIXTURE_NEEDS_ALIAS,
       {{at("v4", "libalias.so"), "alias"}, {"lib/libalias.so", "dep:rename"}, {"lib/libmiddle.so", "middle"}},
       "lib",
       "not covered: libdep.so.1 not found" + through("chown", "libalias.so") + through("rename", "libalias.so"),
       has("v4") ? std::vector<std::string>{} : std::vector<std::string>{"lib/libalias.so"},
       "libdep.so.1"},
      {"the folder itself",
       CHECK_FIXTURE_NEEDS_DEP,
       {{plain, "dep:chmod"}},
       "lib",
       covered_wide + through("chmod"),
       {plain}},
      {"glibc-hwcaps before the folder, on CPUs that have the level",
       CHECK_FIXTURE_NEEDS_DEP,
       {{v2, "dep:mkdir"}, {plain, "dep:chmod"}},
       "lib",
       covered_wide + through("mkdir") + through("chmod"),
       {v2, plain}},
      {"glibc-hwcaps of the first folder, else the second folder",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"a/glibc-hwcaps/x86-64-v3/libdep.so.1", "dep:mkdir"}, {"b/libdep.so.1", "dep:chmod"}},
       "a:b",
       covered_wide + through("mkdir") + through("chmod"),
       {"a/glibc-hwcaps/x86-64-v3/libdep.so.1", "b/libdep.so.1"}},
      {"a level no CPU has",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"lib/glibc-hwcaps/x86-64-v9/libdep.so.1", "dep:mkdir"}, {plain, "dep:chmod"}},
       "lib",
       covered_wide + through("chmod"),
       {plain}},
      {"tls/ before the folder",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"lib/tls/libdep.so.1", "dep:rmdir"}, {plain, "dep:chmod"}},
       "lib",
       covered_wide + through("rmdir"),
       {"lib/tls/libdep.so.1"}},
      {"the platform's folder",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"lib/x86_64/libdep.so.1", "dep:chdir"}, {plain, "dep:chmod"}},
       "lib",
       covered_wide + through("chdir"),
       {"lib/x86_64/libdep.so.1"}},
      {"glibc-hwcaps before tls/",
       CHECK_FIXTURE_NEEDS_DEP,
       {{v2, "dep:mkdir"}, {"lib/tls/libdep.so.1", "dep:rmdir"}},
       "lib",
       covered_wide + through("mkdir") + through("rmdir"),
       {v2, "lib/tls/libdep.so.1"}},
      // Each CPU loads its own copy, whose soname answers (or not) a later
      // needed name: libdep.so.1 is loaded on a CPU of x86-64-v2 alone.
      {"a soname that only some CPUs' copy has",
       CHECK_FIXTURE_NEEDS_ALIAS,
       {{"lib/glibc-hwcaps/x86-64-v2/libalias.so", "alias"},
        {"lib/libalias.so", "dep:rename"},
        {"lib/libmiddle.so", "middle"},
        {plain, "dep:chmod"}},
       "lib",
       covered_wide + through("chown", "libalias.so") + through("chmod") + through("rename", "libalias.so"),
       {plain}},
      {"another platform's folder is not looked in",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"lib/aarch64/libdep.so.1", "dep:chdir"}, {plain, "dep:chmod"}},
       "lib",
       covered_wide + through("chmod"),
       {plain}},
  });
}

// What the loader refuses, first on the search path, before a good copy:
// each ends the program's start; another class or machine is passed over.
TEST(Check, WhatTheLoaderRefuses) {
  const std::string first = "a/libdep.so.1", good = "b/libdep.so.1";
  const auto refusal = [&](const std::string &kind, const std::string &problem, const std::string &loader_says) {
    return Layout{kind,
                  CHECK_FIXTURE_NEEDS_DEP,
                  {{first, kind}, {good, "dep:chmod"}},
                  "a:b",
                  refused("{dir}/" + first, problem),
                  {},
                  loader_says};
  };
  expect_loaders_choices({
      refusal("linker script", "invalid ELF header", "invalid ELF header"),
      refusal("short script", "file too short", "file too short"),
      refusal("truncated", "program headers outside the file", "cannot read file data"),
      refusal("folder", "cannot read file data: Is a directory", "cannot read file data"),
      refusal("object", "not a program or shared library", "only ET_DYN and ET_EXEC can be loaded"),
      refusal("PIE", "cannot dynamically load position-independent executable",
              "cannot dynamically load position-independent executable"),
      refusal("executable", "cannot dynamically load executable", "cannot dynamically load executable"),
      refusal("big-endian", "ELF file data encoding not little-endian", "ELF file data encoding not little-endian"),
      refusal("OS ABI 99", "ELF file OS ABI invalid", "ELF file OS ABI invalid"),
      refusal("ABI version 1", "ELF file ABI version invalid", "ELF file ABI version invalid"),
      refusal("padding", "nonzero padding in e_ident", "nonzero padding in e_ident"),
      refusal("GNU OS ABI, ABI version 4", "ELF file ABI version invalid", "ELF file ABI version invalid"),
      // Any PT_DYNAMIC header without bytes in the file, though the real
      // one comes after it, or none at all.
      refusal("zero-size PT_DYNAMIC first", "object file has no dynamic section", "object file has no dynamic section"),
      refusal("memory-only PT_DYNAMIC first", "object file has no dynamic section",
              "object file has no dynamic section"),
      refusal("no PT_DYNAMIC", "object file has no dynamic section", "object file has no dynamic section"),
      {"a first PT_DYNAMIC at zeros, the last one read",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "PT_DYNAMIC at zeros first"}, {good, "dep:mkdir"}},
       "a:b",
       covered_wide + through("chmod"),
       {first}},
      {"GNU's OS ABI and ABI version 3 load",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "GNU OS ABI, ABI version 3"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("mkdir"),
       {first}},
      {"32-bit, passed over",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "32-bit"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      {"32-bit with e_version 0, passed over for its class",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "32-bit, e_version 0"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      {"another machine, passed over",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "another machine"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      {"the other byte order's x86-64, passed over",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "big-endian, this machine"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      {"EI_CLASS 0, passed over",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "class 0"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      {"a bad OS ABI of another machine, passed over",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "OS ABI 99, another machine"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      refusal("e_version 0, another machine", "ELF file version does not match current one",
              "ELF file version does not match current one"),
      // A symlink loop (ELOOP) gives up the search list it is on, not the
      // next: the library path, then DT_RUNPATH.
      {"a symlink loop gives up the list",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "loop"}, {good, "dep:chmod"}},
       "a:b",
       "not covered: libdep.so.1 not found",
       {},
       "cannot open shared object file"},
      // A folder that is not one (a loop, a file) is not there: its stat
      // fails, and the loader goes on whatever the open's error.
      {"a folder that is a symlink loop is passed over",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"a", "loop"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      {"a folder that is a file is passed over",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"a", "dep:mkdir"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
      {"the next list is searched",
       CHECK_FIXTURE_NEEDS_DEP_RUNPATH,
       {{first, "loop"}, {good, "dep:chmod"}, {"lib/libdep.so.1", "dep:rmdir"}},
       "a:b",
       covered_wide + through("rmdir"),
       {"lib/libdep.so.1"}},
      // A relative folder is opened from the folder the program runs in; a
      // loop there gives up its list as well, whichever list it is on.
      {"a relative folder's symlink loop gives up the list",
       CHECK_FIXTURE_NEEDS_DEP,
       {{first, "loop"}, {good, "dep:chmod"}},
       "a:b",
       "not covered: libdep.so.1 not found",
       {},
       "cannot open shared object file",
       "",
       true},
      {"a relative folder's library",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"a", "folder"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good},
       "",
       "",
       true},
      {"a relative DT_RUNPATH's symlink loop gives up the list",
       CHECK_FIXTURE_NEEDS_DEP_RELATIVE_RUNPATH,
       {{"c/libdep.so.1", "loop"}, {"d/libdep.so.1", "dep:chmod"}},
       "",
       "not covered: libdep.so.1 not found",
       {},
       "cannot open shared object file",
       "",
       true},
      {"a relative DT_RUNPATH's library",
       CHECK_FIXTURE_NEEDS_DEP_RELATIVE_RUNPATH,
       {{"c", "folder"}, {"d/libdep.so.1", "dep:chmod"}},
       "",
       covered_wide + through("chmod"),
       {"d/libdep.so.1"},
       "",
       "",
       true},
      {"a relative library path given up, then a relative DT_RUNPATH",
       CHECK_FIXTURE_NEEDS_DEP_RELATIVE_RUNPATH,
       {{first, "loop"}, {good, "dep:chmod"}, {"c/libdep.so.1", "dep:rmdir"}},
       "a:b",
       covered_wide + through("rmdir"),
       {"c/libdep.so.1"},
       "",
       "",
       true},
      {"a relative DT_RPATH given up, then the library path",
       CHECK_FIXTURE_NEEDS_DEP_RELATIVE_RPATH,
       {{"c/libdep.so.1", "loop"}, {"d/libdep.so.1", "dep:chmod"}, {good, "dep:rmdir"}},
       "b",
       covered_wide + through("rmdir"),
       {good},
       "",
       "",
       true},
      // An empty entry of a search path is the folder the program runs in;
      // an empty library path is none.
      {"an empty library path folder",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"libdep.so.1", "dep:chmod"}, {good, "dep:rmdir"}},
       ":b",
       covered_wide + through("chmod"),
       {"libdep.so.1"},
       "",
       "",
       true},
      {"an empty library path",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"libdep.so.1", "dep:chmod"}},
       "",
       "not covered: libdep.so.1 not found",
       {},
       "cannot open shared object file",
       "",
       true},
      {"an empty DT_RUNPATH folder, after a missing one",
       CHECK_FIXTURE_NEEDS_DEP_EMPTY_RUNPATH,
       {{"libdep.so.1", "dep:chmod"}},
       "",
       covered_wide + through("chmod"),
       {"libdep.so.1"},
       "",
       "",
       true},
      {"an empty DT_RUNPATH folder without the library",
       CHECK_FIXTURE_NEEDS_DEP_EMPTY_RUNPATH,
       {{"c", "folder"}},
       "",
       "not covered: libdep.so.1 not found",
       {},
       "cannot open shared object file",
       "",
       true},
      {"an empty DT_RPATH folder before d",
       CHECK_FIXTURE_NEEDS_DEP_EMPTY_RPATH,
       {{"libdep.so.1", "dep:chmod"}, {"d/libdep.so.1", "dep:rmdir"}},
       "",
       covered_wide + through("chmod"),
       {"libdep.so.1"},
       "",
       "",
       true},
      {"a loop in a subfolder gives up nothing",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"a/glibc-hwcaps/x86-64-v2/libdep.so.1", "loop"}, {good, "dep:chmod"}},
       "a:b",
       covered_wide + through("chmod"),
       {good}},
  });
}

// A library loaded already answers to its soname, without a search; the
// filtees of DT_FILTER and DT_AUXILIARY are loaded, and their routes run (a
// filtee is needed, an auxiliary one is not); the tokens of a needed name
// are expanded, and a `$` that starts none is a character like another.
TEST(Check, WhatTheLoaderLoads) {
  const std::string needs = CHECK_FIXTURE_NEEDS_DEP;
  // What this machine's loader takes for $PLATFORM and its legacy platform
  // subfolder.
  const std::string platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
  expect_loaders_choices({
      {"a soname loaded already",
       CHECK_FIXTURE_NEEDS_ALIAS,
       {{"lib/libalias.so", "dep:rename"}, {"lib/libmiddle.so", "middle"}},
       "lib",
       covered_wide + through("rename", "libalias.so"),
       {"lib/libalias.so"},
       "",
       "not found"},
      {"an empty needed name is the program",
       renamed_needed(CHECK_FIXTURE_NEEDS_ALIAS, "libmiddle.so", std::string(1, '\0')),
       {{"lib/libalias.so", "dep:rename"}},
       "lib",
       covered_wide + through("rename", "libalias.so"),
       {"lib/libalias.so"}},
      {"no soname of that name loaded",
       CHECK_FIXTURE_NEEDS_ALIAS,
       {{"lib/libalias.so", "alias"}, {"lib/libmiddle.so", "middle"}},
       "lib",
       "not covered: libdep.so.1 not found" + through("chown", "libalias.so"),
       {},
       "libdep.so.1"},
      {"DT_FILTER",
       CHECK_FIXTURE_NEEDS_FILTER,
       {{"lib/libfilter.so", "filter"}, {"lib/libdep.so.1", "dep:chmod"}},
       "lib",
       covered_wide + through("rename", "libfilter.so") + through("chmod"),
       {"lib/libdep.so.1"}},
      {"DT_FILTER without its filtee",
       CHECK_FIXTURE_NEEDS_FILTER,
       {{"lib/libfilter.so", "filter"}},
       "lib",
       "not covered: libdep.so.1 not found" + through("rename", "libfilter.so"),
       {},
       "libdep.so.1: cannot open shared object file"},
      {"DT_AUXILIARY",
       CHECK_FIXTURE_NEEDS_AUXILIARY,
       {{"lib/libauxiliary.so", "auxiliary"}, {"lib/libdep.so.1", "dep:chmod"}},
       "lib",
       covered_wide + through("rename", "libauxiliary.so") + through("chmod"),
       {"lib/libdep.so.1"}},
      {"DT_AUXILIARY without its filtee",
       CHECK_FIXTURE_NEEDS_AUXILIARY,
       {{"lib/libauxiliary.so", "auxiliary"}},
       "lib",
       covered_wide + through("rename", "libauxiliary.so"),
       {"lib/libauxiliary.so"},
       "",
       "libdep.so.1"},
      {"DT_FILTER whose filtee is refused",
       CHECK_FIXTURE_NEEDS_FILTER,
       {{"lib/libfilter.so", "filter"}, {"a/libdep.so.1", "linker script"}, {"lib/libdep.so.1", "dep:chmod"}},
       "a:lib",
       refused("{dir}/a/libdep.so.1", "invalid ELF header") + through("rename", "libfilter.so"),
       {},
       "invalid ELF header"},
      {"$PLATFORM in a needed name",
       renamed_needed(needs, "libdep.so.1", "$PLATFORM.1"),
       {{"lib/" + platform + ".1", "dep:chmod"}},
       "lib",
       covered_wide + through("chmod", "$PLATFORM.1"),
       {"lib/" + platform + ".1"}},
      {"${PLATFORM} in a needed name",
       renamed_needed(needs, "libdep.so.1", "${PLATFORM}"),
       {{"lib/" + platform, "dep:chmod"}},
       "lib",
       covered_wide + through("chmod", "${PLATFORM}"),
       {"lib/" + platform}},
      {"$PLATFORM is never taken as it stands",
       renamed_needed(needs, "libdep.so.1", "$PLATFORM.1"),
       {{"lib/$PLATFORM.1", "dep:chmod"}},
       "lib",
       "not covered: $PLATFORM.1 not found",
       {},
       platform + ".1"},
      {"a $ that starts no token",
       renamed_needed(needs, "libdep.so.1", "lib$FOO.s.1"),
       {{"lib/lib$FOO.s.1", "dep:chmod"}},
       "lib",
       covered_wide + through("chmod", "lib$FOO.s.1"),
       {"lib/lib$FOO.s.1"}},
      {"$ORIGIN followed by a name's character",
       renamed_needed(needs, "libdep.so.1", "$ORIGINa.so"),
       {{"lib/$ORIGINa.so", "dep:chmod"}},
       "lib",
       covered_wide + through("chmod", "$ORIGINa.so"),
       {"lib/$ORIGINa.so"}},
      // A chain: every level found in a subfolder or past a rule.
      {"a chain, a rule at each level",
       CHECK_FIXTURE_NEEDS_FILTER,
       {{"lib/tls/libfilter.so", "filter"},
        {"lib/libfilter.so", "dep:link"},
        {"lib/" + platform + "/libdep.so.1", "dep:chdir"},
        {"lib/libdep.so.1", "dep:chmod"}},
       "lib",
       covered_wide + through("rename", "libfilter.so") + through("chdir"),
       {"lib/" + platform + "/libdep.so.1"}},
  });
}

std::string decoyed(const std::string &program, Decoy decoy) {
  std::string copy = bytes_of(program);
  ElfW(Ehdr) header;
  memcpy(&header, copy.data(), sizeof header);
  const std::size_t zeros = copy.find(std::string(64, '\0'), header.e_phoff + header.e_phnum * sizeof(ElfW(Phdr)));
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  memcpy(segments.data(), copy.data() + header.e_phoff, segments.size() * sizeof(ElfW(Phdr)));
  const auto find = [&](unsigned type) {
    return std::find_if(segments.begin(), segments.end(), [&](const ElfW(Phdr) & p) { return p.p_type == type; });
  };
  const auto dynamic = find(PT_DYNAMIC);
  if (decoy == Decoy::at_offset) {
    dynamic->p_offset = (zeros + 7) / 8 * 8;
  } else if (decoy == Decoy::last_zero_size) {
    // The real header first, then a copy of it without bytes, as a
    // separate debug file has it: the memory it claims, none of the file.
    const auto copy_of_it = find(PT_GNU_STACK);
    *copy_of_it = *dynamic;
    copy_of_it->p_filesz = 0;
  } else if (decoy == Decoy::none) {
    dynamic->p_type = PT_NULL;
  } else {
    const auto bss = std::find_if(segments.begin(), segments.end(),
                                  [](const ElfW(Phdr) & p) { return p.p_type == PT_LOAD && p.p_memsz > p.p_filesz; });
    *find(PT_GNU_STACK) = *dynamic;
    dynamic->p_vaddr = dynamic->p_paddr = bss->p_vaddr + bss->p_filesz;
    dynamic->p_offset = (zeros + 7) / 8 * 8;
    if (decoy != Decoy::first_at_zeros)
      dynamic->p_filesz = 0;
    if (decoy == Decoy::first_zero_size)
      dynamic->p_memsz = 0;
  }
  memcpy(copy.data() + header.e_phoff, segments.data(), segments.size() * sizeof(ElfW(Phdr)));
  return copy;
}

// Decoys: the dynamic segment is where the loader reads it.
TEST(Check, TheDynamicSegmentTheLoaderReads) {
  const std::string at_offset = decoyed(CHECK_FIXTURE_NEEDS_DEP, Decoy::at_offset),
                    first = decoyed(CHECK_FIXTURE_NEEDS_DEP, Decoy::first_at_zeros);
  expect_loaders_choices({
      {"p_offset at zeros", at_offset, {}, "lib", "not covered: libdep.so.1 not found", {}, "libdep.so.1"},
      {"p_offset at zeros, the library there",
       at_offset,
       {{"lib/libdep.so.1", "dep:chmod"}},
       "lib",
       covered_wide + through("chmod"),
       {"lib/libdep.so.1"}},
      {"a first PT_DYNAMIC at zeros", first, {}, "lib", "not covered: libdep.so.1 not found", {}, "libdep.so.1"},
      {"a first PT_DYNAMIC at zeros, the library there",
       first,
       {{"lib/libdep.so.1", "dep:chmod"}},
       "lib",
       covered_wide + through("chmod"),
       {"lib/libdep.so.1"}},
  });
  // A program whose first PT_DYNAMIC header has no bytes in the file: the
  // loader that the kernel starts it with takes the last (only a library,
  // or a program started through ld.so, is refused for it). The program is
  // started to ask, with LD_TRACE_LOADED_OBJECTS: its loader lists what it
  // loads, and runs none of it.
  for (const Decoy decoy : {Decoy::first_zero_size, Decoy::first_memory_only}) {
    for (const bool there : {false, true}) {
      SCOPED_TRACE(std::string(decoy == Decoy::first_zero_size ? "zero-size" : "memory-only") +
                   (there ? ", the library there" : ""));
      const TempDir dir;
      const std::string program = dir / "program";
      write_file(program, decoyed(CHECK_FIXTURE_NEEDS_DEP, decoy));
      ASSERT_EQ(chmod(program.c_str(), 0755), 0);
      std::filesystem::create_directories(dir / "lib");
      if (there)
        copy_file(dep_library("chmod"), dir / "lib/libdep.so.1");
      const auto checked = check({wide, "--verbose", "--library-path=" + dir / "lib", program});
      EXPECT_EQ(checked.out, program + ": " +
                                 (there ? covered_wide + through("chmod") : "not covered: libdep.so.1 not found") +
                                 "\n")
          << checked.err;
      harness::Child run;
      run.args = {program};
      run.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}, {"LD_LIBRARY_PATH", dir / "lib"}};
      run.preload = false;
      const auto ran = harness::run(run);
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_TRUE(contains(ran.out, "libdep.so.1 => " + (there ? dir / "lib/libdep.so.1 (" : "not found"))) << ran.out;
    }
  }
}

// Go code makes its system calls itself, whatever its build ID: each sign
// that the checker reads, alone, on files built here by Go's toolchain.
TEST(Check, GoCodeWithoutGosNote) {
  std::vector<std::string> go;
  std::stringstream list(CHECK_FIXTURES_GO);
  for (std::string item; std::getline(list, item, ';');)
    go.push_back(item);
  if (go.size() != 3)
    GTEST_SKIP() << "Go's toolchain (golang-go) is not installed";
  const std::string cgo = go[0], library = go[1], user = go[2], folder = folder_of(library);
  // Neither carries Go's note where the loader sees notes.
  for (const std::string &file : {cgo, library}) {
    harness::Child notes;
    notes.args = {"readelf", "--notes", "--wide", file};
    notes.preload = false;
    const auto result = harness::run(notes);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(contains(result.out, "GO BUILDID")) << result.out;
  }
  const TempDir dir;
  const auto without = [&](const std::string &file, std::vector<std::pair<std::string, std::string>> changes) {
    std::string copy = bytes_of(file);
    for (const auto &[from, to] : changes)
      for (std::size_t at = 0; (at = copy.find(from, at)) != std::string::npos; at += to.size())
        copy.replace(at, to.size(), to);
    return copy;
  };
  const std::vector<std::pair<std::string, std::string>> symbols = {
      {"crosscall2", "crosscallX"}, {"_cgo_", "_cgX_"}, {"_cgoexp_", "_cgXexp_"}};
  const std::vector<std::pair<std::string, std::string>> section = {{".go.buildinfo", ".gx.buildinfo"}};
  std::vector<std::pair<std::string, std::string>> both = symbols;
  both.insert(both.end(), section.begin(), section.end());
  const auto no_sections = [&](const std::string &file) {
    std::string copy = bytes_of(file);
    ElfW(Ehdr) header;
    memcpy(&header, copy.data(), sizeof header);
    header.e_shoff = 0, header.e_shnum = 0, header.e_shstrndx = 0;
    memcpy(copy.data(), &header, sizeof header);
    return copy;
  };
  write_file(dir / "cgo-symbols-alone", no_sections(cgo));
  write_file(dir / "cgo-section-alone", without(cgo, symbols));
  write_file(dir / "cgo-no-sign", without(cgo, both));
  write_file(dir / "library-symbols-alone", no_sections(library));
  write_file(dir / "library-section-alone", without(library, symbols));
  write_file(dir / "library-no-sign", without(library, both));
  // The C program with a C library of the Go library's name.
  copy_file(CHECK_FIXTURE_LIB, dir / "c/libcheckgo.so");
  const std::string direct = "not covered: makes its system calls directly";
  const std::vector<Case> cases = {
      {"cgo, built without a build ID", {wide, cgo}, 1, direct},
      {"cgo, its cgo symbols alone", {wide, dir / "cgo-symbols-alone"}, 1, direct},
      {"cgo, its build-info section alone", {wide, dir / "cgo-section-alone"}, 1, direct},
      {"cgo, no sign left", {wide, dir / "cgo-no-sign"}, 0, "no file routes"},
      {"c-shared library", {wide, library}, 1, direct},
      {"c-shared library, its exports alone", {wide, dir / "library-symbols-alone"}, 1, direct},
      {"c-shared library, its build-info section alone", {wide, dir / "library-section-alone"}, 1, direct},
      {"c-shared library, no sign left", {wide, dir / "library-no-sign"}, 0, "no file routes"},
      {"a C program that loads it", {wide, "--library-path=" + folder, user}, 1, direct + " through libcheckgo.so"},
      {"a C program that loads a C library of that name",
       {wide, "--library-path=" + dir / "c", user},
       0,
       "covered by the wide library",
       "covered by the wide library; through libcheckgo.so: fopen (moved)"},
  };
  expect_lines(cases);
}

// A symlink in a walked stage leads inside the stage, else the base, as when
// the snap runs: never to this machine's own file of that name.
TEST(Check, SymlinksLeadInsideTheStageThenTheBase) {
  const TempDir dir;
  const std::string stage = dir / "stage", base = dir / "base";
  Crafted opens, quiet;
  opens.imports = {"open"};
  write_file(stage + "/usr/lib/quiet", crafted(quiet));
  write_file(base + "/opt/opens", crafted(opens));
  std::filesystem::create_directories(stage + "/bin");
  std::filesystem::create_symlink("/usr/lib/quiet", stage + "/bin/a-inside");
  std::filesystem::create_symlink("/opt/opens", stage + "/bin/b-in-base");
  std::filesystem::create_symlink("/usr/bin/env", stage + "/bin/c-on-this-machine");
  const auto result = check({"--base", base, stage});
  EXPECT_EQ(result.out, stage + "/bin/a-inside: no file routes\n" + stage +
                            "/bin/b-in-base: covered by the default library\n"
                            "2 files: 1 covered, 0 not covered, 1 no file routes, 2 skipped\n")
      << result.err;
}

// Every library is read once, however many programs load it.
TEST(Check, EachLibraryReadOncePerRun) {
  const TempDir dir;
  copy_file(CHECK_FIXTURE_LIB, dir / ("bin/" + reader));
  for (const char *name : {"one", "two", "three"})
    copy_file(CHECK_FIXTURE_USES_LIB, dir / (std::string("bin/") + name));
  harness::Child child = command({dir.path()});
  const std::string trace = dir / "trace";
  if (!harness::trace_file_calls(child, trace))
    GTEST_SKIP() << "strace cannot watch the command here";
  const auto result = harness::run(child);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  std::istringstream calls(harness::traced_calls_naming(trace, reader));
  int opened = 0;
  for (std::string call; std::getline(calls, call);)
    opened += contains(call, "open");
  EXPECT_EQ(opened, 1) << harness::traced_calls_naming(trace, reader);
}

// What is not a regular file is never opened: a writer blocked on a FIFO
// stays blocked, and sockets, FIFOs and devices inside a folder are skipped.
TEST(Check, OpensRegularFilesAlone) {
  const TempDir dir;
  copy_file(CHECK_FIXTURE_OPENS, dir / "opens");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir / "socket";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY); // blocks until a reader opens it
    _exit(fd >= 0 && write(fd, "data", 4) == 4 ? 0 : 1);
  }
  const auto result = check({"--format=json", dir.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["counts"]["skipped"], 2) << document;
  EXPECT_EQ(document["counts"]["covered"], 1) << document;
  int status = 0;
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer was released";
  const int fd = open(fifo.c_str(), O_RDONLY);
  char data[4] = {};
  EXPECT_EQ(read(fd, data, sizeof data), 4);
  EXPECT_EQ(std::string(data, 4), "data");
  close(fd);
  waitpid(writer, &status, 0);
  close(sock);
}

// A stage as a packager has one: programs, libraries, scripts, data and links.
class Stage : public ::testing::Test {
protected:
  void SetUp() override {
    copy_file(CHECK_FIXTURE_OPENS, dir / "usr/bin/opens");
    copy_file(CHECK_FIXTURE_REMOVER, dir / "usr/bin/remover");
    copy_file(CHECK_FIXTURE_QUIET, dir / "usr/bin/quiet");
    copy_file(CHECK_FIXTURE_STATIC, dir / "usr/bin/static");
    copy_file(CHECK_FIXTURE_LIB, dir / "usr/lib/plugins/deep/libfixture.so");
    copy_file(CHECK_FIXTURE_DEBUG, dir / "usr/lib/debug/.build-id/ab/cdef.debug");
    write_file(dir / "bin/run.sh", "#!/bin/sh\nexec cat \"$@\"\n");
    write_file(dir / "share/data.txt", "data\n");
    std::filesystem::create_symlink("opens", dir / "usr/bin/opens-link");
    std::filesystem::create_symlink("usr/lib", dir / "lib"); // not followed
  }
  const TempDir dir;
};

TEST_F(Stage, IsJudgedWholeByFolder) {
  const std::string root = dir.path();
  auto by_default = check({root});
  EXPECT_EQ(by_default.exit_code, 1) << by_default.err;
  EXPECT_EQ(by_default.err, "");
  EXPECT_EQ(
      by_default.out,
      root + "/usr/bin/opens: covered by the default library\n" +
          check({CHECK_FIXTURE_QUIET}).out.replace(0, strlen(CHECK_FIXTURE_QUIET), root + "/usr/bin/quiet") +
          check({CHECK_FIXTURE_REMOVER}).out.replace(0, strlen(CHECK_FIXTURE_REMOVER), root + "/usr/bin/remover") +
          root + "/usr/bin/static: not covered, statically linked: LD_PRELOAD cannot reach it\n" + root +
          "/usr/lib/plugins/deep/libfixture.so: not covered by the default library: it does "
          "not move fopen\n"
          "5 files: 1 covered, 3 not covered (1 statically linked), 1 no file routes, 5 skipped\n");
  auto wide_result = check({wide, root + "/"});
  EXPECT_EQ(wide_result.exit_code, 1) << wide_result.out;
  EXPECT_TRUE(contains(wide_result.out, "\n5 files: 3 covered, 1 not covered (1 statically linked), 1 no file routes, "
                                        "5 skipped\n"))
      << wide_result.out;
  // Named on its own, a file that is not a program is an error, and so is
  // a script named beside a program.
  EXPECT_EQ(check({dir / "bin/run.sh"}).exit_code, 2);
  auto mixed = check({dir / "bin/run.sh", dir / "usr/bin/opens"});
  EXPECT_EQ(mixed.exit_code, 2);
  EXPECT_TRUE(contains(mixed.err, "run.sh: not an ELF file")) << mixed.err;
  EXPECT_TRUE(contains(mixed.out, "2 files: 1 covered, 0 not covered, 1 unreadable, 0 skipped")) << mixed.out;
}

// JSON and text count alike; the JSON is written as files are judged.
TEST_F(Stage, AsJson) {
  auto result = check({"--library=wide", "--format", "json", dir.path()});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["library"], "wide");
  EXPECT_EQ(document["counts"], nlohmann::json::parse(R"({"covered": 3, "not covered": 1, "statically linked": 1,
                                                          "no file routes": 1, "skipped": 5, "unreadable": 0})"));
  ASSERT_EQ(document["files"].size(), 10u);
  std::map<std::string, nlohmann::json> files;
  for (const auto &file : document["files"])
    files[file["path"].get<std::string>().substr(dir.path().size())] = file;
  EXPECT_EQ(files["/usr/bin/opens"]["verdict"], "covered");
  EXPECT_EQ(files["/usr/bin/opens"]["moved"], nlohmann::json::array({"open"}));
  EXPECT_EQ(files["/usr/bin/opens"]["missed"], nlohmann::json::array());
  EXPECT_EQ(files["/usr/bin/opens"]["not found"], nlohmann::json::array());
  EXPECT_FALSE(files["/usr/bin/opens"].contains("error"));
  EXPECT_TRUE(contains(files["/usr/bin/remover"]["moved"].dump(), "\"unlinkat\"")) << files["/usr/bin/remover"];
  EXPECT_EQ(files["/usr/bin/static"]["verdict"], "not covered");
  EXPECT_EQ(files["/usr/bin/static"]["reason"], "statically linked");
  EXPECT_EQ(files["/usr/bin/quiet"]["verdict"], "no file routes");
  EXPECT_EQ(files["/share/data.txt"]["verdict"], "skipped");
  EXPECT_EQ(files["/share/data.txt"]["error"], "not an ELF file");
  EXPECT_EQ(files["/usr/lib/debug/.build-id/ab/cdef.debug"]["verdict"], "skipped");
  EXPECT_EQ(files["/lib"]["verdict"], "skipped");
  // A symlink to a file judged already is that file.
  EXPECT_EQ(files["/usr/bin/opens-link"]["verdict"], "skipped");
  // By the default library, what it misses is named.
  const auto by_default = nlohmann::json::parse(check({"--format=json", dir / "usr/lib/plugins"}).out);
  EXPECT_EQ(by_default["files"][0]["verdict"], "not covered");
  EXPECT_EQ(by_default["files"][0]["missed"], nlohmann::json::array({"fopen"}));
}

// Names are escaped the one documented way: every file is one line, and a
// JSON path that is not UTF-8 still names its file.
TEST(Check, NamesAreEscaped) {
  const TempDir dir;
  struct Name {
    std::string name, text;
    bool utf8; // JSON has the name as it is
  };
  // Each class at its edges: the first and last of it escaped, the
  // characters just outside it not (code points from Unicode's tables).
  const std::vector<Name> names = {
      {"new\nline: covered", "new\\x0aline: covered", true},
      // Each end of the C0 controls and the bytes beside them, tab, escape
      // and delete.
      {"\x01start", "\\x01start", true},
      {"end\x1f", "end\\x1f", true},
      {"space tilde~", "space tilde~", true},
      {"tab\tesc\x1b[0m", "tab\\x09esc\\x1b[0m", true},
      {"del\x7f", "del\\x7f", true},
      {"lone\x80", "lone\\x80", false},
      {"back\\slash", "back\\\\slash", true},
      {"bytes\xff\xfe", "bytes\\xff\\xfe", false},
      {"lead\xc3\xc3\xa9", "lead\\xc3\xc3\xa9", false}, // a lead byte is no continuation
      {"raw-c1\x80\x9b\x9f", "raw-c1\\x80\\x9b\\x9f", false},
      {"utf8-c1\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "utf8-c1\\xc2\\x80\\xc2\\x85\\xc2\\x9b\\xc2\\x9f", true},
      {"after-c1\xc2\xa0", "after-c1\xc2\xa0", true},
      {"bidi\xe2\x80\xaa\xe2\x80\xae", "bidi\\xe2\\x80\\xaa\\xe2\\x80\\xae", true},
      {"around\xe2\x80\xa7\xe2\x80\xaf", "around\xe2\x80\xa7\xe2\x80\xaf", true},
      // The line and paragraph separators, which end the line in many
      // terminals and viewers; beside them U+2027, not escaped.
      {"separators\xe2\x80\xa8\xe2\x80\xa9", "separators\\xe2\\x80\\xa8\\xe2\\x80\\xa9", true},
      {"isolates\xe2\x81\xa6\xe2\x81\xa9", "isolates\\xe2\\x81\\xa6\\xe2\\x81\\xa9", true},
      {"around\xe2\x81\xa5\xe2\x81\xaa", "around\xe2\x81\xa5\xe2\x81\xaa", true},
      {"marks\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "marks\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c", true},
      {"around\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d", "around\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      // Each limit of well-formed UTF-8 with the first sequence past it: the
      // least two-byte form (a C1 control, so escaped whole), the least
      // three- and four-byte forms (below them, overlong), the last code
      // point before the surrogates, and U+10FFFF.
      {"least2\xc2\x80", "least2\\xc2\\x80", true},
      {"over2\xc1\xbf", "over2\\xc1\\xbf", false},
      {"least3\xe0\xa0\x80", "least3\xe0\xa0\x80", true},
      {"over3\xe0\x9f\xbf", "over3\\xe0\\x9f\\xbf", false},
      {"below\xed\x9f\xbf", "below\xed\x9f\xbf", true},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", false},
      {"least4\xf0\x90\x80\x80", "least4\xf0\x90\x80\x80", true},
      {"over4\xf0\x8f\xbf\xbf", "over4\\xf0\\x8f\\xbf\\xbf", false},
      {"last\xf4\x8f\xbf\xbf", "last\xf4\x8f\xbf\xbf", true},
      {"past\xf4\x90\x80\x80", "past\\xf4\\x90\\x80\\x80", false},
  };
  for (const Name &n : names) {
    SCOPED_TRACE(n.text);
    const std::string path = dir / n.name;
    copy_file(CHECK_FIXTURE_OPENS, path);
    const auto text = check({path});
    EXPECT_EQ(text.out, dir / n.text + ": covered by the default library\n");
    const auto entry = nlohmann::json::parse(check({"--format=json", path}).out)["files"][0];
    EXPECT_EQ(entry["path"], n.utf8 ? path : dir / n.text);
    EXPECT_EQ(entry.contains("path escaped"), !n.utf8);
    // --which names files the same way.
    const auto which = check({"--which", path});
    EXPECT_EQ(which.out, dir / n.text + ": not one of the shm-marigold-wrap libraries\n");
    // So do messages.
    std::filesystem::remove(path);
    EXPECT_EQ(check({path}).err, "shm-marigold-check: " + dir / n.text +
                                     ": No such file or directory\n"
                                     "shm-marigold-check: no program or shared library found to judge\n");
  }
}

TEST(Check, WhatIsJudgedAndHowOften) {
  const TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  copy_file(CHECK_FIXTURE_OPENS, dir / "files/opens");
  copy_file(CHECK_FIXTURE_QUIET, dir / "files/quiet");
  std::filesystem::create_hard_link(dir / "files/opens", dir / "files/opens-again");
  write_file(dir / "list", dir / "files/opens\n" + dir / "files/quiet\n");
  write_file(dir / "list0", dir / "files/quiet" + std::string(1, '\0') + dir / "files/opens");
  const std::string opens = dir / "files/opens", quiet = dir / "files/quiet";
  const std::string covered = ": covered by the default library\n";
  // Names of a list at the cap (PATH_MAX bytes), below and past it: the
  // kernel's own answers for the first two; then a line with a NUL byte
  // inside, which no name can hold, and one judged after them.
  std::string at_cap_less, at_cap, past_cap;
  for (int i = 0; i < 2047; ++i)
    at_cap_less += "./";
  at_cap_less += "x", at_cap = at_cap_less + "x", past_cap = "./" + at_cap_less;
  ASSERT_EQ(at_cap.size(), std::size_t{PATH_MAX});
  write_file(dir / "capped", at_cap_less + "\n" + at_cap + "\n" + past_cap + "\n" + opens + std::string(1, '\0') +
                                 "junk\n" + quiet + "\n");
  write_file(dir / "nuls", std::string(5000, '\0') + "\n" + quiet + "\n");
  struct Run {
    std::string what;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Run> runs = {
      {"an empty folder", {dir / "empty"}, 2, "", "shm-marigold-check: no program or shared library found to judge\n"},
      {"the same file twice",
       {opens, dir / "files/opens-again"},
       0,
       opens + covered + "1 file: 1 covered, 0 not covered, 1 skipped\n",
       ""},
      {"a list",
       {"--files-from", dir / "list"},
       0,
       opens + covered + quiet + ": no file routes\n2 files: 1 covered, 0 not covered, 1 no file routes, 0 skipped\n",
       ""},
      {"a NUL-separated list",
       {"-0", "--files-from=" + dir / "list0"},
       0,
       quiet + ": no file routes\n" + opens + covered +
           "2 files: 1 covered, 0 not covered, 1 no file routes, 0 skipped\n",
       ""},
      {"names too long, and with a NUL byte",
       {"--files-from", dir / "capped"},
       2,
       quiet + ": no file routes\n3 files: 0 covered, 0 not covered, 1 no file routes, 2 unreadable, 0 skipped\n",
       "shm-marigold-check: " + at_cap_less + ": No such file or directory\nshm-marigold-check: " + at_cap +
           ": File name too long\nshm-marigold-check: " + dir / "capped" +
           ": name 3 longer than 4096 bytes, not judged\nshm-marigold-check: " + dir / "capped" +
           ": name 4 with a NUL byte inside, not judged\n"},
      {"a line of NUL bytes, read by lines",
       {"--files-from", dir / "nuls"},
       2,
       quiet + ": no file routes\n",
       "shm-marigold-check: " + dir / "nuls" + ": name 1 with a NUL byte inside, not judged\n"},
      {"a list that is a folder",
       {"--files-from", dir / "files"},
       2,
       "",
       "shm-marigold-check: " + dir / "files" +
           ": cannot read the list: Is a directory\n"
           "shm-marigold-check: no program or shared library found to judge\n"},
      {"a list that is not there",
       {"--files-from", dir / "nothing"},
       2,
       "",
       "shm-marigold-check: " + dir / "nothing" +
           ": No such file or directory\n"
           "shm-marigold-check: no program or shared library found to judge\n"},
      {"a list that is not there beside a file judged",
       {opens, "--files-from", dir / "nothing"},
       2,
       opens + covered,
       "shm-marigold-check: " + dir / "nothing" + ": No such file or directory\n"},
  };
  for (const Run &run : runs) {
    SCOPED_TRACE(run.what);
    const auto result = check(run.args);
    EXPECT_EQ(result.exit_code, run.exit_code);
    EXPECT_EQ(result.out, run.out);
    EXPECT_EQ(result.err, run.err);
  }
  // Standard input, in JSON: the duplicate is noted as skipped.
  const auto json = check_under("exec <\"$1\"; shift", {dir / "list", "--format=json", "--files-from", "-", opens});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["counts"],
            nlohmann::json::parse(R"({"covered": 1, "not covered": 0, "statically linked": 0, "no file routes": 1,
                                      "skipped": 1, "unreadable": 0})"));
  // --verbose changes the text alone: the JSON is the same document.
  EXPECT_EQ(nlohmann::json::parse(check({"-v", "--format=json", opens, quiet}).out),
            nlohmann::json::parse(check({"--format=json", opens, quiet}).out));
}

TEST(Check, ReportsThatCannotBeWrittenAndTheVersion) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {CHECK_FIXTURE_OPENS}, {"--format", "json", CHECK_FIXTURE_OPENS}, {"--help"}, {"--version"}}) {
    SCOPED_TRACE(args.front());
    const auto result = check_under("exec >/dev/full", args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(contains(result.err, "shm-marigold-check: cannot write")) << result.err;
  }
  auto version = check({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("shm-marigold-check ") + CHECK_VERSION + "\n");
}

// 32-bit armhf and big-endian s390x read as well as the host's own files,
// with their libc where the cross toolchain keeps it.
TEST(Check, ProgramsOfOtherArchitecturesBuiltWithLargeFileOffsets) {
  std::vector<std::string> fixtures;
  std::stringstream list(CHECK_FIXTURES_CROSS);
  for (std::string item; std::getline(list, item, ';');)
    fixtures.push_back(item);
  if (fixtures.empty())
    GTEST_SKIP() << "no cross compiler installed";
  for (const std::string &fixture : fixtures) {
    SCOPED_TRACE(fixture);
    const std::string triplet = fixture.substr(fixture.find("check_fixture_") + strlen("check_fixture_"));
    const std::string libraries = "--library-path=/usr/" + triplet + "/lib";
    const auto by_default = nlohmann::json::parse(check({"--format=json", libraries, fixture}).out)["files"][0];
    EXPECT_EQ(by_default["verdict"], "not covered");
    EXPECT_EQ(by_default["missed"], nlohmann::json::array({"fopen64", "open64"}));
    EXPECT_EQ(by_default["moved"], nlohmann::json::array({"unlink"}));
    EXPECT_EQ(by_default["not found"], nlohmann::json::array());
    auto wide_result = check({wide, "-v", libraries, fixture});
    EXPECT_EQ(wide_result.exit_code, 0) << wide_result.out;
    EXPECT_TRUE(contains(wide_result.out, fixture + ": covered by the wide library (moves fopen64, open64, unlink)"))
        << wide_result.out;
    // Without its libc, it cannot run.
    const auto alone = check({fixture});
    EXPECT_TRUE(contains(alone.out, "libc.so.6") && contains(alone.out, " not found")) << alone.out;
  }
}

// A 32-bit big-endian library (s390 in 31-bit mode) is read on any host,
// though the project builds no library for it.
TEST(Check, ThirtyTwoBitBigEndianLibrary) {
  if (std::string(CHECK_FIXTURE_31BIT).empty())
    GTEST_SKIP() << "no s390x cross compiler installed";
  std::vector<std::string> imports;
  const check::ElfFile file = check::read_elf_file(CHECK_FIXTURE_31BIT, [&](std::string_view name, bool defined) {
    if (!defined)
      imports.emplace_back(name);
  });
  EXPECT_EQ(file.status, check::ElfStatus::ok) << file.problem;
  EXPECT_NE(std::find(imports.begin(), imports.end(), "open"), imports.end());
  EXPECT_EQ(check({CHECK_FIXTURE_31BIT}).out,
            std::string(CHECK_FIXTURE_31BIT) + ": not covered: no library for this architecture\n");
}

TEST(Check, FilesThatCannotBeReadAreNamedAndTheRestStillReported) {
  const TempDir dir;
  write_file(dir / "text", "#!/bin/sh\necho not a program\n");
  write_file(dir / "truncated", bytes_of(CHECK_FIXTURE_OPENS).substr(0, 200));
  write_file(dir / "empty", "");
  // A file that libelf fails on first: its error is not the next file's.
  auto result = check({dir / "truncated", dir / "text", "/nonexistent/program", CHECK_FIXTURE_OPENS, dir / "empty"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, std::string(CHECK_FIXTURE_OPENS) +
                            ": covered by the default library\n"
                            "5 files: 1 covered, 0 not covered, 4 unreadable, 0 skipped\n");
  EXPECT_TRUE(contains(result.err, dir / "text: not an ELF file")) << result.err;
  EXPECT_TRUE(contains(result.err, "/nonexistent/program: No such file or directory")) << result.err;
  EXPECT_TRUE(contains(result.err, dir / "truncated: program headers outside the file")) << result.err;
  EXPECT_TRUE(contains(result.err, dir / "empty: not an ELF file")) << result.err;
  // A file of /sys holds fewer bytes than its size says: it is read for
  // what it holds.
  for (const char *short_file : {"/sys/kernel/warn_count", "/sys/kernel/uevent_seqnum", "/sys/kernel/profiling"}) {
    struct stat info;
    if (stat(short_file, &info) != 0 || info.st_size < 4096)
      continue;
    const auto shorter = check({short_file});
    EXPECT_EQ(shorter.err, std::string("shm-marigold-check: ") + short_file +
                               ": not an ELF file\n"
                               "shm-marigold-check: no program or shared library found to judge\n");
    break;
  }
  // Alone, a file that is not ELF is exit status 2 by itself.
  auto alone = check({dir / "text"});
  EXPECT_EQ(alone.exit_code, 2);
  EXPECT_EQ(alone.out, "");
}

TEST(Check, Usage) {
  auto help = check({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.out, "no file routes")) << help.out;
  for (const char *option : {"--library default|wide", "--format text|json", "-v, --verbose", "--library-path DIRS",
                             "--base DIR", "--files-from FILE", "--which LIBRARY", "--version, --help"})
    EXPECT_TRUE(contains(help.out, "\n  " + std::string(option))) << option << "\n" << help.out;
  for (const auto &args : std::vector<std::vector<std::string>>{{},
                                                                {"--library", "all", "/usr/bin/cat"},
                                                                {"--wat"},
                                                                {"--format=xml", "/usr/bin/cat"},
                                                                {"--library"},
                                                                {"--base"},
                                                                {"--files-from"}}) {
    auto result = check(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(contains(result.err, "usage: shm-marigold-check")) << result.err;
  }
  EXPECT_TRUE(contains(check({"--library=", "/usr/bin/cat"}).err, "--library needs a value: default or wide"));
  // A base that is not a folder is refused before any file is judged, with
  // the reason; a symlink to a folder is one.
  const TempDir dir;
  std::filesystem::create_directories(dir / "base");
  std::filesystem::create_symlink("/", dir / "to-root");
  std::filesystem::create_symlink("nothing", dir / "dangling");
  std::filesystem::create_symlink("loop", dir / "loop");
  write_file(dir / "file", "");
  struct Refused {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Refused &r : std::vector<Refused>{
           {{"-0", "/usr/bin/cat"}, "-0 is for the lists of --files-from"},
           {{"--wat\x1b[2J"}, "unknown option --wat\\x1b[2J"},
           {{"--format=\n", "/usr/bin/cat"}, "not '\\x0a'"},
           {{"--base", dir / "nowhere", CHECK_FIXTURE_OPENS},
            "--base takes a folder, not '" + dir / "nowhere" + "': " + strerror(ENOENT)},
           {{"--base=" + dir / "file", CHECK_FIXTURE_OPENS},
            "--base takes a folder, not '" + dir / "file" + "': " + strerror(ENOTDIR)},
           {{"--base", dir / "file/", CHECK_FIXTURE_OPENS},
            "--base takes a folder, not '" + dir / "file/" + "': " + strerror(ENOTDIR)},
           {{"--base", dir / "dangling", CHECK_FIXTURE_OPENS},
            "--base takes a folder, not '" + dir / "dangling" + "': " + strerror(ENOENT)},
           {{"--base", dir / "loop", CHECK_FIXTURE_OPENS},
            "--base takes a folder, not '" + dir / "loop" + "': " + strerror(ELOOP)},
           {{"--base", dir / "no\x1bwhere", CHECK_FIXTURE_OPENS}, "not '" + dir / "no\\x1bwhere" + "': "},
           // Refused at once, before a later option or file.
           {{"--base", dir / "nowhere", "--help"}, "--base takes a folder"},
       }) {
    SCOPED_TRACE(r.says);
    const auto result = check(r.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, r.says)) << result.err;
    EXPECT_TRUE(contains(result.err, "usage: shm-marigold-check")) << result.err;
  }
  const std::string opens = CHECK_FIXTURE_OPENS;
  for (const auto &[base, says] : std::vector<std::pair<std::string, std::string>>{
           {"/", "covered by the default library"},
           {dir / "to-root", "covered by the default library"},
           {dir / "base", "not covered: libc.so.6 not found"},
           {dir / "base/", "not covered: libc.so.6 not found"},
       }) {
    SCOPED_TRACE(base);
    const auto result = check({"--base", base, opens});
    EXPECT_EQ(result.out, opens + ": " + says + "\n") << result.err;
    EXPECT_EQ(result.err, "");
  }
}

// Removes the folder open on `fd` and everything in it, by names relative
// to it: a tree too deep for any path.
void remove_below(int fd) {
  DIR *dir = fdopendir(fd);
  ASSERT_NE(dir, nullptr);
  std::vector<std::pair<std::string, bool>> names;
  while (const dirent *entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name, entry->d_type == DT_DIR);
  for (const auto &[name, folder] : names) {
    if (folder)
      remove_below(openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    unlinkat(dirfd(dir), name.c_str(), folder ? AT_REMOVEDIR : 0);
  }
  closedir(dir);
}

// A tree deeper than a process has descriptors for (under a limit of 64),
// whose paths pass PATH_MAX: each file in it is judged, in name order,
// after and before the files of the folders that hold it.
TEST(Check, WalksAnyDepthAndPathLengthWithFewDescriptors) {
  const TempDir dir;
  const std::string program = bytes_of(CHECK_FIXTURE_OPENS);
  const auto put = [&](int folder, const char *name) {
    const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
    close(fd);
  };
  constexpr int depth = 1100;
  const std::string step = "step";
  std::string path = dir.path(), expected;
  const std::string covered = ": covered by the default library\n";
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<std::string> after; // the files judged on the way back up
  for (int level = 0; level < depth; ++level) {
    if (level % 100 == 0) {
      put(fd, "a-before");
      expected += path + "/a-before" + covered;
      put(fd, "z-after");
      after.push_back(path + "/z-after" + covered);
    }
    ASSERT_EQ(mkdirat(fd, step.c_str(), 0755), 0);
    const int next = openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    path += "/" + step;
  }
  put(fd, "deepest");
  close(fd);
  ASSERT_GT(path.size(), std::size_t{PATH_MAX});
  expected += path + "/deepest" + covered;
  for (auto it = after.rbegin(); it != after.rend(); ++it)
    expected += *it;
  const int files = 2 * static_cast<int>(after.size()) + 1;
  expected += std::to_string(files) + " files: " + std::to_string(files) + " covered, 0 not covered, 0 skipped\n";
  const auto result = check_under("ulimit -n 64", {dir.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out == expected) << result.out.size() << " bytes, not " << expected.size();
  remove_below(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
}

// Writes `bytes` to the new file `name` in the folder open on `folder`.
void put_at(int folder, const std::string &name, const std::string &bytes) {
  const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Makes folders below `path` (open on `fd`, which is given back open on the
// last) until its path is `length` bytes long; every name fits NAME_MAX.
void deepen(int &fd, std::string &path, std::size_t length) {
  while (path.size() < length) {
    // Steps of 200 bytes, then the last one, of more than 54.
    const std::size_t room = length - path.size() - 1;
    const std::string name(room > 255 ? 200 : room, 'd');
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << strerror(errno);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
    path += "/" + name;
  }
}

// What is looked up by path has the kernel's limit: fewer than PATH_MAX
// bytes. A file deeper than that is judged; a symlink whose path reaches it
// cannot be resolved; a library whose path reaches it is not opened, which
// gives up the search list when its folder is there, as it does to this
// machine's loader, while a folder whose own path reaches it is not there
// and is passed over. Each at PATH_MAX - 1, PATH_MAX and PATH_MAX + 1.
TEST(Check, PathsAtTheKernelsLimit) {
  const TempDir dir;
  const std::string name = "libdep.so.1", good = dir / "good";
  write_file(good + "/" + name, made("dep:chmod"));
  const std::string loader = interpreter_of(CHECK_FIXTURE_NEEDS_DEP);
  ASSERT_FALSE(loader.empty());
  struct Case {
    std::size_t length; // of the library's path, or with `folder`, of its folder's
    bool folder;
    std::string says, loads; // the checker's verdict, and the loader's choice ("" for none)
  };
  const std::string found_first = covered_wide + through("mkdir"), found_good = covered_wide + through("chmod");
  for (const Case &c : std::vector<Case>{
           {PATH_MAX - 1, false, found_first, "first"},
           {PATH_MAX, false, "not covered: libdep.so.1 not found", ""},
           {PATH_MAX + 1, false, "not covered: libdep.so.1 not found", ""},
           {PATH_MAX - 1, true, "not covered: libdep.so.1 not found", ""},
           {PATH_MAX, true, found_good, "good"},
           {PATH_MAX + 1, true, found_good, "good"},
       }) {
    SCOPED_TRACE(std::to_string(c.length) + (c.folder ? "-byte folder" : "-byte library"));
    std::filesystem::remove_all(dir / "long");
    ASSERT_EQ(mkdir((dir / "long").c_str(), 0755), 0);
    int fd = open((dir / "long").c_str(), O_RDONLY | O_DIRECTORY);
    std::string folder = dir / "long";
    deepen(fd, folder, c.folder ? c.length : c.length - name.size() - 1);
    put_at(fd, name, made("dep:mkdir"));
    close(fd);
    ASSERT_EQ((folder + "/" + name).size(), c.folder ? c.length + name.size() + 1 : c.length);
    const std::string path = folder + ":" + good;
    const auto checked = check({wide, "--verbose", "--library-path", path, CHECK_FIXTURE_NEEDS_DEP});
    EXPECT_EQ(checked.out, std::string(CHECK_FIXTURE_NEEDS_DEP) + ": " + c.says + "\n") << checked.err;
    harness::Child listing;
    listing.args = {loader, "--library-path", path, "--list", CHECK_FIXTURE_NEEDS_DEP};
    listing.preload = false;
    const auto listed = harness::run(listing);
    const std::string chosen = contains(listed.out, "=> " + folder + "/" + name + " (") ? "first"
                               : contains(listed.out, "=> " + good + "/" + name + " (") ? "good"
                                                                                        : "";
    EXPECT_EQ(chosen, c.loads) << listed.out << listed.err;
    fd = open((dir / "long").c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(fd);
  }
  // Symlinks in a walked folder, to one program there: only the first is
  // resolved; the program is judged once, under that symlink's name.
  std::filesystem::remove_all(dir / "long");
  ASSERT_EQ(mkdir((dir / "long").c_str(), 0755), 0);
  int fd = open((dir / "long").c_str(), O_RDONLY | O_DIRECTORY);
  std::string folder = dir / "long";
  deepen(fd, folder, PATH_MAX - 100);
  put_at(fd, "program", bytes_of(CHECK_FIXTURE_OPENS));
  std::string out, err;
  for (const std::size_t length : {PATH_MAX - 1, PATH_MAX, PATH_MAX + 1}) {
    const std::string entry = std::to_string(length) + std::string(length - folder.size() - 5, 'l');
    ASSERT_EQ(symlinkat("program", fd, entry.c_str()), 0);
    ASSERT_EQ((folder + "/" + entry).size(), length);
    if (length < PATH_MAX)
      out += folder + "/" + entry + ": covered by the default library\n";
    else
      err += "shm-marigold-check: " + folder + "/" + entry + ": symlink not resolved: " + strerror(ENAMETOOLONG) + "\n";
  }
  // A symlink whose target's path, resolved, reaches the limit is not
  // resolved either: it is taken for one that leads nowhere. The program it
  // leads to is judged in its folder.
  int deeper = openat(fd, ".", O_RDONLY | O_DIRECTORY);
  std::string far = folder;
  deepen(deeper, far, PATH_MAX + 10);
  put_at(deeper, "far", bytes_of(CHECK_FIXTURE_OPENS));
  close(deeper);
  ASSERT_EQ(symlinkat((far.substr(folder.size() + 1) + "/far").c_str(), fd, "a-far"), 0);
  out += far + "/far: covered by the default library\n";
  close(fd);
  const auto walked = check({dir / "long"});
  EXPECT_EQ(walked.out, out + "4 files: 2 covered, 0 not covered, 2 unreadable, 2 skipped\n");
  EXPECT_EQ(walked.err, err);
  EXPECT_EQ(walked.exit_code, 2);
  const auto entries = nlohmann::json::parse(check({"--format=json", dir / "long"}).out)["files"];
  const auto a_far = std::find_if(entries.begin(), entries.end(),
                                  [&](const nlohmann::json &entry) { return entry["path"] == folder + "/a-far"; });
  ASSERT_NE(a_far, entries.end());
  EXPECT_EQ((*a_far)["verdict"], "skipped");
  EXPECT_EQ((*a_far)["error"], "symlink to nothing");
  remove_below(open((dir / "long").c_str(), O_RDONLY | O_DIRECTORY));
}

// The names of a folder a batch at a time: whatever the budget, every name
// comes once, in name order, with its type, across the batches; a batch
// holds all the names in as many bytes as it takes (N), not one fewer
// (N-1), or more (N+1); a budget too small for two names still gives one.
TEST(Check, FolderReadInBatches) {
  const TempDir dir;
  std::set<std::string> names; // in name order, as strcmp orders bytes
  for (int i = 0; i < 3000; ++i) {
    const std::string number = std::to_string(i * 7919 % 3000);
    names.insert(std::string(100 + i * 37 % 150, static_cast<char>('a' + i % 26)) + number + "\xff");
  }
  for (const std::string &name : names)
    write_file(dir / name, "");
  ASSERT_EQ(mkdir((dir / "a-folder").c_str(), 0755), 0);
  names.insert("a-folder");
  const std::vector<std::string> sorted(names.begin(), names.end());
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  check::NameBatch batch;
  ASSERT_TRUE(batch.read(fd, nullptr, SIZE_MAX));
  ASSERT_TRUE(batch.complete());
  const std::size_t all = batch.bytes();
  ASSERT_GT(all, 8 * check::NameBatch::block); // a folder of several blocks
  struct Case {
    std::size_t budget;
    bool one_batch;
  };
  for (const auto &[budget, one_batch] :
       {Case{all + 1, true}, Case{all, true}, Case{all - 1, false}, Case{all / 2, false}, Case{all / 4, false},
        Case{2 * check::NameBatch::block, false}, Case{0, false}}) {
    SCOPED_TRACE(budget);
    std::vector<std::string> got;
    int batches = 0;
    bool complete = false;
    // With room for one name, the first batches only.
    while (!complete && (budget > 0 || batches < 40)) {
      ASSERT_TRUE(batch.read(fd, batches == 0 ? nullptr : got.back().c_str(), budget));
      EXPECT_EQ(batch.names(), names.size());
      ASSERT_FALSE(batch.empty());
      complete = batch.complete();
      ++batches;
      const std::size_t bytes = batch.bytes(), before = got.size();
      for (; !batch.empty(); batch.pop()) {
        got.push_back(batch.name());
        // As the file system tells it, when it does.
        const int type = got.back() == "a-folder" ? DT_DIR : DT_REG;
        EXPECT_TRUE(batch.type() == type || batch.type() == DT_UNKNOWN) << got.back();
      }
      if (budget == 0) {
        EXPECT_EQ(got.size() - before, 1u);
      } else if (got.size() - before > 1) {
        EXPECT_LE(bytes, budget);
      }
      ASSERT_LE(got.size(), names.size());
    }
    EXPECT_TRUE(got == std::vector<std::string>(sorted.begin(), sorted.begin() + got.size()));
    EXPECT_EQ(got.size(), budget > 0 ? names.size() : 40u);
    EXPECT_EQ(batches == 1, one_batch) << batches;
  }
  // Asked for more room when the budget is spent, a batch takes what it
  // is given; given none, it stops at the budget.
  for (const bool given : {true, false}) {
    int asked = 0;
    ASSERT_TRUE(batch.read(fd, nullptr, all / 2, [&] {
      ++asked;
      return given ? all : all / 2;
    }));
    EXPECT_EQ(batch.complete(), given);
    EXPECT_EQ(asked, 1);
  }
  EXPECT_FALSE(batch.read(-1, nullptr, all));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(batch.empty());
  close(fd);
}

// A folder whose names take more than a batch may while the folder above
// it holds names: the folder above gives way and is read again after it,
// each name of both taken once, in name order.
TEST(Check, LargeFolderWalkedInBatches) {
  const TempDir dir;
  constexpr int names = 36000; // of 250 bytes: about 9 MiB of names
  std::vector<std::string> expected;
  for (const char *name : {"a-first", "many/program", "z-last"})
    copy_file(CHECK_FIXTURE_OPENS, dir / name);
  for (int i = 0; i < names; ++i) {
    const std::string number = std::to_string(i);
    expected.push_back(dir / ("many/" + std::string(250 - number.size(), 'n') + number));
    write_file(expected.back(), "");
  }
  for (const char *name : {"a-first", "many/program", "z-last"})
    expected.push_back(dir / name);
  std::sort(expected.begin(), expected.end());
  const auto result = check({"--format=json", dir.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
  const auto document = nlohmann::json::parse(result.out);
  std::vector<std::string> got;
  for (const auto &file : document["files"])
    got.push_back(file["path"]);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(document["counts"]["covered"], 3);
  EXPECT_EQ(document["counts"]["skipped"], names);
}

// A program that loads as many libraries as the cap allows is judged; one
// more, and it is unreadable, with the cap named.
TEST(Check, LibrariesLoadedUpToTheCap) {
  const TempDir dir;
  constexpr int cap = 4096;
  const auto name = [](int i) { return "lib" + std::to_string(i) + ".so"; };
  for (int i = 0; i <= cap + 1; ++i) {
    Crafted library;
    library.interpreter = false, library.soname = name(i), library.rpath = "$ORIGIN";
    library.needed = {name(i + 1)};
    write_file(dir / ("chain/" + name(i)), crafted(library));
  }
  // The program needs lib<first>.so; the chain ends with a library that
  // needs one that is not there: lib<cap + 2>.so, found by no lookup.
  for (const int libraries : {cap - 1, cap, cap + 1}) {
    SCOPED_TRACE(libraries);
    const int first = cap + 2 - libraries;
    Crafted program;
    program.imports = {"open"}, program.rpath = "$ORIGIN/chain", program.needed = {name(first)};
    const std::string path = dir / "program";
    write_file(path, crafted(program));
    const auto result = check({path});
    if (libraries <= cap) {
      EXPECT_EQ(result.out, path + ": not covered: " + name(cap + 2) + " not found\n") << result.err;
      EXPECT_EQ(result.exit_code, 1);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "shm-marigold-check: " + path +
                                ": loads more than 4096 libraries\n"
                                "shm-marigold-check: no program or shared library found to judge\n");
      EXPECT_EQ(result.exit_code, 2);
    }
  }
}

// A report that cannot be written to a closed pipe ends the run with exit
// status 2 and says so, whatever the output: not a death by SIGPIPE.
TEST(Check, ClosedPipeEndsTheRun) {
  const TempDir dir;
  for (int i = 0; i < 3; ++i)
    copy_file(CHECK_FIXTURE_OPENS, dir / ("programs/opens-" + std::to_string(i)));
  // More than a pipe's buffer of report: the write fails before the end.
  for (int i = 0; i < 100; ++i)
    copy_file(CHECK_FIXTURE_OPENS, dir / ("many/opens-" + std::to_string(i)));
  const std::vector<std::vector<std::string>> runs = {{dir / "programs"},
                                                      {"--format=json", dir / "programs"},
                                                      {dir / "many"},
                                                      {"--which", CHECK_FIXTURE_OPENS},
                                                      {"--help"}};
  for (const std::vector<std::string> &args : runs) {
    SCOPED_TRACE(args.front());
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    close(out[0]); // no reader, ever
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGPIPE, SIG_DFL);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char *> argv = {const_cast<char *>(CHECK_COMMAND)};
      for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, static_cast<std::size_t>(got));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(contains(said, "shm-marigold-check: cannot write") && contains(said, strerror(EPIPE))) << said;
  }
}

// Libraries whose GNU hash table the linker made (263 buckets, a Bloom
// filter of 64-bit words, or of 32-bit ones on 32-bit armhf): cgo's
// crosscall2 is found where the loader finds it, and only where it is.
TEST(Check, CgoSymbolInHashTablesTheLinkerMade) {
  std::vector<std::string> files;
  std::stringstream list(CHECK_FIXTURES_EXPORTS);
  for (std::string item; std::getline(list, item, ';');)
    files.push_back(item);
  ASSERT_GE(files.size(), 2u); // this machine's, then armhf's when built
  std::vector<Case> cases;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool cgo = i % 2 == 1;
    // This machine's loader looks the name up in the same table.
    if (i < 2) {
      void *handle = dlopen(files[i].c_str(), RTLD_LAZY | RTLD_LOCAL);
      ASSERT_NE(handle, nullptr) << dlerror();
      EXPECT_EQ(dlsym(handle, "crosscall2") != nullptr, cgo) << files[i];
      EXPECT_NE(dlsym(handle, "export_23333"), nullptr) << files[i];
      dlclose(handle);
    }
    cases.push_back(
        {files[i], {files[i]}, cgo ? 1 : 0, cgo ? "not covered: makes its system calls directly" : "no file routes"});
  }
  expect_lines(cases);
}

// Symlinks in a walked stage are followed as the kernel follows them: 40
// in one resolution, and ELOOP past them. Chains of 39, 40 and 41 links
// (relative, so they lead the same way outside the stage), each to the
// stage's program; the kernel's open tells which resolve.
TEST(Check, SymlinksOfAStageUpToTheKernelsLimit) {
  const TempDir dir;
  const std::string stage = dir / "stage";
  copy_file(CHECK_FIXTURE_OPENS, stage + "/real");
  std::filesystem::create_directories(stage + "/chains");
  const auto link = [](int chain, int at) { return "c" + std::to_string(chain) + "-" + std::to_string(at); };
  std::map<int, bool> resolves;
  for (const int chain : {39, 40, 41}) {
    for (int at = 1; at <= chain; ++at)
      std::filesystem::create_symlink(at == chain ? "../real" : link(chain, at + 1),
                                      stage + "/chains/" + link(chain, at));
    const int fd = open((stage + "/chains/" + link(chain, 1)).c_str(), O_RDONLY);
    EXPECT_TRUE(fd >= 0 || errno == ELOOP) << strerror(errno);
    resolves[chain] = fd >= 0;
    if (fd >= 0)
      close(fd);
  }
  ASSERT_EQ(resolves, (std::map<int, bool>{{39, true}, {40, true}, {41, false}}));
  const auto document = nlohmann::json::parse(check({"--format=json", stage}).out);
  std::map<std::string, nlohmann::json> files;
  for (const auto &file : document["files"])
    files[file["path"].get<std::string>().substr(stage.size())] = file;
  for (const auto &[chain, resolved] : resolves) {
    SCOPED_TRACE(chain);
    const nlohmann::json &entry = files["/chains/" + link(chain, 1)];
    EXPECT_EQ(entry.value("error", "") == "symlink to nothing", !resolved) << entry;
    // Its second link is one link shorter: resolved in every chain.
    EXPECT_NE(files["/chains/" + link(chain, 2)].value("error", ""), "symlink to nothing");
  }
  EXPECT_EQ(files["/chains/c39-1"]["verdict"], "covered") << files["/chains/c39-1"];
}

// A folder deeper than the walk keeps descriptors for (32): its parent is
// opened again through "..", which must be the folder the walk left. One
// moved elsewhere while a file below it is judged is reported, and the walk
// goes no further: nothing outside the stage is judged as if inside it.
TEST(Check, FolderMovedWhileWalkedIsReported) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "a negative control: nothing moved");
    const TempDir dir;
    const std::string top = dir / "top";
    std::string path = top, moved, parent;
    for (int level = 1; level <= 40; ++level) {
      path += "/d" + std::string(level < 10 ? "0" : "") + std::to_string(level);
      if (level == 5)
        parent = path;
      if (level == 6)
        moved = path;
      if (level == 3)
        copy_file(CHECK_FIXTURE_OPENS, path + "/z-after");
    }
    write_file(path + "/trigger", "data\n");
    copy_file(CHECK_FIXTURE_OPENS, dir / "elsewhere/z-after");
    check::Checker checker(check::Library::default_library, check::SearchOptions{});
    std::vector<std::pair<std::string, std::string>> reports; // path, outcome and error
    checker.check(top, false, [&](const check::FileReport &report) {
      reports.emplace_back(report.path, std::string(check::outcome_name(report.outcome)) + ": " + report.error);
      if (move && report.path == path + "/trigger") {
        ASSERT_EQ(rename(moved.c_str(), (dir / "elsewhere/d06").c_str()), 0) << strerror(errno);
      }
    });
    const std::vector<std::pair<std::string, std::string>> expected =
        move ? std::vector<std::pair<std::string, std::string>>{{path + "/trigger", "skipped: not an ELF file"},
                                                                {parent, "unreadable: moved while being walked"}}
             : std::vector<std::pair<std::string, std::string>>{{path + "/trigger", "skipped: not an ELF file"},
                                                                {top + "/d01/d02/d03/z-after", "covered: "}};
    EXPECT_EQ(reports, expected);
  }
}

// A file may need at most 65,536 names through the libraries it loads:
// 16 libraries, each needing 4,095 names (or one fewer) that are not
// there, and the program one more.
TEST(Check, NamesNeededUpToTheCap) {
  const TempDir dir;
  constexpr int libraries = 16, each = 4095, cap = 65536;
  const auto number = [](int n) {
    const std::string digits = std::to_string(n);
    return std::string(5 - digits.size(), '0') + digits;
  };
  for (const int names : {cap - 1, cap, cap + 1}) {
    SCOPED_TRACE(names);
    Crafted program;
    program.imports = {"open"}, program.rpath = "$ORIGIN/libs";
    for (int i = 0; i < libraries; ++i) {
      Crafted library;
      library.interpreter = false;
      for (int j = 0; j < each - (names == cap - 1 && i == libraries - 1 ? 1 : 0); ++j)
        library.needed.push_back("$ORIGIN/n/" + number(i * each + j));
      program.needed.push_back("libn" + std::to_string(i) + ".so");
      write_file(dir / ("libs/" + program.needed.back()), crafted(library));
    }
    if (names == cap + 1)
      program.needed.push_back("$ORIGIN/n/extra");
    const std::string path = dir / "program";
    write_file(path, crafted(program));
    const auto result = check({path});
    if (names <= cap) {
      EXPECT_EQ(result.out, path + ": not covered: $ORIGIN/n/00000, $ORIGIN/n/00001, $ORIGIN/n/00002 and " +
                                std::to_string(names - libraries - 3) + " more not found\n")
          << result.err;
      EXPECT_EQ(result.exit_code, 1);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "shm-marigold-check: " + path +
                                ": its libraries need more than 65536 names\n"
                                "shm-marigold-check: no program or shared library found to judge\n");
      EXPECT_EQ(result.exit_code, 2);
    }
  }
}

// Names that a token makes long count toward what one file may hold while
// it is followed: $ORIGIN of a folder 2,000 bytes deep, in 16,380 needed
// names, would be 32 MB.
TEST(Check, LongSubstitutedNamesEndTheFollowing) {
  const TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 2000)
    deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  Crafted program;
  program.imports = {"open"}, program.rpath = "$ORIGIN";
  for (int i = 0; i < 4; ++i) {
    Crafted library;
    library.interpreter = false;
    for (int j = 0; j < 4095; ++j)
      library.needed.push_back("$ORIGIN/n/" + std::to_string(i * 4095 + j));
    program.needed.push_back("libn" + std::to_string(i) + ".so");
    write_file(deep + "/" + program.needed.back(), crafted(library));
  }
  const std::string path = deep + "/program";
  write_file(path, crafted(program));
  const auto result = check({path});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "shm-marigold-check: " + path +
                            ": its libraries, their names and lookups take more than 8 MiB to follow\n"
                            "shm-marigold-check: no program or shared library found to judge\n");
  EXPECT_EQ(result.exit_code, 2);
}

// A folder of a walked stage that lacks a library sends the lookup to the
// base's folder at the same place, where the snap finds it when it runs;
// one that neither has is not found, and the stage's own comes first.
TEST(Check, StageFoldersFallBackToTheBaseAtTheSamePlace) {
  struct Row {
    std::string what;
    bool in_stage, in_base;
    std::string says;
  };
  const std::string path = "/usr/bin/program";
  const std::vector<Row> rows = {
      {"in the base alone", false, true,
       "covered by the wide library (moves open); through libdep.so.1: chmod (moved)"},
      {"in neither", false, false, "not covered: libdep.so.1 not found (moves open)"},
      {"in both: the stage's", true, true,
       "covered by the wide library (moves open); through libdep.so.1: mkdir (moved)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const TempDir dir;
    const std::string stage = dir / "stage", base = dir / "base";
    Crafted program, library;
    program.imports = {"open"}, program.needed = {"libdep.so.1"}, program.runpath = "$ORIGIN/../plugins";
    write_file(stage + path, crafted(program));
    // The stage has the folder, and something else in it.
    write_file(stage + "/usr/plugins/README", "plugins\n");
    library.interpreter = false, library.soname = "libdep.so.1";
    library.imports = {"mkdir"};
    if (row.in_stage)
      write_file(stage + "/usr/plugins/libdep.so.1", crafted(library));
    library.imports = {"chmod"};
    std::filesystem::create_directories(base + "/usr/plugins");
    if (row.in_base)
      write_file(base + "/usr/plugins/libdep.so.1", crafted(library));
    const auto result = check({wide, "--verbose", "--base", base, stage});
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), stage + path + ": " + row.says) << result.err;
  }
}

// Each folder searched is listed once per run, however many files and
// names are looked for in it: a folder that lacks a name costs no call.
TEST(Check, EachFolderListedOncePerRun) {
  const TempDir dir;
  const auto calls_naming_folder = [&](int programs, int names) {
    std::filesystem::remove_all(dir / "stage");
    std::filesystem::create_directories(dir / "stage/searched");
    for (int p = 0; p < programs; ++p) {
      Crafted program;
      program.imports = {"open"}, program.runpath = "$ORIGIN/searched";
      for (int n = 0; n < names; ++n)
        program.needed.push_back("libmissing" + std::to_string(n) + ".so");
      write_file(dir / ("stage/program-" + std::to_string(p)), crafted(program));
    }
    std::filesystem::create_directories(dir / "empty");
    harness::Child child = command({"--base", dir / "empty", dir / "stage"});
    const std::string trace = dir / "trace";
    if (!harness::trace_file_calls(child, trace))
      return -1;
    const auto result = harness::run(child);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    std::istringstream calls(harness::traced_calls_naming(trace, "/searched"));
    int count = 0;
    for (std::string call; std::getline(calls, call);)
      count += !contains(call, "/searched/") || contains(call, "libmissing");
    return count;
  };
  const int once = calls_naming_folder(1, 1);
  if (once < 0)
    GTEST_SKIP() << "strace cannot watch the command here";
  EXPECT_GT(once, 0);
  EXPECT_EQ(calls_naming_folder(5, 40), once);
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
    // The linker's own symbols for the versions of glob that the wide library defines.
    for (auto it = exported.begin(); it != exported.end();)
      it = it->rfind("GLIBC_", 0) == 0 ? exported.erase(it) : std::next(it);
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
// catch any read past it), is still taken for ELF, and one that cuts into
// its segments is one the loader would reject.
// The set of files judged, against std::set: inode 0 (which its table
// cannot hold as a key), devices apart, inodes that crowd one slot, and
// enough to grow the table several times.
TEST(JudgedFiles, AreEachFileOnce) {
  check::FileSet files;
  std::set<std::pair<dev_t, ino_t>> oracle;
  std::mt19937_64 random(29);
  std::vector<std::pair<dev_t, ino_t>> keys = {{1, 0}, {2, 0}, {1, 1}, {2, 1}, {1, ~ino_t{0}}};
  for (int i = 0; i < 200000; ++i)
    keys.emplace_back(static_cast<dev_t>(random() % 3), i % 2 ? random() % 5000 : random() << 32);
  for (const auto &[dev, ino] : keys) {
    ASSERT_EQ(files.contains(dev, ino), oracle.count({dev, ino}) == 1) << dev << " " << ino;
    ASSERT_EQ(files.insert(dev, ino), oracle.insert({dev, ino}).second) << dev << " " << ino;
    ASSERT_TRUE(files.contains(dev, ino));
  }
  for (const auto &[dev, ino] : keys)
    ASSERT_TRUE(files.contains(dev, ino));
  EXPECT_FALSE(files.contains(3, 0));
  EXPECT_FALSE(files.contains(0, 5000));
}

TEST(Elf, EveryPrefixOfARealFile) {
  const std::string library = bytes_of(CHECK_FIXTURE_LIB);
  const auto read = [&](size_t length) {
    return check::read_elf_memory(library.data(), length, [](std::string_view, bool) {});
  };
  ASSERT_EQ(read(library.size()).status, check::ElfStatus::ok);
  for (size_t length = 0; length < library.size(); length += length < 256 ? 1 : 97) {
    const check::ElfStatus status = read(length).status;
    EXPECT_EQ(status == check::ElfStatus::not_elf, length < 4) << length;
    if (length >= 4 && length < 4096) {
      EXPECT_EQ(status, check::ElfStatus::unreadable) << length;
    }
  }
}

// LD_LIBRARY_PATH is split at semicolons as well as colons (glibc's
// _dl_init_paths splits it at ":;", DT_RPATH and DT_RUNPATH at ":" alone),
// and an empty piece is the folder the program runs in: "x;" is x, then
// the current folder; "a;b" is a, then b. Both this machine's loader and
// Debian 11's (glibc 2.31) find the library so.
TEST(Check, LibraryPathSplitAtSemicolonsToo) {
  expect_loaders_choices({
      {"a semicolon ends a library path folder",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"libdep.so.1", "dep:chmod"}},
       "x;",
       covered_wide + through("chmod"),
       {"libdep.so.1"},
       "",
       "",
       true},
      {"a semicolon between library path folders",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"b/libdep.so.1", "dep:chmod"}},
       "a;b",
       covered_wide + through("chmod"),
       {"b/libdep.so.1"},
       "",
       "",
       true},
      {"a semicolon alone",
       CHECK_FIXTURE_NEEDS_DEP,
       {{"libdep.so.1", "dep:chmod"}},
       ";",
       covered_wide + through("chmod"),
       {"libdep.so.1"},
       "",
       "",
       true},
  });
}

// The loader substitutes $ORIGIN (and $LIB, $PLATFORM) in LD_LIBRARY_PATH
// too, $ORIGIN as the program's folder: `ld.so --library-path '$ORIGIN/b'
// --list program` and `LD_LIBRARY_PATH='$ORIGIN/b' program` both load
// b/libdep.so.1 beside the program.
TEST(Check, LibraryPathTokensSubstituted) {
  const std::string loader = interpreter_of(CHECK_FIXTURE_NEEDS_DEP);
  ASSERT_FALSE(loader.empty());
  for (const std::string &path : {std::string("$ORIGIN/b"), std::string("${ORIGIN}/b")}) {
    SCOPED_TRACE(path);
    const TempDir dir;
    const std::string program = dir / "program";
    write_file(program, bytes_of(CHECK_FIXTURE_NEEDS_DEP));
    chmod(program.c_str(), 0755);
    write_file(dir / "b/libdep.so.1", made("dep:chmod"));
    harness::Child child;
    child.args = {loader, "--library-path", path, "--list", program};
    child.preload = false;
    const auto listed = harness::run(child);
    ASSERT_TRUE(contains(listed.out, "=> " + (dir / "b/libdep.so.1") + " (")) << listed.out << listed.err;
    const auto checked = check({wide, "--verbose", "--library-path", path, program});
    EXPECT_EQ(checked.out, program + ": " + covered_wide + through("chmod") + "\n") << checked.err;
  }
}

// A library whose real PT_DYNAMIC header comes first and a copy without
// bytes after it: glibc 2.36's loader refuses it ("object file has no
// dynamic section", this machine's loader), glibc 2.31's passes over the
// header without bytes and loads it (Debian 11's ld-2.31.so --list).
TEST(Check, PTDynamicWithoutBytesAfterTheRealOne) {
  const TempDir dir;
  const std::string triplet = "x86_64-linux-gnu";
  Crafted program;
  program.imports = {"open"}, program.needed = {"libdep.so.1"};
  write_file(dir / "program", crafted(program));
  struct Row {
    std::string version, says;
  };
  const std::vector<Row> rows = {
      {"2.31", "covered by the wide library (moves open); through libdep.so.1: chmod (moved)"},
      {"2.36", "not covered: libdep.so.1 refused by the loader ({base}/usr/lib/x86_64-linux-gnu/libdep.so.1: object "
               "file has no dynamic section) (moves open)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.version);
    const std::string folder = dir / ("base-" + row.version);
    Crafted libc;
    libc.interpreter = false, libc.soname = "libc.so.6";
    write_file(folder + "/lib/" + triplet + "/libc.so.6", crafted(libc) + "GNU C Library (Debian GLIBC " + row.version +
                                                              "-1) stable release version " + row.version + ".\n");
    write_file(folder + "/usr/lib/" + triplet + "/libdep.so.1", decoyed(dep_library("chmod"), Decoy::last_zero_size));
    std::string says = row.says;
    if (const std::size_t at = says.find("{base}"); at != std::string::npos)
      says.replace(at, 6, folder);
    const auto result = check({wide, "--verbose", "--base", folder, dir / "program"});
    EXPECT_EQ(result.out, dir / "program" + ": " + says + "\n") << result.err;
  }
}

} // namespace

// SPDX-License-Identifier: MIT
// shm-marigold-check --which: the built libraries tell their name, kind and
// version, on this machine's files and on libraries of other architectures;
// other files are told apart.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "which_paths.h"

namespace {

harness::Result run(const std::vector<std::string> &args) {
  harness::Child child;
  child.args = args;
  child.preload = false;
  child.timeout_seconds = 30; // a file that blocks or a walk without end fails, not hangs
  return harness::run(child);
}

harness::Result which(const std::vector<std::string> &files) {
  std::vector<std::string> args = {WHICH_COMMAND, "--which"};
  args.insert(args.end(), files.begin(), files.end());
  return run(args);
}

// The exit status and standard output, and a part of standard error (none
// when `err` is empty).
void expect(const harness::Result &result, int exit_code, const std::string &out, const std::string &err,
            const std::string &label) {
  EXPECT_EQ(result.exit_code, exit_code) << label << ": " << result.err;
  EXPECT_EQ(result.out, out) << label;
  if (err.empty()) {
    EXPECT_EQ(result.err, "") << label;
  } else {
    EXPECT_NE(result.err.find(err), std::string::npos) << label << ": " << result.err;
  }
}

std::string library_line(const std::string &path, const std::string &kind, const std::string &file) {
  return path + ": the " + kind + " library (" + file + "), version " + WHICH_VERSION + "\n";
}

const std::string default_line = library_line(WHICH_DEFAULT_LIBRARY, "default", "libshm-marigold-wrap.so");
const std::string wide_line = library_line(WHICH_WIDE_LIBRARY, "wide", "libshm-marigold-wrap-wide.so");

TEST(Which, TellsEachFileAndExitsByTheWorst) {
  const std::string text = testing::TempDir() + std::to_string(getpid()) + "-which-text";
  std::ofstream(text) << "not a program\n";
  // A FIFO with a writer blocked on it until a reader opens it: it stays
  // blocked, its data there for the reader.
  const std::string fifo = testing::TempDir() + std::to_string(getpid()) + "-which-fifo";
  remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 && write(fd, "data", 4) == 4 ? 0 : 1);
  }
  const std::string other = std::string(WHICH_OTHER_LIBRARY) + ": not one of the shm-marigold-wrap libraries\n";
  struct Case {
    std::vector<std::string> files;
    int exit_code;
    std::string out, err; // err: a part of it
  };
  const Case cases[] = {
      {{WHICH_DEFAULT_LIBRARY}, 0, default_line, ""},
      {{WHICH_WIDE_LIBRARY, WHICH_DEFAULT_LIBRARY}, 0, wide_line + default_line, ""},
      {{WHICH_OTHER_LIBRARY, WHICH_WIDE_LIBRARY}, 1, other + wide_line, ""},
      {{text}, 1, text + ": not one of the shm-marigold-wrap libraries\n", ""},
      {{"/nonexistent/lib.so", WHICH_WIDE_LIBRARY}, 2, wide_line, "/nonexistent/lib.so: No such file or directory"},
      {{"/", WHICH_OTHER_LIBRARY}, 2, other, "/: not a regular file"},
      {{"/dev/null"}, 2, "", "/dev/null: not a regular file"},
      {{fifo}, 2, "", fifo + ": not a regular file"},
      {{}, 2, "", "--which needs a file"},
  };
  for (const Case &c : cases) {
    std::string names;
    for (const std::string &file : c.files)
      names += file + " ";
    expect(which(c.files), c.exit_code, c.out, c.err, names);
  }
  int status = 0;
  if (waitpid(writer, &status, WNOHANG) == 0) {
    const int fd = open(fifo.c_str(), O_RDONLY);
    char data[4] = {};
    EXPECT_EQ(read(fd, data, sizeof data), 4);
    close(fd);
    waitpid(writer, &status, 0);
  } else {
    ADD_FAILURE() << "the writer was released";
  }
  remove(text.c_str());
  remove(fifo.c_str());
}

// A file's name is written as the report writes it: control bytes, C1
// controls and bytes that are not UTF-8 as \xHH, a backslash doubled, so a
// name can neither write to the terminal nor pass for another.
TEST(Which, EscapesNamesAsTheReportDoes) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"new\nline", "new\\x0aline"},  {"esc\x1b[2J", "esc\\x1b[2J"},    {"back\\slash", "back\\\\slash"},
      {"bad\xff", "bad\\xff"},        {"csi\xc2\x9b", "csi\\xc2\\x9b"}, {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  const std::string dir = testing::TempDir() + std::to_string(getpid()) + "-";
  for (const Case &c : cases) {
    const std::string file = dir + c.name;
    std::ifstream from(WHICH_DEFAULT_LIBRARY, std::ios::binary);
    std::ofstream(file, std::ios::binary) << from.rdbuf();
    const std::string line = default_line.substr(strlen(WHICH_DEFAULT_LIBRARY));
    expect(which({file}), 0, dir + c.shown + line, "", c.shown);
    remove(file.c_str());
  }
}

// --which is a mode of the command as its first argument alone; after it,
// "--" ends the options; other options are refused, not taken for files.
TEST(Which, ComesFirstThenItsFiles) {
  const std::string dashed = "-which-dashed"; // in the current folder: a name that starts with "-"
  std::ofstream(dashed) << "not a program\n";
  struct Case {
    std::vector<std::string> args; // after the command
    int exit_code;
    std::string out, err; // err: a part of it
  };
  const Case cases[] = {
      {{WHICH_WIDE_LIBRARY, "--which"}, 2, "", "--which must be the first argument"},
      {{"--library", "wide", "--which", WHICH_WIDE_LIBRARY}, 2, "", "--which must be the first argument"},
      {{"--which", "--", WHICH_WIDE_LIBRARY}, 0, wide_line, ""},
      {{"--which", "--", dashed}, 1, dashed + ": not one of the shm-marigold-wrap libraries\n", ""},
      {{"--which", "--library", "wide", WHICH_WIDE_LIBRARY}, 2, "", "--which takes files only, not --library"},
      {{"--which", "--which", WHICH_WIDE_LIBRARY}, 2, "", "--which takes files only, not --which"},
      {{"--which", "--"}, 2, "", "--which needs a file"},
      // After "--", --which is a file's name, and the checker's own.
      {{"--", "--which"}, 2, "", "--which"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {WHICH_COMMAND};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string names;
    for (const std::string &arg : c.args)
      names += arg + " ";
    expect(run(args), c.exit_code, c.out, c.err, names);
  }
  remove(dashed.c_str());
}

TEST(Which, FailsWhenTheReportCannotBeWritten) {
  const auto result =
      run({"/bin/sh", "-c", "exec \"$0\" --which \"$1\" >/dev/full", WHICH_COMMAND, WHICH_WIDE_LIBRARY});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("cannot write the report"), std::string::npos) << result.err;
}

// Forged files: an ELF file of this machine's byte order whose program
// headers name PT_NOTE segments over notes laid out at `notes_at`.
constexpr uint64_t notes_at = 0x40000;
struct Segment {
  uint64_t offset, size;
};

std::string note(const std::string &owner, const std::string &text, uint32_t text_size) {
  Elf64_Nhdr header = {static_cast<Elf64_Word>(owner.size()), text_size, 1};
  std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
  for (const std::string &part : {owner, text}) {
    bytes += part;
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
  }
  return bytes;
}

// A literal's text with its terminating zero.
template <size_t size> std::string zero_ended(const char (&text)[size]) { return std::string(text, size); }

std::string library_note(const std::string &text) {
  return note(zero_ended("shm-marigold-wrap"), text, static_cast<uint32_t>(text.size()));
}

void write_elf(const std::string &path, const std::string &notes, const std::vector<Segment> &segments, uint64_t size) {
  Elf64_Ehdr header = {};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(segments.size());
  std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
  for (const Segment &segment : segments) {
    Elf64_Phdr program = {};
    program.p_type = PT_NOTE;
    program.p_offset = segment.offset;
    program.p_filesz = program.p_memsz = segment.size;
    program.p_align = 4;
    bytes.append(reinterpret_cast<const char *>(&program), sizeof program);
  }
  bytes.resize(notes_at, '\0');
  bytes += notes;
  bytes.resize(std::max<uint64_t>(bytes.size(), size), '\0');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(Which, ReadsOnlyWellFormedNotesAndBoundsTheWalk) {
  const std::string file = testing::TempDir() + std::to_string(getpid()) + "-which-forged.so";
  const std::string real = library_note(zero_ended("lib.so wide 9.9"));
  const auto in_segment = [](const std::string &notes) { return std::vector<Segment>{{notes_at, notes.size()}}; };
  // Many segments over the same stretch of zeros (empty notes, one after
  // another), then the library's note.
  std::vector<Segment> repeated(3000, Segment{notes_at, 0x10000});
  repeated.push_back({notes_at + 0x10000, real.size()});
  struct Case {
    const char *what;
    std::string notes;
    std::vector<Segment> segments;
    uint64_t size;
    std::string says; // after "FILE: "
  };
  const std::string none = "not one of the shm-marigold-wrap libraries";
  const std::string escaped = library_note(zero_ended("lib\x1b]0;x\x07.so wide 9.9\x1b[2J"));
  // Each class that is escaped: C0 controls at both ends, DEL, the backslash
  // (doubled, as in the report).
  const std::string classes = library_note(zero_ended("lib\x01\x1f\x7f\\~.so wide 9.9"));
  const std::string controls = library_note(zero_ended(
      "lib\x9b"
      "2J\xc2\x9b\xc2\x85\xe2\x80\xae\xe2\x81\xa6\xe2\x80\xa8\xff\xc3\xa9.so wide 9.9\xe2\x80\x8f\xe2\x80\xa9"));
  const std::string evil = library_note(zero_ended("lib.so evil 9.9"));
  const std::string unterminated = library_note("lib.so wide 9.9");
  const std::string more = library_note(zero_ended("lib.so wide 9.9 x"));
  const std::string owner = note(zero_ended("shm-marigold-wra"), zero_ended("lib.so wide 9.9"), 16);
  const std::string beyond = note(zero_ended("shm-marigold-wrap"), "lib.so wide 9.9", 4096);
  const Case cases[] = {
      {"the note", real, in_segment(real), 0, "the wide library (lib.so), version 9.9"},
      {"control bytes", escaped, in_segment(escaped), 0,
       "the wide library (lib\\x1b]0;x\\x07.so), version 9.9\\x1b[2J"},
      {"every escaped class", classes, in_segment(classes), 0,
       "the wide library (lib\\x01\\x1f\\x7f\\\\~.so), version 9.9"},
      {"C1, bidirectional controls, line and paragraph separators and bytes that are not UTF-8", controls,
       in_segment(controls), 0,
       "the wide library "
       "(lib\\x9b2J\\xc2\\x9b\\xc2\\x85\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x80\\xa8\\xff\xc3\xa9.so), "
       "version 9.9\\xe2\\x80\\x8f\\xe2\\x80\\xa9"},
      {"another kind", evil, in_segment(evil), 0, none},
      {"no terminating zero", unterminated, in_segment(unterminated), 0, none},
      {"a fourth word", more, in_segment(more), 0, none},
      {"another owner", owner, in_segment(owner), 0, none},
      {"text beyond the segment", beyond, in_segment(beyond), 0, none},
      {"a segment larger than any note's", real, {{notes_at, 0x20000}}, notes_at + 0x20000, none},
      {"segments named again and again", std::string(0x10000, '\0') + real, repeated, 0,
       "the wide library (lib.so), version 9.9"},
  };
  for (const Case &c : cases) {
    write_elf(file, c.notes, c.segments, c.size);
    const auto result = which({file});
    EXPECT_EQ(result.out, file + ": " + c.says + "\n") << c.what << ": " << result.err;
    EXPECT_EQ(result.exit_code, c.says == none ? 1 : 0) << c.what;
  }
  remove(file.c_str());
}

// The note is read the same way from 32-bit and big-endian files.
TEST(Which, ReadsLibrariesOfOtherArchitectures) {
  const std::vector<std::string> fixtures = {WHICH_CROSS_LIBRARIES};
  if (fixtures.empty())
    GTEST_SKIP() << "no cross compiler installed";
  for (const std::string &fixture : fixtures) {
    const auto result = which({fixture});
    EXPECT_EQ(result.exit_code, 0) << fixture << ": " << result.err;
    EXPECT_EQ(result.out, library_line(fixture, "wide", "libshm-marigold-wrap-wide.so"));
  }
}

} // namespace

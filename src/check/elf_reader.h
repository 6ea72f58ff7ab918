// SPDX-License-Identifier: MIT
// Reads what an ELF file asks of the dynamic loader, as the loader reads it:
// the ELF header, the program headers and the dynamic segment, with the
// symbol count from the hash tables. 32- and 64-bit, either byte order,
// whatever the host: libelf converts every table. The file is read in small
// windows, never mapped or copied whole, and every count is checked against
// the file's size and against caps that no real file reaches, so a sparse
// file claiming huge tables costs no more than a small one.
#pragma once

#include <libelf.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

enum class ElfStatus {
  ok,
  not_elf,     // not an ELF file at all
  not_regular, // a FIFO, a device, a socket or a directory: never opened
  not_program, // ELF, but neither a program nor a shared library (an object, a core, a separate debug file)
  unreadable   // cannot be opened, or ELF that the loader would reject
};

// What the loader does with the file.
enum class ElfKind {
  program,        // has an interpreter: the dynamic loader starts it
  library,        // a shared library, loaded by whoever needs it
  static_program, // runs without the dynamic loader
};

// An architecture the project builds its libraries for.
struct Architecture {
  const char *name;     // the snap's name for it
  const char *triplet;  // the multiarch folder name, which $LIB stands for
  const char *platform; // what $PLATFORM stands for
  bool time64;          // its libc has the 64-bit-time forms
  // The glibc-hwcaps subfolders that glibc 2.33 and later look in, the most
  // capable first, and the legacy subfolders (tls, the platform) that glibc
  // up to 2.36 looks in, in the loader's order; each list ':'-separated, a
  // level that a later glibc added written "level@minor".
  const char *hwcaps;
  const char *legacy;
};

// A library that the loader loads for a file: DT_NEEDED, or the filtee of
// DT_FILTER or DT_AUXILIARY, in the order of the dynamic segment.
struct Needed {
  enum class Kind : unsigned char { needed, filter, auxiliary };
  std::string name;
  Kind kind = Kind::needed;
};

struct ElfFile {
  ElfStatus status = ElfStatus::ok;
  std::string problem; // what is wrong, when status is not ok
  ElfKind kind = ElfKind::library;
  bool statically_linked = false; // kind is static_program
  bool go = false;                // holds Go code: it makes its system calls itself
  bool has_soname = false;        // has DT_SONAME: others may load it
  std::string soname;             // DT_SONAME
  // The identification, as far as the file has it, also when status is
  // not ok: how many of its first 64 bytes there are, EI_CLASS, EI_DATA
  // and e_machine as they stand (zero when the file is too short for them).
  unsigned header_bytes = 0;
  bool elf_magic = false; // starts with ELF's magic bytes
  unsigned char elf_class = 0;
  unsigned char data = 0;
  unsigned machine = 0;
  // Why glibc's loader refuses the file as a library whatever the program:
  // its identification (ident version, OS ABI, ABI version, padding),
  // checked after the machine, or e_version, checked before it (kept when
  // status is not ok)...
  std::string ident_problem;
  // ...or, once it reads as a library, that it is an executable or a PIE.
  std::string not_loadable;
  std::string not_loadable_by_2_31;           // the same, as glibc up to 2.31 has it
  const Architecture *architecture = nullptr; // null: the project builds no library for it
  std::vector<Needed> needed;                 // what the loader loads for it, in order
  std::string rpath, runpath;                 // DT_RPATH, DT_RUNPATH, unexpanded
  // A DT_RUNPATH, even an empty one, turns off the DT_RPATH of the objects
  // that load this one.
  bool has_runpath = false;
};

// The ident_problem of a file whose e_version is not EV_CURRENT.
constexpr const char *wrong_elf_version = "ELF file version does not match current one";

// Called once for each global dynamic symbol: its name (at most 4096 bytes
// of it), and whether the file defines it (or imports it). The name lives
// only for the call.
using SymbolVisitor = std::function<void(std::string_view name, bool defined)>;

// Which symbols to visit: imports alone skip reading the names of the rest.
enum class Symbols { imports, all };

// A regular file opened for reading: its type is checked with fstatat (after
// following symlinks) before any open, so no FIFO, socket or device is ever
// opened, and fstat confirms that the file opened is the one checked. On
// failure `fd` is -1 and `status` says why.
struct OpenFile {
  int fd = -1;
  struct stat info {};
  ElfStatus status = ElfStatus::ok;
  std::string problem;
  OpenFile() = default;
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile();
};
// `name` relative to the folder open on `dirfd` (or AT_FDCWD).
void open_regular(int dirfd, const char *name, OpenFile &file);
// The two steps apart: the type, without opening (false unless regular)...
bool stat_regular(int dirfd, const char *name, OpenFile &file);
// ...then the open of the file that stat_regular found.
void open_checked(int dirfd, const char *name, OpenFile &file);

// The file open on `fd`, of `size` bytes.
ElfFile read_elf_fd(int fd, std::uint64_t size, const SymbolVisitor &visit, Symbols which);
// The file at `path` (a regular file, after following symlinks).
ElfFile read_elf_file(const std::string &path, const SymbolVisitor &visit, Symbols which = Symbols::all);
// The same for bytes in memory.
ElfFile read_elf_memory(const char *bytes, std::size_t size, const SymbolVisitor &visit, Symbols which = Symbols::all);

// Calls `each` with the notes of each PT_NOTE segment of the file open on
// `fd` (of `size` bytes), their headers in the host's byte order and typed
// ELF_T_NHDR or ELF_T_NHDR8, until it returns true: only segments of at
// most `largest` bytes, each stretch of the file once, `total` bytes in all.
using NoteVisitor = std::function<bool(Elf_Data &notes)>;
void visit_notes(int fd, std::uint64_t size, std::uint64_t largest, std::uint64_t total, const NoteVisitor &each);

// The architecture of the project's of this class, machine and byte order.
const Architecture *architecture_of(unsigned char elf_class, unsigned machine, unsigned char data);

} // namespace check

// SPDX-License-Identifier: MIT
#include "elf_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace check {
namespace {

// Caps far above any real file and far below what would cost memory or time.
constexpr std::uint64_t max_dynamic_entries = 1 << 16;
constexpr std::uint64_t max_needed = 4096;
constexpr std::uint64_t max_needed_bytes = 1 << 16; // the names of all of them
constexpr std::uint64_t max_symbols = 1 << 22;
constexpr std::uint64_t max_relocations = 1 << 24; // in each table
constexpr std::uint64_t max_sections = 1 << 16;
constexpr std::uint64_t max_note_bytes = 1 << 20;
constexpr std::size_t max_name = 4096;

// The subfolders are those that this machine's loaders list with
// LD_DEBUG=libs (glibc 2.36 and 2.31 on x86-64, glibc 2.36 under qemu-user
// for the others), without the CPU-feature ones that legacy glibc adds on
// some machines (atomics, neon, vfp, altivec, dfp, zarch, vx...).
constexpr Architecture architectures[] = {
    {"amd64", "x86_64-linux-gnu", "x86_64", false, "x86-64-v4:x86-64-v3:x86-64-v2",
     "tls/x86_64/x86_64:tls/x86_64:tls:x86_64/x86_64:x86_64"},
    {"arm64", "aarch64-linux-gnu", "aarch64", false, "", "tls/aarch64:tls:aarch64"},
    {"armhf", "arm-linux-gnueabihf", "v7l", true, "", "tls/v7l:tls:v7l"},
    {"ppc64el", "powerpc64le-linux-gnu", "power8", false, "power10:power9", "tls/power8:tls:power8"},
    {"s390x", "s390x-linux-gnu", "z13", false, "z16@36:z15:z14:z13", "tls/z13:tls:z13"},
    {"riscv64", "riscv64-linux-gnu", "riscv64", false, "", "tls"},
};

struct Failure {
  ElfStatus status;
  std::string problem;
};

// Where the bytes come from: a file read with pread, or memory.
class Source {
public:
  Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Source(const char *bytes, std::uint64_t size) : bytes_(bytes), memory_(true), size_(size) {}
  std::uint64_t size() const { return size_; }
  // Whether [offset, offset + length) lies inside the file.
  bool holds(std::uint64_t offset, std::uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
  // Reads up to `length` bytes, fewer when the file ends first (a file of
  // /proc or /sys may hold fewer bytes than its size says); -1 with errno
  // set when it cannot be read.
  long read_some(std::uint64_t offset, void *buffer, std::size_t length) const {
    if (memory_) {
      const std::size_t inside = offset < size_ ? std::min<std::uint64_t>(length, size_ - offset) : 0;
      if (inside > 0)
        memcpy(buffer, bytes_ + offset, inside);
      return static_cast<long>(inside);
    }
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got =
          pread(fd_, static_cast<char *>(buffer) + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return -1;
      if (got == 0)
        break;
      done += static_cast<std::size_t>(got);
    }
    return static_cast<long>(done);
  }
  // Reads exactly `length` bytes, which the caller has checked are inside.
  bool read(std::uint64_t offset, void *buffer, std::size_t length) const {
    if (memory_) {
      if (length > 0)
        memcpy(buffer, bytes_ + offset, length);
      return true;
    }
    auto *out = static_cast<char *>(buffer);
    while (length > 0) {
      const ssize_t got = pread(fd_, out, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      out += got, offset += static_cast<std::uint64_t>(got), length -= static_cast<std::size_t>(got);
    }
    return true;
  }

private:
  int fd_ = -1;
  const char *bytes_ = nullptr;
  bool memory_ = false;
  std::uint64_t size_;
};

// A few pages of the file, kept for names: a file's names cluster in its
// string table, so most are read without a system call.
class Pages {
public:
  static constexpr std::size_t page = 4096, slots = 16;
  explicit Pages(const Source &source) : source_(source) {}
  // The bytes at `offset` up to a zero byte, at most max_name of them;
  // false when no zero byte ends them before `end` (nor the cap).
  bool string(std::uint64_t offset, std::uint64_t end, std::string_view &out) {
    scratch_.clear();
    while (offset < end) {
      const std::uint64_t number = offset / page;
      Slot &slot = slots_[number % slots];
      if (slot.number != number && !fill(slot, number))
        return false;
      const std::size_t start = offset % page;
      const std::size_t available = std::min<std::uint64_t>(slot.length - start, end - offset);
      if (available == 0)
        return false;
      const char *begin = slot.bytes.data() + start;
      const void *zero = memchr(begin, 0, available);
      const std::size_t length = zero ? static_cast<const char *>(zero) - begin : available;
      if (zero != nullptr && scratch_.empty()) {
        out = std::string_view(begin, std::min(length, max_name));
        return true;
      }
      scratch_.append(begin, std::min(length, max_name - std::min(max_name, scratch_.size())));
      if (zero != nullptr || scratch_.size() >= max_name) {
        out = scratch_;
        return true;
      }
      offset += available;
    }
    return false;
  }

private:
  struct Slot {
    std::uint64_t number = ~std::uint64_t{0};
    std::size_t length = 0;
    std::array<char, page> bytes;
  };
  bool fill(Slot &slot, std::uint64_t number) {
    const std::uint64_t offset = number * page;
    slot.length = static_cast<std::size_t>(std::min<std::uint64_t>(page, source_.size() - offset));
    slot.number = source_.read(offset, slot.bytes.data(), slot.length) ? number : ~std::uint64_t{0};
    return slot.number == number;
  }
  const Source &source_;
  std::array<Slot, slots> slots_;
  std::string scratch_;
};

// The types of one ELF class, and libelf's conversion for it.
struct Class32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Shdr = Elf32_Shdr;
  using Dyn = Elf32_Dyn;
  using Sym = Elf32_Sym;
  using Rel = Elf32_Rel;
  using Rela = Elf32_Rela;
  static std::uint64_t symbol_of(std::uint64_t info) { return ELF32_R_SYM(info); }
  static constexpr unsigned char id = ELFCLASS32;
  static Elf_Data *convert(Elf_Data *to, const Elf_Data *from, unsigned encoding) {
    return elf32_xlatetom(to, from, encoding);
  }
};
struct Class64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Shdr = Elf64_Shdr;
  using Dyn = Elf64_Dyn;
  using Sym = Elf64_Sym;
  using Rel = Elf64_Rel;
  using Rela = Elf64_Rela;
  static std::uint64_t symbol_of(std::uint64_t info) { return ELF64_R_SYM(info); }
  static constexpr unsigned char id = ELFCLASS64;
  static Elf_Data *convert(Elf_Data *to, const Elf_Data *from, unsigned encoding) {
    return elf64_xlatetom(to, from, encoding);
  }
};

struct Segment {
  std::uint64_t vaddr, offset, size, memsz = 0;
};

template <class C> class Reader {
public:
  Reader(const Source &source, unsigned encoding) : source_(source), pages_(source), encoding_(encoding) {}

  // Calls `each(entry)` for `count` entries of `type` from `offset`, in the
  // host's byte order, a window at a time, until it returns false. Fails
  // when the entries do not all lie inside the file.
  template <class T, class F> bool entries(std::uint64_t offset, std::uint64_t count, Elf_Type type, F each) {
    if (count > source_.size() / sizeof(T) || !source_.holds(offset, count * sizeof(T)))
      return false;
    constexpr std::size_t window = 64 * 1024 / sizeof(T);
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, window));
      raw_.resize(n * sizeof(T));
      converted_.resize(n * sizeof(T));
      if (!source_.read(offset, raw_.data(), raw_.size()))
        return false;
      Elf_Data from{}, to{};
      from.d_buf = raw_.data(), from.d_type = type, from.d_size = raw_.size(), from.d_version = EV_CURRENT;
      to.d_buf = converted_.data(), to.d_size = converted_.size(), to.d_version = EV_CURRENT;
      if (C::convert(&to, &from, encoding_) == nullptr)
        return false;
      for (std::size_t i = 0; i < n; ++i) {
        T entry;
        memcpy(&entry, converted_.data() + i * sizeof(T), sizeof(T));
        if (!each(entry))
          return true;
      }
      offset += n * sizeof(T), count -= n;
    }
    return true;
  }
  template <class T> bool one(std::uint64_t offset, Elf_Type type, T &out) {
    return entries<T>(offset, 1, type, [&](const T &entry) {
      out = entry;
      return false;
    });
  }
  Pages &pages() { return pages_; }
  const Source &source() const { return source_; }

private:
  const Source &source_;
  Pages pages_;
  unsigned encoding_;
  std::vector<unsigned char> raw_, converted_;
};

// Everything read from the dynamic segment.
struct Dynamic {
  struct Name {
    std::uint64_t index;
    Needed::Kind kind;
  };
  std::vector<Name> needed;
  std::uint64_t strtab = 0, strsz = 0, symtab = 0, syment = 0, hash = 0, gnu_hash = 0, flags_1 = 0;
  std::uint64_t rpath = 0, runpath = 0, soname = 0;
  std::uint64_t rel = 0, relsz = 0, rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0, pltrel = 0;
  bool has_strtab = false, has_symtab = false, has_hash = false, has_gnu_hash = false;
  bool has_rpath = false, has_runpath = false, has_soname = false;
};

template <class C> class Parser {
public:
  Parser(const Source &source, unsigned encoding, const SymbolVisitor &visit, Symbols which)
      : reader_(source, encoding), visit_(visit), which_(which) {}

  bool run(ElfFile &file) {
    if (!reader_.template one<typename C::Ehdr>(0, ELF_T_EHDR, header_))
      return fail("truncated ELF header");
    if (header_.e_type != ET_EXEC && header_.e_type != ET_DYN)
      return fail("not a program or shared library", ElfStatus::not_program);
    file.architecture = architecture_of(C::id, header_.e_machine, header_.e_ident[EI_DATA]);
    if (!segments() || !dynamic() || !strings(file) || !symbols())
      return false;
    file.go = go_ || go_section();
    file.has_soname = dyn_.has_soname;
    // What the loader refuses to load for another object, in its order: an
    // executable; no PT_DYNAMIC header, or any without bytes in the file,
    // even one before the header it reads; a PIE. glibc 2.31 passes over
    // one without bytes, and refuses only a library with none that has.
    const char *const pie = "cannot dynamically load position-independent executable";
    const char *const no_dynamic = "object file has no dynamic section";
    if (header_.e_type == ET_EXEC)
      file.not_loadable = file.not_loadable_by_2_31 = "cannot dynamically load executable";
    else if (!dynamic_with_bytes_)
      file.not_loadable = file.not_loadable_by_2_31 = no_dynamic;
    else if (dynamic_without_bytes_)
      file.not_loadable = no_dynamic, file.not_loadable_by_2_31 = (dyn_.flags_1 & DF_1_PIE) != 0 ? pie : "";
    else if ((dyn_.flags_1 & DF_1_PIE) != 0)
      file.not_loadable = file.not_loadable_by_2_31 = pie;
    file.kind = classify();
    file.statically_linked = file.kind == ElfKind::static_program;
    return true;
  }
  Failure failure() const { return failure_; }

private:
  using Phdr = typename C::Phdr;
  using Dyn = typename C::Dyn;
  using Sym = typename C::Sym;

  bool fail(std::string problem, ElfStatus status = ElfStatus::unreadable) {
    failure_ = {status, std::move(problem)};
    return false;
  }

  bool segments() {
    if (header_.e_phnum == 0)
      return fail("no program headers");
    if (header_.e_phentsize != sizeof(Phdr))
      return fail("program headers of the wrong size");
    std::vector<Phdr> notes;
    // A separate debug file keeps the program headers, but what the loader
    // reads has no bytes in the file: the interpreter's name, the dynamic
    // segment of a file without one, the code at the entry point, or every
    // loadable segment. A loadable segment that only claims memory is the
    // loader's zeros, which a program may ask for.
    bool debug_file = false, interpreter_outside = false, loads_outside = false, loads_bytes = false;
    bool entry_in_memory = false, entry_in_file = false, empty_dynamic = false;
    const bool read = reader_.template entries<Phdr>(header_.e_phoff, header_.e_phnum, ELF_T_PHDR, [&](const Phdr &p) {
      const bool empty = p.p_filesz == 0 && p.p_memsz > 0;
      const bool inside = reader_.source().holds(p.p_offset, p.p_filesz);
      const std::uint64_t entry = header_.e_entry - p.p_vaddr;
      switch (p.p_type) {
      case PT_LOAD:
        loads_bytes |= p.p_filesz > 0;
        entry_in_memory |= header_.e_entry != 0 && header_.e_entry >= p.p_vaddr && entry < p.p_memsz;
        entry_in_file |= header_.e_entry >= p.p_vaddr && entry < p.p_filesz;
        loads_outside |= !inside;
        loads_.push_back({p.p_vaddr, p.p_offset, p.p_filesz, p.p_memsz});
        break;
      case PT_INTERP:
        debug_file |= empty;
        interpreter_outside |= !inside;
        interpreter_ = true;
        break;
      case PT_DYNAMIC:
        // The loader takes the last one that has bytes (glibc 2.31 passes
        // over the others; 2.36 refuses a library with any), else the
        // last, and reads it at its address.
        dynamic_without_bytes_ |= p.p_filesz == 0;
        has_dynamic_ = true;
        if (p.p_filesz != 0 || !dynamic_with_bytes_) {
          empty_dynamic = empty;
          dynamic_segment_ = {p.p_vaddr, p.p_offset, p.p_filesz};
        }
        dynamic_with_bytes_ |= p.p_filesz != 0;
        break;
      case PT_NOTE:
        notes.push_back(p);
        break;
      }
      return true;
    });
    if (!read)
      return fail("program headers outside the file");
    debug_file |=
        (empty_dynamic && !interpreter_) || (entry_in_memory && !entry_in_file) || (!loads_.empty() && !loads_bytes);
    if (debug_file)
      return fail("a separate debug file: its segments have no bytes in the file", ElfStatus::not_program);
    if (loads_.empty())
      return fail("no loadable segment");
    if (loads_outside || interpreter_outside)
      return fail("segments outside the file (truncated?)");
    std::uint64_t note_bytes = 0;
    for (const Phdr &note : notes) {
      note_bytes += note.p_filesz;
      if (note_bytes > max_note_bytes || !reader_.source().holds(note.p_offset, note.p_filesz))
        break;
      scan_notes(note.p_offset, note.p_filesz, note.p_align == 8 ? 8 : 4);
    }
    return true;
  }

  // A note owned by "Go" marks a Go program.
  void scan_notes(std::uint64_t offset, std::uint64_t size, std::uint64_t align) {
    const auto aligned = [&](std::uint64_t n) { return (n + align - 1) / align * align; };
    while (size >= sizeof(Elf32_Nhdr) && !go_) {
      Elf32_Nhdr note;
      if (!reader_.template one<Elf32_Nhdr>(offset, ELF_T_NHDR, note))
        return;
      const std::uint64_t name = aligned(note.n_namesz), body = name + aligned(note.n_descsz);
      if (note.n_namesz > size || body > size - sizeof note)
        return;
      // Go's linker writes the owner padded: "Go\0\0", of size 4; other
      // tools write "Go\0", of size 3.
      char owner[4] = {};
      go_ = (note.n_namesz == 3 || note.n_namesz == 4) &&
            reader_.source().read(offset + sizeof note, owner, note.n_namesz) && memcmp(owner, "Go\0\0", 4) == 0;
      offset += sizeof note + body, size -= sizeof note + body;
    }
  }

  // The file offset of `size` bytes at address `vaddr`, where a loadable
  // segment holds them.
  bool offset_of(std::uint64_t vaddr, std::uint64_t size, std::uint64_t &offset) const {
    for (const Segment &load : loads_)
      if (vaddr >= load.vaddr && vaddr - load.vaddr <= load.size && size <= load.size - (vaddr - load.vaddr)) {
        offset = load.offset + (vaddr - load.vaddr);
        return true;
      }
    return false;
  }

  // The loadable segment that maps `vaddr`, or null.
  const Segment *mapping(std::uint64_t vaddr) const {
    for (const Segment &load : loads_)
      if (vaddr >= load.vaddr && vaddr - load.vaddr < std::max(load.size, load.memsz))
        return &load;
    return nullptr;
  }

  // The dynamic segment as the loader reads it: in memory, at its address,
  // up to DT_NULL. What a segment maps past its file bytes is zeros, which
  // end it.
  bool dynamic() {
    if (!has_dynamic_)
      return true;
    const Segment *load = mapping(dynamic_segment_.vaddr);
    if (load == nullptr)
      return fail("dynamic segment outside the loadable segments");
    const std::uint64_t skip = dynamic_segment_.vaddr - load->vaddr;
    const std::uint64_t available = skip < load->size ? (load->size - skip) / sizeof(Dyn) : 0;
    std::uint64_t seen = 0;
    bool ended = false;
    const bool read = reader_.template entries<Dyn>(load->offset + skip, available, ELF_T_DYN, [&](const Dyn &entry) {
      ended = entry.d_tag == DT_NULL;
      return ++seen <= max_dynamic_entries && !ended && take(entry.d_tag, entry.d_un.d_val);
    });
    if (!read)
      return fail("dynamic segment outside the file");
    // Past its file bytes, a segment that claims more memory is zeros.
    if (!ended && seen == available && load->memsz <= load->size)
      return fail("dynamic segment without an end");
    if (seen > max_dynamic_entries)
      return fail("dynamic segment of more than " + std::to_string(max_dynamic_entries) + " entries");
    if (dyn_.needed.size() > max_needed)
      return fail("more than " + std::to_string(max_needed) + " needed libraries");
    return true;
  }

  // Keeps one entry of the dynamic segment; false past the needed cap.
  bool take(std::int64_t tag, std::uint64_t value) {
    if (tag == DT_NEEDED || tag == DT_FILTER || tag == DT_AUXILIARY) {
      dyn_.needed.push_back({value, tag == DT_NEEDED   ? Needed::Kind::needed
                                    : tag == DT_FILTER ? Needed::Kind::filter
                                                       : Needed::Kind::auxiliary});
      return dyn_.needed.size() <= max_needed;
    }
    struct Field {
      std::int64_t tag;
      std::uint64_t Dynamic::*value;
      bool Dynamic::*seen; // only the first counts, as for the loader
    };
    static constexpr Field fields[] = {
        {DT_STRTAB, &Dynamic::strtab, &Dynamic::has_strtab},
        {DT_SYMTAB, &Dynamic::symtab, &Dynamic::has_symtab},
        {DT_HASH, &Dynamic::hash, &Dynamic::has_hash},
        {DT_GNU_HASH, &Dynamic::gnu_hash, &Dynamic::has_gnu_hash},
        {DT_RPATH, &Dynamic::rpath, &Dynamic::has_rpath},
        {DT_RUNPATH, &Dynamic::runpath, &Dynamic::has_runpath},
        {DT_SONAME, &Dynamic::soname, &Dynamic::has_soname},
        {DT_FLAGS_1, &Dynamic::flags_1, nullptr},
        {DT_STRSZ, &Dynamic::strsz, nullptr},
        {DT_SYMENT, &Dynamic::syment, nullptr},
        {DT_REL, &Dynamic::rel, nullptr},
        {DT_RELSZ, &Dynamic::relsz, nullptr},
        {DT_RELA, &Dynamic::rela, nullptr},
        {DT_RELASZ, &Dynamic::relasz, nullptr},
        {DT_JMPREL, &Dynamic::jmprel, nullptr},
        {DT_PLTRELSZ, &Dynamic::pltrelsz, nullptr},
        {DT_PLTREL, &Dynamic::pltrel, nullptr},
    };
    for (const Field &field : fields)
      if (field.tag == tag && (field.seen == nullptr || !std::exchange(dyn_.*field.seen, true)))
        dyn_.*field.value = value;
    return true;
  }

  bool string_at(std::uint64_t index, std::string &out) {
    std::string_view text;
    if (index >= dyn_.strsz || !reader_.pages().string(strtab_offset_ + index, strtab_offset_ + dyn_.strsz, text))
      return false;
    out.assign(text);
    return true;
  }

  bool strings(ElfFile &file) {
    const bool any = !dyn_.needed.empty() || dyn_.has_rpath || dyn_.has_runpath || dyn_.has_soname || dyn_.has_symtab;
    if (!any)
      return true;
    if (!dyn_.has_strtab || !offset_of(dyn_.strtab, dyn_.strsz, strtab_offset_))
      return fail("string table outside the file");
    std::uint64_t needed_bytes = 0;
    for (const Dynamic::Name &needed : dyn_.needed) {
      file.needed.push_back({"", needed.kind});
      if (!string_at(needed.index, file.needed.back().name))
        return fail("needed library's name outside the string table");
      if ((needed_bytes += file.needed.back().name.size()) > max_needed_bytes)
        return fail("needed libraries' names of more than " + std::to_string(max_needed_bytes) + " bytes");
    }
    if ((dyn_.has_rpath && !string_at(dyn_.rpath, file.rpath)) ||
        (dyn_.has_runpath && !string_at(dyn_.runpath, file.runpath)))
      return fail("library search path outside the string table");
    file.has_runpath = dyn_.has_runpath;
    if (dyn_.has_soname && !string_at(dyn_.soname, file.soname))
      return fail("soname outside the string table");
    return true;
  }

  // The number of dynamic symbols, as the loader knows it: those its
  // relocations bind, and those its hash table lists (the GNU hash table
  // lists only the symbols defined); else, where the loader's view has no
  // hash table, the count in the section headers.
  bool symbol_count(std::uint64_t &count) {
    std::uint64_t bound = 0;
    const std::uint64_t smallest = C::id == ELFCLASS64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel);
    for (const std::uint64_t size : {dyn_.relasz, dyn_.relsz, dyn_.pltrelsz})
      if (size / smallest > max_relocations)
        return fail("more than " + std::to_string(max_relocations) + " relocations");
    if (!relocated(dyn_.rela, dyn_.relasz, true, bound) || !relocated(dyn_.rel, dyn_.relsz, false, bound) ||
        !relocated(dyn_.jmprel, dyn_.pltrelsz, dyn_.pltrel == DT_RELA, bound))
      return fail("relocations outside the file");
    count = 0;
    if (dyn_.has_gnu_hash && !gnu_hash_count(count))
      return false;
    if (!dyn_.has_gnu_hash && dyn_.has_hash && !hash_count(count))
      return false;
    if (!dyn_.has_gnu_hash && !dyn_.has_hash && !section_count(count) && bound == 0)
      return false;
    count = std::max(count, bound);
    return true;
  }

  // Raises `bound` past the symbols that `size` bytes of relocations at
  // `vaddr` refer to.
  bool relocated(std::uint64_t vaddr, std::uint64_t size, bool addend, std::uint64_t &bound) {
    std::uint64_t offset;
    if (size == 0)
      return true;
    if (!offset_of(vaddr, size, offset))
      return false;
    const auto each = [&](const auto &relocation) {
      bound = std::max(bound, C::symbol_of(relocation.r_info) + 1);
      return true;
    };
    using Rela = typename C::Rela;
    using Rel = typename C::Rel;
    return addend ? reader_.template entries<Rela>(offset, size / sizeof(Rela), ELF_T_RELA, each)
                  : reader_.template entries<Rel>(offset, size / sizeof(Rel), ELF_T_REL, each);
  }

  // The SysV hash table's second word, the number of symbols.
  bool hash_count(std::uint64_t &count) {
    // 64-bit s390 and Alpha have 64-bit hash entries.
    return (wide_hash() ? second_word<std::uint64_t>(ELF_T_XWORD, count)
                        : second_word<Elf32_Word>(ELF_T_WORD, count)) ||
           fail("hash table outside the file");
  }
  template <class W> bool second_word(Elf_Type type, std::uint64_t &out) {
    std::uint64_t offset;
    W words[2];
    if (!offset_of(dyn_.hash, sizeof words, offset) ||
        !reader_.template entries<W>(offset, 2, type, [&, i = 0](W w) mutable {
          words[i++] = w;
          return true;
        }))
      return false;
    out = words[1];
    return true;
  }

  bool gnu_hash_count(std::uint64_t &count) {
    std::uint64_t offset;
    Elf32_Word head[4];
    if (!offset_of(dyn_.gnu_hash, sizeof head, offset) ||
        !reader_.template entries<Elf32_Word>(offset, 4, ELF_T_WORD, [&, i = 0](Elf32_Word w) mutable {
          head[i++] = w;
          return true;
        }))
      return fail("GNU hash table outside the file");
    const std::uint64_t buckets = head[0], first = head[1], bloom = head[2];
    const std::uint64_t bloom_bytes = bloom * (C::id == ELFCLASS64 ? 8 : 4);
    if (buckets > max_symbols)
      return fail("GNU hash table of more than " + std::to_string(max_symbols) + " buckets");
    if (bloom > reader_.source().size())
      return fail("GNU hash table larger than the file");
    const std::uint64_t bucket_offset = offset + sizeof head + bloom_bytes;
    std::uint64_t last = 0;
    if (!reader_.template entries<Elf32_Word>(bucket_offset, buckets, ELF_T_WORD, [&](Elf32_Word w) {
          last = std::max<std::uint64_t>(last, w);
          return true;
        }))
      return fail("GNU hash table outside the file");
    if (last == 0) {
      count = first;
      return true;
    }
    if (last < first || last >= max_symbols)
      return fail("GNU hash table inconsistent");
    // The chain of the last bucket ends at the last symbol.
    const std::uint64_t chains = bucket_offset + buckets * sizeof(Elf32_Word);
    bool ended = false;
    count = last;
    const std::uint64_t available = (reader_.source().size() - std::min(reader_.source().size(), chains)) / 4;
    const std::uint64_t start = last - first;
    if (start > available ||
        !reader_.template entries<Elf32_Word>(chains + start * 4, std::min(available - start, max_symbols - last),
                                              ELF_T_WORD,
                                              [&](Elf32_Word w) {
                                                ++count;
                                                ended = (w & 1) != 0;
                                                return !ended;
                                              }) ||
        !ended)
      return fail("GNU hash chain without an end");
    return true;
  }

  bool section_count(std::uint64_t &count) {
    using Shdr = typename C::Shdr;
    std::uint64_t sections = header_.e_shnum;
    if (header_.e_shoff == 0 || header_.e_shentsize != sizeof(Shdr))
      return fail("no symbol count: no hash table and no section headers");
    Shdr zero;
    if (sections == 0 && reader_.template one<Shdr>(header_.e_shoff, ELF_T_SHDR, zero))
      sections = zero.sh_size;
    if (sections > max_sections)
      return fail("more than " + std::to_string(max_sections) + " section headers");
    bool found = false;
    if (!reader_.template entries<Shdr>(header_.e_shoff, sections, ELF_T_SHDR, [&](const Shdr &section) {
          found = section.sh_type == SHT_DYNSYM && section.sh_addr == dyn_.symtab;
          count = found ? section.sh_size / sizeof(Sym) : 0;
          return !found;
        }))
      return fail("section headers outside the file");
    return found || fail("no symbol count: no hash table and no dynamic symbol section");
  }

  bool symbols() {
    if (!dyn_.has_symtab)
      return true;
    if (dyn_.syment != 0 && dyn_.syment != sizeof(Sym))
      return fail("symbols of the wrong size");
    std::uint64_t count = 0, offset = 0;
    if (!symbol_count(count))
      return false;
    if (count > max_symbols)
      return fail("more than " + std::to_string(max_symbols) + " symbols");
    if (!offset_of(dyn_.symtab, count * sizeof(Sym), offset))
      return fail("symbol table outside the file");
    // With a hash table, Go's symbols are looked up as the loader looks
    // symbols up, in a few reads; without one, every defined name is read.
    bool hashed = dyn_.has_gnu_hash || (dyn_.has_hash && !wide_hash());
    for (const char *name : go_symbols)
      if (hashed && !go_) {
        const Lookup found = defines(name, offset, count);
        go_ = found == Lookup::yes;
        hashed = found != Lookup::unsure;
      }
    bool bad_name = false;
    const bool read = reader_.template entries<Sym>(offset, count, ELF_T_SYM, [&](const Sym &symbol) {
      const unsigned binding = GELF_ST_BIND(symbol.st_info);
      if (symbol.st_name == 0 || (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
        return true;
      const bool defined = symbol.st_shndx != SHN_UNDEF;
      imports_ += !defined && binding == STB_GLOBAL;
      if (defined && which_ == Symbols::imports && (go_ || hashed))
        return true;
      std::string_view name;
      if (symbol.st_name >= dyn_.strsz ||
          !reader_.pages().string(strtab_offset_ + symbol.st_name, strtab_offset_ + dyn_.strsz, name)) {
        bad_name = true;
        return false;
      }
      go_ |= defined && !hashed && go_symbol(name);
      if (!defined || which_ == Symbols::all)
        visit_(name, defined);
      return true;
    });
    if (bad_name)
      return fail("symbol name outside its string table");
    return read || fail("symbol table outside the file");
  }

  // What Go's cgo runtime exports from every program and library that holds
  // Go code and calls C or is called from it (a cgo program, a c-shared or
  // c-archive library, whatever the link mode); looked up by name. Read
  // name by name, the rest of its _cgo_ symbols and a c-shared library's
  // exported Go functions (_cgoexp_) count too.
  static constexpr const char *go_symbols[] = {"crosscall2", "_cgo_panic", "_cgo_topofstack"};
  static bool go_symbol(std::string_view name) {
    return name == "crosscall2" || name.substr(0, 5) == "_cgo_" || name.substr(0, 8) == "_cgoexp_";
  }

  bool wide_hash() const {
    return C::id == ELFCLASS64 && (header_.e_machine == EM_S390 || header_.e_machine == EM_ALPHA);
  }

  // Whether symbol `index` of the `count` at `offset` is `name`, defined.
  bool symbol_is(std::uint64_t offset, std::uint64_t count, std::uint64_t index, std::string_view name) {
    Sym symbol;
    std::string_view text;
    return index < count && reader_.template one<Sym>(offset + index * sizeof(Sym), ELF_T_SYM, symbol) &&
           symbol.st_shndx != SHN_UNDEF && symbol.st_name < dyn_.strsz &&
           reader_.pages().string(strtab_offset_ + symbol.st_name, strtab_offset_ + dyn_.strsz, text) && text == name;
  }

  // Looks `name` up in the hash table, as the loader does: the GNU one
  // (its Bloom filter, its bucket, its chain), else the SysV one. Every
  // read is checked; past max_chain steps of a chain (real ones have a few)
  // the answer is unsure, and every name is read instead.
  enum class Lookup { no, yes, unsure };
  static constexpr std::uint64_t max_chain = 4096;
  Lookup defines(std::string_view name, std::uint64_t offset, std::uint64_t count) {
    std::uint64_t at;
    if (dyn_.has_gnu_hash) {
      Elf32_Word head[4];
      if (!offset_of(dyn_.gnu_hash, sizeof head, at) ||
          !reader_.template entries<Elf32_Word>(at, 4, ELF_T_WORD, [&, i = 0](Elf32_Word w) mutable {
            head[i++] = w;
            return true;
          }))
        return Lookup::no;
      const std::uint32_t buckets = head[0], first = head[1], blooms = head[2], shift = head[3];
      std::uint32_t hash = 5381;
      for (const char c : name)
        hash = hash * 33 + static_cast<unsigned char>(c);
      constexpr unsigned bits = C::id == ELFCLASS64 ? 64 : 32;
      if (buckets == 0 || blooms == 0)
        return Lookup::no;
      std::uint64_t word = 0;
      const std::uint64_t bloom_at = at + sizeof head + (hash / bits % blooms) * (bits / 8);
      if (bits == 64) {
        if (!reader_.template one<std::uint64_t>(bloom_at, ELF_T_XWORD, word))
          return Lookup::no;
      } else {
        Elf32_Word small = 0;
        if (!reader_.template one<Elf32_Word>(bloom_at, ELF_T_WORD, small))
          return Lookup::no;
        word = small;
      }
      // A shift of the hash's width or more leaves nothing of it.
      const std::uint32_t shifted = shift < 32 ? hash >> shift : 0;
      const std::uint64_t mask = (std::uint64_t{1} << (hash % bits)) | (std::uint64_t{1} << (shifted % bits));
      if ((word & mask) != mask)
        return Lookup::no;
      const std::uint64_t bucket_at = at + sizeof head + std::uint64_t{blooms} * (bits / 8);
      Elf32_Word index = 0;
      if (!reader_.template one<Elf32_Word>(bucket_at + (hash % buckets) * 4, ELF_T_WORD, index) || index < first)
        return Lookup::no;
      const std::uint64_t chain_at = bucket_at + std::uint64_t{buckets} * 4;
      for (std::uint64_t i = index; i < count; ++i) {
        if (i - index >= max_chain)
          return Lookup::unsure;
        Elf32_Word chained = 0;
        if (!reader_.template one<Elf32_Word>(chain_at + (i - first) * 4, ELF_T_WORD, chained))
          return Lookup::no;
        if ((chained | 1) == (hash | 1) && symbol_is(offset, count, i, name))
          return Lookup::yes;
        if ((chained & 1) != 0)
          return Lookup::no;
      }
      return Lookup::no;
    }
    Elf32_Word head[2];
    if (!offset_of(dyn_.hash, sizeof head, at) ||
        !reader_.template entries<Elf32_Word>(at, 2, ELF_T_WORD,
                                              [&, i = 0](Elf32_Word w) mutable {
                                                head[i++] = w;
                                                return true;
                                              }) ||
        head[0] == 0)
      return Lookup::no;
    std::uint32_t hash = 0;
    for (const char c : name) {
      hash = (hash << 4) + static_cast<unsigned char>(c);
      hash ^= (hash >> 24) & 0xf0;
    }
    hash &= 0x0fffffff;
    Elf32_Word index = 0;
    if (!reader_.template one<Elf32_Word>(at + 8 + (hash % head[0]) * 4, ELF_T_WORD, index))
      return Lookup::no;
    for (std::uint64_t steps = 0; index != STN_UNDEF; ++steps) {
      if (steps >= std::min(count, max_chain))
        return Lookup::unsure;
      if (symbol_is(offset, count, index, name))
        return Lookup::yes;
      if (!reader_.template one<Elf32_Word>(at + 8 + (std::uint64_t{head[0]} + index) * 4, ELF_T_WORD, index))
        return Lookup::no;
    }
    return Lookup::no;
  }

  // Go's linker writes its build information into a section of its own,
  // .go.buildinfo, whatever the build ID or the link mode; the section
  // headers, which the loader does not read, are read for it alone, and a
  // file without them is judged by its notes and symbols.
  bool go_section() {
    using Shdr = typename C::Shdr;
    std::uint64_t sections = header_.e_shnum;
    if (header_.e_shoff == 0 || header_.e_shentsize != sizeof(Shdr) || sections > max_sections ||
        header_.e_shstrndx >= sections)
      return false;
    Shdr names;
    if (!reader_.template one<Shdr>(header_.e_shoff + header_.e_shstrndx * sizeof(Shdr), ELF_T_SHDR, names) ||
        !reader_.source().holds(names.sh_offset, names.sh_size))
      return false;
    bool found = false;
    reader_.template entries<Shdr>(header_.e_shoff, sections, ELF_T_SHDR, [&](const Shdr &section) {
      std::string_view name;
      found = section.sh_name < names.sh_size &&
              reader_.pages().string(names.sh_offset + section.sh_name, names.sh_offset + names.sh_size, name) &&
              name == ".go.buildinfo";
      return !found;
    });
    return found;
  }

  // Only a file the loader starts without an interpreter runs without it:
  // a classic static executable, or a static-pie. A static-pie that its
  // toolchain did not mark with DF_1_PIE is told from a shared library by
  // what a library has and it lacks: needed libraries, a soname, imports.
  ElfKind classify() const {
    if (interpreter_)
      return ElfKind::program;
    if (header_.e_type == ET_EXEC || (dyn_.flags_1 & DF_1_PIE) != 0)
      return ElfKind::static_program;
    const bool library_like = !dyn_.needed.empty() || dyn_.has_soname || imports_ > 0;
    return !library_like && header_.e_entry != 0 ? ElfKind::static_program : ElfKind::library;
  }

  Reader<C> reader_;
  typename C::Ehdr header_;
  const SymbolVisitor &visit_;
  Symbols which_;
  Failure failure_{ElfStatus::ok, ""};
  std::vector<Segment> loads_;
  Segment dynamic_segment_{0, 0, 0};
  bool interpreter_ = false, has_dynamic_ = false, dynamic_without_bytes_ = false, dynamic_with_bytes_ = false;
  bool go_ = false;
  Dynamic dyn_;
  std::uint64_t strtab_offset_ = 0, imports_ = 0;
};

ElfFile failed(ElfStatus status, std::string problem) {
  ElfFile file;
  file.status = status;
  file.problem = std::move(problem);
  return file;
}

template <class C> ElfFile parse(const Source &source, unsigned encoding, const SymbolVisitor &visit, Symbols which) {
  Parser<C> parser(source, encoding, visit, which);
  ElfFile file;
  if (parser.run(file))
    return file;
  const Failure failure = parser.failure();
  return failed(failure.status, failure.problem);
}

// The notes of each PT_NOTE segment, as visit_notes gives them.
template <class C>
void notes_of(const Source &source, unsigned encoding, std::uint64_t largest, std::uint64_t total,
              const NoteVisitor &each) {
  using Phdr = typename C::Phdr;
  Reader<C> reader(source, encoding);
  typename C::Ehdr header;
  std::vector<Phdr> notes;
  if (!reader.template one<typename C::Ehdr>(0, ELF_T_EHDR, header) || header.e_phentsize != sizeof(Phdr) ||
      !reader.template entries<Phdr>(header.e_phoff, header.e_phnum, ELF_T_PHDR, [&](const Phdr &p) {
        if (p.p_type == PT_NOTE)
          notes.push_back(p);
        return true;
      }))
    return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t read = 0;
  std::vector<unsigned char> raw, converted;
  for (const Phdr &note : notes) {
    const std::pair<std::uint64_t, std::uint64_t> where{note.p_offset, note.p_filesz};
    if (note.p_filesz > largest || !source.holds(note.p_offset, note.p_filesz) ||
        std::find(seen.begin(), seen.end(), where) != seen.end())
      continue;
    seen.push_back(where);
    if ((read += note.p_filesz) > total)
      return;
    raw.resize(note.p_filesz);
    converted.resize(note.p_filesz);
    Elf_Data from{}, to{};
    from.d_buf = raw.data(), from.d_size = raw.size(), from.d_version = EV_CURRENT;
    from.d_type = note.p_align == 8 ? ELF_T_NHDR8 : ELF_T_NHDR;
    to.d_buf = converted.data(), to.d_size = converted.size(), to.d_version = EV_CURRENT;
    if (source.read(note.p_offset, raw.data(), raw.size()) && C::convert(&to, &from, encoding) != nullptr && each(to))
      return;
  }
}

// The ELF class of the file and its byte order, or a failure.
bool identify_class(const Source &source, unsigned char &elf_class, unsigned &encoding, Failure &failure) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    failure = {ElfStatus::unreadable, "libelf is out of date"};
    return false;
  }
  // An error left by an earlier file must not be taken for this one's.
  (void)elf_errno();
  unsigned char ident[EI_NIDENT];
  const long read =
      source.read_some(0, ident, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof ident, source.size())));
  const std::size_t got = read < 0 ? 0 : static_cast<std::size_t>(read);
  if (read < 0)
    failure = {ElfStatus::unreadable, strerror(errno)};
  else if (got < SELFMAG || memcmp(ident, ELFMAG, SELFMAG) != 0)
    failure = {ElfStatus::not_elf, "not an ELF file"};
  else if (got < EI_NIDENT)
    failure = {ElfStatus::unreadable, "truncated ELF header"};
  else if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
    failure = {ElfStatus::unreadable, "unknown byte order"};
  else if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)
    failure = {ElfStatus::unreadable, "unknown ELF class"};
  else {
    elf_class = ident[EI_CLASS];
    encoding = ident[EI_DATA];
    return true;
  }
  return false;
}

// What glibc's loader checks of a library's first bytes before anything
// else, in its order (its open_verify): as much of the ELF header as the
// file has, and what is wrong with its identification whatever the program.
void read_identity(const Source &source, ElfFile &file) {
  unsigned char header[64] = {};
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof header, source.size()));
  if (!source.read(0, header, got))
    return;
  file.header_bytes = static_cast<unsigned>(got);
  if (got < EI_NIDENT || memcmp(header, ELFMAG, SELFMAG) != 0)
    return;
  file.elf_magic = true;
  file.elf_class = header[EI_CLASS];
  file.data = header[EI_DATA];
  if (got >= 24) {
    const bool big = file.data == ELFDATA2MSB;
    const auto word = [&](std::size_t at, int size) {
      std::uint32_t value = 0;
      for (int i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(header[at + i]) << (8 * (big ? size - 1 - i : i));
      return value;
    };
    file.machine = word(18, 2);
    const unsigned char osabi = header[EI_OSABI], abiversion = header[EI_ABIVERSION];
    // GNU's OS ABI takes ABI versions below glibc's LIBC_ABI_MAX, 4 from
    // glibc 2.31 to 2.36 at least.
    const bool padding = std::any_of(header + EI_PAD, header + EI_NIDENT, [](unsigned char c) { return c != 0; });
    if (header[EI_VERSION] != EV_CURRENT)
      file.ident_problem = "ELF file version ident does not match current one";
    else if (osabi != ELFOSABI_SYSV && osabi != ELFOSABI_GNU)
      file.ident_problem = "ELF file OS ABI invalid";
    else if (osabi == ELFOSABI_SYSV ? abiversion != 0 : abiversion >= 4)
      file.ident_problem = "ELF file ABI version invalid";
    else if (padding)
      file.ident_problem = "nonzero padding in e_ident";
    else if (word(20, 4) != EV_CURRENT)
      file.ident_problem = wrong_elf_version;
  }
}

ElfFile read(const Source &source, const SymbolVisitor &visit, Symbols which) {
  unsigned char elf_class = 0;
  unsigned encoding = 0;
  Failure failure;
  ElfFile identity;
  read_identity(source, identity);
  ElfFile file = !identify_class(source, elf_class, encoding, failure) ? failed(failure.status, failure.problem)
                 : elf_class == ELFCLASS32                             ? parse<Class32>(source, encoding, visit, which)
                                                                       : parse<Class64>(source, encoding, visit, which);
  file.header_bytes = identity.header_bytes;
  file.elf_magic = identity.elf_magic;
  file.elf_class = identity.elf_class;
  file.data = identity.data;
  file.machine = identity.machine;
  file.ident_problem = std::move(identity.ident_problem);
  return file;
}

} // namespace

const Architecture *architecture_of(unsigned char elf_class, unsigned machine, unsigned char data) {
  struct Identity {
    unsigned char elf_class;
    unsigned machine;
    unsigned char data;
  };
  constexpr Identity identities[] = {
      {ELFCLASS64, EM_X86_64, ELFDATA2LSB}, {ELFCLASS64, EM_AARCH64, ELFDATA2LSB}, {ELFCLASS32, EM_ARM, ELFDATA2LSB},
      {ELFCLASS64, EM_PPC64, ELFDATA2LSB},  {ELFCLASS64, EM_S390, ELFDATA2MSB},    {ELFCLASS64, EM_RISCV, ELFDATA2LSB},
  };
  static_assert(std::size(identities) == std::size(architectures), "one identity per architecture");
  for (std::size_t i = 0; i < std::size(identities); ++i)
    if (identities[i].elf_class == elf_class && identities[i].machine == machine && identities[i].data == data)
      return &architectures[i];
  return nullptr;
}

ElfFile read_elf_fd(int fd, std::uint64_t size, const SymbolVisitor &visit, Symbols which) {
  return read(Source(fd, size), visit, which);
}

OpenFile::~OpenFile() {
  if (fd >= 0)
    close(fd);
}

bool stat_regular(int dirfd, const char *name, OpenFile &file) {
  if (fstatat(dirfd, name, &file.info, 0) != 0) {
    file.status = ElfStatus::unreadable;
    file.problem = strerror(errno);
  } else if (!S_ISREG(file.info.st_mode)) {
    file.status = ElfStatus::not_regular;
    file.problem = S_ISDIR(file.info.st_mode) ? strerror(EISDIR) : "not a regular file";
  }
  return file.status == ElfStatus::ok;
}

void open_checked(int dirfd, const char *name, OpenFile &file) {
  const auto fail = [&](const char *problem) {
    file.status = ElfStatus::unreadable;
    file.problem = problem;
  };
  file.fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file.fd < 0)
    return fail(strerror(errno));
  struct stat opened;
  if (fstat(file.fd, &opened) != 0)
    return fail(strerror(errno));
  if (opened.st_dev != file.info.st_dev || opened.st_ino != file.info.st_ino || !S_ISREG(opened.st_mode))
    return fail("replaced while being opened");
  file.info = opened;
}

void open_regular(int dirfd, const char *name, OpenFile &file) {
  if (stat_regular(dirfd, name, file))
    open_checked(dirfd, name, file);
}

ElfFile read_elf_file(const std::string &path, const SymbolVisitor &visit, Symbols which) {
  OpenFile file;
  open_regular(AT_FDCWD, path.c_str(), file);
  if (file.status != ElfStatus::ok)
    return failed(file.status, file.problem);
  return read_elf_fd(file.fd, static_cast<std::uint64_t>(file.info.st_size), visit, which);
}

void visit_notes(int fd, std::uint64_t size, std::uint64_t largest, std::uint64_t total, const NoteVisitor &each) {
  const Source source(fd, size);
  unsigned char elf_class = 0;
  unsigned encoding = 0;
  Failure failure;
  if (!identify_class(source, elf_class, encoding, failure))
    return;
  if (elf_class == ELFCLASS32)
    notes_of<Class32>(source, encoding, largest, total, each);
  else
    notes_of<Class64>(source, encoding, largest, total, each);
}

ElfFile read_elf_memory(const char *bytes, std::size_t size, const SymbolVisitor &visit, Symbols which) {
  return read(Source(bytes, size), visit, which);
}

} // namespace check

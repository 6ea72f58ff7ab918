// SPDX-License-Identifier: MIT
#include "elf_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace check {
namespace {

ElfFile failure(ElfStatus status, std::string problem) {
  ElfFile result;
  result.status = status;
  result.problem = std::move(problem);
  return result;
}

ElfFile broken(const char *what) { return failure(ElfStatus::unreadable, std::string(what) + ": " + elf_errmsg(-1)); }

struct ElfCloser {
  void operator()(Elf *elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

bool has_magic(const char *bytes, std::size_t size) { return size >= SELFMAG && memcmp(bytes, ELFMAG, SELFMAG) == 0; }

// DF_1_PIE in the dynamic section: a position-independent executable.
bool marked_pie(Elf_Scn *dynamic) {
  GElf_Shdr header;
  Elf_Data *data = gelf_getshdr(dynamic, &header) != nullptr ? elf_getdata(dynamic, nullptr) : nullptr;
  if (data == nullptr || header.sh_entsize == 0)
    return false;
  for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
    GElf_Dyn entry;
    if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr || entry.d_tag == DT_NULL)
      break;
    if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0)
      return true;
  }
  return false;
}

// Hands every global dynamic symbol of `symbols` to `visit`.
ElfFile visit_symbols(Elf *elf, Elf_Scn *symbols, const SymbolVisitor &visit) {
  GElf_Shdr header;
  if (gelf_getshdr(symbols, &header) == nullptr)
    return broken("dynamic symbol table");
  Elf_Data *data = elf_getdata(symbols, nullptr);
  const std::size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
  if (data == nullptr || entry_size == 0)
    return broken("dynamic symbol table");
  const std::size_t count = data->d_size / entry_size;
  for (std::size_t i = 1; i < count; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr)
      return broken("dynamic symbol");
    const unsigned binding = GELF_ST_BIND(symbol.st_info);
    if (symbol.st_name == 0 || (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
      continue;
    const char *name = elf_strptr(elf, header.sh_link, symbol.st_name);
    if (name == nullptr)
      return failure(ElfStatus::unreadable, "symbol name outside its string table");
    visit(name, symbol.st_shndx != SHN_UNDEF);
  }
  return {};
}

ElfFile read(Elf *elf, const SymbolVisitor &visit) {
  std::size_t raw_size = 0;
  const char *raw = elf_rawfile(elf, &raw_size);
  if (elf_kind(elf) != ELF_K_ELF)
    return raw != nullptr && has_magic(raw, raw_size) ? failure(ElfStatus::unreadable, "truncated ELF header")
                                                      : failure(ElfStatus::not_elf, "not an ELF file");
  GElf_Ehdr file_header;
  if (gelf_getehdr(elf, &file_header) == nullptr)
    return broken("ELF header");
  if (file_header.e_type != ET_EXEC && file_header.e_type != ET_DYN)
    return failure(ElfStatus::not_program, "not a program or shared library");

  std::size_t segments = 0;
  if (elf_getphdrnum(elf, &segments) != 0)
    return broken("program headers");
  bool interpreter = false, dynamic_segment = false;
  for (std::size_t i = 0; i < segments; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr)
      return broken("program header");
    interpreter |= segment.p_type == PT_INTERP;
    dynamic_segment |= segment.p_type == PT_DYNAMIC;
  }

  Elf_Scn *dynamic = nullptr, *symbols = nullptr;
  for (Elf_Scn *section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr)
      return broken("section header");
    if (header.sh_type == SHT_DYNAMIC && dynamic == nullptr)
      dynamic = section;
    if (header.sh_type == SHT_DYNSYM && symbols == nullptr)
      symbols = section;
  }
  if (elf_errno() != 0)
    return broken("section headers");

  // Only a program without an interpreter runs without the dynamic loader,
  // and so without any preloaded library: a classic static executable, or a
  // static-pie (a position-independent executable that relocates itself). A
  // shared library is loaded by whoever needs it, even one that needs no
  // library itself.
  ElfFile result;
  result.statically_linked =
      !interpreter && (file_header.e_type == ET_EXEC || (dynamic != nullptr && marked_pie(dynamic)));
  if (result.statically_linked)
    return result;
  if (symbols == nullptr)
    return dynamic_segment ? failure(ElfStatus::unreadable, "no dynamic symbol table found (section headers stripped?)")
                           : result;
  ElfFile visited = visit_symbols(elf, symbols, visit);
  return visited.status == ElfStatus::ok ? result : visited;
}

bool library_ready() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

} // namespace

ElfFile read_elf_file(const std::string &path, const SymbolVisitor &visit) {
  if (!library_ready())
    return failure(ElfStatus::unreadable, "libelf is out of date");
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return failure(ElfStatus::unreadable, strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat info;
  if (fstat(fd, &info) != 0)
    return failure(ElfStatus::unreadable, strerror(errno));
  if (S_ISDIR(info.st_mode))
    return failure(ElfStatus::not_regular, strerror(EISDIR));
  if (!S_ISREG(info.st_mode))
    return failure(ElfStatus::not_regular, "not a regular file");
  // A look at the first bytes first: a file that is not ELF is never mapped,
  // however large it is.
  char magic[SELFMAG];
  const ssize_t got = pread(fd, magic, sizeof magic, 0);
  if (got < 0)
    return failure(ElfStatus::unreadable, strerror(errno));
  if (!has_magic(magic, static_cast<std::size_t>(got)))
    return failure(ElfStatus::not_elf, "not an ELF file");
  ElfHandle elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
  if (!elf)
    return broken("cannot read");
  return read(elf.get(), visit);
}

ElfFile read_elf_memory(const char *bytes, std::size_t size, const SymbolVisitor &visit) {
  if (!library_ready())
    return failure(ElfStatus::unreadable, "libelf is out of date");
  if (!has_magic(bytes, size))
    return failure(ElfStatus::not_elf, "not an ELF file");
  // libelf may convert in place; it works on its own copy.
  std::vector<char> copy(bytes, bytes + size);
  ElfHandle elf(elf_memory(copy.data(), copy.size()));
  if (!elf)
    return broken("cannot read");
  return read(elf.get(), visit);
}

} // namespace check

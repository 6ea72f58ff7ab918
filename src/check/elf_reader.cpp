#include "elf_reader.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace check {
namespace {

// Bounds-checked reads of the file's bytes in its own byte order and class.
class Reader {
public:
  Reader(const std::vector<std::uint8_t> &bytes, bool big_endian, bool wide)
      : bytes_(bytes), big_endian_(big_endian), wide_(wide) {}

  bool wide() const { return wide_; }
  std::uint64_t size() const { return bytes_.size(); }

  // The unsigned value of `length` bytes at `offset`, or nothing when they
  // are not all in the file.
  std::optional<std::uint64_t> get(std::uint64_t offset, unsigned length) const {
    if (offset > bytes_.size() || length > bytes_.size() - offset)
      return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < length; ++i) {
      const unsigned shift = 8 * (big_endian_ ? length - 1 - i : i);
      value |= static_cast<std::uint64_t>(bytes_[offset + i]) << shift;
    }
    return value;
  }
  // An address-sized field: 8 bytes in a 64-bit file, 4 in a 32-bit one.
  std::optional<std::uint64_t> word(std::uint64_t offset) const { return get(offset, wide_ ? 8 : 4); }

  // The zero-terminated string at `offset` within [start, start + length).
  std::optional<std::string> string(std::uint64_t start, std::uint64_t length, std::uint64_t offset) const {
    if (start > bytes_.size() || length > bytes_.size() - start || offset >= length)
      return std::nullopt;
    const auto *begin = bytes_.data() + start + offset;
    const auto *end = bytes_.data() + start + length;
    const auto *zero = std::find(begin, end, std::uint8_t{0});
    if (zero == end)
      return std::nullopt;
    return std::string(begin, zero);
  }

private:
  const std::vector<std::uint8_t> &bytes_;
  bool big_endian_, wide_;
};

struct Section {
  std::uint64_t type = 0, offset = 0, size = 0, link = 0, entry_size = 0;
};

// The fields of the ELF header and of the tables it points to that matter
// here, at their offsets for each class.
struct Layout {
  unsigned phoff, shoff, phentsize, phnum, shentsize, shnum;
  unsigned sh_type, sh_offset, sh_size, sh_link, sh_entsize;
  unsigned sym_name, sym_info, sym_shndx, sym_size;
};
constexpr Layout layout64{0x20, 0x28, 0x36, 0x38, 0x3a, 0x3c, 4, 0x18, 0x20, 0x28, 0x38, 0, 4, 6, 24};
constexpr Layout layout32{0x1c, 0x20, 0x2a, 0x2c, 0x2e, 0x30, 4, 0x10, 0x14, 0x18, 0x24, 0, 12, 14, 16};

ElfImports failure(ElfStatus status, std::string problem) {
  ElfImports result;
  result.status = status;
  result.problem = std::move(problem);
  return result;
}

std::optional<Section> section_at(const Reader &in, const Layout &l, std::uint64_t shoff, std::uint64_t shentsize,
                                  std::uint64_t index) {
  const std::uint64_t at = shoff + index * shentsize;
  const auto type = in.get(at + l.sh_type, 4), offset = in.word(at + l.sh_offset), size = in.word(at + l.sh_size);
  const auto link = in.get(at + l.sh_link, 4), entry_size = in.word(at + l.sh_entsize);
  if (!type || !offset || !size || !link || !entry_size)
    return std::nullopt;
  return Section{*type, *offset, *size, *link, *entry_size};
}

void sort_unique(std::vector<std::string> &names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

} // namespace

ElfImports read_elf(const std::vector<std::uint8_t> &bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return failure(ElfStatus::not_elf, "not an ELF file");
  if (bytes.size() < EI_NIDENT)
    return failure(ElfStatus::truncated, "truncated ELF header");
  const std::uint8_t elf_class = bytes[EI_CLASS], data = bytes[EI_DATA];
  if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
    return failure(ElfStatus::malformed, "unknown ELF class or byte order");
  const bool wide = elf_class == ELFCLASS64;
  const Reader in(bytes, data == ELFDATA2MSB, wide);
  const Layout &l = wide ? layout64 : layout32;

  const auto phoff = in.word(l.phoff), shoff = in.word(l.shoff);
  const auto phentsize = in.get(l.phentsize, 2), phnum = in.get(l.phnum, 2);
  const auto shentsize = in.get(l.shentsize, 2), shnum = in.get(l.shnum, 2);
  if (!phoff || !shoff || !phentsize || !phnum || !shentsize || !shnum)
    return failure(ElfStatus::truncated, "truncated ELF header");
  // Entries smaller than the format's would overlap and be read many times.
  if ((*phnum != 0 && *phentsize < (wide ? 56u : 32u)) || (*shnum != 0 && *shentsize < (wide ? 64u : 40u)))
    return failure(ElfStatus::malformed, "program or section header entries too small");

  ElfImports result;
  // Whether the loader takes part at all: a program with no dynamic segment,
  // or with neither an interpreter nor a needed library (static-pie), is
  // statically linked.
  bool has_dynamic = false, has_interpreter = false;
  for (std::uint64_t i = 0; i < *phnum; ++i) {
    const auto type = in.get(*phoff + i * *phentsize, 4);
    if (!type)
      return failure(ElfStatus::truncated, "truncated program headers");
    has_dynamic |= *type == PT_DYNAMIC;
    has_interpreter |= *type == PT_INTERP;
  }

  // The dynamic symbol table and its strings, found through the sections.
  const std::uint64_t symbol_size = l.sym_size;
  bool has_needed = false, seen_dynamic = false, seen_symbols = false;
  for (std::uint64_t i = 0; i < *shnum; ++i) {
    const auto section = section_at(in, l, *shoff, *shentsize, i);
    if (!section)
      return failure(ElfStatus::truncated, "truncated section headers");
    if (section->type == SHT_DYNAMIC && !seen_dynamic) {
      seen_dynamic = true;
      const std::uint64_t entry = wide ? 16 : 8;
      for (std::uint64_t at = 0; at + entry <= section->size; at += entry) {
        const auto tag = in.word(section->offset + at);
        if (!tag)
          return failure(ElfStatus::truncated, "truncated dynamic section");
        if (*tag == DT_NULL)
          break;
        has_needed |= *tag == DT_NEEDED;
      }
    }
    if (section->type != SHT_DYNSYM || seen_symbols)
      continue;
    seen_symbols = true;
    const auto strings = section->link < *shnum ? section_at(in, l, *shoff, *shentsize, section->link) : std::nullopt;
    if (!strings)
      return failure(ElfStatus::malformed, "dynamic symbols without a string table");
    if (section->offset > in.size() || section->size > in.size() - section->offset)
      return failure(ElfStatus::truncated, "truncated dynamic symbol table");
    for (std::uint64_t at = symbol_size; at + symbol_size <= section->size; at += symbol_size) {
      const std::uint64_t symbol = section->offset + at;
      const auto name = in.get(symbol + l.sym_name, 4), info = in.get(symbol + l.sym_info, 1);
      const auto shndx = in.get(symbol + l.sym_shndx, 2);
      if (!name || !info || !shndx)
        return failure(ElfStatus::truncated, "truncated dynamic symbol table");
      const unsigned binding = static_cast<unsigned>(*info >> 4);
      if (*name == 0 || (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
        continue;
      auto text = in.string(strings->offset, strings->size, *name);
      if (!text)
        return failure(ElfStatus::malformed, "symbol name outside its string table");
      (*shndx == SHN_UNDEF ? result.imported : result.defined).push_back(std::move(*text));
    }
  }
  result.dynamic = has_dynamic && (has_interpreter || has_needed);
  if (has_dynamic && !seen_symbols)
    return failure(ElfStatus::malformed, "no dynamic symbol table found (section headers stripped?)");
  sort_unique(result.imported);
  sort_unique(result.defined);
  return result;
}

} // namespace check

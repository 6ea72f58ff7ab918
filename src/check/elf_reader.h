// SPDX-License-Identifier: MIT
// Reads what an ELF file asks of the dynamic linker, without running or
// loading it: 32- and 64-bit, either byte order, whatever the host. The file
// is mapped, not read, so only the parts looked at are touched, and names are
// handed out where they lie.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace check {

enum class ElfStatus {
  ok,
  not_elf,     // not an ELF file at all
  not_regular, // a FIFO, a device, a socket or a directory: never opened for reading
  not_program, // ELF, but neither a program nor a shared library (an object, a core)
  unreadable   // cannot be opened, or ELF that cannot be read
};

struct ElfFile {
  ElfStatus status = ElfStatus::ok;
  std::string problem;            // what is wrong, when status is not ok
  bool statically_linked = false; // a program that the dynamic loader never runs
};

// Called once for each global dynamic symbol: its name, and whether the file
// defines it (or imports it). The name lives only for the call.
using SymbolVisitor = std::function<void(std::string_view name, bool defined)>;

// The file at `path`, after following symlinks.
ElfFile read_elf_file(const std::string &path, const SymbolVisitor &visit);
// The same for bytes in memory.
ElfFile read_elf_memory(const char *bytes, std::size_t size, const SymbolVisitor &visit);

} // namespace check

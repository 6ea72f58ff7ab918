// Reads what an ELF file asks of the dynamic linker, without running or
// loading it: 32- and 64-bit, either byte order, whatever the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace check {

enum class ElfStatus { ok, not_elf, truncated, malformed };

struct ElfImports {
  ElfStatus status = ElfStatus::ok;
  std::string problem;               // what is wrong, when status is not ok
  bool dynamic = false;              // has a dynamic section: LD_PRELOAD can reach it
  std::vector<std::string> imported; // undefined dynamic symbols, sorted, unique
  std::vector<std::string> defined;  // defined global dynamic symbols, sorted, unique
};

// Every offset, size and count is checked against the bytes given: a file
// that lies about itself gives a status, never a read out of bounds.
ElfImports read_elf(const std::vector<std::uint8_t> &bytes);

} // namespace check

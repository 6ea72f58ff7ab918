// Fuzzes the checker's ELF reader: any bytes at all must give a status or a
// verdict, never a read out of bounds, a crash or a long loop.
#include <stdint.h>

#include <vector>

#include "elf_reader.h"
#include "routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const check::ElfImports imports = check::read_elf(bytes);
  if (imports.status == check::ElfStatus::ok)
    for (const check::Library library : {check::Library::default_library, check::Library::wide})
      (void)check::describe("fuzz", check::judge(imports, library), library);
  return 0;
}

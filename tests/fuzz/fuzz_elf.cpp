// SPDX-License-Identifier: MIT
// Fuzzes the checker's ELF reader: any bytes at all must give a status or a
// verdict, never a read out of bounds, a crash or a long loop.
#include <stdint.h>

#include <string>
#include <vector>

#include "elf_reader.h"
#include "routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string_view> routes;
  const check::ElfFile file = check::read_elf_memory(
      reinterpret_cast<const char *>(data), size,
      [&](std::string_view name, bool defined) {
        if (!defined && check::is_route(name))
          routes.push_back(check::find_route(name));
      },
      check::Symbols::all);
  if (file.status == check::ElfStatus::ok)
    for (const check::Library library : {check::Library::default_library, check::Library::wide}) {
      check::Verdict verdict;
      verdict.own = check::sort_routes(routes, library, file.architecture != nullptr && file.architecture->time64);
      for (const check::Detail detail : {check::Detail::brief, check::Detail::full})
        (void)check::describe(verdict, library, detail);
    }
  return 0;
}

// shm-marigold-check [--library default|wide] FILE...
// Tells, for each executable or shared library, whether the chosen library
// reaches every route by which it opens, creates or removes files.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "elf_reader.h"
#include "routes.h"

namespace {

constexpr const char *usage = "usage: shm-marigold-check [--library default|wide] FILE...\n";

constexpr const char *help =
    "Reads each FILE's dynamic symbols (it never runs the file) and says whether the\n"
    "chosen preload library moves every route by which the file opens, creates or\n"
    "removes files:\n"
    "  covered                      every such route it imports is moved (or it imports none)\n"
    "  not covered: ...             it imports routes that this library does not move; use\n"
    "                               the wide library, or see which routes are named\n"
    "  not covered, statically linked  LD_PRELOAD cannot reach it at all\n"
    "Routes that act on paths but that neither library moves (rename, stat, ...) are\n"
    "listed too; they do not change the verdict.\n"
    "Exit status: 0 every FILE covered, 1 some FILE not covered, 2 a usage error or a FILE\n"
    "missing, unreadable or not ELF.\n";

enum Exit { all_covered = 0, not_covered = 1, trouble = 2 };

// The whole file, or false with errno set.
bool read_file(const char *path, std::vector<std::uint8_t> &bytes) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr)
    return false;
  std::uint8_t buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  const bool failed = ferror(file) != 0;
  const int saved = errno;
  fclose(file);
  errno = saved;
  return !failed;
}

} // namespace

int main(int argc, char **argv) {
  check::Library library = check::Library::default_library;
  std::vector<const char *> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(argv[i]);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      fputs(usage, stdout);
      fputs(help, stdout);
      return all_covered;
    } else if (arg == "--library" || arg.rfind("--library=", 0) == 0) {
      std::string value = arg == "--library" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(10);
      if (value == "default") {
        library = check::Library::default_library;
      } else if (value == "wide") {
        library = check::Library::wide;
      } else {
        fprintf(stderr, "shm-marigold-check: --library takes default or wide, not '%s'\n%s", value.c_str(), usage);
        return trouble;
      }
    } else {
      fprintf(stderr, "shm-marigold-check: unknown option %s\n%s", arg.c_str(), usage);
      return trouble;
    }
  }
  if (files.empty()) {
    fputs(usage, stderr);
    return trouble;
  }

  int status = all_covered;
  for (const char *file : files) {
    std::vector<std::uint8_t> bytes;
    if (!read_file(file, bytes)) {
      fprintf(stderr, "shm-marigold-check: %s: %s\n", file, strerror(errno));
      status = trouble;
      continue;
    }
    const check::ElfImports imports = check::read_elf(bytes);
    if (imports.status != check::ElfStatus::ok) {
      fprintf(stderr, "shm-marigold-check: %s: %s\n", file, imports.problem.c_str());
      status = trouble;
      continue;
    }
    const check::Verdict verdict = check::judge(imports, library);
    printf("%s\n", check::describe(file, verdict, library).c_str());
    if (!verdict.covered() && status == all_covered)
      status = not_covered;
  }
  return status;
}

// SPDX-License-Identifier: MIT
#include "which.h"

#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <utility>
#include <vector>

#include "elf_reader.h"
#include "note.h"
#include "report.h"

namespace check {
namespace {

Identity unreadable(std::string problem) {
  Identity identity;
  identity.status = Identity::Status::unreadable;
  identity.problem = std::move(problem);
  return identity;
}

// A real note segment holds a few short notes; a forged file may name many
// huge ones (all over one sparse region), so the walk is bounded: a segment
// larger than this is no library's, one named twice is read once, and no
// more than `notes_bound` bytes of notes are read in all.
constexpr uint64_t segment_bound = 64 * 1024;
constexpr uint64_t notes_bound = 1024 * 1024;

// The library's note among the notes of one PT_NOTE segment: "FILE KIND
// VERSION", zero-terminated, of one of the two kinds.
bool read_note(Elf_Data *notes, Identity &identity) {
  GElf_Nhdr header;
  size_t offset = 0, name_at = 0, text_at = 0;
  while ((offset = gelf_getnote(notes, offset, &header, &name_at, &text_at)) != 0) {
    const char *bytes = static_cast<const char *>(notes->d_buf);
    if (header.n_type != shm::note_type || header.n_namesz != sizeof shm::note_owner ||
        memcmp(bytes + name_at, shm::note_owner, sizeof shm::note_owner) != 0 || header.n_descsz == 0 ||
        bytes[text_at + header.n_descsz - 1] != 0)
      continue;
    std::istringstream text(bytes + text_at);
    std::string rest;
    if (text >> identity.file >> identity.kind >> identity.version && !(text >> rest) &&
        (identity.kind == "default" || identity.kind == "wide")) {
      identity.status = Identity::Status::library;
      return true;
    }
  }
  identity = Identity();
  return false;
}

} // namespace

Identity identify(const std::string &path) {
  // Opened as the checker opens files, so no FIFO or device is ever opened.
  OpenFile file;
  open_regular(AT_FDCWD, path.c_str(), file);
  if (file.status == ElfStatus::not_regular)
    return unreadable("not a regular file");
  if (file.status != ElfStatus::ok)
    return unreadable(file.problem);
  Identity identity;
  visit_notes(file.fd, static_cast<uint64_t>(file.info.st_size), segment_bound, notes_bound,
              [&](Elf_Data &notes) { return read_note(&notes, identity); });
  return identity;
}

int which(int argc, char *const *argv) {
  constexpr const char *usage = "usage: shm-marigold-check --which [--] LIBRARY...\n";
  std::vector<const char *> paths;
  const char *option = nullptr; // the first other option, which --which does not take
  bool found = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    if (options_done || argv[i][0] != '-' || argv[i][1] == 0)
      paths.push_back(argv[i]);
    else if (strcmp(argv[i], "--") == 0)
      options_done = true;
    else if (!found && strcmp(argv[i], "--which") == 0)
      found = true;
    else if (option == nullptr)
      option = argv[i];
  }
  if (!found)
    return -1;
  if (option != nullptr) {
    fprintf(stderr, "shm-marigold-check: --which takes files only, not %s\n%s", check::escaped(option).c_str(), usage);
    return 2;
  }
  if (paths.empty()) {
    fprintf(stderr, "shm-marigold-check: --which needs a file\n%s", usage);
    return 2;
  }
  int status = 0;
  for (const char *path : paths) {
    const Identity identity = identify(path);
    const std::string name = check::escaped(path);
    switch (identity.status) {
    case Identity::Status::library:
      printf("%s: the %s library (%s), version %s\n", name.c_str(), identity.kind.c_str(),
             check::escaped(identity.file).c_str(), check::escaped(identity.version).c_str());
      break;
    case Identity::Status::other:
      printf("%s: not one of the shm-marigold-wrap libraries\n", name.c_str());
      status = status == 0 ? 1 : status;
      break;
    case Identity::Status::unreadable:
      fprintf(stderr, "shm-marigold-check: %s: %s\n", name.c_str(), identity.problem.c_str());
      status = 2;
      break;
    }
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "shm-marigold-check: cannot write the report: %s\n", strerror(errno));
    status = 2;
  }
  return status;
}

} // namespace check

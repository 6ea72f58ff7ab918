// SPDX-License-Identifier: MIT
#include "which.h"

#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "note.h"

namespace check {
namespace {

Identity unreadable(std::string problem) {
  Identity identity;
  identity.status = Identity::Status::unreadable;
  identity.problem = std::move(problem);
  return identity;
}

// The library's note among the notes of one PT_NOTE segment: "FILE KIND
// VERSION", zero-terminated.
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
    if (text >> identity.file >> identity.kind >> identity.version && !(text >> rest)) {
      identity.status = Identity::Status::library;
      return true;
    }
  }
  return false;
}

} // namespace

Identity identify(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return unreadable(strerror(errno));
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return unreadable("not a regular file");
  }
  Identity identity;
  elf_version(EV_CURRENT);
  if (Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
    size_t count = 0;
    if (elf_kind(elf) == ELF_K_ELF && elf_getphdrnum(elf, &count) == 0) {
      for (size_t i = 0; i < count; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_NOTE)
          continue;
        Elf_Data *notes = elf_getdata_rawchunk(elf, static_cast<int64_t>(segment.p_offset), segment.p_filesz,
                                               segment.p_align == 8 ? ELF_T_NHDR8 : ELF_T_NHDR);
        if (notes != nullptr && read_note(notes, identity))
          break;
      }
    }
    elf_end(elf);
  }
  close(fd);
  return identity;
}

int which(int count, char *const *paths) {
  if (count == 0) {
    fputs("shm-marigold-check: --which needs a file\nusage: shm-marigold-check --which LIBRARY...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 0; i < count; ++i) {
    const Identity identity = identify(paths[i]);
    switch (identity.status) {
    case Identity::Status::library:
      printf("%s: the %s library (%s), version %s\n", paths[i], identity.kind.c_str(), identity.file.c_str(),
             identity.version.c_str());
      break;
    case Identity::Status::other:
      printf("%s: not one of the shm-marigold-wrap libraries\n", paths[i]);
      status = status == 0 ? 1 : status;
      break;
    case Identity::Status::unreadable:
      fprintf(stderr, "shm-marigold-check: %s: %s\n", paths[i], identity.problem.c_str());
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

// SPDX-License-Identifier: MIT
// shm-marigold-check --which [--] LIBRARY...: which of the preload libraries, of
// which version, a file is, from the note that each library carries.
#pragma once

#include <string>

namespace check {

struct Identity {
  enum class Status { library, other, unreadable } status = Status::other;
  std::string file, kind, version; // what the note says, for a library
  std::string problem;             // why the file cannot be read, when unreadable
};

// Reads the note through the file's program headers, as the loader sees the
// file, whatever its architecture and byte order.
Identity identify(const std::string &path);

// The command, when the command line names --which (before any "--"): a
// line per file on standard output, problems on standard error. Exit status:
// 0 every file is one of the libraries, 1 some file is not, 2 a usage error,
// a file that cannot be read or a report that cannot be written. -1 when the
// command line is not --which's.
int which(int argc, char *const *argv);

} // namespace check

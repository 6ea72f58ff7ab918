// SPDX-License-Identifier: MIT
// The files judged already, by device and inode, in at most about 24 bytes
// each: a stage may hold a million programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace check {

class FileSet {
public:
  // Adds the file; false when it was there already.
  bool insert(dev_t dev, ino_t ino);
  bool contains(dev_t dev, ino_t ino) const;

private:
  // One device's inodes, open addressing: 0 marks a free slot, so inode 0
  // (which some file systems give) is kept apart.
  struct Inodes {
    std::vector<std::uint64_t> slots;
    std::size_t count = 0;
    bool zero = false;
  };
  // Few devices in a run: found by a scan.
  std::vector<std::pair<dev_t, Inodes>> devices_;
};

} // namespace check

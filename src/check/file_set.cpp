// SPDX-License-Identifier: MIT
#include "file_set.h"

namespace check {
namespace {

std::size_t slot_of(std::uint64_t ino, std::size_t mask) {
  return static_cast<std::size_t>((ino * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
}

// The slot holding `ino`, or the free one where it would go.
std::size_t find(const std::vector<std::uint64_t> &slots, std::uint64_t ino) {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = slot_of(ino, mask);
  while (slots[at] != 0 && slots[at] != ino)
    at = (at + 1) & mask;
  return at;
}

} // namespace

bool FileSet::contains(dev_t dev, ino_t ino) const {
  for (const auto &[known, inodes] : devices_) {
    if (known != dev)
      continue;
    if (ino == 0)
      return inodes.zero;
    return !inodes.slots.empty() && inodes.slots[find(inodes.slots, ino)] == ino;
  }
  return false;
}

bool FileSet::insert(dev_t dev, ino_t ino) {
  Inodes *inodes = nullptr;
  for (auto &[known, each] : devices_)
    if (known == dev)
      inodes = &each;
  if (inodes == nullptr)
    inodes = &devices_.emplace_back(dev, Inodes{}).second;
  if (ino == 0)
    return !std::exchange(inodes->zero, true);
  // At most seven slots in ten taken, so that a probe stays short.
  if (10 * (inodes->count + 1) > 7 * inodes->slots.size()) {
    std::vector<std::uint64_t> bigger(inodes->slots.empty() ? 64 : 2 * inodes->slots.size(), 0);
    for (const std::uint64_t each : inodes->slots)
      if (each != 0)
        bigger[find(bigger, each)] = each;
    inodes->slots.swap(bigger);
  }
  std::uint64_t &slot = inodes->slots[find(inodes->slots, ino)];
  if (slot == ino)
    return false;
  slot = ino;
  ++inodes->count;
  return true;
}

} // namespace check

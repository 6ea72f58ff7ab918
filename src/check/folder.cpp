// SPDX-License-Identifier: MIT
#include "folder.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace check {
namespace {

struct Entry {
  std::uint64_t inode;
  std::int64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

} // namespace

bool each_name(int fd, const std::function<void(const char *name, unsigned char type)> &each) {
  if (lseek(fd, 0, SEEK_SET) < 0)
    return false;
  alignas(Entry) char buffer[32 * 1024];
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    for (long at = 0; at < got;) {
      const Entry *entry = reinterpret_cast<const Entry *>(buffer + at);
      const char *name = buffer + at + offsetof(Entry, name);
      if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        each(name, entry->type);
      at += entry->length;
    }
  }
}

// Room for one more name of `length` bytes, in the last block or a new one,
// and for its place.
bool NameBatch::fits(std::size_t length, std::size_t budget) const {
  std::size_t bytes = this->bytes();
  if (used_ + length + 2 > block)
    bytes += block;
  if (order_.size() == order_.capacity())
    bytes += std::max<std::size_t>(16, order_.capacity()) * sizeof(std::uint32_t);
  return bytes <= budget;
}

void NameBatch::add(const char *name, std::size_t length, unsigned char type) {
  if (used_ + length + 2 > block) {
    blocks_.emplace_back(new char[block]);
    used_ = 0;
  }
  if (order_.size() == order_.capacity())
    order_.reserve(std::max<std::size_t>(16, 2 * order_.capacity()));
  const std::size_t place = (blocks_.size() - 1) * block + used_;
  char *to = at(static_cast<std::uint32_t>(place));
  to[0] = static_cast<char>(type);
  memcpy(to + 1, name, length + 1);
  used_ += length + 2;
  order_.push_back(static_cast<std::uint32_t>(place));
}

// Keeps the smallest names that take at most 7/8 of `budget` (one at
// least, and one fewer than now), packed again in place, and sets `above`
// to the smallest name let go: the names from it on are left for a later
// batch. The names kept are chosen by partitions, not a sort: a pass over
// a large folder makes many such choices.
void NameBatch::keep_smallest(std::size_t budget, std::string &above) {
  const auto by_name = [this](std::uint32_t a, std::uint32_t b) { return strcmp(at(a) + 1, at(b) + 1) < 0; };
  const auto size = [this](std::uint32_t place) { return strlen(at(place) + 1) + 2; };
  // A block wastes less than a name's room at its end.
  constexpr std::size_t fill = block - 258;
  const std::size_t target = budget - budget / 8, places = order_.capacity() * sizeof(std::uint32_t);
  const std::size_t most = target > places ? (target - places) / block * fill : 0;
  // The names before `first` are kept, none larger than one after it; the
  // last kept is before `last`.
  const auto begin = order_.begin();
  std::size_t first = 0, last = order_.size(), packed = 0;
  while (first < last) {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i)
      bytes += size(order_[i]);
    if (packed + bytes <= most) {
      packed += bytes, first = last;
      break;
    }
    if (last - first == 1)
      break;
    // As many as fit if the names were of their average length.
    const std::size_t middle = first + std::max<std::size_t>(1, (most - packed) * (last - first) / bytes);
    std::nth_element(begin + first, begin + middle, begin + last, by_name);
    std::size_t smaller = 0;
    for (std::size_t i = first; i < middle; ++i)
      smaller += size(order_[i]);
    if (packed + smaller <= most)
      packed += smaller, first = middle;
    else
      last = middle;
  }
  std::size_t kept = first;
  if (kept == 0) {
    std::nth_element(begin, begin, order_.end(), by_name);
    kept = 1;
  }
  if (kept == order_.size()) {
    std::nth_element(begin, begin + kept - 1, order_.end(), by_name);
    --kept;
  }
  above = at(*std::min_element(begin + kept, order_.end(), by_name)) + 1;
  order_.resize(kept);
  // Packed again in the order they lie: each name moves to a place no
  // later than its own, so none is overwritten before it is moved.
  std::sort(order_.begin(), order_.end());
  std::size_t to = 0, in_block = 0;
  for (std::uint32_t &place : order_) {
    const std::size_t size = strlen(at(place) + 1) + 2;
    if (in_block + size > block)
      to = (to / block + 1) * block, in_block = 0;
    memmove(at(static_cast<std::uint32_t>(to)), at(place), size);
    place = static_cast<std::uint32_t>(to);
    to += size, in_block += size;
  }
  blocks_.resize(to / block + (in_block > 0 ? 1 : 0));
  used_ = in_block > 0 ? in_block : block;
}

bool NameBatch::read(int fd, const char *after, std::size_t budget, const std::function<std::size_t()> &widen) {
  clear();
  std::string above;    // when not empty, the names from it on are left
  bool widened = false; // as far as `widen` lets the budget grow
  const bool read = each_name(fd, [&](const char *name, unsigned char type) {
    ++names_;
    // Most names of a folder read again are taken or left already: told
    // apart by a comparison or two, and nothing kept.
    if (after != nullptr && strcmp(name, after) <= 0)
      return;
    if (!above.empty() && strcmp(name, above.c_str()) >= 0)
      return;
    const std::size_t length = strlen(name);
    while (!order_.empty() && !fits(length, budget)) {
      std::size_t wider = budget;
      if (widen && !widened && (wider = widen()) > budget) {
        budget = wider;
        continue;
      }
      widened = true;
      complete_ = false;
      if (order_.size() == 1) {
        // One name at least: the smaller of the two.
        const char *held = at(order_[0]) + 1;
        if (strcmp(name, held) > 0) {
          above = name;
          return;
        }
        above = held;
        blocks_.clear();
        order_.clear();
        used_ = block;
        break;
      }
      keep_smallest(budget, above);
      if (strcmp(name, above.c_str()) >= 0)
        return;
    }
    add(name, length, type);
  });
  if (!read) {
    const int error = errno;
    clear();
    errno = error;
    return false;
  }
  // Largest first, so that the next name is taken from the back.
  std::sort(order_.begin(), order_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return strcmp(at(a) + 1, at(b) + 1) > 0; });
  return true;
}

void NameBatch::clear() {
  blocks_.clear();
  std::vector<std::uint32_t>().swap(order_);
  used_ = block;
  complete_ = true;
  names_ = 0;
}

} // namespace check

// SPDX-License-Identifier: MIT
// The names of a folder, read straight from its descriptor a buffer at a
// time: nothing of the folder is kept but what the caller keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace check {

// Calls `each` with every name in the folder open on `fd` (but "." and
// ".."), and its type as getdents gives it (DT_UNKNOWN when the file
// system does not say), from the folder's start. False, with errno set,
// when the folder cannot be read.
bool each_name(int fd, const std::function<void(const char *name, unsigned char type)> &each);

// The next names of a folder in name order, as many as a budget of bytes
// holds, so that a folder of any size is walked in bounded memory: a
// folder with more is read again for the names after the last batch's.
// The names are packed in blocks, each its type byte, its bytes and a NUL,
// with no allocation of its own, and found through 4-byte places: a name
// costs its length and 6 bytes.
class NameBatch {
public:
  static constexpr std::size_t block = 64 << 10;

  // Reads the names of the folder open on `fd` that sort after `after`
  // (every name when it is null) into the batch, the smallest ones that
  // `budget` bytes hold (one at least). When they need more, `widen` is
  // asked for a larger budget, and gives the same one when there is none.
  // False, with errno set and the batch empty, when the folder cannot be
  // read.
  bool read(int fd, const char *after, std::size_t budget, const std::function<std::size_t()> &widen = {});

  bool empty() const { return order_.empty(); }
  // The smallest name left, its type, and taking it.
  const char *name() const { return at(order_.back()) + 1; }
  unsigned char type() const { return static_cast<unsigned char>(*at(order_.back())); }
  void pop() { order_.pop_back(); }
  // The bytes held, the same until the batch is cleared or read again.
  std::size_t bytes() const { return blocks_.size() * block + order_.capacity() * sizeof(std::uint32_t); }
  // Whether the batch ends the folder, and how many names the folder had.
  bool complete() const { return complete_; }
  std::size_t names() const { return names_; }
  void clear();

private:
  char *at(std::uint32_t place) const { return blocks_[place / block].get() + place % block; }
  bool fits(std::size_t length, std::size_t budget) const;
  void add(const char *name, std::size_t length, unsigned char type);
  void keep_smallest(std::size_t budget, std::string &above);

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = block; // of the last block
  std::vector<std::uint32_t> order_;
  bool complete_ = true;
  std::size_t names_ = 0;
};

} // namespace check

// SPDX-License-Identifier: MIT
// The libraries a file loads, found as the dynamic loader finds them, and
// read once per run however many files load them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "elf_reader.h"
#include "routes.h"

namespace check {

struct SearchOptions {
  std::vector<std::string> library_path; // the app's LD_LIBRARY_PATH, as folders here
  std::string base = "/";                // where the base's folders are
};

// A file as read once: what the loader reads, and its imported routes.
struct Object {
  ElfFile elf;
  std::vector<std::string_view> routes; // the route table's names
};

class Loader {
public:
  explicit Loader(SearchOptions options);
  ~Loader();
  // The file open on `fd`, read once per run (by device and inode) when it
  // has a soname, or is `loaded` as a library; any other file is read into
  // `scratch` and not kept.
  const Object &read(int fd, const struct stat &info, Object &scratch, bool loaded = false);
  // Forgets every library read, and every lookup, when they would cost much
  // memory (they are read again when needed); not while following.
  void bound();
  // The file of `info` when it has been read already.
  const Object *cached(const struct stat &info) const;
  // Finds, in the loader's order, the libraries that `file` (found at
  // `path`, whose absolute symlinks lead inside `root`) loads, and adds to
  // `verdict` the routes reached through each, and those not found. Empty,
  // or why the file cannot be judged (it loads more than the caps allow).
  std::string follow(const Object &file, const std::string &path, const std::string &root, Library library,
                     Verdict &verdict);
  // `path` (under `root`) with its symlinks resolved inside `root`, else,
  // the stage lacking what they lead to, inside the base.
  bool locate(const std::string &root, const std::string &path, std::string &resolved) const;

private:
  struct Node;
  struct Folder;
  struct Found {
    const Object *object = nullptr;
    std::uint32_t folder = 0; // where it was found
  };
  using Ids = std::vector<std::uint32_t>;
  Found find(const std::string &name, const Object &main, std::vector<Node> &nodes, std::size_t loader_index);
  Found search(const std::string &name, const Object &main, const Ids &folders);
  bool usable(const Object *object, const Object &main) const;
  const Object *probe(std::uint32_t folder, const std::string &name, std::uint64_t hash);
  bool holds(std::uint32_t folder, std::uint64_t name);
  std::uint32_t folder_id(const std::string &path, const std::string &root);
  std::uint32_t list_id(const Ids &folders);
  Ids expand(const std::string &list, const Node &node, const Architecture &architecture);
  const Ids &base_folders(const Architecture &architecture);
  std::uint32_t ancestors(const Node &node, std::uint32_t loader_list, const Architecture &architecture);

  SearchOptions options_;
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key &other) const { return dev == other.dev && ino == other.ino; }
  };
  struct KeyHash {
    std::size_t operator()(const Key &key) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.ino) * 31 + static_cast<std::uint64_t>(key.dev));
    }
  };
  std::unordered_map<Key, std::unique_ptr<Object>, KeyHash> objects_;
  std::size_t object_bytes_ = 0; // what objects_ holds, about
  // Every folder searched, by number: each listed (or found missing) once
  // per run, so that a lookup of a name that a folder lacks costs no
  // system call.
  std::vector<Folder> folders_;
  std::unordered_map<std::string, std::uint32_t> folder_ids_; // root '\0' path
  std::size_t listed_names_ = 0;
  std::size_t lookup_bytes_ = 0; // what the lookups and the tables below hold, about
  // Search lists (folder numbers, each once), by number.
  std::vector<Ids> lists_;
  std::unordered_map<std::string, std::uint32_t> list_ids_;
  // Lookups made, shared by every file of the run: a name in a folder,
  // and a name along a search list (the key names the list).
  std::unordered_map<std::string, const Object *> probed_; // null: nothing usable there
  std::unordered_map<std::string, Found> searched_;
  std::unordered_map<std::string, std::uint32_t> expanded_; // a search path of an object, where it was found
  std::unordered_map<std::string, Ids> base_folders_;
  std::vector<std::string> configured_; // the base's ld.so.conf folders
  bool configured_read_ = false;
};

// Resolves the symlinks of `path` (which lies under `root`) as the loader
// would if `root` were "/": absolute targets and ".." stay inside `root`.
// False when some part of it does not exist, or links loop. A path not under
// `root` is resolved as it stands. With a `base`, a part that `root` lacks is
// looked for at the same place inside `base`, and the rest resolved there.
bool resolve_inside(const std::string &root, const std::string &path, std::string &resolved,
                    const std::string &base = "");

} // namespace check

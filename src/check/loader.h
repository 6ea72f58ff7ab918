// SPDX-License-Identifier: MIT
// The libraries a file loads, found as the dynamic loader finds them, and
// read once per run however many files load them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
  // memory (they are read again when needed), counting with them the
  // `others` bytes that the run holds besides; not while following.
  void bound(std::size_t others = 0);
  // The file of `info` when it has been read already.
  const Object *cached(const struct stat &info) const;
  // Finds, in the loader's order, the libraries that `file` (found at
  // `path`, whose absolute symlinks lead inside `root`) loads, and adds to
  // `verdict` the routes reached through each, and those not found.
  // Empty, or why the file cannot be judged (it loads more than the caps
  // allow).
  std::string follow(const Object &file, const std::string &path, const std::string &root, Library library,
                     Verdict &verdict);
  // `path` (under `root`) with its symlinks resolved inside `root`, else,
  // the stage lacking what they lead to, inside the base.
  bool locate(const std::string &root, const std::string &path, std::string &resolved) const;

private:
  struct Node;
  struct Folder {
    std::string path, root;
  };
  struct SearchList {
    std::vector<Folder> folders;
    bool by_soname = false; // the cache's: a library is there under its soname
  };
  // What an open of one path met.
  struct Tried {
    enum Kind { absent, abandons, file } kind = absent;
    const Object *object = nullptr;    // the file, read and usable as a library
    std::unique_ptr<ElfFile> rejected; // else what it is, when it is a file
    const ElfFile &elf() const { return object != nullptr ? object->elf : *rejected; }
  };
  // What a search gave: the library, else the file refused, else nothing.
  struct Found {
    const Object *object = nullptr;
    std::string path, root, problem;
    bool cpu_dependent = false; // a glibc-hwcaps subfolder was met on the way
  };
  std::vector<SearchList> lists(const std::vector<Node> &nodes, std::size_t loader_index,
                                const Architecture &architecture);
  void inherit_rpaths(Node &node, const Node *loader, const Architecture &architecture);
  const Routes &routes_of(const Object &object, Library library, bool time64);
  std::shared_ptr<const std::vector<SearchList>> rpaths(const Node &node,
                                                        const std::shared_ptr<const std::vector<SearchList>> &loader,
                                                        const Architecture &architecture) const;
  Found search(const std::string &name, const std::vector<SearchList> &lists, const Object &main, std::size_t cpu);
  using Lists = std::function<const std::vector<SearchList> &()>;
  const Found &search_once(std::string_view name, const Lists &lists, std::uint32_t list, const Object &main,
                           std::size_t cpu);
  std::uint32_t list_id(const std::vector<SearchList> &lists);
  const Tried &probe(const std::string &path, const std::string &root);
  bool lacks(const std::string &root, const std::string &folder, const std::vector<std::string_view> &names);
  bool folder_exists(const std::string &root, const std::string &folder);
  std::string substitute(const std::string &text, const Node &node, const Architecture &architecture) const;
  Folder place(const std::string &entry, const std::string &expanded, const Node &node) const;
  std::vector<Folder> expand(const std::string &list, const Node &node, const Architecture &architecture) const;
  const std::vector<std::string> &configured();
  int glibc_minor(const Architecture &architecture);
  std::vector<std::string> hwcaps(const Architecture &architecture);

  SearchOptions options_;
  bool library_path_tokens_ = false; // a folder of it has a loader token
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
  std::unordered_map<std::string, Tried> probed_;
  Tried absent_; // what an open of a name that its folder's listing lacks meets
  // Each folder searched, listed once per run: the hashes of its names,
  // sorted (none for a folder not listed), so that a lookup of a name that
  // a folder lacks costs no system call.
  struct Listing {
    bool listed = false;
    std::vector<std::uint64_t> names;
    std::string mirror; // for a stage's folder, the base's at the same place
  };
  std::unordered_map<std::string, Listing> listings_;
  std::size_t listed_names_ = 0;
  // A search's outcome, by the search lists (numbered), CPU class, the
  // program's kind and the name: each looked up once per run.
  std::unordered_map<std::string, std::uint32_t> list_ids_;
  std::unordered_map<std::string, std::uint32_t> contexts_; // what a node's lists are made from: their number
  std::unordered_map<std::string, Found> searched_;
  std::string search_key_, rpath_key_; // built again for each lookup, kept to spare allocations
  // The DT_RPATH lists a node inherits, by its DT_RPATH text, folder and its
  // loader's lists' number; and each library's routes, sorted.
  struct Inherited {
    std::shared_ptr<const std::vector<SearchList>> lists;
    std::uint32_t id = 0;
  };
  std::unordered_map<std::string, Inherited> rpath_lists_;
  struct ByObject {
    std::size_t operator()(const std::pair<const Object *, int> &key) const {
      return std::hash<const void *>()(key.first) ^ static_cast<std::size_t>(key.second);
    }
  };
  std::unordered_map<std::pair<const Object *, int>, Routes, ByObject> sorted_routes_;
  std::size_t lookup_bytes_ = 0;                  // what the lookups hold, about
  std::unordered_map<std::string, bool> folders_; // whether each is there
  std::unordered_map<std::string, int> glibc_minor_;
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

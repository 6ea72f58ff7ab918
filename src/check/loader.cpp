// SPDX-License-Identifier: MIT
#include "loader.h"

#include "folder.h"

#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <unordered_set>

namespace check {
namespace {

// No real program loads this many libraries, or needs this many names
// through them.
constexpr std::size_t max_loaded = 4096, max_names = 1 << 16;
// Lookups remembered, with the folders and search lists they name: far
// more than a stage needs, few enough to stay small whatever a file's
// search paths (they are forgotten between two files past this size).
constexpr std::size_t max_lookup_bytes = 8 << 20, lookup_overhead = 64;
// The names of a folder listed (as 8-byte hashes), and of all folders: a
// folder with more is looked in name by name.
constexpr std::size_t max_folder_names = 1 << 19, max_listed_names = 1 << 20;
// Libraries kept: more than a distribution's /usr has, in at most 12 MiB
// (they are forgotten between two files past that).
constexpr std::size_t max_objects = 1 << 15, max_object_bytes = 12 << 20;
// What one file's libraries, their names and search paths may add while
// it is followed.
constexpr std::size_t max_following_bytes = 6 << 20;

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// `path` under `root` when it starts with it.
bool under(const std::string &path, const std::string &root) {
  return root == "/" || path == root || (starts_with(path, root) && path[root.size()] == '/');
}

void replace_all(std::string &text, const std::string &token, const std::string &value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

} // namespace

bool resolve_inside(const std::string &root_path, const std::string &path, std::string &resolved,
                    const std::string &base_path) {
  const std::string root = without_trailing_slashes(root_path);
  const std::string base = without_trailing_slashes(base_path);
  if (root == "/" || !under(path, root)) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
      return false;
    resolved = real;
    return true;
  }
  std::deque<std::string> parts;
  for (std::string &part : split(path.substr(root.size()), '/'))
    parts.push_back(std::move(part));
  std::string current = root;
  std::vector<std::size_t> lengths; // of `current` before each part
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (!lengths.empty()) {
        current.resize(lengths.back());
        lengths.pop_back();
      }
      continue;
    }
    const std::string next = current + "/" + part;
    struct stat info;
    if (lstat(next.c_str(), &info) != 0 && !base.empty() && root != base) {
      // What the stage lacks, the base may have: the rest is looked for
      // there, from the same place.
      std::string rest = current.substr(root.size()) + "/" + part;
      for (const std::string &left : parts)
        rest += "/" + left;
      return resolve_inside(base, (base == "/" ? "" : base) + rest, resolved);
    }
    if (lstat(next.c_str(), &info) != 0)
      return false;
    if (!S_ISLNK(info.st_mode)) {
      lengths.push_back(current.size());
      current = next;
      continue;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(next.c_str(), target, sizeof target);
    if (++links > 40 || length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
      return false;
    const std::string link(target, static_cast<std::size_t>(length));
    const std::vector<std::string> pieces = split(link, '/');
    parts.insert(parts.begin(), pieces.begin(), pieces.end());
    if (link[0] == '/') {
      current = root;
      lengths.clear();
    }
  }
  resolved = current;
  return true;
}

struct Loader::Node {
  const Object *object;
  std::string root, origin;
  std::ptrdiff_t loader;   // the node that needed it; -1 for the file itself
  std::uint32_t ancestors; // the DT_RPATH folders that its needs are looked for in first
};

// A folder searched, and the hashes of the names in it, sorted: a name that
// is not among them is not there, and costs no system call.
struct Loader::Folder {
  std::string path, root;
  bool looked = false, exists = false, listed = false;
  std::vector<std::uint64_t> names;
  std::uint32_t mirror = 0; // for a stage's folder, the base's at the same place, where the stage lacks a file
  bool has_mirror = false;
};

Loader::Loader(SearchOptions options) : options_(std::move(options)) {
  options_.base = without_trailing_slashes(options_.base.empty() ? "/" : options_.base);
  lists_.emplace_back(); // list 0: no folders
  list_ids_.emplace(std::string(), 0);
}

Loader::~Loader() = default;

void Loader::bound() {
  if (objects_.size() >= max_objects || object_bytes_ > max_object_bytes) {
    probed_.clear();
    searched_.clear();
    objects_.clear();
    object_bytes_ = 0;
  }
  if (lookup_bytes_ > max_lookup_bytes || listed_names_ > max_listed_names) {
    // Lookups name folders and lists by number: forgotten with them.
    probed_.clear();
    searched_.clear();
    expanded_.clear();
    folders_.clear();
    folder_ids_.clear();
    listed_names_ = 0;
    lists_.resize(1);
    list_ids_.clear();
    list_ids_.emplace(std::string(), 0);
    base_folders_.clear();
    lookup_bytes_ = 0;
  }
}

const Object *Loader::cached(const struct stat &info) const {
  const auto found = objects_.find(Key{info.st_dev, info.st_ino});
  return found == objects_.end() ? nullptr : found->second.get();
}

const Object &Loader::read(int fd, const struct stat &info, Object &scratch, bool loaded) {
  const Key key{info.st_dev, info.st_ino};
  if (const Object *object = cached(info))
    return *object;
  scratch.routes.clear();
  // Each route once, however many symbols name it.
  std::unordered_set<std::string_view> seen;
  scratch.elf = read_elf_fd(
      fd, static_cast<std::uint64_t>(info.st_size),
      [&](std::string_view name, bool) {
        const std::string_view route = find_route(name);
        if (!route.empty() && seen.insert(route).second)
          scratch.routes.push_back(route);
      },
      Symbols::imports);
  // Only a library is looked for again, by the files that load it: one
  // found as one, or one with a soname (others are not kept, so a walk over
  // many costs no memory for each).
  if (scratch.elf.status != ElfStatus::ok || !(loaded || scratch.elf.soname))
    return scratch;
  std::size_t bytes = sizeof(Object) + 64 + scratch.elf.rpath.capacity() + scratch.elf.runpath.capacity() +
                      scratch.routes.capacity() * sizeof(std::string_view);
  for (const std::string &name : scratch.elf.needed)
    bytes += sizeof name + (name.capacity() > 15 ? name.capacity() + 1 : 0);
  object_bytes_ += bytes;
  return *(objects_[key] = std::make_unique<Object>(std::move(scratch)));
}

// A link in the stage that has no target there leads into the base, as it
// does when the snap runs: the path is taken as the base has it.
bool Loader::locate(const std::string &root, const std::string &path, std::string &resolved) const {
  return resolve_inside(root, path, resolved, root == "/" ? "" : options_.base);
}

std::uint32_t Loader::folder_id(const std::string &path, const std::string &root) {
  std::string key = root + '\0' + without_trailing_slashes(path);
  const auto known = folder_ids_.find(key);
  if (known != folder_ids_.end())
    return known->second;
  const auto id = static_cast<std::uint32_t>(folders_.size());
  folders_.emplace_back();
  folders_.back().path = without_trailing_slashes(path);
  folders_.back().root = root;
  lookup_bytes_ += 2 * key.size() + sizeof(Folder) + lookup_overhead;
  folder_ids_.emplace(std::move(key), id);
  return id;
}

// Whether the name of hash `name` may be in folder `id`: false only when
// the folder is not there, or its listing lacks the name (and the base's,
// for a stage's).
bool Loader::holds(std::uint32_t id, std::uint64_t name) {
  if (!folders_[id].looked) {
    Folder &folder = folders_[id];
    folder.looked = true;
    std::string resolved;
    folder.exists = locate(folder.root, folder.path, resolved);
    const int fd = !folder.exists || listed_names_ >= max_listed_names
                       ? -1
                       : open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      folder.listed = each_name(fd, [&](const char *entry, unsigned char) {
        if (folder.names.size() <= max_folder_names)
          folder.names.push_back(std::hash<std::string_view>()(entry));
      });
      close(fd);
      folder.listed = folder.listed && folder.names.size() <= max_folder_names;
      folder.names.shrink_to_fit();
      if (!folder.listed)
        std::vector<std::uint64_t>().swap(folder.names);
      std::sort(folder.names.begin(), folder.names.end());
      listed_names_ += folder.names.size();
    }
    // A file that a stage's folder lacks is looked for at the same place
    // in the base, as a symlink's target is.
    const std::string root = folder.root;
    if (folder.exists && root != "/" && root != options_.base && under(resolved, root) &&
        resolved.size() > root.size()) {
      const std::string rest = resolved.substr(root.size());
      const std::uint32_t mirror = folder_id(options_.base == "/" ? rest : options_.base + rest, options_.base);
      folders_[id].mirror = mirror;
      folders_[id].has_mirror = true;
    }
  }
  const Folder &folder = folders_[id];
  if (folder.exists && (!folder.listed || std::binary_search(folder.names.begin(), folder.names.end(), name)))
    return true;
  return folder.has_mirror && holds(folder.mirror, name);
}

const Object *Loader::probe(std::uint32_t folder, const std::string &name, std::uint64_t hash) {
  // What a folder lacks is known from its listing, and not remembered.
  if (!holds(folder, hash))
    return nullptr;
  std::string key(reinterpret_cast<const char *>(&folder), sizeof folder);
  key += name;
  const auto probed = probed_.find(key);
  if (probed != probed_.end())
    return probed->second;
  const Object *object = nullptr;
  {
    const Folder &where = folders_[folder];
    std::string resolved;
    OpenFile file;
    if (locate(where.root, where.path + "/" + name, resolved) && stat_regular(AT_FDCWD, resolved.c_str(), file)) {
      object = cached(file.info);
      Object scratch;
      if (object == nullptr && (open_checked(AT_FDCWD, resolved.c_str(), file), file.status == ElfStatus::ok)) {
        const Object &read_object = read(file.fd, file.info, scratch, true);
        object = &read_object == &scratch ? nullptr : &read_object;
      }
    }
  }
  lookup_bytes_ += key.size() + lookup_overhead;
  probed_.emplace(std::move(key), object);
  return object;
}

std::uint32_t Loader::list_id(const Ids &folders) {
  // Each folder once: the loader drops a folder named again.
  Ids once;
  std::unordered_set<std::uint32_t> seen;
  for (const std::uint32_t id : folders)
    if (seen.insert(id).second)
      once.push_back(id);
  std::string key(reinterpret_cast<const char *>(once.data()), once.size() * sizeof(std::uint32_t));
  const auto known = list_ids_.find(key);
  if (known != list_ids_.end())
    return known->second;
  const auto id = static_cast<std::uint32_t>(lists_.size());
  lookup_bytes_ += 2 * key.size() + lookup_overhead;
  lists_.push_back(std::move(once));
  list_ids_.emplace(std::move(key), id);
  return id;
}

Loader::Ids Loader::expand(const std::string &list, const Node &node, const Architecture &architecture) {
  Ids folders;
  for (std::string entry : split(list, ':')) {
    if (entry.empty())
      continue;
    const bool from_origin = starts_with(entry, "$ORIGIN") || starts_with(entry, "${ORIGIN}");
    for (const char *token : {"$ORIGIN", "${ORIGIN}"})
      replace_all(entry, token, node.origin);
    for (const char *token : {"$LIB", "${LIB}"})
      replace_all(entry, token, std::string("lib/") + architecture.triplet);
    for (const char *token : {"$PLATFORM", "${PLATFORM}"})
      replace_all(entry, token, architecture.platform);
    if (from_origin)
      folders.push_back(folder_id(entry, node.root));
    else if (entry[0] == '/')
      folders.push_back(folder_id(options_.base == "/" ? entry : options_.base + entry, options_.base));
    else
      folders.push_back(folder_id(entry, "/"));
  }
  return folders;
}

const Loader::Ids &Loader::base_folders(const Architecture &architecture) {
  const auto cached = base_folders_.find(architecture.triplet);
  if (cached != base_folders_.end())
    return cached->second;
  const auto in_base = [&](const std::string &path) { return options_.base == "/" ? path : options_.base + path; };
  if (!configured_read_) {
    configured_read_ = true;
    // ld.so.conf: a folder a line, comments, and include lines with globs.
    std::vector<std::string> files = {"/etc/ld.so.conf"};
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < files.size() && i < 256; ++i) {
      if (!seen.insert(files[i]).second)
        continue;
      std::ifstream conf(in_base(files[i]));
      for (std::string line; std::getline(conf, line);) {
        line = line.substr(0, line.find('#'));
        const std::size_t start = line.find_first_not_of(" \t"), end = line.find_last_not_of(" \t\r");
        if (start == std::string::npos)
          continue;
        line = line.substr(start, end - start + 1);
        if (starts_with(line, "include") && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
          std::string pattern = line.substr(line.find_first_not_of(" \t", 7));
          if (pattern[0] != '/')
            pattern = folder_of(files[i]) + "/" + pattern;
          glob_t matches;
          if (glob(in_base(pattern).c_str(), 0, nullptr, &matches) == 0)
            for (std::size_t m = 0; m < matches.gl_pathc; ++m)
              files.push_back(std::string(matches.gl_pathv[m]).substr(options_.base == "/" ? 0 : options_.base.size()));
          globfree(&matches);
        } else if (line[0] == '/') {
          configured_.push_back(without_trailing_slashes(line));
        }
      }
    }
  }
  Ids folders;
  const std::string triplet = architecture.triplet;
  std::vector<std::string> paths = configured_;
  for (const std::string &folder : {"/lib/" + triplet, "/usr/lib/" + triplet, std::string("/lib"),
                                    std::string("/usr/lib"), std::string("/lib64"), std::string("/usr/lib64")})
    paths.push_back(folder);
  for (const std::string &path : paths)
    folders.push_back(folder_id(in_base(path), options_.base));
  return base_folders_[architecture.triplet] = lists_[list_id(folders)];
}

// The DT_RPATH folders that the needs of `node` are looked for in first:
// its own, unless it has DT_RUNPATH, then those of the objects that loaded
// it (`loader_list`), each folder once.
std::uint32_t Loader::ancestors(const Node &node, std::uint32_t loader_list, const Architecture &architecture) {
  const ElfFile &elf = node.object->elf;
  if (!elf.runpath.empty() || elf.rpath.empty())
    return loader_list;
  std::string key(reinterpret_cast<const char *>(&loader_list), sizeof loader_list);
  key += architecture.triplet + std::string(1, '\0') + elf.rpath + '\0' + node.origin + '\0' + node.root;
  const auto known = expanded_.find(key);
  if (known != expanded_.end())
    return known->second;
  Ids folders = expand(elf.rpath, node, architecture);
  const Ids &more = lists_[loader_list];
  folders.insert(folders.end(), more.begin(), more.end());
  const std::uint32_t id = list_id(folders);
  lookup_bytes_ += key.size() + lookup_overhead;
  expanded_.emplace(std::move(key), id);
  return id;
}

bool Loader::usable(const Object *object, const Object &main) const {
  // The loader passes over files of another class or machine.
  return object != nullptr && object->elf.status == ElfStatus::ok && object->elf.elf_class == main.elf.elf_class &&
         object->elf.machine == main.elf.machine;
}

Loader::Found Loader::search(const std::string &name, const Object &main, const Ids &folders) {
  const std::uint64_t hash = std::hash<std::string_view>()(name);
  for (const std::uint32_t folder : folders) {
    const Object *object = probe(folder, name, hash);
    if (usable(object, main))
      return {object, folder};
  }
  return {};
}

Loader::Found Loader::find(const std::string &name, const Object &main, std::vector<Node> &nodes,
                           std::size_t loader_index) {
  const Architecture &architecture = *main.elf.architecture;
  const Node &loader = nodes[loader_index];
  if (name.find('$') != std::string::npos || name.find('/') != std::string::npos) {
    Ids paths;
    if (name.find('$') != std::string::npos) {
      // The loader expands $ORIGIN and the rest in needed names too.
      paths = expand(name, loader, architecture);
    } else {
      paths.push_back(name[0] == '/' ? folder_id(options_.base == "/" ? name : options_.base + name, options_.base)
                                     : folder_id(name, "/"));
    }
    for (const std::uint32_t path : paths) {
      const std::string full = folders_[path].path, root = folders_[path].root;
      const std::size_t slash = full.rfind('/');
      const std::string leaf = slash == std::string::npos ? full : full.substr(slash + 1);
      const std::uint32_t folder = folder_id(slash == std::string::npos ? "." : folder_of(full), root);
      const Object *object = probe(folder, leaf, std::hash<std::string_view>()(leaf));
      if (usable(object, main))
        return {object, folder};
    }
    return {};
  }
  // DT_RPATH of the loading object and of those that loaded it, unless
  // the loading object has DT_RUNPATH (and skipping any that has one);
  // the library path; DT_RUNPATH; the base's folders. The same name along
  // the same folders is looked up once per run.
  const ElfFile &elf = loader.object->elf;
  const std::uint32_t first = elf.runpath.empty() ? loader.ancestors : 0;
  std::uint32_t runpath = 0;
  if (!elf.runpath.empty()) {
    std::string key =
        std::string(1, '\1') + architecture.triplet + '\0' + elf.runpath + '\0' + loader.origin + '\0' + loader.root;
    const auto known = expanded_.find(key);
    runpath = known != expanded_.end() ? known->second : list_id(expand(elf.runpath, loader, architecture));
    if (known == expanded_.end()) {
      lookup_bytes_ += key.size() + lookup_overhead;
      expanded_.emplace(std::move(key), runpath);
    }
  }
  const std::string &root = nodes[0].root;
  std::string key;
  for (const std::uint32_t part :
       {first, runpath, static_cast<std::uint32_t>(main.elf.machine), static_cast<std::uint32_t>(main.elf.elf_class)})
    key.append(reinterpret_cast<const char *>(&part), sizeof part);
  if (!options_.library_path.empty())
    key += root + '\0';
  key += name;
  const auto known = searched_.find(key);
  if (known != searched_.end())
    return known->second;
  Found found = search(name, main, lists_[first]);
  if (found.object == nullptr && !options_.library_path.empty()) {
    Ids path;
    for (const std::string &folder : options_.library_path)
      path.push_back(folder_id(folder, under(folder, root) ? root : "/"));
    found = search(name, main, path);
  }
  if (found.object == nullptr)
    found = search(name, main, lists_[runpath]);
  if (found.object == nullptr)
    found = search(name, main, base_folders(architecture));
  lookup_bytes_ += key.size() + lookup_overhead;
  searched_.emplace(std::move(key), found);
  return found;
}

std::string Loader::follow(const Object &file, const std::string &path, const std::string &root, Library library,
                           Verdict &verdict) {
  if (file.elf.architecture == nullptr)
    return "";
  const Architecture &architecture = *file.elf.architecture;
  std::string resolved;
  if (!locate(root, path, resolved))
    resolved = path;
  std::vector<Node> nodes;
  nodes.push_back({&file, without_trailing_slashes(root), folder_of(resolved), -1, 0});
  nodes[0].ancestors = ancestors(nodes[0], 0, architecture);
  // The names needed so far, as their objects hold them (none is
  // forgotten while following).
  std::unordered_set<std::string_view> names;
  std::unordered_set<const Object *> loaded = {&file};
  std::string problem;
  const std::size_t start_bytes = object_bytes_ + lookup_bytes_;
  for (std::size_t i = 0; i < nodes.size() && problem.empty(); ++i) {
    for (const std::string &name : nodes[i].object->elf.needed) {
      if (!names.insert(name).second)
        continue;
      if (names.size() > max_names) {
        problem = "its libraries need more than " + std::to_string(max_names) + " names";
        break;
      }
      if (object_bytes_ + lookup_bytes_ > start_bytes + max_following_bytes) {
        problem = "its libraries, their names and search paths take more than " +
                  std::to_string(max_following_bytes >> 20) + " MiB to follow";
        break;
      }
      const Found found = find(name, file, nodes, i);
      if (found.object == nullptr) {
        verdict.not_found.push_back(name);
        continue;
      }
      if (!loaded.insert(found.object).second)
        continue;
      if (nodes.size() > max_loaded) { // the file, and max_loaded libraries already
        problem = "loads more than " + std::to_string(max_loaded) + " libraries";
        break;
      }
      const Folder &where = folders_[found.folder];
      nodes.push_back({found.object, where.root, where.path, static_cast<std::ptrdiff_t>(i), 0});
      nodes.back().ancestors = ancestors(nodes.back(), nodes[i].ancestors, architecture);
      Routes routes = sort_routes(found.object->routes, library, file.elf.architecture->time64);
      if (routes.any() || !routes.unmoved.empty() || routes.raw_syscalls)
        verdict.through.push_back({name, std::move(routes)});
    }
  }
  if (!verdict.not_found.empty() && verdict.reason == Reason::none)
    verdict.reason = Reason::not_found;
  return problem;
}

} // namespace check

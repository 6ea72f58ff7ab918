// SPDX-License-Identifier: MIT
#include "loader.h"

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

// No real program loads this many libraries.
constexpr std::size_t max_loaded = 4096;
// Lookups remembered, and folders known to exist or not: far more than a
// stage needs, few enough to stay small whatever a file's search paths.
constexpr std::size_t max_probes = 1 << 16, max_folders = 1 << 12;
// Libraries kept: more than a distribution's /usr has.
constexpr std::size_t max_objects = 1 << 15;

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
  std::string path, root, origin;
  std::ptrdiff_t loader; // the node that needed it; -1 for the file itself
};

struct Loader::Folder {
  std::string path, root;
};

Loader::Loader(SearchOptions options) : options_(std::move(options)) {
  options_.base = without_trailing_slashes(options_.base.empty() ? "/" : options_.base);
}

Loader::~Loader() = default;

void Loader::bound() {
  if (objects_.size() < max_objects)
    return;
  probed_.clear();
  objects_.clear();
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
  return *(objects_[key] = std::make_unique<Object>(std::move(scratch)));
}

// A link in the stage that has no target there leads into the base, as it
// does when the snap runs: the path is taken as the base has it.
bool Loader::locate(const std::string &root, const std::string &path, std::string &resolved) const {
  return resolve_inside(root, path, resolved, root == "/" ? "" : options_.base);
}

// Whether `folder` is there, as `locate` finds it: a search path may name
// many folders that are not, each looked in for every library, and no file
// is found in a folder that is not found.
bool Loader::folder_exists(const std::string &root, const std::string &folder) {
  const std::string key = root + '\0' + folder;
  const auto known = folders_.find(key);
  if (known != folders_.end())
    return known->second;
  if (folders_.size() >= max_folders)
    folders_.clear();
  std::string resolved;
  return folders_[key] = locate(root, folder, resolved);
}

const Object *Loader::probe(const std::string &path, const std::string &root) {
  const std::string key = root + '\0' + path;
  const auto probed = probed_.find(key);
  if (probed != probed_.end())
    return probed->second;
  if (probed_.size() >= max_probes)
    probed_.clear();
  const Object *object = nullptr;
  std::string resolved;
  OpenFile file;
  if (folder_exists(root, folder_of(path)) && locate(root, path, resolved) &&
      stat_regular(AT_FDCWD, resolved.c_str(), file)) {
    object = cached(file.info);
    Object scratch;
    if (object == nullptr && (open_checked(AT_FDCWD, resolved.c_str(), file), file.status == ElfStatus::ok)) {
      const Object &read_object = read(file.fd, file.info, scratch, true);
      object = &read_object == &scratch ? nullptr : &read_object;
    }
  }
  probed_.emplace(key, object);
  return object;
}

std::vector<Loader::Folder> Loader::expand(const std::string &list, const Node &node,
                                           const Architecture &architecture) const {
  std::vector<Folder> folders;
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
      folders.push_back({entry, node.root});
    else if (entry[0] == '/')
      folders.push_back({options_.base == "/" ? entry : options_.base + entry, options_.base});
    else
      folders.push_back({entry, "/"});
  }
  return folders;
}

const std::vector<Loader::Folder> &Loader::base_folders(const Architecture &architecture) {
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
  std::vector<Folder> folders;
  const std::string triplet = architecture.triplet;
  std::vector<std::string> paths = configured_;
  for (const std::string &folder : {"/lib/" + triplet, "/usr/lib/" + triplet, std::string("/lib"),
                                    std::string("/usr/lib"), std::string("/lib64"), std::string("/usr/lib64")})
    paths.push_back(folder);
  std::unordered_set<std::string> seen;
  for (const std::string &path : paths)
    if (seen.insert(path).second)
      folders.push_back({in_base(path), options_.base});
  return base_folders_[architecture.triplet] = std::move(folders);
}

const Object *Loader::find(const std::string &name, const Object &main, std::vector<Node> &nodes,
                           std::size_t loader_index, std::string &found_path, std::string &found_root) {
  const Architecture &architecture = *main.elf.architecture;
  std::vector<Folder> folders;
  if (name.find('$') != std::string::npos) {
    // The loader expands $ORIGIN and the rest in needed names too.
    folders = expand(name, nodes[loader_index], architecture);
  } else if (name.find('/') != std::string::npos) {
    folders.push_back(name[0] == '/' ? Folder{options_.base == "/" ? name : options_.base + name, options_.base}
                                     : Folder{name, "/"});
  } else {
    const Node &loader = nodes[loader_index];
    // DT_RPATH of the loading object and of those that loaded it, unless
    // the loading object has DT_RUNPATH (and skipping any that has one).
    if (loader.object->elf.runpath.empty())
      for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(loader_index); i >= 0; i = nodes[i].loader) {
        const ElfFile &elf = nodes[i].object->elf;
        if (elf.runpath.empty() && !elf.rpath.empty()) {
          std::vector<Folder> more = expand(elf.rpath, nodes[i], architecture);
          folders.insert(folders.end(), more.begin(), more.end());
        }
      }
    for (const std::string &folder : options_.library_path)
      folders.push_back({folder, under(folder, nodes[0].root) ? nodes[0].root : "/"});
    if (!loader.object->elf.runpath.empty()) {
      std::vector<Folder> more = expand(loader.object->elf.runpath, loader, architecture);
      folders.insert(folders.end(), more.begin(), more.end());
    }
    const std::vector<Folder> &base = base_folders(architecture);
    folders.insert(folders.end(), base.begin(), base.end());
    for (Folder &folder : folders)
      folder.path = without_trailing_slashes(folder.path) + "/" + name;
  }
  for (const Folder &folder : folders) {
    const Object *object = probe(folder.path, folder.root);
    // The loader passes over files of another class or machine.
    if (object != nullptr && object->elf.status == ElfStatus::ok && object->elf.elf_class == main.elf.elf_class &&
        object->elf.machine == main.elf.machine) {
      found_path = folder.path;
      found_root = folder.root;
      return object;
    }
  }
  return nullptr;
}

void Loader::follow(const Object &file, const std::string &path, const std::string &root, Library library,
                    Verdict &verdict) {
  if (file.elf.architecture == nullptr)
    return;
  std::string resolved;
  if (!locate(root, path, resolved))
    resolved = path;
  std::vector<Node> nodes;
  nodes.push_back({&file, path, without_trailing_slashes(root), folder_of(resolved), -1});
  std::unordered_set<std::string> names;
  std::unordered_set<const Object *> loaded = {&file};
  for (std::size_t i = 0; i < nodes.size() && nodes.size() < max_loaded; ++i) {
    for (const std::string &name : nodes[i].object->elf.needed) {
      if (!names.insert(name).second)
        continue;
      std::string found_path, found_root;
      const Object *object = find(name, file, nodes, i, found_path, found_root);
      if (object == nullptr) {
        verdict.not_found.push_back(name);
        continue;
      }
      if (!loaded.insert(object).second)
        continue;
      nodes.push_back({object, found_path, found_root, folder_of(found_path), static_cast<std::ptrdiff_t>(i)});
      Routes routes = sort_routes(object->routes, library, file.elf.architecture->time64);
      if (routes.any() || !routes.unmoved.empty() || routes.raw_syscalls)
        verdict.through.push_back({name, std::move(routes)});
    }
  }
  if (!verdict.not_found.empty() && verdict.reason == Reason::none)
    verdict.reason = Reason::not_found;
}

} // namespace check

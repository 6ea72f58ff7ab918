// SPDX-License-Identifier: MIT
#include "loader.h"

#include "folder.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace check {
namespace {

// No real program loads this many libraries, or needs this many names
// through them.
constexpr std::size_t max_loaded = 4096, max_names = 1 << 16;
// Lookups remembered, and folders known to exist or not: far more than a
// stage needs, few enough to stay small whatever a file's search paths
// (they are forgotten between two files past this size).
constexpr std::size_t max_probes = 1 << 16, max_folders = 1 << 12, max_lookup_bytes = 8 << 20, lookup_overhead = 64;
// The names of a folder listed (as 8-byte hashes), and of all folders: a
// folder with more is looked in name by name.
constexpr std::size_t max_folder_names = 1 << 19, max_listed_names = 1 << 20;
// Libraries kept: more than a distribution's /usr has, in at most 12 MiB
// (they are forgotten between two files past that).
constexpr std::size_t max_objects = 1 << 15, max_object_bytes = 12 << 20;
// What one file's libraries, their names and lookups may add while it is
// followed.
constexpr std::size_t max_following_bytes = 8 << 20;
// What a run keeps between two files, a walk's names included: with one
// file's following and the program itself, under 64 MB.
constexpr std::size_t max_kept_bytes = 40 << 20;

std::string_view folder_in(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string folder_of(const std::string &path) { return std::string(folder_in(path)); }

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

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

// Texts kept together in large blocks, each seen through a view that
// stays valid while they are kept: a file may need 65,536 names.
class Kept {
public:
  std::string_view keep(std::string_view text) {
    if (text.size() > left_) {
      const std::size_t size = std::max<std::size_t>(text.size(), 64 << 10);
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get(), left_ = size, bytes_ += size;
    }
    std::copy(text.begin(), text.end(), next_);
    const std::string_view kept(next_, text.size());
    next_ += text.size(), left_ -= text.size();
    return kept;
  }
  std::size_t bytes() const { return bytes_; }

private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char *next_ = nullptr;
  std::size_t left_ = 0, bytes_ = 0;
};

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
    // errno tells why, as the kernel's would: ELOOP past its 40 links.
    if (++links > 40 || length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
      errno = links > 40 ? ELOOP : length > 0 ? ENAMETOOLONG : errno;
      return false;
    }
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
  // Views of strings that outlive the walk: the found path's folder, and
  // where its absolute symlinks lead.
  std::string_view root, origin;
  std::ptrdiff_t loader; // the node that needed it; -1 for the file itself
  // The DT_RPATH lists of this object (unless it has DT_RUNPATH) and of
  // those that loaded it, each once: built once, from its loader's.
  std::shared_ptr<const std::vector<SearchList>> rpaths;
  std::uint32_t rpaths_id = ~std::uint32_t{0}; // list_id of *rpaths
};

Loader::Loader(SearchOptions options) : options_(std::move(options)) {
  options_.base = without_trailing_slashes(options_.base.empty() ? "/" : options_.base);
  library_path_tokens_ = std::any_of(options_.library_path.begin(), options_.library_path.end(),
                                     [](const std::string &folder) { return folder.find('$') != std::string::npos; });
}

Loader::~Loader() = default;

void Loader::bound(std::size_t others) {
  const std::size_t kept = object_bytes_ + lookup_bytes_ + listed_names_ * sizeof(std::uint64_t) + others;
  if (objects_.size() >= max_objects || object_bytes_ > max_object_bytes || lookup_bytes_ > max_lookup_bytes ||
      listed_names_ > max_listed_names || kept > max_kept_bytes) {
    probed_.clear();
    searched_.clear();
    list_ids_.clear();
    contexts_.clear();
    rpath_lists_.clear();
    sorted_routes_.clear();
    objects_.clear();
    listings_.clear();
    object_bytes_ = lookup_bytes_ = listed_names_ = 0;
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
  if (scratch.elf.status != ElfStatus::ok || !(loaded || scratch.elf.has_soname))
    return scratch;
  std::size_t bytes = sizeof(Object) + lookup_overhead + scratch.elf.rpath.capacity() + scratch.elf.runpath.capacity() +
                      scratch.elf.soname.capacity() + scratch.routes.capacity() * sizeof(std::string_view);
  for (const Needed &needed : scratch.elf.needed)
    bytes += sizeof needed + needed.name.capacity();
  object_bytes_ += bytes;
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

// What the loader's open finds at `path`: nothing (ENOENT, EACCES, or no
// such folder: it tries the next), an error that makes it give up the
// search list (ELOOP and the rest), or a file, read once.
// Whether the listing of `folder` (listed on first use) lacks every one of
// `names` (a stage's folder sends what it lacks to the base).
bool Loader::lacks(const std::string &root, const std::string &folder, const std::vector<std::string_view> &names) {
  const std::string key = root + '\0' + folder;
  auto known = listings_.find(key);
  if (known == listings_.end()) {
    Listing listing;
    std::string resolved;
    const bool there = locate(root, folder, resolved);
    const int fd = listed_names_ >= max_listed_names || !there
                       ? -1
                       : open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // What a stage's folder lacks is looked for at the same place in the
    // base, as a symlink's target is.
    if (there && root != "/" && root != options_.base && under(resolved, root) && resolved.size() > root.size()) {
      const std::string rest = resolved.substr(root.size());
      listing.mirror = options_.base == "/" ? rest : options_.base + rest;
    }
    if (fd >= 0) {
      listing.listed = each_name(fd, [&](const char *entry, unsigned char) {
        if (listing.names.size() <= max_folder_names)
          listing.names.push_back(std::hash<std::string_view>()(entry));
      });
      close(fd);
      listing.listed = listing.listed && listing.names.size() <= max_folder_names;
      if (!listing.listed)
        listing.names.clear();
      listing.names.shrink_to_fit();
      std::sort(listing.names.begin(), listing.names.end());
      listed_names_ += listing.names.size();
    }
    // A folder that is not there holds nothing, as for probe().
    listing.listed |= !there;
    lookup_bytes_ += key.size() + lookup_overhead;
    known = listings_.emplace(key, std::move(listing)).first;
  }
  const Listing &listing = known->second;
  if (!listing.listed)
    return false;
  for (const std::string_view name : names)
    if (std::binary_search(listing.names.begin(), listing.names.end(), std::hash<std::string_view>()(name)))
      return false;
  if (listing.mirror.empty())
    return true;
  const std::string mirror = listing.mirror; // the map may grow
  return lacks(options_.base, mirror, names);
}

const Loader::Tried &Loader::probe(const std::string &path, const std::string &root) {
  const std::string key = root + '\0' + path;
  const auto probed = probed_.find(key);
  if (probed != probed_.end())
    return probed->second;
  // A name that its folder lacks: ENOENT, not remembered.
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 &&
      lacks(root, path.substr(0, slash), {std::string_view(path).substr(slash + 1)}))
    return absent_;
  lookup_bytes_ += key.size() + sizeof(Tried) + lookup_overhead;
  if (probed_.size() >= max_probes)
    probed_.clear();
  Tried tried;
  std::string resolved;
  OpenFile file;
  if (!folder_exists(root, folder_of(path))) {
    tried.kind = Tried::absent;
  } else if (!locate(root, path, resolved)) {
    tried.kind = errno == ENOENT || errno == EACCES || errno == ENOTDIR ? Tried::absent : Tried::abandons;
  } else if (!stat_regular(AT_FDCWD, resolved.c_str(), file)) {
    const int error = errno;
    tried.kind = file.status == ElfStatus::not_regular                    ? Tried::file
                 : error == ENOENT || error == EACCES || error == ENOTDIR ? Tried::absent
                                                                          : Tried::abandons;
    // A folder opens, and its first read fails.
    tried.rejected = std::make_unique<ElfFile>();
    tried.rejected->status = file.status;
    tried.rejected->problem = S_ISDIR(file.info.st_mode) ? "cannot read file data: Is a directory" : file.problem;
  } else {
    tried.kind = Tried::file;
    tried.object = cached(file.info);
    Object scratch;
    if (tried.object == nullptr) {
      open_checked(AT_FDCWD, resolved.c_str(), file);
      if (file.status != ElfStatus::ok) {
        tried.kind = Tried::absent; // gone or replaced meanwhile
      } else {
        const Object &read_object = read(file.fd, file.info, scratch, true);
        tried.object = &read_object == &scratch ? nullptr : &read_object;
        if (tried.object == nullptr)
          tried.rejected = std::make_unique<ElfFile>(std::move(scratch.elf));
      }
    }
  }
  return probed_.emplace(key, std::move(tried)).first->second;
}

namespace {

// What the loader does with a file it opened for a program of `main`'s
// class, byte order and machine, in the order of glibc's checks
// (open_verify, then the mapping): passes over it for another class
// (EI_CLASS 0 too) or machine, or refuses it, which ends the program's
// start. The machine is compared as the loader reads e_machine, in its own
// byte order, so a library of the other byte order is passed over as one
// of another machine; it is compared after e_version, but before the rest
// of the identification. What it refuses once mapped depends on the base's
// glibc (`minor`).
enum class Choice { next, load, refuse };
Choice choose(const ElfFile &elf, const ElfFile &main, int minor, std::string &problem) {
  const std::string &not_loadable = minor <= 31 ? elf.not_loadable_by_2_31 : elf.not_loadable;
  const unsigned header = main.elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const bool same_order = (elf.data == ELFDATA2MSB) == (main.data == ELFDATA2MSB);
  const unsigned machine = same_order ? elf.machine : ((elf.machine & 0xff) << 8 | elf.machine >> 8);
  if (elf.status == ElfStatus::not_regular)
    problem = elf.problem;
  else if (elf.header_bytes < header)
    problem = "file too short";
  else if (!elf.elf_magic)
    problem = "invalid ELF header";
  else if (elf.elf_class != main.elf_class)
    return Choice::next;
  else if (elf.data == main.data && elf.ident_problem == wrong_elf_version)
    problem = elf.ident_problem;
  else if (machine != main.machine)
    return Choice::next;
  else if (elf.data != main.data)
    problem =
        main.data == ELFDATA2MSB ? "ELF file data encoding not big-endian" : "ELF file data encoding not little-endian";
  else if (!elf.ident_problem.empty())
    problem = elf.ident_problem;
  else if (elf.status != ElfStatus::ok)
    problem = elf.problem;
  else if (!not_loadable.empty())
    problem = not_loadable;
  else
    return Choice::load;
  return Choice::refuse;
}

// Whether `c` may follow a token's name: one that could not continue it.
bool ends_name(char c) { return !(isalnum(static_cast<unsigned char>(c)) || c == '_'); }

} // namespace

// Substitutes the loader's tokens ($ORIGIN, $PLATFORM, $LIB, or braced) as
// glibc does: a `$` that starts no token's name stays as it is.
std::string Loader::substitute(const std::string &text, const Node &node, const Architecture &architecture) const {
  const std::pair<const char *, std::string> tokens[] = {{"ORIGIN", std::string(node.origin)},
                                                         {"PLATFORM", architecture.platform},
                                                         {"LIB", std::string("lib/") + architecture.triplet}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool done = false;
    for (const auto &[token, value] : tokens) {
      const std::size_t length = strlen(token);
      if (text[i] != '$')
        break;
      if (text.compare(i + 1, length, token) == 0 &&
          ends_name(i + 1 + length < text.size() ? text[i + 1 + length] : 0)) {
        out += value, i += length, done = true;
      } else if (text.compare(i + 1, length + 2, std::string("{") + token + "}") == 0) {
        out += value, i += length + 2, done = true;
      }
      if (done)
        break;
    }
    if (!done)
      out += text[i];
  }
  return out;
}

// Where an expanded folder or path lies: one from $ORIGIN beside its
// object, an absolute one in the base, a relative one from here.
Loader::Folder Loader::place(const std::string &entry, const std::string &expanded, const Node &node) const {
  if (starts_with(entry, "$ORIGIN") || starts_with(entry, "${ORIGIN}"))
    return {expanded, std::string(node.root)};
  if (!expanded.empty() && expanded[0] == '/')
    return {options_.base == "/" ? expanded : options_.base + expanded, options_.base};
  return {expanded, "/"};
}

std::vector<Loader::Folder> Loader::expand(const std::string &list, const Node &node,
                                           const Architecture &architecture) const {
  std::vector<Folder> folders;
  // An empty entry is the folder the program runs in, as glibc takes it
  // (a list ending in ':' is a common slip); one that a token makes empty
  // is dropped.
  for (const std::string &entry : split(list, ':')) {
    const std::string expanded = entry.empty() ? "." : substitute(entry, node, architecture);
    if (!expanded.empty())
      folders.push_back(place(entry, expanded, node));
  }
  return folders;
}

// The base's glibc, as its libc says ("... release version 2.36."): which
// subfolders its loader looks in. A base without one is taken for 2.36.
int Loader::glibc_minor(const Architecture &architecture) {
  const auto known = glibc_minor_.find(architecture.triplet);
  if (known != glibc_minor_.end())
    return known->second;
  int minor = 36;
  const std::string marker = "release version 2.";
  for (const char *folder : {"/lib/", "/usr/lib/"}) {
    std::string path = (options_.base == "/" ? "" : options_.base) + folder + architecture.triplet + "/libc.so.6";
    std::string resolved;
    OpenFile file;
    if (!locate(options_.base, path, resolved) || (open_regular(AT_FDCWD, resolved.c_str(), file), file.fd < 0))
      continue;
    // Read a window at a time, each overlapping the last by the marker's
    // length and two digits; libc is a few MB.
    std::vector<char> window(1 << 16);
    std::size_t kept = 0;
    for (off_t offset = 0; offset < file.info.st_size && offset < (64 << 20);) {
      const ssize_t got = pread(file.fd, window.data() + kept, window.size() - kept, offset);
      if (got <= 0)
        break;
      offset += got;
      const std::string_view text(window.data(), kept + static_cast<std::size_t>(got));
      const std::size_t at = text.find(marker);
      if (at != std::string_view::npos && at + marker.size() + 2 < text.size() &&
          isdigit(static_cast<unsigned char>(text[at + marker.size()]))) {
        minor = atoi(std::string(text.substr(at + marker.size(), 3)).c_str());
        return glibc_minor_[architecture.triplet] = minor;
      }
      kept = std::min(text.size(), marker.size() + 2);
      memmove(window.data(), text.data() + text.size() - kept, kept);
    }
  }
  return glibc_minor_[architecture.triplet] = minor;
}

// The glibc-hwcaps levels that the base's loader tells apart, the most
// capable first: none before glibc 2.33.
std::vector<std::string> Loader::hwcaps(const Architecture &architecture) {
  const int minor = glibc_minor(architecture);
  if (minor < 33 || architecture.hwcaps[0] == 0)
    return {};
  // A level that a later glibc added is written "level@minor".
  std::vector<std::string> levels;
  for (std::string level : split(architecture.hwcaps, ':')) {
    const std::size_t at = level.find('@');
    if (at == std::string::npos || minor >= atoi(level.c_str() + at + 1))
      levels.push_back(level.substr(0, at));
  }
  return levels;
}

// The base's ld.so.conf folders, which its loader reaches through
// ld.so.cache: a folder a line, comments, and include lines with globs.
const std::vector<std::string> &Loader::configured() {
  const auto in_base = [&](const std::string &path) { return options_.base == "/" ? path : options_.base + path; };
  if (configured_read_)
    return configured_;
  configured_read_ = true;
  std::vector<std::string> files = {"/etc/ld.so.conf"};
  std::unordered_set<std::string> seen, folders;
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
      } else if (line[0] == '/' && folders.insert(without_trailing_slashes(line)).second) {
        configured_.push_back(without_trailing_slashes(line));
      }
    }
  }
  return configured_;
}

// The search lists for a name without a slash, in the loader's order: the
// DT_RPATH of the loading object and of those that loaded it, each a list of
// its own (none when the loading object has DT_RUNPATH, and none of an
// object that has one); the library path; DT_RUNPATH; the cache, whose
// folders hold a library under its soname alone; Debian's default folders.
// The DT_RPATH lists that the needs of `node` are looked for in first: its
// own, unless it has DT_RUNPATH, then those of the objects that loaded it
// (`loader`'s), a list the same as one before it once.
std::shared_ptr<const std::vector<Loader::SearchList>>
Loader::rpaths(const Node &node, const std::shared_ptr<const std::vector<SearchList>> &loader,
               const Architecture &architecture) const {
  const ElfFile &elf = node.object->elf;
  if (elf.has_runpath || elf.rpath.empty())
    return loader;
  auto lists = std::make_shared<std::vector<SearchList>>();
  lists->push_back({expand(elf.rpath, node, architecture), false});
  if (loader != nullptr)
    for (const SearchList &list : *loader)
      if (std::none_of(lists->begin(), lists->end(), [&](const SearchList &earlier) {
            return earlier.folders.size() == list.folders.size() &&
                   std::equal(list.folders.begin(), list.folders.end(), earlier.folders.begin(),
                              [](const Folder &a, const Folder &b) { return a.path == b.path && a.root == b.root; });
          }))
        lists->push_back(list);
  return lists;
}

std::vector<Loader::SearchList> Loader::lists(const std::vector<Node> &nodes, std::size_t loader_index,
                                              const Architecture &architecture) {
  std::vector<SearchList> lists;
  const Node &loader = nodes[loader_index];
  if (!loader.object->elf.has_runpath && loader.rpaths != nullptr)
    lists = *loader.rpaths;
  // The library path's tokens are the program's: $ORIGIN is its folder.
  SearchList library_path;
  const std::string program_root(nodes[0].root);
  for (const std::string &entry : options_.library_path) {
    const std::string folder = entry.find('$') == std::string::npos ? entry : substitute(entry, nodes[0], architecture);
    if (!folder.empty())
      library_path.folders.push_back(
          {folder, starts_with(entry, "$ORIGIN") || starts_with(entry, "${ORIGIN}") || under(folder, program_root)
                       ? program_root
                       : std::string("/")});
  }
  lists.push_back(std::move(library_path));
  // An empty one names no folder, as glibc has it.
  if (!loader.object->elf.runpath.empty())
    lists.push_back({expand(loader.object->elf.runpath, loader, architecture), false});
  const auto in_base = [&](const std::string &path) {
    return Folder{options_.base == "/" ? path : options_.base + path, options_.base};
  };
  SearchList cache{{}, true}, defaults;
  for (const std::string &folder : configured())
    cache.folders.push_back(in_base(folder));
  const std::string triplet = architecture.triplet;
  for (const std::string &folder :
       {"/lib/" + triplet, "/usr/lib/" + triplet, std::string("/lib"), std::string("/usr/lib")})
    defaults.folders.push_back(in_base(folder));
  lists.push_back(std::move(cache));
  lists.push_back(std::move(defaults));
  // A folder named again in the same list, or a list the same as one
  // before it (the DT_RPATH of each object of a chain, all $ORIGIN), is not
  // searched again: it would give what it gave, nothing or a list given up.
  std::vector<SearchList> once;
  std::unordered_set<std::string> seen_lists;
  for (SearchList &list : lists) {
    std::unordered_set<std::string> seen;
    std::vector<Folder> folders;
    std::string key(1, list.by_soname ? '\2' : '\3');
    for (Folder &folder : list.folders)
      if (seen.insert(folder.root + '\0' + folder.path).second) {
        key += folder.root + '\0' + folder.path + '\1';
        folders.push_back(std::move(folder));
      }
    list.folders = std::move(folders);
    if (seen_lists.insert(key).second)
      once.push_back(std::move(list));
  }
  return once;
}

// What the loader of a CPU of `cpu` loads for `name` (a name without a
// slash) from `lists`: each folder's glibc-hwcaps subfolders that such a CPU
// has (glibc 2.33 and later), its legacy subfolders (up to glibc 2.36), then
// the folder itself. `cpu` counts the most capable levels it lacks.
Loader::Found Loader::search(const std::string &name, const std::vector<SearchList> &lists, const Object &main,
                             std::size_t cpu) {
  const Architecture &architecture = *main.elf.architecture;
  std::vector<std::string> subfolders;
  const std::vector<std::string> levels = hwcaps(architecture);
  for (std::size_t level = cpu; level < levels.size(); ++level)
    subfolders.push_back("glibc-hwcaps/" + levels[level] + "/");
  if (glibc_minor(architecture) <= 36)
    for (const std::string &legacy : split(architecture.legacy, ':'))
      subfolders.push_back(legacy + "/");
  subfolders.emplace_back();
  std::vector<std::string_view> wanted = {name};
  for (const std::string &subfolder : subfolders)
    if (!subfolder.empty())
      wanted.push_back(std::string_view(subfolder).substr(0, subfolder.find('/')));
  Found found;
  for (const SearchList &list : lists) {
    for (const Folder &folder : list.folders) {
      bool abandons = false;
      // A folder whose listing has neither the name nor any subfolder
      // searched gives nothing: told by one lookup.
      if (lacks(folder.root, without_trailing_slashes(folder.path), wanted))
        continue;
      const std::string base = without_trailing_slashes(folder.path) + "/";
      for (const std::string &subfolder : subfolders) {
        // Most folders have no such subfolder: one lookup tells, for every
        // name. Where one of glibc-hwcaps is there, the CPU may decide.
        if (!subfolder.empty() && !folder_exists(folder.root, base + subfolder.substr(0, subfolder.size() - 1)))
          continue;
        found.cpu_dependent |= starts_with(subfolder, "glibc-hwcaps/");
        const std::string path = base + subfolder + name;
        const Tried &tried = probe(path, folder.root);
        abandons = tried.kind == Tried::abandons;
        if (tried.kind != Tried::file)
          continue;
        const ElfFile &elf = tried.elf();
        std::string problem;
        const Choice choice = choose(elf, main.elf, glibc_minor(architecture), problem);
        // The cache lists libraries by soname, and only those ldconfig took.
        if (list.by_soname && (choice != Choice::load || elf.soname != name))
          continue;
        if (choice != Choice::next) {
          found.object = choice == Choice::load ? tried.object : nullptr;
          found.path = path, found.root = folder.root, found.problem = problem;
          return found;
        }
      }
      // As glibc's open_path: an error other than ENOENT or EACCES on the
      // folder's own file gives up the list.
      if (abandons && !list.by_soname)
        break;
    }
  }
  return found;
}

// The number of these search lists, the same for the same lists.
std::uint32_t Loader::list_id(const std::vector<SearchList> &lists) {
  std::string key;
  for (const SearchList &list : lists) {
    key += list.by_soname ? '\2' : '\3';
    for (const Folder &folder : list.folders)
      key += folder.root + '\0' + folder.path + '\1';
  }
  const auto known = list_ids_.find(key);
  if (known != list_ids_.end())
    return known->second;
  const auto id = static_cast<std::uint32_t>(list_ids_.size());
  lookup_bytes_ += key.size() + lookup_overhead;
  list_ids_.emplace(std::move(key), id);
  return id;
}

// search(), once per run for the same name along the same lists.
const Loader::Found &Loader::search_once(std::string_view name, const Lists &lists, std::uint32_t list,
                                         const Object &main, std::size_t cpu) {
  // Built in a buffer kept across calls: most searches are known.
  std::string &key = search_key_;
  key.clear();
  for (const std::uint32_t part : {list, static_cast<std::uint32_t>(cpu), static_cast<std::uint32_t>(main.elf.machine),
                                   static_cast<std::uint32_t>(main.elf.elf_class) << 8 | main.elf.data})
    key.append(reinterpret_cast<const char *>(&part), sizeof part);
  key += name;
  const auto known = searched_.find(key);
  if (known != searched_.end())
    return known->second;
  Found found = search(std::string(name), lists(), main, cpu);
  lookup_bytes_ +=
      key.size() + found.path.size() + found.root.size() + found.problem.size() + sizeof found + lookup_overhead;
  return searched_.emplace(key, std::move(found)).first->second;
}

// The DT_RPATH lists of `node` and of those that loaded it (`loader`'s),
// with their number: built once per run for the same object text, folder
// and loader's lists, however many files load it.
void Loader::inherit_rpaths(Node &node, const Node *loader, const Architecture &architecture) {
  const ElfFile &elf = node.object->elf;
  if (elf.has_runpath || elf.rpath.empty()) {
    if (loader != nullptr)
      node.rpaths = loader->rpaths, node.rpaths_id = loader->rpaths_id;
    return;
  }
  std::string &key = rpath_key_;
  key.clear();
  const std::uint32_t from = loader != nullptr && loader->rpaths != nullptr ? loader->rpaths_id : ~std::uint32_t{0};
  key.append(reinterpret_cast<const char *>(&from), sizeof from);
  for (const std::string_view part : {std::string_view(elf.rpath), node.origin, node.root})
    key.append(part).push_back('\0');
  key.append(architecture.platform).push_back('\0');
  key += architecture.triplet;
  auto known = rpath_lists_.find(key);
  if (known == rpath_lists_.end()) {
    Inherited inherited;
    inherited.lists = rpaths(node, loader != nullptr ? loader->rpaths : nullptr, architecture);
    inherited.id = list_id(*inherited.lists);
    lookup_bytes_ += key.size() + lookup_overhead;
    known = rpath_lists_.emplace(key, std::move(inherited)).first;
  }
  node.rpaths = known->second.lists;
  node.rpaths_id = known->second.id;
}

// A library's routes as the verdict sorts them, sorted once per run.
const Routes &Loader::routes_of(const Object &object, Library library, bool time64) {
  const auto key = std::make_pair(&object, static_cast<int>(library) << 1 | (time64 ? 1 : 0));
  auto known = sorted_routes_.find(key);
  if (known == sorted_routes_.end()) {
    Routes routes = sort_routes(object.routes, library, time64);
    lookup_bytes_ +=
        lookup_overhead + sizeof routes + 32 * (routes.moved.size() + routes.missed.size() + routes.unmoved.size());
    known = sorted_routes_.emplace(key, std::move(routes)).first;
  }
  return known->second;
}

std::string Loader::follow(const Object &file, const std::string &path, const std::string &root, Library library,
                           Verdict &verdict) {
  if (file.elf.architecture == nullptr)
    return "";
  const Architecture &architecture = *file.elf.architecture;
  std::string resolved;
  if (!locate(root, path, resolved))
    resolved = path;
  // One walk for each class of CPU that the base's glibc-hwcaps tell
  // apart, each loading what that CPU's loader loads (the sonames that
  // answer later needed names differ with it): a program is covered on every
  // machine or it is not. When no glibc-hwcaps subfolder was met, every CPU
  // finds the same.
  const std::size_t classes = hwcaps(architecture).size() + 1;
  bool cpu_dependent = false;
  std::string problem;
  // The budget of the whole file, all its walks together.
  const std::size_t start_bytes = object_bytes_ + lookup_bytes_;
  // The names in verdict.not_found, each once: a file may need thousands.
  std::unordered_set<std::string_view> not_found;
  // The libraries in verdict.through, by the name the file gives them: a
  // copy that differs by CPU alone, with the same routes, is listed once.
  std::unordered_map<std::string_view, std::vector<const Routes *>> through;
  // Needed names with a loader token, as substituted: the sets below keep
  // views of them, as of the names the libraries hold.
  Kept substituted;
  // What paths in needed names found and loaded, and their bytes: the nodes
  // keep views of them.
  std::deque<Found> by_path;
  std::size_t by_path_bytes = 0;
  const std::string file_root = without_trailing_slashes(root);
  std::string context;
  for (std::size_t cpu = 0; cpu < classes && (cpu == 0 || cpu_dependent) && problem.empty(); ++cpu) {
    std::vector<Node> nodes;
    nodes.push_back({&file, file_root, folder_in(resolved), -1, nullptr});
    inherit_rpaths(nodes.back(), nullptr, architecture);
    // The names each loaded object answers to: those it was asked for by, and
    // its soname, which the loader matches before it searches.
    std::unordered_set<std::string_view> names;
    if (file.elf.has_soname)
      names.insert(file.elf.soname);
    std::unordered_set<const Object *> loaded = {&file};
    for (std::size_t i = 0; i < nodes.size() && problem.empty(); ++i) {
      // The search lists of this node's needs, made only when a search is
      // not known already; known by what they are made from.
      std::vector<SearchList> search_lists;
      std::uint32_t search_list = 0;
      bool list_known = false;
      const auto make_lists = [&]() -> const std::vector<SearchList> & {
        if (search_lists.empty())
          search_lists = lists(nodes, i, architecture);
        return search_lists;
      };
      for (const Needed &needed : nodes[i].object->elf.needed) {
        if (!problem.empty())
          break;
        std::string_view name = needed.name;
        if (name.find('$') != std::string_view::npos) {
          name = substituted.keep(substitute(needed.name, nodes[i], architecture));
        }
        // The program itself has an empty name to the loader: an empty
        // needed name is it, loaded already.
        if (name.empty() || !names.insert(name).second)
          continue;
        if (names.size() > max_names) {
          problem = "its libraries need more than " + std::to_string(max_names) + " names";
          break;
        }
        if (object_bytes_ + lookup_bytes_ + substituted.bytes() + by_path_bytes > start_bytes + max_following_bytes) {
          problem = "its libraries, their names and lookups take more than " +
                    std::to_string(max_following_bytes >> 20) + " MiB to follow";
          break;
        }
        const Found *found = nullptr;
        Found opened;
        if (name.find('/') != std::string_view::npos) {
          // A path: opened as it stands, without any search.
          const Folder at = place(needed.name, std::string(name), nodes[i]);
          opened = Found{nullptr, at.path, at.root, "", false};
          const Tried &tried = probe(at.path, at.root);
          if (tried.kind == Tried::file) {
            const ElfFile &elf = tried.elf();
            const Choice choice = choose(elf, file.elf, glibc_minor(architecture), opened.problem);
            opened.object = choice == Choice::load ? tried.object : nullptr;
            if (choice == Choice::next)
              opened.problem.clear(), opened.path.clear();
          } else {
            opened.path.clear();
          }
          found = &opened;
        } else {
          if (!list_known) {
            const Node &node = nodes[i];
            const std::string &runpath = node.object->elf.runpath;
            context.assign(reinterpret_cast<const char *>(&node.rpaths_id), sizeof node.rpaths_id);
            if (node.object->elf.has_runpath)
              context.append(1, '\1')
                  .append(runpath)
                  .append(1, '\0')
                  .append(node.origin)
                  .append(1, '\0')
                  .append(node.root);
            context.append(1, '\0').append(architecture.triplet).append(1, '\0');
            if (!options_.library_path.empty())
              context.append(nodes[0].root).append(1, '\0').append(library_path_tokens_ ? nodes[0].origin : "");
            const auto known = contexts_.find(context);
            if (known != contexts_.end()) {
              search_list = known->second;
            } else {
              search_list = list_id(make_lists());
              lookup_bytes_ += context.size() + lookup_overhead;
              contexts_.emplace(context, search_list);
            }
            list_known = true;
          }
          found = &search_once(name, make_lists, search_list, file, cpu);
          cpu_dependent |= found->cpu_dependent;
        }
        const Found &one = *found;
        // Reported as the file names it.
        const std::string &label = needed.name;
        if (one.object == nullptr) {
          // An auxiliary filtee that cannot be loaded is passed over.
          if (needed.kind == Needed::Kind::auxiliary)
            continue;
          if (one.problem.empty() && not_found.insert(label).second)
            verdict.not_found.push_back(label);
          else if (!one.problem.empty())
            verdict.refused.push_back({label, one.path, one.problem});
          continue;
        }
        if (!loaded.insert(one.object).second)
          continue;
        if (nodes.size() > max_loaded) { // the file, and max_loaded libraries already
          problem = "loads more than " + std::to_string(max_loaded) + " libraries";
          break;
        }
        if (one.object->elf.has_soname)
          names.insert(one.object->elf.soname);
        if (found == &opened) {
          found = &by_path.emplace_back(std::move(opened));
          by_path_bytes += sizeof *found + found->path.size() + found->root.size();
        }
        nodes.push_back({found->object, found->root, folder_in(found->path), static_cast<std::ptrdiff_t>(i), nullptr});
        inherit_rpaths(nodes.back(), &nodes[i], architecture);
        if (found->object->elf.go &&
            std::find(verdict.go_through.begin(), verdict.go_through.end(), label) == verdict.go_through.end())
          verdict.go_through.push_back(label);
        const Routes &routes = routes_of(*found->object, library, architecture.time64);
        if (!(routes.any() || !routes.unmoved.empty() || routes.raw_syscalls))
          continue;
        std::vector<const Routes *> &listed = through[label];
        const bool again = std::any_of(listed.begin(), listed.end(), [&](const Routes *other) {
          return other == &routes || (other->moved == routes.moved && other->missed == routes.missed &&
                                      other->unmoved == routes.unmoved && other->raw_syscalls == routes.raw_syscalls);
        });
        if (!again) {
          listed.push_back(&routes);
          verdict.through.push_back({label, routes});
        }
      }
    }
  }
  if (!problem.empty())
    return problem;
  // Refusals of one library by several CPUs' searches are one refusal.
  std::sort(verdict.refused.begin(), verdict.refused.end(), [](const Refusal &a, const Refusal &b) {
    return std::tie(a.library, a.path) < std::tie(b.library, b.path);
  });
  verdict.refused.erase(
      std::unique(verdict.refused.begin(), verdict.refused.end(),
                  [](const Refusal &a, const Refusal &b) { return a.library == b.library && a.path == b.path; }),
      verdict.refused.end());
  if (verdict.reason == Reason::none && !verdict.go_through.empty())
    verdict.reason = Reason::go;
  else if (verdict.reason == Reason::none && !verdict.not_found.empty())
    verdict.reason = Reason::not_found;
  else if (verdict.reason == Reason::none && !verdict.refused.empty())
    verdict.reason = Reason::refused;
  return "";
}

} // namespace check

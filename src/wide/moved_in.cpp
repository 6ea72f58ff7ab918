// SPDX-License-Identifier: MIT
#include "wide/moved_in.h"

#include "shm_marigold.h"
#include "wide/directory.h"
#include "wide/room.h"

namespace wide {
namespace {

constexpr size_t snap_prefix_len = sizeof shm::snap_prefix - 1;
// The largest new name, terminating zero included, as for an absolute path.
constexpr size_t max_len = 4096;

bool is_dot_dot(const char *component, size_t length) {
  return length == 2 && component[0] == '.' && component[1] == '.';
}

size_t component_len(const char *component) { return static_cast<size_t>(strchrnul(component, '/') - component); }

// Whether the `length` bytes at `path` (from `dirfd`) name a real folder,
// looked at without the slashes and `.` components after its name, which
// would follow a symlink.
bool is_real_folder_named(int dirfd, char *path, size_t length) {
  while (length > 1 && (path[length - 1] == '/' || (path[length - 1] == '.' && path[length - 2] == '/')))
    --length;
  const char kept = path[length];
  path[length] = 0;
  const bool real = wide::is_real_folder(dirfd, path);
  path[length] = kept;
  return real;
}

// Walks the components of `name` from `start` as the kernel would, keeping
// count of how deep below the folder it starts from each is named (`depth`,
// negative above it) and of the highest folder it has gone up to (`level`):
// a component with `depth == level` is named directly in that folder, one
// deeper in a folder that the name itself went into. `visit(at, length,
// depth, level)` sees each component but `.` and empty ones, a `..` with the
// depth it leaves; it returns false to stop the walk.
template <typename Visit> void walk(const char *name, size_t start, Visit visit) {
  int depth = 0, level = 0;
  for (size_t at = start; name[at] != 0;) {
    const size_t length = component_len(name + at);
    if (length != 0 && (length != 1 || name[at] != '.')) {
      if (!visit(at, length, depth, level))
        return;
      if (!is_dot_dot(name + at, length))
        ++depth;
      else if (--depth < level)
        level = depth;
    }
    at += length + (name[at + length] == '/');
  }
}

// Whether the folder at a level of a walk (0, or above it) is /dev/shm:
// for an absolute name known by its spelling, else `ask(level)`, asked once
// for each level in turn.
template <typename Ask> auto once_per_level(bool absolute, Ask ask) {
  return [absolute, ask, known_level = 1, known = false](int level) mutable {
    if (absolute)
      return level == 0;
    if (level != known_level) {
      known_level = level;
      known = ask(level);
    }
    return known;
  };
}

// Whether the folder `ups` levels above the link's `folder` is /dev/shm.
bool is_dev_shm_above(const Base &folder, int ups) {
  const size_t size = folder.within_len + 3 * static_cast<size_t>(ups) + 1;
  if (size > max_len)
    return false;
  if (size == 1)
    return is_dev_shm(folder.dirfd);
  return in_room(
      size,
      [&](char *probe) {
        if (folder.within_len != 0)
          memcpy(probe, folder.within, folder.within_len);
        for (int up = 0; up < ups; ++up)
          memcpy(probe + folder.within_len + 3 * static_cast<size_t>(up), "../", 3);
        probe[size - 1] = 0;
        return is_dev_shm_at(folder.dirfd, probe);
      },
      [] { return false; });
}

} // namespace

size_t dev_shm_spelling(const char *path, size_t length) {
  size_t at = 0;
  // Slashes and `.` components: how many slashes.
  const auto separators = [&] {
    size_t slashes = 0;
    for (; at < length; ++at) {
      if (path[at] == '/')
        ++slashes;
      else if (path[at] != '.' || slashes == 0 || (at + 1 < length && path[at + 1] != '/'))
        break;
    }
    return slashes;
  };
  const auto word = [&](const char(&text)[4]) {
    if (length - at < 3 || memcmp(path + at, text, 3) != 0)
      return false;
    at += 3;
    return true;
  };
  if (separators() == 0 || !word("dev") || separators() == 0 || !word("shm") || separators() == 0)
    return 0;
  return at;
}

MovedIn plan_moved_in(shm::Environment &env, const char *name, const Base &base) {
  // An absolute name is taken from /dev/shm/ itself, known by its spelling.
  const bool absolute = name[0] == '/';
  const size_t start = absolute ? dev_shm_spelling(name, strlen(name)) : 0;
  if (absolute && start == 0)
    return {};
  // Without the file system first: is any shm- component named directly in
  // the folder the name starts from or in one above it, where a move can
  // be? The last such one ends the walk below.
  size_t candidates = 0, last = 0, last_end = 0;
  walk(name, start, [&](size_t at, size_t length, int depth, int level) {
    if (depth == level && !is_dot_dot(name + at, length) && starts_shm_component(name + at)) {
      ++candidates;
      last = at;
      last_end = at + length;
    }
    return true;
  });
  if (candidates == 0)
    return {};

  const char *snapname = shm::snap_identity(env);
  if (snapname == nullptr)
    return {};
  MovedIn plan;
  plan.snapname = snapname;
  plan.snap_len = strlen(snapname);
  plan.name_len = strlen(name);
  plan.debugging = shm::debugging(env);
  const size_t extra = snap_prefix_len + plan.snap_len + 1;
  if (plan.name_len + candidates * extra + 1 > max_len) {
    if (plan.debugging) {
      const char *pieces[] = {"path too long, ignoring: ", name};
      shm::write_pieces(pieces, 2);
    }
    return {};
  }

  // The name as the walk has moved it so far, after the link's folder, up
  // to the last component that may move: the probes name the folders it has
  // reached under their moved names.
  const size_t probe_size = base.within_len + last_end + 1 + candidates * extra + 1;
  const bool decided = in_room(
      probe_size,
      [&](char *probe) {
        if (base.within_len != 0)
          memcpy(probe, base.within, base.within_len);
        char *const written = probe + base.within_len;
        size_t written_len = 0, consumed = 0;
        const auto copy_upto = [&](size_t upto) {
          memcpy(written + written_len, name + consumed, upto - consumed);
          written_len += upto - consumed;
          consumed = upto;
          written[written_len] = 0;
        };
        copy_upto(start);
        // Whether the folder at `level` (0, or above the start) is /dev/shm.
        auto is_dev_shm_level = once_per_level(absolute, [&](int) {
          return written_len == 0 && base.within_len == 0 ? is_dev_shm(base.dirfd) : is_dev_shm_at(base.dirfd, probe);
        });
        walk(name, start, [&](size_t at, size_t length, int depth, int level) {
          // (Bounded by the first walk, whatever another thread does to the name.)
          if (at > last || at + length > last_end || last_end > plan.name_len)
            return false;
          copy_upto(at);
          if (is_dot_dot(name + at, length)) {
            // Out of a folder that the name went into: only a real one leads
            // back to the folder it is named in.
            if (depth > level && !is_real_folder_named(base.dirfd, probe, base.within_len + written_len))
              return false;
          } else if (depth == level && starts_shm_component(name + at) && is_dev_shm_level(level)) {
            if (plan.count == max_moved || plan.count == candidates)
              return false;
            plan.at[plan.count++] = static_cast<unsigned short>(at);
            memcpy(written + written_len, shm::snap_prefix, snap_prefix_len);
            memcpy(written + written_len + snap_prefix_len, snapname, plan.snap_len);
            written[written_len + extra - 1] = '.';
            written_len += extra;
          }
          copy_upto(at + length + (at + length < plan.name_len && name[at + length] == '/'));
          return true;
        });
        return true;
      },
      [] { return false; });
  if (!decided) {
    MovedIn failed;
    failed.failed = true;
    return failed;
  }
  if (plan.count == 0)
    return {};
  plan.size = plan.name_len + plan.count * extra + 1;
  return plan;
}

void write_moved_in(const MovedIn &plan, const char *name, char *buffer) {
  char *end = buffer;
  size_t from = 0;
  for (unsigned k = 0; k < plan.count; ++k) {
    memcpy(end, name + from, plan.at[k] - from);
    end += plan.at[k] - from;
    memcpy(end, shm::snap_prefix, snap_prefix_len);
    end += snap_prefix_len;
    memcpy(end, plan.snapname, plan.snap_len);
    end += plan.snap_len;
    *end++ = '.';
    from = plan.at[k];
  }
  memcpy(end, name + from, plan.name_len - from);
  // Terminated here, whatever another thread did to the name meanwhile.
  end[plan.name_len - from] = 0;
}

bool has_parent_step(const char *path) {
  for (const char *slash = strchr(path, '/'); slash != nullptr; slash = strchr(slash + 1, '/'))
    if (slash[1] == '.' && slash[2] == '.' && (slash[3] == '/' || slash[3] == 0))
      return true;
  return false;
}

size_t shown_target(char *target, size_t length, const char *instance, const Base &folder) {
  const bool absolute = target[0] == '/';
  const size_t start = absolute ? dev_shm_spelling(target, length) : 0;
  if (absolute && start == 0)
    return length;
  const size_t instance_len = strlen(instance), extra = snap_prefix_len + instance_len + 1;
  // Compacted in place: `kept` bytes of the result so far, the rest read
  // from `from` on.
  size_t kept = 0, from = 0;
  // Whether the folder at `level` (0, or above it) is /dev/shm.
  auto is_dev_shm_level = once_per_level(absolute, [&](int level) { return is_dev_shm_above(folder, -level); });
  walk(target, start, [&](size_t at, size_t component, int depth, int level) {
    if (depth == level && component > extra + 4 && at + extra + 4 < length &&
        memcmp(target + at, shm::snap_prefix, snap_prefix_len) == 0 &&
        memcmp(target + at + snap_prefix_len, instance, instance_len) == 0 &&
        memcmp(target + at + extra - 1, shm::snap_infix, sizeof shm::snap_infix - 1) == 0 && is_dev_shm_level(level)) {
      memmove(target + kept, target + from, at - from);
      kept += at - from;
      from = at + extra;
    }
    return true;
  });
  memmove(target + kept, target + from, length - from);
  return kept + length - from;
}

} // namespace wide

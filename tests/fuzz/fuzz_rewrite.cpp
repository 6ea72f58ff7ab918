// SPDX-License-Identifier: MIT
// Fuzzes the path rewrite, and the recognition of moved names that shows them
// back, against an oracle built from plain string operations. Input: one byte giving the instance name's length, the
// instance name, then the path. Both are cut at their first zero byte, as C strings are.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include "shm_marigold.h"

namespace {

std::optional<std::string> expected_rewrite(const std::string &snapname, const std::string &pathname) {
  const std::string prefix = "/dev/shm/shm-";
  if (snapname.size() + pathname.size() + 7 > 4096)
    return std::nullopt;
  if (pathname.size() <= prefix.size() || pathname.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return "/dev/shm/snap." + snapname + ".shm-" + pathname.substr(prefix.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const size_t snap_size = data[0] < size - 1 ? data[0] : size - 1;
  const std::string snapname_bytes(reinterpret_cast<const char *>(data + 1), snap_size);
  const std::string pathname_bytes(reinterpret_cast<const char *>(data + 1 + snap_size), size - 1 - snap_size);
  const std::string snapname = snapname_bytes.c_str(), pathname = pathname_bytes.c_str();

  const auto expected = expected_rewrite(snapname, pathname);
  std::string entry = "SNAP_INSTANCE_NAME=" + snapname;
  char *entries[] = {entry.data(), nullptr};
  size_t moved_size = 0;
  // Both orders of a call decide alike.
  for (const bool path_first : {false, true}) {
    shm::Environment env{entries};
    const shm::Rewrite plan = path_first ? shm::redirect_shm<true>(env, pathname_bytes.c_str(), shm::Form::path)
                                         : shm::redirect_shm<false>(env, pathname_bytes.c_str(), shm::Form::path);
    if (expected.has_value() != (plan.size() != 0))
      abort();
    if (plan.size() != 0) {
      // Exactly the size planned, on the heap so that AddressSanitizer sees
      // any byte written past it.
      char *rewritten = static_cast<char *>(malloc(plan.size()));
      shm::write_redirected(plan, rewritten);
      if (plan.size() != expected->size() + 1 || *expected != rewritten)
        abort();
      // Shown back, the moved name is exactly the name that moved; one whose
      // suffix starts with a slash (an empty component) is never shown back.
      const size_t extra = shm::moved_extra(snapname.c_str(), rewritten, plan.size() - 1);
      if (pathname[13] == '/' ? extra != 0
                              : extra == 0 || std::string(rewritten, 9) + (rewritten + 9 + extra) != pathname)
        abort();
      free(rewritten);
    }
    moved_size = plan.size();
  }
  // Any name is shown back only when it is a moved name of this instance.
  const std::string moved_start = "/dev/shm/snap." + snapname + ".shm-";
  const bool is_moved = pathname.size() > moved_start.size() &&
                        pathname.compare(0, moved_start.size(), moved_start) == 0 &&
                        pathname[moved_start.size()] != '/';
  if ((shm::moved_extra(snapname.c_str(), pathname.c_str(), pathname.size()) != 0) != is_moved)
    abort();
  // The shm_open form of the same file moves to the same name (the path
  // form takes its 13 bytes exactly, so an extra slash is not the same).
  if (pathname.rfind("/dev/shm/", 0) == 0 && pathname[9] != '/') {
    const std::string name = "/" + pathname.substr(9);
    shm::Environment env{entries};
    const size_t name_size = shm::redirect_shm<true>(env, name.c_str(), shm::Form::shm_object).size();
    if ((name_size != 0) != expected.has_value() || (name_size != 0 && name_size != moved_size - 9))
      abort();
  }
  return 0;
}

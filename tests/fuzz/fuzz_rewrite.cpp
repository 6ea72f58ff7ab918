// Fuzzes the path rewrite against an oracle built from plain string
// operations. Input: one byte giving the instance name's length, the instance
// name, then the path. Both are cut at their first zero byte, as C strings are.
#include <malloc.h>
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
  char *rewritten = redirect_shm(snapname_bytes.c_str(), pathname_bytes.c_str());
  if (expected.has_value() != (rewritten != nullptr))
    abort();
  if (rewritten != nullptr) {
    // Under AddressSanitizer the usable size is exactly the size asked for:
    // the buffer holds the new path and its terminating zero, no more.
    if (malloc_usable_size(rewritten) != expected->size() + 1 || *expected != rewritten)
      abort();
    free(rewritten);
  }
  return 0;
}

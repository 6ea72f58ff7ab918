// Preloaded ahead of the library under test: malloc of exactly
// SHM_TEST_FAIL_MALLOC bytes fails with ENOMEM; every other size is served
// by glibc's allocator.
#include <errno.h>
#include <stdlib.h>

extern "C" void *__libc_malloc(size_t size);

extern "C" void *malloc(size_t size) {
  const char *fail = getenv("SHM_TEST_FAIL_MALLOC");
  if (fail != nullptr && strtoul(fail, nullptr, 10) == size) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

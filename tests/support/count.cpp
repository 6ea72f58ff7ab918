// Preloaded ahead of the library under test: counts every allocation the
// process makes, and every lookup of the diagnostic switch; the client reads
// the counts through shm_test_allocations and shm_test_switch_lookups.
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);

namespace {
constinit std::atomic<long> allocations{0};
constinit std::atomic<long> switch_lookups{0};
} // namespace

extern "C" long shm_test_allocations() { return allocations.load(); }
extern "C" long shm_test_switch_lookups() { return switch_lookups.load(); }

// The environment searched directly: nothing here may call back into getenv.
extern "C" char *getenv(const char *name) {
  if (strcmp(name, "SHM_MARIGOLD_DEBUG") == 0)
    switch_lookups.fetch_add(1, std::memory_order_relaxed);
  const size_t length = strlen(name);
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
      return *entry + length + 1;
  return nullptr;
}

extern "C" void *malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}

// SPDX-License-Identifier: MIT
// The few libc functions that the preloaded libraries carry themselves.
// Every function a library imports is looked up by the loader in every
// object of the process when the library is loaded, about a thousand
// instructions each, paid by every process started with it preloaded; these
// are small enough to keep, and as hidden definitions they bind every call
// the library's own code makes (and every call the compiler emits) here.
// Built without the compiler's knowledge of these names, so that none of
// them is turned into a call of itself.
#include <stdarg.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include "scan.h"

struct iovec;

namespace {
// Words that may sit at any address: packed, so that the compiler splits
// them where the machine needs aligned ones (a typedef's alignment would be
// dropped as a template argument).
template <typename Word> struct [[gnu::packed, gnu::may_alias]] loose { Word value; };
using loose_word = loose<uintptr_t>;
using loose_half = loose<uint16_t>;

template <typename Word> [[gnu::always_inline]] inline void copy_one(unsigned char *out, const unsigned char *in) {
  reinterpret_cast<Word *>(out)->value = reinterpret_cast<const Word *>(in)->value;
}

} // namespace

extern "C" {
extern char **environ;
long syscall(long number, ...) noexcept;
int vsnprintf(char *buffer, size_t size, const char *format, va_list args) noexcept;
void *malloc(size_t size) noexcept;

#define SHM_OWN [[gnu::visibility("hidden")]]

SHM_OWN size_t strlen(const char *text) noexcept { return static_cast<size_t>(shm::find_end_or(text, 0) - text); }

SHM_OWN size_t strnlen(const char *text, size_t room) noexcept {
  size_t length = 0;
  while (length < room && text[length] != 0)
    ++length;
  return length;
}

SHM_OWN char *strchrnul(const char *text, int c) noexcept {
  return const_cast<char *>(shm::find_end_or(text, static_cast<char>(c)));
}

SHM_OWN char *strchr(const char *text, int c) noexcept {
  char *const found = strchrnul(text, c);
  return *found == static_cast<char>(c) ? found : nullptr;
}

SHM_OWN char *strrchr(const char *text, int c) noexcept {
  const char *last = nullptr;
  for (;; ++text) {
    if (*text == static_cast<char>(c))
      last = text;
    if (*text == 0)
      return const_cast<char *>(last);
  }
}

SHM_OWN int strncmp(const char *a, const char *b, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y || x == 0)
      return x - y;
  }
  return 0;
}

SHM_OWN int strcmp(const char *a, const char *b) noexcept { return strncmp(a, b, ~size_t{0}); }

// Names and their pieces are short: a word at a time, the last word (or the
// last two bytes) written over what came before it rather than byte by byte.
SHM_OWN void *memcpy(void *to, const void *from, size_t count) noexcept {
  auto *out = static_cast<unsigned char *>(to);
  const auto *in = static_cast<const unsigned char *>(from);
  constexpr size_t word = sizeof(uintptr_t);
  if (count >= word) {
    for (size_t i = 0; i + word < count; i += word)
      copy_one<loose_word>(out + i, in + i);
    copy_one<loose_word>(out + count - word, in + count - word);
  } else if (count >= 2) {
    for (size_t i = 0; i + 2 < count; i += 2)
      copy_one<loose_half>(out + i, in + i);
    copy_one<loose_half>(out + count - 2, in + count - 2);
  } else if (count == 1) {
    *out = *in;
  }
  return to;
}

SHM_OWN void *memmove(void *to, const void *from, size_t count) noexcept {
  auto *out = static_cast<unsigned char *>(to);
  const auto *in = static_cast<const unsigned char *>(from);
  const uintptr_t o = reinterpret_cast<uintptr_t>(out), i = reinterpret_cast<uintptr_t>(in);
  if (o + count <= i || i + count <= o)
    return memcpy(to, from, count);
  if (o < i) {
    for (size_t k = 0; k < count; ++k)
      out[k] = in[k];
  } else {
    for (size_t k = count; k > 0; --k)
      out[k - 1] = in[k - 1];
  }
  return to;
}

SHM_OWN void *memset(void *to, int value, size_t count) noexcept {
  auto *out = static_cast<unsigned char *>(to);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<unsigned char>(value);
  return to;
}

SHM_OWN int memcmp(const void *a, const void *b, size_t count) noexcept {
  const auto *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < count; ++i)
    if (x[i] != y[i])
      return x[i] - y[i];
  return 0;
}

// clang calls bcmp where only equality counts.
SHM_OWN int bcmp(const void *a, const void *b, size_t count) noexcept { return memcmp(a, b, count); }

SHM_OWN void *memchr(const void *area, int c, size_t count) noexcept {
  const auto *bytes = static_cast<const unsigned char *>(area);
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] == static_cast<unsigned char>(c))
      return const_cast<unsigned char *>(bytes + i);
  return nullptr;
}

SHM_OWN void *memmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len) noexcept {
  if (needle_len > haystack_len)
    return nullptr;
  const auto *bytes = static_cast<const unsigned char *>(haystack);
  for (size_t at = 0; at + needle_len <= haystack_len; ++at)
    if (memcmp(bytes + at, needle, needle_len) == 0)
      return const_cast<unsigned char *>(bytes + at);
  return nullptr;
}

SHM_OWN char *strcpy(char *to, const char *from) noexcept {
  memcpy(to, from, strlen(from) + 1);
  return to;
}

SHM_OWN char *strdup(const char *text) noexcept {
  const size_t size = strlen(text) + 1;
  auto *copy = static_cast<char *>(malloc(size));
  return copy != nullptr ? static_cast<char *>(memcpy(copy, text, size)) : nullptr;
}

// As getenv: the value of the first NAME= entry.
SHM_OWN char *getenv(const char *name) noexcept {
  const size_t length = strlen(name);
  if (environ == nullptr || length == 0)
    return nullptr;
  for (char **entry = environ; *entry != nullptr; ++entry)
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
      return *entry + length + 1;
  return nullptr;
}

SHM_OWN int snprintf(char *buffer, size_t size, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

// The system calls themselves, as libc's functions make them (errno set on
// failure).
SHM_OWN ssize_t writev(int fd, const iovec *pieces, int count) noexcept {
  return syscall(SYS_writev, fd, pieces, count);
}
SHM_OWN int close(int fd) noexcept { return static_cast<int>(syscall(SYS_close, fd)); }
}

// SPDX-License-Identifier: MIT
// Finding a byte in a zero-terminated string many bytes at a time: the one
// loop that a name's every byte goes through on a call that passes through
// (the wide library's relative names) and the library's own strlen.
//
// Each read is of one aligned block (16 bytes with SSE2, else a machine
// word), so it never crosses into another page: a read past the string's end
// stays inside a page that holds the string, and cannot fault. The bytes read
// beyond the end are never used. Under a sanitizer, which would take those
// reads for overflows or races, the scan reads byte by byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHM_SCAN_BYTES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHM_SCAN_BYTES 1
#endif
#endif

#if defined(__SSE2__) && !defined(SHM_SCAN_BYTES)
#include <emmintrin.h>
#endif

namespace shm {

#if defined(SHM_SCAN_BYTES)
[[gnu::always_inline]] inline const char *find_end_or(const char *text, char c) {
  while (*text != 0 && *text != c)
    ++text;
  return text;
}
#elif defined(__SSE2__)
// One bit per byte of the aligned block at `block`, set where the byte is
// zero or `c`.
[[gnu::always_inline]] inline unsigned zero_or(const __m128i *block, __m128i c) {
  const __m128i bytes = _mm_load_si128(block);
  // A byte is zero or c exactly where the smaller of it and its xor with c
  // is zero.
  const __m128i either = _mm_min_epu8(bytes, _mm_xor_si128(bytes, c));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(either, _mm_setzero_si128())));
}

// The first byte at or after `text` that is zero or `c`.
[[gnu::always_inline]] inline const char *find_end_or(const char *text, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  const uintptr_t at = reinterpret_cast<uintptr_t>(text);
  const auto *block = reinterpret_cast<const __m128i *>(at & ~uintptr_t{15});
  // Bytes before `text` in its block are dropped from the mask.
  unsigned found = zero_or(block, wanted) >> (at & 15);
  if (found != 0)
    return text + static_cast<unsigned>(__builtin_ctz(found));
  do
    found = zero_or(++block, wanted);
  while (found == 0);
  return reinterpret_cast<const char *>(block) + static_cast<unsigned>(__builtin_ctz(found));
}

// Calls `visit(at)` for each `c` at or after `text` that follows `before`,
// in order, until it returns true (then true) or the string ends (then
// false). A `c` that starts a block may be visited whatever precedes it:
// `visit` looks for itself. Each block is read once; only one that holds a
// `c` is looked at for `before`.
template <typename Visit>
[[gnu::always_inline]] inline bool any_before_end(const char *text, char c, char before, Visit visit) {
  const __m128i wanted = _mm_set1_epi8(c), prior = _mm_set1_epi8(before), zero = _mm_setzero_si128();
  const uintptr_t at = reinterpret_cast<uintptr_t>(text);
  const auto *block = reinterpret_cast<const __m128i *>(at & ~uintptr_t{15});
  const char *base = text;
  unsigned shift = at & 15;
  for (;; base = reinterpret_cast<const char *>(++block), shift = 0) {
    const __m128i bytes = _mm_load_si128(block);
    unsigned found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_xor_si128(bytes, wanted)), zero)));
    if (found >> shift == 0)
      continue;
    // The usual case: the end comes first.
    if (base[__builtin_ctz(found >> shift)] == 0)
      return false;
    // The end, and each `c` that follows `before` or starts the block.
    const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    const unsigned after = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, prior))) << 1 | 1;
    for (found = (found & (ends | after)) >> shift; found != 0; found &= found - 1) {
      const char *byte = base + static_cast<unsigned>(__builtin_ctz(found));
      if (*byte == 0)
        return false;
      if (visit(byte))
        return true;
    }
  }
}
#else
// A machine word at a time; which byte of a word holding one is found byte by
// byte, so that the byte order does not matter.
[[gnu::always_inline]] inline bool has_zero_byte(uintptr_t word) {
  constexpr uintptr_t ones = ~uintptr_t{0} / 0xff, highs = ones << 7;
  return ((word - ones) & ~word & highs) != 0;
}

[[gnu::always_inline]] inline const char *find_end_or(const char *text, char c) {
  constexpr size_t size = sizeof(uintptr_t);
  for (; reinterpret_cast<uintptr_t>(text) % size != 0; ++text)
    if (*text == 0 || *text == c)
      return text;
  const uintptr_t spread = (~uintptr_t{0} / 0xff) * static_cast<unsigned char>(c);
  for (;; text += size) {
    uintptr_t word;
    __builtin_memcpy(&word, text, size); // aligned: one load
    if (has_zero_byte(word) || has_zero_byte(word ^ spread))
      break;
  }
  while (*text != 0 && *text != c)
    ++text;
  return text;
}
#endif

#if !defined(__SSE2__) || defined(SHM_SCAN_BYTES)
template <typename Visit>
[[gnu::always_inline]] inline bool any_before_end(const char *text, char c, char before, Visit visit) {
  for (;; ++text) {
    text = find_end_or(text, c);
    if (*text == 0)
      return false;
    if (visit(text))
      return true;
  }
  static_cast<void>(before);
}
#endif

} // namespace shm

// SPDX-License-Identifier: MIT
// The libc functions that the libraries carry, against libc's own: every
// length around a word, overlaps both ways, and the edge of each contract.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The library's definitions under names of their own, so that this program
// and GoogleTest keep libc's.
#define strlen own_strlen
// The system headers are included above these renames, so their declarations are read under libc's
// own names.
#define strnlen own_strnlen
#define strchrnul own_strchrnul
#define strchr own_strchr
#define strrchr own_strrchr
#define strncmp own_strncmp
#define strcmp own_strcmp
#define memcpy own_memcpy
#define memmove own_memmove
#define memset own_memset
#define memcmp own_memcmp
#define bcmp own_bcmp
#define memchr own_memchr
#define memmem own_memmem
#define strcpy own_strcpy
#define strdup own_strdup
#define getenv own_getenv
#define snprintf own_snprintf
#define writev own_writev
#define close own_close
#include "../src/own_libc.cpp"
#undef strlen
#undef strnlen
#undef strchrnul
#undef strchr
#undef strrchr
#undef strncmp
#undef strcmp
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef bcmp
#undef memchr
#undef memmem
#undef strcpy
#undef strdup
#undef getenv
#undef snprintf
#undef writev
#undef close

namespace {

// The comparison functions promise only the sign of their result, so 5 and 1 both become 1, and -3
// becomes -1.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(OwnLibc, CopiesAndFillsEveryLength) {
  for (size_t count = 0; count <= 40; ++count)
    for (size_t shift = 0; shift < 8; ++shift) {
      // Whole vectors are compared, so a byte written outside the range shows up as a lost 0xee.
      // The furthest write ends at 7 + 40 = 47, inside the 64.
      std::vector<unsigned char> from(64), mine(64, 0xee), theirs(64, 0xee);
      // 7 is odd, so all 64 values differ modulo 256 and a byte copied from the wrong place cannot
      // match.
      for (size_t i = 0; i < from.size(); ++i)
        from[i] = static_cast<unsigned char>(i * 7 + 1);
      // With the source fixed at offset 3, the two sides share an alignment within eight bytes
      // only at shift 3.
      EXPECT_EQ(own_memcpy(mine.data() + shift, from.data() + 3, count), mine.data() + shift);
      memcpy(theirs.data() + shift, from.data() + 3, count);
      EXPECT_EQ(mine, theirs) << count << " at " << shift;
      own_memset(mine.data() + shift, 0x5a, count);
      memset(theirs.data() + shift, 0x5a, count);
      EXPECT_EQ(mine, theirs) << count << " at " << shift;
    }
}

TEST(OwnLibc, MovesOverlapsEitherWay) {
  // Ranges overlap when the distance is smaller than the count: 40 bytes moved by 9 go from 20..59
  // to 29..68, where a plain forward copy would overwrite bytes 29..59 before reading them.
  // Everything stays within 11..68 of the 80.
  for (size_t count = 0; count <= 40; ++count)
    for (int distance = -9; distance <= 9; ++distance) {
      std::vector<unsigned char> mine(80), theirs(80);
      for (size_t i = 0; i < mine.size(); ++i)
        mine[i] = theirs[i] = static_cast<unsigned char>(i + 1);
      EXPECT_EQ(own_memmove(mine.data() + 20 + distance, mine.data() + 20, count), mine.data() + 20 + distance);
      memmove(theirs.data() + 20 + distance, theirs.data() + 20, count);
      EXPECT_EQ(mine, theirs) << count << " by " << distance;
    }
}

TEST(OwnLibc, ComparesAndFindsAsLibcDoes) {
  // "\xff" must sort after "a", which fails if bytes are compared as signed chars.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "ab",
                                          "abc",
                                          "b",
                                          "\xff",
                                          "a\xff",
                                          "abcdefgh",
                                          "abcdefghi",
                                          "/dev/shm/shm-x",
                                          "/dev/shm/snap.x.shm-x",
                                          "x/y/z/entry-0001-long-name.c"};
  for (const std::string &a : texts) {
    EXPECT_EQ(own_strlen(a.c_str()), strlen(a.c_str()));
    for (size_t room : {size_t{0}, size_t{1}, a.size(), a.size() + 1})
      EXPECT_EQ(own_strnlen(a.c_str(), room), strnlen(a.c_str(), room)) << a;
    // Searching for 0 finds the terminator in the string functions, but not in memchr, whose
    // length leaves it out. 0xff must match a char that may be negative.
    for (int c : {0, int{'/'}, int{'a'}, int{'-'}, 0xff}) {
      EXPECT_EQ(own_strchr(a.c_str(), c), strchr(a.c_str(), c)) << a << " " << c;
      EXPECT_EQ(own_strrchr(a.c_str(), c), strrchr(a.c_str(), c)) << a << " " << c;
      EXPECT_EQ(own_strchrnul(a.c_str(), c), strchrnul(a.c_str(), c)) << a << " " << c;
      EXPECT_EQ(own_memchr(a.c_str(), c, a.size()), memchr(a.c_str(), c, a.size())) << a << " " << c;
    }
    for (const std::string &b : texts) {
      EXPECT_EQ(sign(own_strcmp(a.c_str(), b.c_str())), sign(strcmp(a.c_str(), b.c_str()))) << a << " " << b;
      // 100 is longer than any text, so the comparison has to stop at the terminator; 0 makes
      // every pair equal.
      for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{100}})
        EXPECT_EQ(sign(own_strncmp(a.c_str(), b.c_str(), n)), sign(strncmp(a.c_str(), b.c_str(), n))) << a << b << n;
      // memcmp does not stop at a terminator, so the shorter length bounds it: "a" against "abc"
      // compares one byte and is equal.
      const size_t both = a.size() < b.size() ? a.size() : b.size();
      EXPECT_EQ(sign(own_memcmp(a.data(), b.data(), both)), sign(memcmp(a.data(), b.data(), both))) << a << b;
      EXPECT_EQ(own_bcmp(a.data(), b.data(), both) == 0, memcmp(a.data(), b.data(), both) == 0) << a << b;
      // The list includes empty needles and needles longer than the text searched.
      EXPECT_EQ(own_memmem(a.data(), a.size(), b.data(), b.size()), memmem(a.data(), a.size(), b.data(), b.size()))
          << a << " in " << b;
    }
    char copy[64];
    EXPECT_EQ(own_strcpy(copy, a.c_str()), copy);
    EXPECT_STREQ(copy, a.c_str());
    char *dup = own_strdup(a.c_str());
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, a.c_str());
    // libc's free releases it, so own_strdup must allocate from the matching malloc.
    free(dup);
  }
}

TEST(OwnLibc, ReadsTheEnvironmentAsGetenv) {
  ASSERT_EQ(setenv("OWN_LIBC_TEST", "one", 1), 0);
  ASSERT_EQ(setenv("OWN_LIBC_TEST_LONGER", "two", 1), 0);
  ASSERT_EQ(setenv("OWN_LIBC_EMPTY", "", 1), 0);
  // The names include prefixes of set ones, and an empty value, which must not read as unset.
  // EXPECT_EQ compares pointers here, so the same place in the environment is required, not just
  // equal text.
  for (const char *name :
       {"OWN_LIBC_TEST", "OWN_LIBC_TEST_LONGER", "OWN_LIBC_EMPTY", "OWN_LIBC_TES", "OWN_LIBC_UNSET", "", "PATH"})
    EXPECT_EQ(own_getenv(name), getenv(name)) << name;
}

TEST(OwnLibc, FormatsAndWritesAsLibc) {
  // "abcdef-42" needs nine characters, so both buffers hold "abcdef-" and both calls return 9, the
  // uncut length.
  char mine[8], theirs[8];
  EXPECT_EQ(own_snprintf(mine, sizeof mine, "%s-%d", "abcdef", 42),
            snprintf(theirs, sizeof theirs, "%s-%d", "abcdef", 42));
  EXPECT_STREQ(mine, theirs);
  errno = 0;
  EXPECT_EQ(own_close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  // Cleared again, or the EBADF left by own_close would satisfy the check after own_writev.
  errno = 0;
  char byte = 'x';
  const iovec piece{&byte, 1};
  EXPECT_EQ(own_writev(-1, &piece, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace

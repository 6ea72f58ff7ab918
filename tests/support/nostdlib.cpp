// SPDX-License-Identifier: MIT
// A library built without libc: it needs no library, yet imports open.
extern "C" int open(const char *path, int flags, ...);

extern "C" int open_fixture(const char *path) { return open(path, 0); }

// SPDX-License-Identifier: MIT
// An open and unlink that do nothing: the next definition for the library
// when only its own work is measured.
extern "C" int open(const char *, int, ...) { return 3; }
extern "C" int unlink(const char *) { return 0; }

// SPDX-License-Identifier: MIT
// The names of a folder, read straight from its descriptor a buffer at a
// time: nothing of the folder is kept but what the caller keeps.
#pragma once

#include <functional>

namespace check {

// Calls `each` with every name in the folder open on `fd` (but "." and
// ".."), and its type as getdents gives it (DT_UNKNOWN when the file
// system does not say), from the folder's start. False, with errno set,
// when the folder cannot be read.
bool each_name(int fd, const std::function<void(const char *name, unsigned char type)> &each);

} // namespace check

// SPDX-License-Identifier: MIT
// How the round-trip clients print each step: its name, what the call
// returned, the errno it left when it failed, and what the step shows of the
// result; flushed, so that children's lines keep their order. A step starts
// with errno at a value no call sets: a call that succeeds and changes it
// says so on a line of its own, which a run with the library must match.
#pragma once

#include <errno.h>
#include <stdio.h>

#include <string>

inline void show(const std::string &step, long ret, int error, const std::string &extra = "") {
  printf("%s ret=%ld errno=%d%s%s\n", step.c_str(), ret, ret < 0 ? error : 0, extra.empty() ? "" : " ", extra.c_str());
  fflush(stdout);
}

constexpr int kept_errno = 4242;

// After a call made with errno at kept_errno: a success that changed it.
inline void note_errno(const std::string &step, bool succeeded, int error) {
  if (succeeded && error != kept_errno)
    printf("%s succeeded with errno=%d\n", step.c_str(), error);
}

// The call first, its errno at once, then what the step shows of the result.
#define STEP(step, call, ...)                                                                                          \
  do {                                                                                                                 \
    errno = kept_errno;                                                                                                \
    const long ret_ = (call);                                                                                          \
    const int errno_ = errno;                                                                                          \
    show(step, ret_, errno_, ##__VA_ARGS__);                                                                           \
    note_errno(step, ret_ >= 0, errno_);                                                                               \
  } while (0)

// SPDX-License-Identifier: MIT
// How the round-trip clients print each step: its name, what the call
// returned, the errno it left when it failed, and what the step shows of the
// result; flushed, so that children's lines keep their order.
#pragma once

#include <errno.h>
#include <stdio.h>

#include <string>

inline void show(const std::string &step, long ret, int error, const std::string &extra = "") {
  printf("%s ret=%ld errno=%d%s%s\n", step.c_str(), ret, ret < 0 ? error : 0, extra.empty() ? "" : " ", extra.c_str());
  fflush(stdout);
}

// The call first, its errno at once, then what the step shows of the result.
#define STEP(step, call, ...)                                                                                          \
  do {                                                                                                                 \
    const long ret_ = (call);                                                                                          \
    const int errno_ = errno;                                                                                          \
    show(step, ret_, errno_, ##__VA_ARGS__);                                                                           \
  } while (0)

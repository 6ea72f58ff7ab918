// SPDX-License-Identifier: MIT
// Runs a program with the library preloaded and collects what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "test_paths.h"

namespace harness {

enum class Stderr { capture, closed, full };

// The library under test: the default one, or the wide one when the
// environment says SHM_TEST_LIBRARY=wide.
std::string library_under_test();

struct Child {
  std::vector<std::string> args;                        // program first
  std::vector<std::pair<std::string, std::string>> env; // on top of a minimal environment
  std::vector<std::string> preload_before;              // ahead of the library
  std::vector<std::string> preload_after;               // behind it
  Stderr err = Stderr::capture;
  int timeout_seconds = 120; // then the child is killed
  std::string library = library_under_test();
  bool preload = true; // false: the program runs as it is, with nothing preloaded
  // Run in a mount namespace of its own with a fresh tmpfs on /dev/shm, so that
  // listing or removing by pattern there never meets other programs' files.
  bool private_shm = false;
};

struct Result {
  int exit_code = -1; // -1 when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the child to completion, under the target's emulator if there is one.
Result run(const Child &child);

// True when the library and its test programs are for another architecture,
// so that programs of this machine cannot load it.
bool cross_build();

// True when children can have a private /dev/shm here (root, with unshare);
// a test that needs one skips with a message otherwise.
bool private_shm_available();
// Skips the test that uses it, with a message, where there is no such /dev/shm.
#define SHM_SKIP_WITHOUT_PRIVATE_SHM()                                                                                 \
  if (harness::private_shm_available()) {                                                                              \
  } else                                                                                                               \
    GTEST_SKIP() << "no private mount namespace here (needs root and unshare)"

// True when a sanitizer runtime is preloaded into the children; with a name
// ("tsan"), when that one is.
bool sanitized(const char *runtime = "");

// Runs the child under `strace -f -e trace=%file`, its calls written to
// `trace`, when strace can watch it here (a host build, no sanitizer);
// false, and the child unchanged, when it cannot.
bool trace_file_calls(Child &child, const std::string &trace);
// The traced calls that name `text`, one a line; execve is left out, since
// its arguments are the program's own words, not paths it opens.
std::string traced_calls_naming(const std::string &trace, const std::string &text);

std::string read_file(const std::string &path);
bool exists(const std::string &path);

} // namespace harness

// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace harness {
namespace {

// Empty items are dropped, so an empty list gives no items at all and "a;;b" gives "a" and "b".
// run() and cross_build() rely on this to read an empty emulator setting as none.
std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> items;
  std::stringstream stream(list);
  for (std::string item; std::getline(stream, item, ';');)
    if (!item.empty())
      items.push_back(item);
  return items;
}

std::string join(const std::vector<std::string> &items, char separator) {
  std::string joined;
  for (const auto &item : items)
    joined += (joined.empty() ? "" : std::string(1, separator)) + item;
  return joined;
}

// Children run with this PATH, and a program named without a slash is
// looked for in it rather than in the test's own PATH: a suite started from
// a virtual environment or a version manager runs the same programs.
constexpr const char *child_path[] = {"/usr/local/bin", "/usr/bin", "/bin"};

// posix_spawn does not search PATH, so run() needs the full path from here. When no folder has the
// program, the bare name comes back and the spawn takes it as relative to the current directory.
std::string in_child_path(const std::string &program) {
  if (program.find('/') != std::string::npos)
    return program;
  for (const char *folder : child_path) {
    const std::string candidate = std::string(folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return program;
}

// mkstemp creates the file as well as naming it, and it stays after the close. The caller must
// unlink it.
std::string temp_file() {
  char name[] = "/tmp/shm-marigold-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0)
    throw std::runtime_error("mkstemp failed");
  close(fd);
  return name;
}

} // namespace

std::string library_under_test() {
  const char *kind = getenv("SHM_TEST_LIBRARY");
  return kind != nullptr && std::string(kind) == "wide" ? SHM_TEST_WIDE_LIBRARY : SHM_TEST_LIBRARY;
}

bool cross_build() { return !split(SHM_TEST_EMULATOR).empty(); }

// The default empty name is found in any string, so without an argument the answer is whether any
// runtime is configured.
bool sanitized(const char *runtime) {
  const std::string runtimes = SHM_TEST_SANITIZER_RUNTIME;
  return runtimes != "" && runtimes.find(runtime) != std::string::npos;
}

// The command line that runs a command with a private /dev/shm; the tmpfs goes
// away with the namespace.
const char *const private_shm_prefix[] = {"unshare",
                                          "-m",
                                          "--propagation",
                                          "private",
                                          "sh",
                                          "-c",
                                          "mount -t tmpfs -o mode=1777 shm-test /dev/shm && exec \"$@\"",
                                          "sh"};

bool private_shm_available() {
  std::string command;
  for (const char *word : private_shm_prefix)
    command += std::string("'") + word + "' "; // none of them holds a quote
  // The root check comes first, so other users never start the shell. The single quotes keep "$@"
  // from being expanded by the shell that system() starts.
  return geteuid() == 0 && system((command + "true >/dev/null 2>&1").c_str()) == 0;
}

Result run(const Child &child) {
  // The dynamic linker looks symbols up in list order: sanitizer runtimes first, then
  // preload_before, the library, and preload_after, which therefore receives the calls the library
  // passes on.
  std::vector<std::string> preload = split(SHM_TEST_SANITIZER_RUNTIME);
  preload.insert(preload.end(), child.preload_before.begin(), child.preload_before.end());
  preload.push_back(child.library);
  preload.insert(preload.end(), child.preload_after.begin(), child.preload_after.end());
  const std::string ld_preload = "LD_PRELOAD=" + join(preload, ':');

  std::vector<std::string> env{"PATH=" + join({std::begin(child_path), std::end(child_path)}, ':'), "LC_ALL=C"};
  for (const char *passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char *value = getenv(passed))
      env.push_back(std::string(passed) + "=" + value);
  for (const auto &[name, value] : child.env)
    env.push_back(name + "=" + value);

  // Under an emulator the preload goes to the emulated program, not to it.
  std::vector<std::string> args = split(SHM_TEST_EMULATOR);
  if (child.preload && args.empty())
    env.push_back(ld_preload);
  if (child.preload && !args.empty()) {
    args.push_back("-E");
    args.push_back(ld_preload);
  }
  args.insert(args.end(), child.args.begin(), child.args.end());
  // Goes in front of the emulator too. The prefix's last "sh" becomes $0, so everything after it
  // is the "$@" that gets exec'd once the tmpfs is mounted.
  if (child.private_shm)
    args.insert(args.begin(), std::begin(private_shm_prefix), std::end(private_shm_prefix));

  // Both files are made even when stderr is not captured; err_file then stays empty and so does
  // result.err.
  const std::string out_file = temp_file(), err_file = temp_file();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // No O_CREAT is needed, and the mode of 0 is unused, because temp_file() has already made the
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_TRUNC, 0);
  switch (child.err) {
  case Stderr::capture:
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_TRUNC, 0);
    break;
  case Stderr::closed:
    posix_spawn_file_actions_addclose(&actions, 2);
    break;
  case Stderr::full:
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/full", O_WRONLY, 0);
    break;
  }

  // These arrays point into the strings of args and env, so neither vector may change until the
  // spawn is done.
  std::vector<char *> argv, envp;
  for (auto &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto &entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  Result result;
  pid_t pid = 0;
  const std::string program = in_child_path(args[0]);
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If the spawn fails, the result keeps its defaults: exit code -1, not timed out, with empty
  // output.
  if (spawned == 0) {
    int status = 0;
    // Polled, so that a child that hangs is killed and reported.
    for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 5) {
      // Only the sleeps are counted: 120 seconds is 120000 ms, or 24000 polls of 5 ms, so the real
      // limit is slightly longer.
      if (waited_ms >= child.timeout_seconds * 1000) {
        kill(pid, SIGKILL);
        // Reaps the killed child and refreshes status, which normally shows a signal and so gives
        // exit code -1 below.
        waitpid(pid, &status, 0);
        result.timed_out = true;
        break;
      }
      usleep(5000);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  unlink(out_file.c_str());
  unlink(err_file.c_str());
  return result;
}

bool trace_file_calls(Child &child, const std::string &trace) {
  if (cross_build() || sanitized() || !exists("/usr/bin/strace"))
    return false;
  // Everything already in args follows strace's options as the command to trace, so the program
  // must be set before this call.
  child.args.insert(child.args.begin(), {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", trace});
  return true;
}

// With -f and -o, strace starts each line with a process id, which is why a space is expected
// before "execve(".
std::string traced_calls_naming(const std::string &trace, const std::string &text) {
  std::istringstream calls(read_file(trace));
  std::string found;
  for (std::string line; std::getline(calls, line);)
    if (line.find(text) != std::string::npos && line.find(" execve(") == std::string::npos)
      found += line + "\n";
  return found;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// lstat does not follow links, so a dangling symlink exists; any failure of the call counts as
// absent.
bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

} // namespace harness

// A small program for the integration tests: it runs the calls named on its
// command line and prints what each returned and the errno it left.
//
//   open2 PATH FLAGS        open(PATH, FLAGS)
//   open3 PATH FLAGS MODE   open(PATH, FLAGS, MODE)
//   unlink PATH             unlink(PATH)
//   null-open | null-unlink the same calls with a null path
//   threads N ROUNDS TAG    N threads, released together, each creating,
//                           checking and removing its own names
//
// errno is set to a sentinel before every call, so a successful call shows
// whether anything on the way changed it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int sentinel_errno = 4242;

void report(const char *what, int ret) {
  printf("%s ret=%d errno=%d\n", what, ret, errno);
  fflush(stdout);
}

int open_two(const char *path, int flags) {
  errno = sentinel_errno;
  const int fd = open(path, flags);
  const int saved = errno;
  if (fd >= 0)
    close(fd);
  errno = saved;
  return fd;
}

int open_three(const char *path, int flags, mode_t mode) {
  errno = sentinel_errno;
  const int fd = open(path, flags, mode);
  const int saved = errno;
  if (fd >= 0)
    close(fd);
  errno = saved;
  return fd;
}

int unlink_path(const char *path) {
  errno = sentinel_errno;
  return unlink(path);
}

// A null the compiler cannot see through, so it neither warns nor folds it.
const char *null_path() {
  const char *volatile path = nullptr;
  return path;
}

struct Stress {
  pthread_barrier_t barrier;
  std::string tag;
  std::string instance;
  int rounds;
  int failures;
};

void *stress_thread(void *arg) {
  auto *run = static_cast<Stress *>(arg);
  static int next_id = 0;
  const int id = __atomic_fetch_add(&next_id, 1, __ATOMIC_RELAXED);
  pthread_barrier_wait(&run->barrier);
  int failures = 0;
  for (int round = 0; round < run->rounds; ++round) {
    const std::string suffix = run->tag + "-" + std::to_string(id) + "-" + std::to_string(round);
    const std::string generic = "/dev/shm/shm-" + suffix;
    const std::string moved = "/dev/shm/snap." + run->instance + ".shm-" + suffix;
    const int fd = open(generic.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
      ++failures;
    else
      close(fd);
    // access() is not interposed, so it sees the file system as it is.
    if (access(moved.c_str(), F_OK) != 0 || access(generic.c_str(), F_OK) == 0)
      ++failures;
    const int other = open("/dev/null", O_RDONLY);
    if (other < 0)
      ++failures;
    else
      close(other);
    if (unlink(generic.c_str()) != 0 || access(moved.c_str(), F_OK) == 0)
      ++failures;
  }
  __atomic_fetch_add(&run->failures, failures, __ATOMIC_RELAXED);
  return nullptr;
}

int stress(int threads, int rounds, const char *tag) {
  const char *instance = getenv("SNAP_INSTANCE_NAME");
  Stress run{{}, tag, instance ? instance : "", rounds, 0};
  pthread_barrier_init(&run.barrier, nullptr, static_cast<unsigned>(threads));
  std::vector<pthread_t> ids(static_cast<size_t>(threads));
  for (auto &id : ids)
    pthread_create(&id, nullptr, stress_thread, &run);
  for (auto &id : ids)
    pthread_join(id, nullptr);
  pthread_barrier_destroy(&run.barrier);
  printf("threads failures=%d\n", run.failures);
  return run.failures;
}

long number(const char *text) { return strtol(text, nullptr, 0); }

} // namespace

#ifdef CLIENT_DEFINES_HELPERS
// An application with functions of the library's helper names: exported, so
// that the library would bind to them if it let them win.
extern "C" const char *get_snap_name(void) { return "application"; }
extern "C" void debug(const char *, ...) { fputs("application debug\n", stderr); }
#endif

int main(int argc, char **argv) {
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    const int left = argc - i - 1;
    if (op == "open2" && left >= 2) {
      report("open", open_two(argv[i + 1], static_cast<int>(number(argv[i + 2]))));
      i += 2;
    } else if (op == "open3" && left >= 3) {
      report("open",
             open_three(argv[i + 1], static_cast<int>(number(argv[i + 2])), static_cast<mode_t>(number(argv[i + 3]))));
      i += 3;
    } else if (op == "unlink" && left >= 1) {
      report("unlink", unlink_path(argv[i + 1]));
      i += 1;
    } else if (op == "null-open") {
      report("open", open_two(null_path(), O_RDONLY));
    } else if (op == "null-unlink") {
      report("unlink", unlink_path(null_path()));
    } else if (op == "threads" && left >= 3) {
      failures += stress(static_cast<int>(number(argv[i + 1])), static_cast<int>(number(argv[i + 2])), argv[i + 3]);
      i += 3;
    } else {
      fprintf(stderr, "client: bad arguments at '%s'\n", argv[i]);
      return 2;
    }
  }
  return failures == 0 ? 0 : 1;
}

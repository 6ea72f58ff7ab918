// SPDX-License-Identifier: MIT
// A small program for the integration tests: it runs the calls named on its
// command line and prints what each returned and the errno it left.
//
//   open2 PATH FLAGS        open(PATH, FLAGS)
//   open3 PATH FLAGS MODE   open(PATH, FLAGS, MODE)
//   unlink PATH             unlink(PATH)
//   null-open | null-unlink the same calls with a null path
//   threads N ROUNDS TAG    N threads, released together, each creating,
//                           checking and removing its own names
//   allocations             the allocation count kept by a preloaded counter
//   setenv NAME VALUE | unsetenv NAME | clearenv
//                           changes the environment between calls
//   signal-open PATH N IDLE a timer's handler, on a 16 KiB alternate stack,
//                           creates and removes PATH while the main loop
//                           mallocs and frees N times; with IDLE
//                           1, an idle second thread exists meanwhile
//   flockfile-open PATH     holds stderr's stdio lock while a thread creates
//                           and removes PATH
//   altstack-open PATH N    a handler on a SIGSTKSZ alternate stack with a
//                           guard page below it opens PATH N times
//   altstack-results FOLDER readlink and getcwd from a handler on an
//                           alternate stack of AT_MINSIGSTKSZ and 4 KiB, in
//                           FOLDER (made here) and through a link in it
//   altstack-long FOLDER LENGTH REAL
//                           rename, link, symlink (both paths), a relative
//                           fstatat and bind with names of LENGTH bytes
//                           under FOLDER (made here; the socket's as long
//                           as sun_path takes once moved), and realpath of
//                           one of REAL bytes, from a handler on an
//                           alternate stack of AT_MINSIGSTKSZ and 4 KiB
//   altstack-runs LENGTH    each exec and spawn route, from a handler on
//                           the same stack, on a missing program whose
//                           generic name is LENGTH bytes long (a path, its
//                           name in such a PATH folder, relative to /dev/shm
//                           after a spawn's chdir): how each failed
//   readonly-template NAME  NAME (a mkstemp-family call) on a template
//                           without XXXXXX in read-only memory
//   getcwd                  the working directory, as getcwd allocates it
//   stderr-state            ferror and orientation of the stderr stream
//   fwprintf                a wide line on stderr
//   call NAME ARGS...       the function NAME, found by name as the dynamic
//                           linker binds it, with the arguments its kind takes
//                           (see calls below); DIR is "cwd" or a directory
//   raw NAME N ARGS...      the function NAME, found as the dynamic linker
//                           binds it, with N arguments of a machine word each:
//                           "cwd" is AT_FDCWD, "buf" a zeroed buffer, a
//                           number itself, and anything else a writable copy
//                           of the text; for the path routes whose next
//                           definition only records which paths reached it
//
// errno is set to a sentinel before every call, so a successful call shows
// whether anything on the way changed it.
#include <errno.h>
#include <fcntl.h>
// The client imports each entry point under its own name, fortified forms
// included, so it is built without the headers' renaming.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include <string>
#include <vector>

// (The kernel's number for every architecture; older glibc headers lack it.)
#ifndef AT_MINSIGSTKSZ
#define AT_MINSIGSTKSZ 51
#endif

extern "C" int __open_2(const char *, int);
extern "C" int __open64_2(const char *, int);
extern "C" int __openat_2(int, const char *, int);
extern "C" int __openat64_2(int, const char *, int);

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

int exists(const std::string &path) { return syscall(SYS_faccessat, AT_FDCWD, path.c_str(), F_OK, 0) == 0 ? 1 : 0; }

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
    // Raw system calls see the file system as it is.
    if (exists(moved) != 1 || exists(generic) != 0)
      ++failures;
    const int other = open("/dev/null", O_RDONLY);
    if (other < 0)
      ++failures;
    else
      close(other);
    if (unlink(generic.c_str()) != 0 || exists(moved) != 0)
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

// The kinds of call that `call` makes, and the names of each kind.
struct CallKind {
  const char *kind;
  const char *names[5];
  int arguments;
};
constexpr CallKind calls[] = {
    {"path", {"unlink", "remove", "shm_unlink"}, 1},                          // PATH
    {"open", {"open", "open64"}, 3},                                          // PATH FLAGS MODE
    {"open_2", {"__open_2", "__open64_2"}, 2},                                // PATH FLAGS
    {"openat", {"openat", "openat64"}, 4},                                    // DIR PATH FLAGS MODE
    {"openat_2", {"__openat_2", "__openat64_2", "unlinkat"}, 3},              // DIR PATH FLAGS
    {"creat", {"creat", "creat64"}, 2},                                       // PATH MODE
    {"shm_open", {"shm_open"}, 3},                                            // NAME FLAGS MODE
    {"fopen", {"fopen", "fopen64", "freopen", "freopen64"}, 2},               // PATH MODE
    {"mkstemp", {"mkstemp", "mkstemp64"}, 1},                                 // TEMPLATE
    {"mkstemp_int", {"mkostemp", "mkostemp64", "mkstemps", "mkstemps64"}, 2}, // TEMPLATE N
    {"mkostemps", {"mkostemps", "mkostemps64"}, 3},                           // TEMPLATE N FLAGS
};

const CallKind *kind_of(const char *name) {
  for (const CallKind &kind : calls)
    for (const char *known : kind.names)
      if (known != nullptr && strcmp(known, name) == 0)
        return &kind;
  return nullptr;
}

int directory(const char *name) {
  return strcmp(name, "cwd") == 0 ? AT_FDCWD
                                  : static_cast<int>(syscall(SYS_openat, AT_FDCWD, name, O_RDONLY | O_DIRECTORY));
}

void report_fd(const char *name, int fd) {
  const int saved = errno;
  if (fd >= 0)
    close(fd);
  errno = saved;
  report(name, fd);
}

// Every entry point, imported under its own name: the dynamic linker binds
// each to the first definition, the preloaded library's.
const struct {
  const char *name;
  void *function;
} imports[] = {
    {"unlink", reinterpret_cast<void *>(&unlink)},
    {"remove", reinterpret_cast<void *>(&remove)},
    {"shm_unlink", reinterpret_cast<void *>(&shm_unlink)},
    {"open", reinterpret_cast<void *>(&open)},
    {"open64", reinterpret_cast<void *>(&open64)},
    {"__open_2", reinterpret_cast<void *>(&__open_2)},
    {"__open64_2", reinterpret_cast<void *>(&__open64_2)},
    {"openat", reinterpret_cast<void *>(&openat)},
    {"openat64", reinterpret_cast<void *>(&openat64)},
    {"__openat_2", reinterpret_cast<void *>(&__openat_2)},
    {"__openat64_2", reinterpret_cast<void *>(&__openat64_2)},
    {"unlinkat", reinterpret_cast<void *>(&unlinkat)},
    {"creat", reinterpret_cast<void *>(&creat)},
    {"creat64", reinterpret_cast<void *>(&creat64)},
    {"shm_open", reinterpret_cast<void *>(&shm_open)},
    {"fopen", reinterpret_cast<void *>(&fopen)},
    {"fopen64", reinterpret_cast<void *>(&fopen64)},
    {"freopen", reinterpret_cast<void *>(&freopen)},
    {"freopen64", reinterpret_cast<void *>(&freopen64)},
    {"mkstemp", reinterpret_cast<void *>(&mkstemp)},
    {"mkstemp64", reinterpret_cast<void *>(&mkstemp64)},
    {"mkostemp", reinterpret_cast<void *>(&mkostemp)},
    {"mkostemp64", reinterpret_cast<void *>(&mkostemp64)},
    {"mkstemps", reinterpret_cast<void *>(&mkstemps)},
    {"mkstemps64", reinterpret_cast<void *>(&mkstemps64)},
    {"mkostemps", reinterpret_cast<void *>(&mkostemps)},
    {"mkostemps64", reinterpret_cast<void *>(&mkostemps64)},
};

void *imported(const char *name) {
  for (const auto &entry : imports)
    if (strcmp(entry.name, name) == 0)
      return entry.function;
  return nullptr;
}

// A call of the mkstemp family of kind `k`, with the arguments its kind takes.
int make_temporary(const std::string &k, void *function, char *templ, int first, int second) {
  if (k == "mkstemp")
    return reinterpret_cast<int (*)(char *)>(function)(templ);
  if (k == "mkstemp_int")
    return reinterpret_cast<int (*)(char *, int)>(function)(templ, first);
  return reinterpret_cast<int (*)(char *, int, int)>(function)(templ, first, second);
}

// Runs `call NAME ARGS...`; returns the number of arguments it used.
int call_by_name(const char *name, char **args, int left) {
  const CallKind *kind = kind_of(name);
  void *function = imported(name);
  if (kind == nullptr || function == nullptr || left < kind->arguments) {
    fprintf(stderr, "client: cannot call %s\n", name);
    exit(2);
  }
  const std::string k = kind->kind;
  errno = sentinel_errno;
  if (k == "path") {
    report(name, reinterpret_cast<int (*)(const char *)>(function)(args[0]));
  } else if (k == "open") {
    report_fd(name, reinterpret_cast<int (*)(const char *, int, ...)>(function)(
                        args[0], static_cast<int>(number(args[1])), static_cast<mode_t>(number(args[2]))));
  } else if (k == "open_2") {
    report_fd(name, reinterpret_cast<int (*)(const char *, int)>(function)(args[0], static_cast<int>(number(args[1]))));
  } else if (k == "openat") {
    const int dir = directory(args[0]);
    errno = sentinel_errno;
    report_fd(name, reinterpret_cast<int (*)(int, const char *, int, ...)>(function)(
                        dir, args[1], static_cast<int>(number(args[2])), static_cast<mode_t>(number(args[3]))));
  } else if (k == "openat_2") {
    const int dir = directory(args[0]);
    errno = sentinel_errno;
    const int ret =
        reinterpret_cast<int (*)(int, const char *, int)>(function)(dir, args[1], static_cast<int>(number(args[2])));
    if (strcmp(name, "unlinkat") == 0)
      report(name, ret);
    else
      report_fd(name, ret);
  } else if (k == "creat") {
    report_fd(name,
              reinterpret_cast<int (*)(const char *, mode_t)>(function)(args[0], static_cast<mode_t>(number(args[1]))));
  } else if (k == "shm_open") {
    report_fd(name, reinterpret_cast<int (*)(const char *, int, mode_t)>(function)(
                        args[0], static_cast<int>(number(args[1])), static_cast<mode_t>(number(args[2]))));
  } else if (k == "fopen") {
    const char *path = strcmp(args[0], "NULL") == 0 ? null_path() : args[0];
    FILE *stream = nullptr;
    if (strncmp(name, "freopen", 7) == 0) {
      FILE *original = fdopen(static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY)), "r");
      errno = sentinel_errno;
      stream = reinterpret_cast<FILE *(*)(const char *, const char *, FILE *)>(function)(path, args[1], original);
    } else {
      stream = reinterpret_cast<FILE *(*)(const char *, const char *)>(function)(path, args[1]);
    }
    printf("%s ret=%s errno=%d\n", name, stream ? "stream" : "null", errno);
    if (stream)
      fclose(stream);
  } else {
    std::string templ = args[0];
    const int fd = make_temporary(k, function, templ.data(), k == "mkstemp" ? 0 : static_cast<int>(number(args[1])),
                                  k == "mkostemps" ? static_cast<int>(number(args[2])) : 0);
    const int saved = errno;
    if (fd >= 0)
      close(fd);
    printf("%s ret=%s errno=%d template=%s\n", name, fd >= 0 ? "fd" : "-1", saved, templ.c_str());
  }
  fflush(stdout);
  return kind->arguments;
}

// Runs `raw NAME N ARGS...`; returns the number of arguments it used. Every
// route here takes at most six arguments, each a pointer, an int or a zero
// 64-bit number, which all ABIs in use pass like one machine word; the
// recorder behind the library reads only the paths.
int call_raw(const char *name, char **args, int left) {
  using Raw = long (*)(long, long, long, long, long, long);
  auto function = reinterpret_cast<Raw>(dlsym(RTLD_DEFAULT, name));
  const int count = left >= 1 ? static_cast<int>(number(args[0])) : -1;
  if (function == nullptr || count < 0 || count > 6 || left < 1 + count) {
    fprintf(stderr, "client: cannot call %s\n", name);
    exit(2);
  }
  static long zeroed[6][512];
  std::vector<std::string> texts(6);
  long words[6] = {};
  for (int k = 0; k < count; ++k) {
    const char *arg = args[1 + k];
    char *end = nullptr;
    const long value = strtol(arg, &end, 0);
    if (strcmp(arg, "cwd") == 0)
      words[k] = AT_FDCWD;
    else if (strcmp(arg, "buf") == 0)
      words[k] = reinterpret_cast<long>(zeroed[k]);
    else if (*arg != '\0' && *end == '\0')
      words[k] = value;
    else
      words[k] = reinterpret_cast<long>((texts[k] = arg).data());
  }
  errno = sentinel_errno;
  const long ret = function(words[0], words[1], words[2], words[3], words[4], words[5]);
  printf("%s ret=%ld errno=%d\n", name, ret, errno);
  fflush(stdout);
  return 1 + count;
}

long counted(const char *counter) {
  auto count = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, counter));
  return count ? count() : -1;
}

const char *handler_path;
volatile sig_atomic_t handled, handler_failures, stopping;

// One shot 50 us from now: armed again at the end of each handler, so that
// the interrupted loop always gets on, however slow the handler (under an
// emulator, with diagnostics on).
void arm_timer() {
  const itimerval once{{0, 0}, {0, 50}};
  setitimer(ITIMER_REAL, &once, nullptr);
}

void open_from_handler(int) {
  const int saved = errno;
  const int fd = open(handler_path, O_RDWR | O_CREAT, 0600);
  if (fd < 0 || close(fd) != 0 || unlink(handler_path) != 0)
    handler_failures = handler_failures + 1;
  handled = handled + 1;
  if (!stopping)
    arm_timer();
  errno = saved;
}

void *idle_thread(void *) {
  pause();
  return nullptr;
}

// The handler interrupts malloc and free at random points; with the heap
// used inside it, this corrupts the heap or deadlocks on its lock.
int signal_open(const char *path, long iterations, bool idle) {
  handler_path = path;
  // A second thread makes malloc take its locks; it blocks the signal, so
  // that the handler runs on the main thread alone.
  pthread_t idler;
  if (idle) {
    sigset_t alarm, previous;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &previous);
    pthread_create(&idler, nullptr, idle_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // On a small alternate stack, as some programs run their handlers.
  static char handler_stack[16384];
  stack_t alternate{};
  alternate.ss_sp = handler_stack;
  alternate.ss_size = sizeof handler_stack;
  sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = open_from_handler;
  action.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(SIGALRM, &action, nullptr);
  arm_timer();
  void *volatile kept[16] = {};
  for (long i = 0; i < iterations; ++i) {
    const size_t slot = static_cast<size_t>(i) % 16;
    free(kept[slot]);
    kept[slot] = malloc(static_cast<size_t>(16 + i % 4000));
  }
  stopping = 1;
  const itimerval stop{};
  setitimer(ITIMER_REAL, &stop, nullptr);
  for (void *pointer : kept)
    free(pointer);
  printf("signal-open handled=%s failures=%d\n", handled > 0 ? "some" : "none", static_cast<int>(handler_failures));
  return handler_failures;
}

void *open_and_remove(void *path) {
  const int fd = open(static_cast<const char *>(path), O_RDWR | O_CREAT, 0600);
  if (fd >= 0)
    close(fd);
  unlink(static_cast<const char *>(path));
  return reinterpret_cast<void *>(static_cast<intptr_t>(fd >= 0));
}

int flockfile_open(const char *path) {
  flockfile(stderr);
  pthread_t thread;
  pthread_create(&thread, nullptr, open_and_remove, const_cast<char *>(path));
  void *opened = nullptr;
  pthread_join(thread, &opened);
  funlockfile(stderr);
  printf("flockfile-open opened=%d\n", opened != nullptr);
  return opened != nullptr ? 0 : 1;
}

const char *altstack_path;
long altstack_rounds;
volatile sig_atomic_t altstack_failures;

void open_on_small_stack(int) {
  const int saved = errno;
  for (long i = 0; i < altstack_rounds; ++i) {
    const int fd = open(altstack_path, O_RDONLY);
    if (fd >= 0)
      close(fd);
    else if (errno != ENOENT)
      altstack_failures = altstack_failures + 1;
  }
  errno = saved;
}

// Runs `handler` once on an alternate stack of `size` bytes with an
// inaccessible page below it, so that a call needing more faults at once.
bool raise_on_small_stack(size_t size, void (*handler)(int)) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t guard = page;
  char *memory = static_cast<char *>(
      mmap(nullptr, guard + size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED)
    return false;
  mprotect(memory, guard, PROT_NONE);
  stack_t alternate{};
  alternate.ss_sp = memory + guard;
  alternate.ss_size = size;
  sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGUSR1, &action, nullptr);
  raise(SIGUSR1);
  return true;
}

// The handler's whole stack is SIGSTKSZ, the size that the architecture
// recommends (8 KiB on most, more where its signal frame is larger).
// (glibc 2.34 and later ask the system for it; older glibc has a constant.)
int altstack_open(const char *path, long rounds) {
  altstack_path = path;
  altstack_rounds = rounds;
  // The next definition is found first, outside the handler: looking it up
  // is the dynamic loader's work, and that needs more stack than any handler.
  const int fd = open(path, O_RDONLY);
  if (fd >= 0)
    close(fd);
  if (!raise_on_small_stack(static_cast<size_t>(SIGSTKSZ), open_on_small_stack))
    return 1;
  printf("altstack-open failures=%d\n", static_cast<int>(altstack_failures));
  return altstack_failures;
}

// Runs `handler` on the least stack the system asks for, AT_MINSIGSTKSZ (the
// constant where the system does not say), and 4 KiB for the handler's own
// calls; prints and returns the failures it counted.
int on_least_stack(const char *name, void (*handler)(int)) {
  size_t minimum = static_cast<size_t>(getauxval(AT_MINSIGSTKSZ));
  if (minimum == 0)
    minimum = MINSIGSTKSZ;
  if (!raise_on_small_stack(minimum + 4096, handler))
    return 1;
  printf("%s failures=%d\n", name, static_cast<int>(altstack_failures));
  return altstack_failures;
}

// What the handler of altstack-results reads back and compares.
std::string results_folder, results_link;

// A link's target read into a buffer that the generic target just fills and
// into a larger one, its size as lstat reports it (read again and shown
// back), and the working directory into a buffer that fits its generic name
// but not the moved one.
void results_on_small_stack(int) {
  const int saved = errno;
  const size_t length = results_folder.size();
  char buffer[length + 16];
  for (size_t size : {length, length + 16}) {
    const ssize_t got = readlink(results_link.c_str(), buffer, size);
    if (got != static_cast<ssize_t>(length) || memcmp(buffer, results_folder.data(), length) != 0)
      altstack_failures = altstack_failures + 1;
  }
  struct stat info {};
  if (lstat(results_link.c_str(), &info) != 0 || info.st_size != static_cast<off_t>(length))
    altstack_failures = altstack_failures + 1;
  if (getcwd(buffer, length + 1) == nullptr || results_folder != buffer)
    altstack_failures = altstack_failures + 1;
  errno = saved;
}

// On the least stack: readlink and getcwd in FOLDER, made here with its
// parents, through a link in it to itself.
int altstack_results(const char *folder) {
  results_folder = folder;
  results_link = results_folder + "/link";
  for (size_t slash = results_folder.find('/', sizeof "/dev/shm/"); slash != std::string::npos;
       slash = results_folder.find('/', slash + 1))
    mkdir(results_folder.substr(0, slash).c_str(), 0700);
  if (mkdir(folder, 0700) != 0 || symlink(folder, results_link.c_str()) != 0 || chdir(folder) != 0) {
    perror("altstack-results");
    return 1;
  }
  char warm[8];
  readlink(results_link.c_str(), warm, sizeof warm);
  struct stat warm_info;
  lstat(results_link.c_str(), &warm_info);
  if (getcwd(warm, sizeof warm) == nullptr && errno != ERANGE)
    return 1;
  return on_least_stack("altstack-results", results_on_small_stack);
}

// What the handler of altstack-runs runs each route on.
const char *runs_path, *runs_relative;
posix_spawn_file_actions_t runs_in_shm;
char *runs_argv[2];
int (*runs_execveat)(int, const char *, char *const[], char *const[], int);

// Each route's failure, as an errno: 0 when it ran something.
int exec_failure(int result) { return result == -1 ? errno : 0; }
// (Under qemu-user the child runs as after fork, and a program it cannot
// run ends it with 127.)
int spawn_failure(int result, pid_t pid) {
  int status = 0;
  if (result == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return ENOENT;
  return result;
}
int (*const runs[])() = {
    [] { return exec_failure(execve(runs_path, runs_argv, environ)); },
    [] { return exec_failure(execv(runs_path, runs_argv)); },
    [] { return exec_failure(execl(runs_path, runs_path, nullptr)); },
    [] { return exec_failure(execle(runs_path, runs_path, nullptr, environ)); },
    [] { return runs_execveat ? exec_failure(runs_execveat(AT_FDCWD, runs_path, runs_argv, environ, 0)) : ENOENT; },
    [] { return exec_failure(execvp("prog", runs_argv)); },
    [] { return exec_failure(execvpe("prog", runs_argv, environ)); },
    [] { return exec_failure(execlp("prog", "prog", nullptr)); },
    [] {
      pid_t pid = 0;
      return spawn_failure(posix_spawn(&pid, runs_path, nullptr, nullptr, runs_argv, environ), pid);
    },
    [] {
      pid_t pid = 0;
      return spawn_failure(posix_spawnp(&pid, "prog", nullptr, nullptr, runs_argv, environ), pid);
    },
    [] {
      pid_t pid = 0;
      return spawn_failure(posix_spawn(&pid, runs_relative, &runs_in_shm, nullptr, runs_argv, environ), pid);
    },
};

// How each route failed (an errno; 0: it ran something).
volatile sig_atomic_t runs_failures[sizeof runs / sizeof runs[0]];

void runs_on_small_stack(int) {
  const int saved = errno;
  for (size_t i = 0; i < sizeof runs / sizeof runs[0]; ++i)
    runs_failures[i] = runs[i]();
  errno = saved;
}

// On the least stack; PATH names the long folder
// (relative to /dev/shm too, the working directory) and an empty folder.
int altstack_runs(long length) {
  std::string folder = "/dev/shm/shm-runs";
  while (folder.size() + 2 + sizeof "/prog" <= static_cast<size_t>(length))
    folder += "/x";
  static const std::string path = folder + "/prog", relative = path.substr(sizeof "/dev/shm/" - 1),
                           search = folder + ":" + folder.substr(sizeof "/dev/shm/" - 1) + ":";
  runs_path = path.c_str();
  runs_relative = relative.c_str();
  runs_argv[0] = const_cast<char *>(runs_path);
  runs_execveat = reinterpret_cast<decltype(runs_execveat)>(dlsym(RTLD_DEFAULT, "execveat"));
  posix_spawn_file_actions_init(&runs_in_shm);
  posix_spawn_file_actions_addchdir_np(&runs_in_shm, "/dev/shm");
  if (chdir("/dev/shm") != 0 || setenv("PATH", search.c_str(), 1) != 0)
    return 1;
  // Each next definition found first, outside the handler.
  for (const auto run : runs)
    run();
  const int failures = on_least_stack("altstack-runs", runs_on_small_stack);
  for (const int failure : runs_failures)
    printf(" %d", failure);
  printf("\n");
  return failures;
}

// What altstack-long's handler works on, made before it runs, and what
// each of its calls returned (and errno).
struct LongNames {
  std::string first, second, third, real, relative, socket_path;
  int shm_dir = -1;
  long results[7][2] = {};
};
LongNames long_names;

void long_names_on_small_stack(int) {
  const int saved = errno;
  LongNames &names = long_names;
  const auto keep = [&](int step, long result) {
    names.results[step][0] = result;
    names.results[step][1] = result < 0 ? errno : 0;
  };
  keep(0, rename(names.first.c_str(), names.second.c_str()));
  keep(1, link(names.second.c_str(), names.first.c_str()));
  keep(2, symlink(names.first.c_str(), names.third.c_str()));
  struct stat info;
  keep(3, fstatat(names.shm_dir, names.relative.c_str(), &info, 0));
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, names.socket_path.c_str(), names.socket_path.size());
  keep(4, bind(sock, reinterpret_cast<sockaddr *>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + names.socket_path.size() + 1)));
  close(sock);
  static char resolved[PATH_MAX];
  keep(5, realpath(names.real.c_str(), resolved) != nullptr && names.real == resolved ? 0 : -1);
  keep(6, unlink(names.third.c_str()));
  errno = saved;
}

// A file at a path of exactly `length` bytes under `folder`, its folders
// made: components of at most 200 bytes, the last one starting with `name`.
std::string long_path(const std::string &folder, size_t length, char name) {
  std::string path = folder;
  while (path.size() + 1 + 200 < length) {
    path += "/" + std::string(200, 'd');
    mkdir(path.c_str(), 0700);
  }
  return path + "/" + name + std::string(length - path.size() - 2, 'f');
}

int altstack_long(const char *folder, long length, long real_length) {
  LongNames &names = long_names;
  mkdir(folder, 0700);
  names.first = long_path(folder, static_cast<size_t>(length), 'a');
  names.second = long_path(folder, static_cast<size_t>(length), 'b');
  names.third = long_path(folder, static_cast<size_t>(length), 'c');
  names.real = long_path(folder, static_cast<size_t>(real_length), 'r');
  names.relative = names.second.substr(sizeof "/dev/shm/" - 1);
  // As long as sun_path takes once moved: snap.editor. adds 12 bytes.
  names.socket_path =
      std::string(folder) + "-" + std::string(sizeof(sockaddr_un::sun_path) - 12 - strlen(folder) - 1, 's');
  names.shm_dir = open("/dev/shm", O_RDONLY | O_DIRECTORY);
  for (const std::string *made : {&names.first, &names.real}) {
    const int fd = open(made->c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
      perror("altstack-long");
      return 1;
    }
    close(fd);
  }
  // The next definitions are found first, outside the handler; then the
  // files are as before it (the first one alone).
  long_names_on_small_stack(0);
  unlink(names.second.c_str());
  unlink(names.socket_path.c_str());
  const int failures = on_least_stack("altstack-long", long_names_on_small_stack);
  const char *steps[] = {"rename", "link", "symlink", "fstatat", "bind", "realpath", "unlink"};
  for (int step = 0; step < 7; ++step)
    printf("altstack-long %s ret=%ld errno=%ld\n", steps[step], names.results[step][0], names.results[step][1]);
  return failures;
}

// libc refuses a template without XXXXXX and writes nothing into it; the
// template lies in a read-only page, so any write would fault.
int readonly_template(const char *name) {
  void *function = imported(name);
  const CallKind *kind = kind_of(name);
  if (function == nullptr || kind == nullptr) {
    fprintf(stderr, "client: cannot call %s\n", name);
    exit(2);
  }
  const char text[] = "/dev/shm/shm-no-placeholder";
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char *memory = static_cast<char *>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  memcpy(memory, text, sizeof text);
  mprotect(memory, page, PROT_READ);
  errno = sentinel_errno;
  const int fd = make_temporary(kind->kind, function, memory, 0, 0);
  printf("%s ret=%d errno=%d template=%s\n", name, fd, errno, memory);
  return 0;
}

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
    } else if (op == "call" && left >= 1) {
      i += 1 + call_by_name(argv[i + 1], argv + i + 2, left - 1);
    } else if (op == "raw" && left >= 1) {
      i += 1 + call_raw(argv[i + 1], argv + i + 2, left - 1);
    } else if (op == "allocations") {
      printf("allocations=%ld\n", counted("shm_test_allocations"));
    } else if (op == "setenv" && left >= 2) {
      setenv(argv[i + 1], argv[i + 2], 1);
      i += 2;
    } else if (op == "unsetenv" && left >= 1) {
      unsetenv(argv[i + 1]);
      i += 1;
    } else if (op == "clearenv") {
      clearenv();
    } else if (op == "altstack-open" && left >= 2) {
      failures += altstack_open(argv[i + 1], number(argv[i + 2]));
      i += 2;
    } else if (op == "altstack-results" && left >= 1) {
      failures += altstack_results(argv[i + 1]);
      i += 1;
    } else if (op == "altstack-long" && left >= 3) {
      failures += altstack_long(argv[i + 1], number(argv[i + 2]), number(argv[i + 3]));
      i += 3;
    } else if (op == "altstack-runs" && left >= 1) {
      failures += altstack_runs(number(argv[i + 1]));
      i += 1;
    } else if (op == "readonly-template" && left >= 1) {
      failures += readonly_template(argv[i + 1]);
      i += 1;
    } else if (op == "signal-open" && left >= 3) {
      failures += signal_open(argv[i + 1], number(argv[i + 2]), number(argv[i + 3]) != 0);
      i += 3;
    } else if (op == "flockfile-open" && left >= 1) {
      failures += flockfile_open(argv[i + 1]);
      i += 1;
    } else if (op == "getcwd") {
      char *cwd = getcwd(nullptr, 0);
      printf("getcwd %s\n", cwd != nullptr ? cwd : "(null)");
      free(cwd);
    } else if (op == "stderr-state") {
      printf("ferror=%d fwide=%d\n", ferror(stderr), fwide(stderr, 0));
    } else if (op == "fwprintf") {
      printf("fwprintf=%d\n", fwprintf(stderr, L"wide %d\n", 1));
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

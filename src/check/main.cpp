// SPDX-License-Identifier: MIT
// shm-marigold-check [--library default|wide] [--format text|json] [-v] PATH...
// Tells, for each executable or shared library named, or found inside a
// folder named, whether the chosen library reaches every route by which it
// and the libraries it loads open, create or remove files.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report.h"
#include "stage.h"
#include "which.h"

namespace {

constexpr const char *usage =
    "usage: shm-marigold-check [--library default|wide] [--format text|json] [-v] [--library-path DIRS]\n"
    "                          [--base DIR] [--files-from FILE [-0]] PATH...\n"
    "       shm-marigold-check --which LIBRARY...\n";

constexpr const char *help = "Says of each program and shared library named, or found in a folder named,\n"
                             "whether the chosen preload library moves every route by which it and the\n"
                             "libraries it loads open, create or remove files: covered, not covered (and\n"
                             "why), or no file routes. It reads files as the dynamic loader does and never\n"
                             "runs them.\n"
                             "\n"
                             "  --library default|wide  the library to judge by (default: default)\n"
                             "  --format text|json      a line per file and a summary, or one JSON document\n"
                             "  -v, --verbose           in text, every route of each file and its libraries\n"
                             "  --library-path DIRS     the app's LD_LIBRARY_PATH, folders joined with ':'\n"
                             "  --base DIR              the snap's base (default: /), searched last\n"
                             "  --files-from FILE       also the files listed in FILE (- for standard input),\n"
                             "                          one a line; with -0, separated by NUL bytes\n"
                             "  --which LIBRARY...      which preload library, of which version, each file is\n"
                             "  --version, --help       the version, or this text\n"
                             "\n"
                             "Exit status: 0 every file judged is covered or has no file routes, 1 some\n"
                             "file is not covered, 2 trouble (usage, nothing judged, a file unreadable,\n"
                             "the report not written).\n"
                             "Verdicts, rules and limits: man shm-marigold-check\n";

enum Exit { all_covered = 0, not_covered = 1, trouble = 2 };

struct Options {
  check::Library library = check::Library::default_library;
  bool json = false;
  check::Detail detail = check::Detail::brief;
  check::SearchOptions search;
  std::vector<std::string> paths, lists;
  char list_separator = '\n';
};

int usage_error(const std::string &message) {
  fprintf(stderr, "shm-marigold-check: %s\n%s", message.c_str(), usage);
  return trouble;
}

// Writes `text` to standard output for --help and --version.
int print(const std::string &text) {
  if (fputs(text.c_str(), stdout) >= 0 && fflush(stdout) == 0 && !ferror(stdout))
    return all_covered;
  fprintf(stderr, "shm-marigold-check: cannot write: %s\n", strerror(errno));
  return trouble;
}

// The value of OPTION given as `--option value` or `--option=value`; false
// when `arg` is another option.
bool option_value(const std::string &option, const std::string &arg, int argc, char **argv, int &i, std::string &value,
                  bool &missing) {
  if (arg == option) {
    missing = i + 1 >= argc;
    value = missing ? "" : argv[++i];
    return true;
  }
  if (arg.rfind(option + "=", 0) == 0) {
    value = arg.substr(option.size() + 1);
    missing = false;
    return true;
  }
  return false;
}

// Parses the command line; returns an exit status when the program is done.
int parse(int argc, char **argv, Options &options) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    bool missing = false;
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      return print(std::string(usage) + help);
    } else if (arg == "--version") {
      return print(std::string("shm-marigold-check ") + SHM_VERSION + "\n");
    } else if (arg == "--verbose" || arg == "-v") {
      options.detail = check::Detail::full;
    } else if (arg == "-0") {
      options.list_separator = '\0';
    } else if (arg == "--which") {
      return usage_error("--which must be the first argument");
    } else if (option_value("--library", arg, argc, argv, i, value, missing)) {
      if (value == "default" || value == "wide")
        options.library = value == "wide" ? check::Library::wide : check::Library::default_library;
      else
        return usage_error(missing || value.empty()
                               ? "--library needs a value: default or wide"
                               : "--library takes default or wide, not '" + check::escaped(value) + "'");
    } else if (option_value("--format", arg, argc, argv, i, value, missing)) {
      if (value == "text" || value == "json")
        options.json = value == "json";
      else
        return usage_error(missing || value.empty()
                               ? "--format needs a value: text or json"
                               : "--format takes text or json, not '" + check::escaped(value) + "'");
    } else if (option_value("--library-path", arg, argc, argv, i, value, missing)) {
      if (missing)
        return usage_error("--library-path needs folders");
      // Split as the loader splits LD_LIBRARY_PATH, at colons and
      // semicolons; an empty folder is the one the program runs in, an
      // empty path none.
      for (std::size_t start = 0, end; !value.empty() && start <= value.size(); start = end + 1) {
        end = std::min(value.find_first_of(":;", start), value.size());
        options.search.library_path.push_back(end > start ? value.substr(start, end - start) : ".");
      }
    } else if (option_value("--base", arg, argc, argv, i, value, missing)) {
      if (missing || value.empty())
        return usage_error("--base needs a folder");
      // A base that is not there would make every system library "not
      // found": said at once instead.
      struct stat info;
      const int error = stat(value.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
      if (error != 0)
        return usage_error("--base takes a folder, not '" + check::escaped(value) + "': " + strerror(error));
      options.search.base = value;
    } else if (option_value("--files-from", arg, argc, argv, i, value, missing)) {
      if (missing || value.empty())
        return usage_error("--files-from needs a file, or - for standard input");
      options.lists.push_back(value);
    } else {
      return usage_error("unknown option " + check::escaped(arg));
    }
  }
  if (options.list_separator == '\0' && options.lists.empty())
    return usage_error("-0 is for the lists of --files-from");
  if (options.paths.empty() && options.lists.empty()) {
    fputs(usage, stderr);
    return trouble;
  }
  return -1;
}

// The longest name a list may hold: no longer path can be opened.
constexpr std::size_t max_listed_name = PATH_MAX;

// Judges every name listed in `list`, each read into at most
// max_listed_name bytes; a longer one, or one with a NUL byte inside (a
// list of lines that no path can be), is named by its number and not
// judged. False when the list cannot be read, or held such a name.
bool check_list(const std::string &list, char separator, check::Checker &checker, const check::Found &found) {
  FILE *in = list == "-" ? stdin : fopen(list.c_str(), "re");
  if (in == nullptr) {
    fprintf(stderr, "shm-marigold-check: %s: %s\n", check::escaped(list).c_str(), strerror(errno));
    return false;
  }
  bool fine = true;
  std::string name;
  std::size_t number = 0;
  bool too_long = false, nul = false;
  const auto end_name = [&]() {
    ++number;
    if (nul || too_long) {
      const std::string problem =
          nul ? "with a NUL byte inside" : "longer than " + std::to_string(max_listed_name) + " bytes";
      fprintf(stderr, "shm-marigold-check: %s: name %zu %s, not judged\n", check::escaped(list).c_str(), number,
              problem.c_str());
      fine = false;
    } else if (!name.empty()) {
      checker.check(name, false, found);
    }
    name.clear();
    too_long = nul = false;
  };
  char buffer[64 * 1024];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) {
    for (std::size_t at = 0; at < got;) {
      const void *end = memchr(buffer + at, separator, got - at);
      const std::size_t length = (end ? static_cast<const char *>(end) - buffer : got) - at;
      if (!too_long && !nul) {
        // A NUL byte is looked for where the name may still be: what is
        // said of a line does not depend on how it was read.
        const std::size_t room = max_listed_name + 1 - name.size();
        nul = separator != '\0' && memchr(buffer + at, '\0', std::min(length, room)) != nullptr;
        too_long = name.size() + length > max_listed_name;
        if (!too_long && !nul)
          name.append(buffer + at, length);
        else
          name.clear();
      }
      at += length;
      if (end != nullptr) {
        end_name();
        ++at;
      }
    }
  }
  const int error = errno;
  const bool read = !ferror(in);
  if (!name.empty() || too_long || nul)
    end_name();
  if (in != stdin)
    fclose(in);
  if (!read)
    fprintf(stderr, "shm-marigold-check: %s: cannot read the list: %s\n", check::escaped(list).c_str(),
            strerror(error));
  return read && fine;
}

} // namespace

int main(int argc, char **argv) {
  // A closed pipe is a failure to write, told and ended with status 2.
  signal(SIGPIPE, SIG_IGN);
  if (const int which = check::which(argc, argv); which >= 0)
    return which;
  Options options;
  if (const int done = parse(argc, argv, options); done >= 0)
    return done;

  check::Report report(options.library, options.json, options.detail);
  check::Checker checker(options.library, options.search);
  const check::Found found = [&](const check::FileReport &file) { report.add(file); };
  bool lists_read = true;
  for (const std::string &path : options.paths)
    checker.check(path, true, found);
  for (const std::string &list : options.lists)
    lists_read &= check_list(list, options.list_separator, checker, found);
  report.finish();

  const check::Counts &counts = report.counts();
  int status = counts[check::Outcome::unreadable] > 0 || !lists_read ? trouble
               : counts[check::Outcome::not_covered] > 0             ? not_covered
                                                                     : all_covered;
  if (counts.judged() == 0) {
    fputs("shm-marigold-check: no program or shared library found to judge\n", stderr);
    status = trouble;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "shm-marigold-check: cannot write the report: %s\n", strerror(errno));
    status = trouble;
  }
  return status;
}

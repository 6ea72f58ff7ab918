// SPDX-License-Identifier: MIT
// shm-marigold-check [--library default|wide] [--format text|json] PATH...
// Tells, for each executable or shared library named, or found inside a
// folder named, whether the chosen library reaches every route by which it
// opens, creates or removes files.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "report.h"
#include "stage.h"
#include "which.h"

namespace {

constexpr const char *usage = "usage: shm-marigold-check [--library default|wide] [--format text|json] PATH...\n";

constexpr const char *help = "Reads the dynamic symbols of each PATH (it never runs a file) and says whether the\n"
                             "chosen preload library moves every route by which the file opens, creates or\n"
                             "removes files. A folder is walked: every program and shared library below it is\n"
                             "judged, and files that are neither (scripts, data, objects) are skipped.\n"
                             "\n"
                             "Options:\n"
                             "  --library default|wide  the library to judge by (default: default)\n"
                             "  --format text|json      one line per file and a summary, or one JSON document\n"
                             "  --version               the version, then exit\n"
                             "  --which LIBRARY...      which preload library, of which version, each file is\n"
                             "  --help                  this text, then exit\n"
                             "\n"
                             "Verdicts:\n"
                             "  covered            every such route it imports is moved (or it imports none)\n"
                             "  not covered        it imports routes that this library does not move; use the\n"
                             "                     wide library, or see which routes are named\n"
                             "  statically linked  a program that runs without the dynamic loader: LD_PRELOAD\n"
                             "                     cannot reach it at all\n"
                             "Routes that act on paths but that neither library moves are listed too; they\n"
                             "do not change the verdict.\n"
                             "\n"
                             "Exit status: 0 every file covered, 1 some file not covered, 2 a usage error, a\n"
                             "file that cannot be read (or, when named, is not a program or shared library),\n"
                             "or a failure to write the report.\n";

enum Exit { all_covered = 0, not_covered = 1, trouble = 2 };

struct Options {
  check::Library library = check::Library::default_library;
  bool json = false;
  std::vector<std::string> paths;
};

int usage_error(const std::string &message) {
  fprintf(stderr, "shm-marigold-check: %s\n%s", message.c_str(), usage);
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
      fputs(usage, stdout);
      fputs(help, stdout);
      return all_covered;
    } else if (arg == "--version") {
      printf("shm-marigold-check %s\n", SHM_VERSION);
      return all_covered;
    } else if (option_value("--library", arg, argc, argv, i, value, missing)) {
      if (value == "default" || value == "wide")
        options.library = value == "wide" ? check::Library::wide : check::Library::default_library;
      else
        return usage_error(missing || value.empty() ? "--library needs a value: default or wide"
                                                    : "--library takes default or wide, not '" + value + "'");
    } else if (option_value("--format", arg, argc, argv, i, value, missing)) {
      if (value == "text" || value == "json")
        options.json = value == "json";
      else
        return usage_error(missing || value.empty() ? "--format needs a value: text or json"
                                                    : "--format takes text or json, not '" + value + "'");
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  if (options.paths.empty()) {
    fputs(usage, stderr);
    return trouble;
  }
  return -1;
}

bool is_folder(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

int main(int argc, char **argv) {
  if (const int which = check::which(argc, argv); which >= 0)
    return which;
  Options options;
  if (const int done = parse(argc, argv, options); done >= 0)
    return fflush(stdout) == 0 && !ferror(stdout) ? done : trouble;

  check::Report report(options.library, options.json);
  for (const std::string &path : options.paths) {
    if (is_folder(path))
      check::walk(path, options.library, [&](const check::FileReport &file) { report.add(file); });
    else
      report.add(check::judge_file(path, options.library, true));
  }
  report.finish();

  int status = report.counts()[check::Outcome::unreadable] > 0                       ? trouble
               : report.counts().judged() > report.counts()[check::Outcome::covered] ? not_covered
                                                                                     : all_covered;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "shm-marigold-check: cannot write the report: %s\n", strerror(errno));
    status = trouble;
  }
  return status;
}

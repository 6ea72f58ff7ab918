// SPDX-License-Identifier: MIT
// The per-call cost of the library against bare libc, in a packaged
// application's environment, and how it compares with the environment
// lookups that every call has to make.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "setup.h"

namespace {

// Filled in by main before any benchmark is registered; until then its function pointers are null.
bench::Library library;
bench::Names names;

// The close is libc's own on both sides of a comparison, so its cost cancels out when the two
// medians are subtracted.
void open_close(benchmark::State &state, bench::open_fn open_call, const std::string &path) {
  for (auto _ : state)
    close(open_call(path.c_str(), O_RDONLY));
}

// Each iteration removes what it created, so the next open has to create the file again. The path
// must not exist beforehand.
void create_unlink(benchmark::State &state, bench::open_fn open_call, bench::unlink_fn unlink_call,
                   const std::string &path) {
  for (auto _ : state) {
    close(open_call(path.c_str(), O_RDWR | O_CREAT, 0600));
    unlink_call(path.c_str());
  }
}

// The descriptor is not closed, so use this only with the no-op next definition, whose open
// returns 3 without opening anything. A real open would use up one descriptor per iteration.
void call_open(benchmark::State &state, bench::open_fn open_call, const std::string &path) {
  for (auto _ : state)
    benchmark::DoNotOptimize(open_call(path.c_str(), O_RDONLY));
}

void call_unlink(benchmark::State &state, bench::unlink_fn unlink_call, const std::string &path) {
  for (auto _ : state)
    benchmark::DoNotOptimize(unlink_call(path.c_str()));
}

void lookup(benchmark::State &state, const char *name) {
  for (auto _ : state)
    benchmark::DoNotOptimize(getenv(name));
}

// One row of the table: a call through the library, the same work done by
// libc alone, and the environment lookups the call cannot avoid.
struct Comparison {
  // The last two are keys into Collector::median_ns and must match the registered benchmark names
  // exactly.
  std::string name, through_library, through_libc;
  // Counts per iteration: create+unlink makes two library calls, hence 2 and, when redirected, 2
  // again.
  int instance_lookups, switch_lookups;
};

// Keeps the median of each benchmark's repetitions.
class Collector : public benchmark::ConsoleReporter {
public:
  // Colour only on a terminal: a reporter of one's own is not told the flag.
  Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  // Keyed by the run's name without the "_median" suffix that the console shows.
  std::map<std::string, double> median_ns;
  // Picks the medians out of each batch, then lets the base class print it. A benchmark repeated
  // fewer than two times has no aggregates and leaves no entry here.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        median_ns[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char **argv) {
  // Comes before the library is loaded, so that its code meets only this environment. The caller's
  // own variables are cleared.
  bench::use_snap_environment();
  library = bench::load_library();
  names = bench::make_names();
  // The open_close benchmarks open without O_CREAT, so both files must exist. The generic name is
  // never created: only the library's redirection leads from it to the moved file.
  bench::create(names.plain);
  bench::create(names.moved);

  benchmark::RegisterBenchmark("open_close/pass-through/library", open_close, library.open, names.plain);
  benchmark::RegisterBenchmark("open_close/pass-through/libc", open_close, ::open, names.plain);
  // The library is given the generic name and libc the moved one, so both end at the same file and
  // differ only by the redirection.
  benchmark::RegisterBenchmark("open_close/redirected/library", open_close, library.open, names.generic);
  benchmark::RegisterBenchmark("open_close/redirected/libc", open_close, ::open, names.moved);
  const bench::Library wide = bench::load_library(SHM_BENCH_WIDE_LIBRARY);
  benchmark::RegisterBenchmark("open_close/pass-through/wide-open64", open_close, wide.open64, names.plain);
  benchmark::RegisterBenchmark("open_close/redirected/wide-open64", open_close, wide.open64, names.generic);
  // A name apart from names.plain, because create_unlink deletes its file while interleaved
  // open_close repetitions still need theirs.
  const std::string created = names.plain + "-created";
  benchmark::RegisterBenchmark("create_unlink/pass-through/library", create_unlink, library.open, library.unlink,
                               created);
  benchmark::RegisterBenchmark("create_unlink/pass-through/libc", create_unlink, ::open, ::unlink, created);
  benchmark::RegisterBenchmark("create_unlink/redirected/library", create_unlink, library.open, library.unlink,
                               names.generic + "-created");
  benchmark::RegisterBenchmark("create_unlink/redirected/libc", create_unlink, ::open, ::unlink,
                               names.moved + "-created");
  // The same calls with a no-op next definition: the library's own work alone.
  const bench::Library stubbed = bench::load_library(SHM_BENCH_STUBBED), next = bench::load_library(SHM_BENCH_NEXT);
  benchmark::RegisterBenchmark("own/open/pass-through/library", call_open, stubbed.open, names.plain);
  benchmark::RegisterBenchmark("own/open/pass-through/next", call_open, next.open, names.plain);
  benchmark::RegisterBenchmark("own/open/redirected/library", call_open, stubbed.open, names.generic);
  benchmark::RegisterBenchmark("own/open/redirected/next", call_open, next.open, names.moved);
  // The no-op unlink leaves names.moved in place for the other benchmarks.
  benchmark::RegisterBenchmark("own/unlink/redirected/library", call_unlink, stubbed.unlink, names.generic);
  benchmark::RegisterBenchmark("own/unlink/redirected/next", call_unlink, next.unlink, names.moved);
  benchmark::RegisterBenchmark("getenv/SNAP_INSTANCE_NAME(hit)", lookup, "SNAP_INSTANCE_NAME");
  benchmark::RegisterBenchmark("getenv/SHM_MARIGOLD_DEBUG(miss)", lookup, "SHM_MARIGOLD_DEBUG");

  // Medians of repetitions unless the command line says otherwise.
  std::vector<char *> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=7", aggregates = "--benchmark_report_aggregates_only=true",
              interleaving = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, ahead of the user's flags: a later
  // --benchmark_repetitions=3 overrides the 7. The vector points into the three strings, which
  // must outlive it.
  args.insert(args.begin() + 1, {repetitions.data(), aggregates.data(), interleaving.data()});
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  unlink(names.plain.c_str());
  unlink(names.moved.c_str());

  // Looking up a benchmark that did not run, say because of a filter, inserts 0, so a row is
  // meaningful only when its pair and both getenv cases ran.
  auto &ns = collector.median_ns;
  const double hit = ns["getenv/SNAP_INSTANCE_NAME(hit)"];
  const double miss = ns["getenv/SHM_MARIGOLD_DEBUG(miss)"];
  const std::vector<Comparison> rows = {
      {"open+close, pass-through", "open_close/pass-through/library", "open_close/pass-through/libc", 1, 0},
      {"open+close, redirected", "open_close/redirected/library", "open_close/redirected/libc", 1, 1},
      {"wide open64+close, pass-through", "open_close/pass-through/wide-open64", "open_close/pass-through/libc", 1, 0},
      {"wide open64+close, redirected", "open_close/redirected/wide-open64", "open_close/redirected/libc", 1, 1},
      {"create+unlink, pass-through", "create_unlink/pass-through/library", "create_unlink/pass-through/libc", 2, 0},
      {"create+unlink, redirected", "create_unlink/redirected/library", "create_unlink/redirected/libc", 2, 2},
      {"own work: open, pass-through", "own/open/pass-through/library", "own/open/pass-through/next", 1, 0},
      {"own work: open, redirected", "own/open/redirected/library", "own/open/redirected/next", 1, 1},
      {"own work: unlink, redirected", "own/unlink/redirected/library", "own/unlink/redirected/next", 1, 1},
  };
  printf("\n%d environment variables; one lookup: hit %.1f ns, miss %.1f ns (medians)\n", bench::count_environment(),
         hit, miss);
  printf("base: libc alone; for own work, the no-op next definition (so the kernel and its noise are left out)\n");
  printf("%-32s %10s %10s %12s %8s %10s %12s\n", "case", "base ns", "library ns", "overhead ns", "ratio", "floor ns",
         "floor ratio");
  for (const Comparison &row : rows) {
    const double mine = ns[row.through_library], theirs = ns[row.through_libc];
    // With hit 20 ns and miss 25 ns, a redirected open has a floor of 1 * 20 + 1 * 25 = 45 ns.
    const double floor = row.instance_lookups * hit + row.switch_lookups * miss;
    // Against a no-op next definition a ratio says nothing.
    const bool against_libc = row.through_libc.find("/libc") != std::string::npos;
    // With that floor, base 500 and library 560 give an overhead of 60, a ratio cut to "1.120" and
    // a floor ratio of 1.33. A floor ratio of 1 means the overhead equals the lookups alone.
    printf("%-32s %10.1f %10.1f %12.1f %8s %10.1f %12.2f\n", row.name.c_str(), theirs, mine, mine - theirs,
           against_libc ? std::to_string(mine / theirs).substr(0, 5).c_str() : "-", floor, (mine - theirs) / floor);
  }
  return 0;
}

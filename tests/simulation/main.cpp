// The simulation runner: seeds in, a line of figures out, and for each
// seed that breaks an invariant its shrunk history and how to replay it.
//
//   simulation --seed S [--minutes M] [--keep 3,17,42]   one seed (its steps)
//   simulation --seeds N [--start S] [--jobs J]          N seeds from S
//   simulation --seed-file F --budget SECONDS --jobs J   the fixed seeds,
//                                                        then fresh ones
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shrink.h"
#include "Simulation.h"

namespace {

struct Options {
  std::vector<std::uint64_t> seeds;  // run first, in order
  std::uint64_t fresh = 0;           // then this many from `start`
  std::uint64_t start = 0;
  // Tells --start 0 from no --start, which takes its start from the clock.
  bool startGiven = false;
  int minutes = 60;
  int jobs = 1;
  double budget = 0;  // seconds of wall time for the fresh seeds; 0: no limit
  // Empty means all steps; the word none means no steps.
  std::string keep;
  bool shrink = true;
  std::size_t logLines = 16;  // of the bot's log, for a failure
};

void usage() {
  std::fprintf(
      stderr,
      "usage: simulation [--seed S | --seeds N [--start S]] [--seed-file FILE] [--minutes M]\n"
      "                  [--jobs J] [--budget SECONDS] [--keep STEPS] [--no-shrink] [--log LINES]\n");
}

// Takes the first number on a line after cutting it at the #, so "17 # slow" gives 17, and blank
// or comment lines give nothing. Without a #, find returns npos and substr keeps the whole line.
bool readSeedFile(const std::string& path, std::vector<std::uint64_t>& seeds) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::stringstream words(line);
    std::uint64_t seed;
    if (words >> seed) seeds.push_back(seed);
  }
  return true;
}

// Seeds from --seed and --seed-file pile up in one list in the order given; for the other values
// the last one wins. An unknown option, or one without its value, gives false, and main prints the
// usage.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--no-shrink") {
      options.shrink = false;
    } else if (!hasValue) {
      return false;
    } else if (arg == "--seed") {
      options.seeds.push_back(std::stoull(argv[++i]));
    } else if (arg == "--seeds") {
      options.fresh = std::stoull(argv[++i]);
    } else if (arg == "--start") {
      options.start = std::stoull(argv[++i]);
      options.startGiven = true;
    } else if (arg == "--minutes") {
      options.minutes = std::stoi(argv[++i]);
    } else if (arg == "--jobs") {
      // With no jobs main would start no threads and run no seeds.
      options.jobs = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--budget") {
      options.budget = std::stod(argv[++i]);
    } else if (arg == "--log") {
      options.logLines = std::stoul(argv[++i]);
    } else if (arg == "--keep") {
      options.keep = argv[++i];
    } else if (arg == "--seed-file") {
      if (!readSeedFile(argv[++i], options.seeds)) {
        // argv[i] is the file's name by now, as the ++i above has moved on to it.
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Needs a result with at least one violation; the first one names the invariant to shrink for.
// Steps given with --keep are taken as they are, without shrinking.
std::string report(const Options& options, std::uint64_t seed, const sim::Plan& plan,
                   const sim::RunResult& result) {
  const sim::Violation& first = result.violations.front();
  std::string text = "FAILED seed " + std::to_string(seed) + " (" + std::to_string(options.minutes) +
                     " minutes): " + first.kind + ": " + first.text + "\n";
  std::vector<bool> keep(plan.steps.size(), true);
  if (!options.keep.empty()) keep = sim::parseKeptList(options.keep, plan.steps.size());
  std::size_t runs = 0;
  if (options.shrink && options.keep.empty()) {
    const sim::Shrunk shrunk = sim::shrink(plan, first.kind);
    keep = shrunk.keep;
    runs = shrunk.runs;
  }
  // The result passed in belongs to the history before shrinking, so the kept steps run once more
  // for the violations and the log that fit the steps printed. The call finds runPlan through its
  // sim arguments.
  const sim::RunResult again = runPlan(plan, keep);
  std::size_t kept = 0;
  for (bool k : keep) kept += k;
  text += "  history: " + std::to_string(kept) + " of " + std::to_string(plan.steps.size()) + " steps (" +
          std::to_string(plan.contacts) + " contacts), shrunk in " + std::to_string(runs) + " runs\n";
  // The numbers are places in the full plan, the same ones --keep takes.
  for (std::size_t i = 0; i < plan.steps.size(); ++i)
    if (keep[i]) text += "    [" + std::to_string(i) + "] " + sim::describe(plan.steps[i]) + "\n";
  text += "    " + sim::clockText(plan.length) + "  quiet from here; checked at " +
          sim::clockText(plan.length + sim::kSettle) + "\n";
  for (const auto& violation : again.violations)
    text += "  broken: " + violation.kind + ": " + violation.text + "\n";
  text += "  the bot's last lines:\n";
  // Compares before subtracting, as the sizes are unsigned: 40 lines with 16 wanted start at 24,
  // 10 lines start at 0.
  const std::size_t from =
      again.botLog.size() > options.logLines ? again.botLog.size() - options.logLines : 0;
  for (std::size_t i = from; i < again.botLog.size(); ++i) text += "    " + again.botLog[i] + "\n";
  // The minutes set the plan's length, so a replay has to name them along with the seed.
  text += "  replay: simulation --seed " + std::to_string(seed) + " --minutes " +
          std::to_string(options.minutes) + " --keep " + sim::keptList(keep) + "\n";
  return text;
}

}  // namespace

// Returns 0 when no seed failed, 1 when one did, and 2 for a command line it cannot use.
int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options) || (options.seeds.empty() && options.fresh == 0 && options.budget == 0)) {
    usage();
    return 2;
  }
  // Without --start the clock picks a start below a million million; the summary prints it, so the
  // same seeds can be run again.
  if (!options.startGiven)
    options.start = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) %
                    1'000'000'000'000ull;
  // A budget without --seeds gets a count no run reaches, 2^63 - 1, so that the time ends the
  // search.
  if (options.budget > 0 && options.fresh == 0) options.fresh = ~std::uint64_t{0} >> 1;
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };

  // Guards the totals and the list of failed seeds, and keeps reports whole on stdout. The
  // counters that hand out seeds are atomic and are used without it.
  std::mutex mutex;
  std::atomic<std::uint64_t> nextFixed{0}, nextFresh{0};
  std::atomic<bool> failedAny{false};
  sim::Counts total;
  std::uint64_t ran = 0, failed = 0, simulated = 0, freshRan = 0;
  std::vector<std::uint64_t> failedSeeds;

  auto worker = [&] {
    while (true) {
      std::uint64_t seed;
      bool fresh = false;
      // Each turn takes a number of its own, so no two workers share a place in the list. The
      // counter runs on past the list's end, and those turns go to the fresh seeds. Fixed seeds
      // run whatever the budget says.
      if (const std::uint64_t i = nextFixed++; i < options.seeds.size()) {
        seed = options.seeds[i];
      } else {
        // Within a time budget a failure ends the search: its shrinking
        // takes the time left (without shrinking, the search goes on).
        if (options.budget > 0 && (elapsed() >= options.budget || (failedAny && options.shrink))) return;
        const std::uint64_t j = nextFresh++;
        if (j >= options.fresh) return;
        seed = options.start + j;
        fresh = true;
      }
      const sim::Plan plan = sim::makePlan(seed, options.minutes);
      std::vector<bool> keep;
      if (!options.keep.empty()) keep = sim::parseKeptList(options.keep, plan.steps.size());
      const sim::RunResult result = runPlan(plan, keep);
      std::string failure;
      if (!result.violations.empty()) {
        // Set before the report, whose shrinking may take hundreds of runs, so that under a budget
        // the other workers take no more fresh seeds meanwhile. Seeds already under way still
        // finish.
        failedAny = true;
        failure = report(options, seed, plan, result);
      }
      // Taken after the run and the report, the long parts, so that the jobs work side by side.
      std::lock_guard lock(mutex);
      ++ran;
      freshRan += fresh;
      simulated += static_cast<std::uint64_t>(result.simulated);
      total.add(result.counts);
      if (!failure.empty()) {
        ++failed;
        // Seeds land here in the order they finish, which with several jobs need not be the order
        // they were handed out.
        failedSeeds.push_back(seed);
        std::fputs(failure.c_str(), stdout);
        std::fflush(stdout);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < options.jobs; ++i) threads.emplace_back(worker);
  // The totals are read without the lock from here on, which needs all workers to have ended.
  for (auto& thread : threads) thread.join();

  // A day is 86,400,000 ms. A 60-minute seed counts as 85 minutes with its settling, so 1000 of
  // them make about 59 days.
  const double days = static_cast<double>(simulated) / 86'400'000.0;
  std::printf("seeds run: %llu (%zu fixed, %llu fresh from %llu), %d minutes each and %lld settling\n",
              static_cast<unsigned long long>(ran), std::min<std::size_t>(options.seeds.size(), ran),
              static_cast<unsigned long long>(freshRan), static_cast<unsigned long long>(options.start),
              options.minutes, static_cast<long long>(sim::kSettle / 60'000));
  std::printf("simulated: %.1f days (%.3f years) in %.1f s of wall time, %d jobs\n", days, days / 365.25,
              elapsed(), options.jobs);
  std::printf(
      "checked: %llu log-ins, %llu link losses, %llu adds, %llu add-back notices, %llu removals, "
      "%llu replies, %llu bot runs\n",
      static_cast<unsigned long long>(total.logins), static_cast<unsigned long long>(total.linkLosses),
      static_cast<unsigned long long>(total.adds), static_cast<unsigned long long>(total.addBacks),
      static_cast<unsigned long long>(total.removals), static_cast<unsigned long long>(total.replies),
      static_cast<unsigned long long>(total.botRuns));
  std::printf("failed: %llu", static_cast<unsigned long long>(failed));
  for (std::uint64_t seed : failedSeeds) std::printf(" %llu", static_cast<unsigned long long>(seed));
  std::printf("\n");
  return failed == 0 ? 0 : 1;
}

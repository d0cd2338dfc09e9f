#pragma once

// Contenders that each run a script N times in one process, measured in turn within every
// round: the time of one run is a process of N + 1 runs less one of a single run, so start-up
// and shut-down drop out.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "run_quietly.h"

namespace kestrin::bench {

// A command that runs a script `runs` times in one process.
using Command = std::function<std::vector<std::string>(long runs)>;

struct Contender {
  const char* name;
  Command command;
};

// Launch to exit of `runs` runs; negative when the command failed.
inline double Seconds(const Command& command, long runs, const std::string& out = "/dev/null") {
  const ProcessRun run = RunMeasured(command(runs), out);
  return run.status == 0 ? run.seconds : -1;
}

// Per round and contender: the time of one run (from a process of runs + 1 runs less one of a
// single run) and the launch-to-exit time of that single run.
struct Timings {
  std::vector<std::vector<double>> per_run;
  std::vector<std::vector<double>> single;
  bool failed = false;
};

// The time of one run: a process of runs + 1 runs less one of a single run, whose launch-to-exit
// time goes into `single` when given. Empty when the command failed; a command that runs its
// script once whatever it is asked (a whole php -f process) may give a difference below 0.
inline std::optional<double> TimePerRun(const Command& command, long runs,
                                        double* single = nullptr) {
  const double one = Seconds(command, 1);
  const double many = Seconds(command, runs + 1);
  if (one < 0 || many < 0) return std::nullopt;
  if (single) *single = one;
  return (many - one) / static_cast<double>(runs);
}

inline Timings Interleaved(const std::vector<Contender>& contenders, long runs, int rounds) {
  Timings timings;
  timings.per_run.resize(contenders.size());
  timings.single.resize(contenders.size());
  for (std::size_t c = 0; c < contenders.size(); ++c) Seconds(contenders[c].command, 1);  // warm
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < contenders.size(); ++c) {
      double one = 0;
      const std::optional<double> per_run = TimePerRun(contenders[c].command, runs, &one);
      if (!per_run) {
        std::printf("%s failed\n", contenders[c].name);
        timings.failed = true;
        return timings;
      }
      timings.per_run[c].push_back(*per_run);
      timings.single[c].push_back(one);
    }
  }
  return timings;
}

// The median over the rounds of each round's ratio of contender a to contender b.
inline double RatioOf(const std::vector<std::vector<double>>& times, std::size_t a, std::size_t b) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < times[a].size(); ++round) {
    ratios.push_back(times[a][round] / times[b][round]);
  }
  return Median(ratios);
}

}  // namespace kestrin::bench

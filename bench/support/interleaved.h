#pragma once

// Contenders that each run a script N times in one process, measured in turn within every
// round: the time of one run is a process of N + 1 runs less one of a single run, so start-up
// and shut-down drop out. Each time is taken twice: wall time, and the CPU time of the
// process's whole tree (its own and that of the children it waited for).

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

// Launch to exit of `runs` runs; empty when the command failed.
inline std::optional<Cost> CostOf(const Command& command, long runs,
                                  const std::string& out = "/dev/null") {
  const ProcessRun run = RunMeasured(command(runs), out);
  if (run.status != 0) return std::nullopt;
  return Cost{run.seconds, run.cpu_seconds};
}

// Launch to exit of `runs` runs in wall time; negative when the command failed.
inline double Seconds(const Command& command, long runs, const std::string& out = "/dev/null") {
  const std::optional<Cost> cost = CostOf(command, runs, out);
  return cost ? cost->wall : -1;
}

// Per round and contender: the time of one run (from a process of runs + 1 runs less one of a
// single run) and the launch-to-exit time of that single run, in wall and in CPU time.
struct Timings {
  std::vector<std::vector<double>> per_run;
  std::vector<std::vector<double>> single;
  std::vector<std::vector<double>> per_run_cpu;
  std::vector<std::vector<double>> single_cpu;
  bool failed = false;
};

// The time of one run: a process of runs + 1 runs less one of a single run, whose launch-to-exit
// time goes into `single` when given. Empty when the command failed; a command that runs its
// script once whatever it is asked (a whole php -f process) may give a difference below 0.
inline std::optional<Cost> TimePerRun(const Command& command, long runs, Cost* single = nullptr) {
  const std::optional<Cost> one = CostOf(command, 1);
  const std::optional<Cost> many = CostOf(command, runs + 1);
  if (!one || !many) return std::nullopt;
  if (single) *single = *one;
  const auto n = static_cast<double>(runs);
  return Cost{(many->wall - one->wall) / n, (many->cpu - one->cpu) / n};
}

inline Timings Interleaved(const std::vector<Contender>& contenders, long runs, int rounds) {
  Timings timings;
  for (auto* times :
       {&timings.per_run, &timings.single, &timings.per_run_cpu, &timings.single_cpu}) {
    times->resize(contenders.size());
  }
  for (std::size_t c = 0; c < contenders.size(); ++c) Seconds(contenders[c].command, 1);  // warm
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < contenders.size(); ++c) {
      Cost one;
      const std::optional<Cost> per_run = TimePerRun(contenders[c].command, runs, &one);
      if (!per_run) {
        std::printf("%s failed\n", contenders[c].name);
        timings.failed = true;
        return timings;
      }
      timings.per_run[c].push_back(per_run->wall);
      timings.single[c].push_back(one.wall);
      timings.per_run_cpu[c].push_back(per_run->cpu);
      timings.single_cpu[c].push_back(one.cpu);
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

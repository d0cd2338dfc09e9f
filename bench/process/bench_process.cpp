// kestrin_bench_process: a run in the engine process, each in a child of its own, against what
// it cannot do without, measured in one program: a bare fork, _exit and wait of a process of
// the same size (this one, with the runtime started in it too) plus the same run in process.
// Target: at most 1.5 times that sum. The same for whole runs of `kestrin_run --isolate
// --repeat N` against that fork plus a run of `kestrin_run --repeat N` (per run: N runs less
// none). Printed beside them: PHP's own request, each in a child forked from the started
// runtime (`kestrin_embed_loop --fork`, OPcache on), what a forked run costs before any of our
// code. Every round measures all of them in turn; a figure is the median of the rounds'
// ratios, in CPU time of the whole process tree (the verdict: the engine process, its children
// and this process) and in wall time.

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_process.h"
#include "figures.h"
#include "php_engine.h"
#include "php_script.h"
#include "run_quietly.h"
#include "tree_cpu.h"

namespace {

using kestrin::bench::Cost;
using kestrin::bench::Median;

constexpr int kRounds = 7;
constexpr int kRunsPerRound = 300;
constexpr int kProcessRuns = 300;
constexpr double kTarget = 1.5;

// The time per call of kRunsPerRound calls.
template <typename Body>
Cost CostPerCall(Body&& body) {
  const Cost cost = kestrin::bench::TreeCostOf([&] {
    for (int i = 0; i < kRunsPerRound; ++i) body();
  });
  return {cost.wall / kRunsPerRound, cost.cpu / kRunsPerRound};
}

// Resident set of a process in MiB, from /proc.
double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The time per run of a command given its count of runs: kProcessRuns runs less none; empty
// when a run of it failed. The page faults per run of the process tree go to `faults`.
template <typename Command>
std::optional<Cost> CostPerRunOf(Command&& command, std::vector<double>& faults) {
  const kestrin::bench::ProcessRun many = kestrin::bench::RunMeasured(command(kProcessRuns));
  const kestrin::bench::ProcessRun none = kestrin::bench::RunMeasured(command(0));
  if (many.status != 0 || none.status != 0) return std::nullopt;
  faults.push_back(static_cast<double>(many.page_faults - none.page_faults) / kProcessRuns);
  return Cost{(many.seconds - none.seconds) / kProcessRuns,
              (many.cpu_seconds - none.cpu_seconds) / kProcessRuns};
}

// `kestrin_run [--isolate] --repeat N` on the script's function.
std::vector<std::string> Runner(const std::string& dir, bool isolate, int runs) {
  std::vector<std::string> args = {KESTRIN_RUN_PATH, "--php-dir",          dir,
                                   "--repeat",       std::to_string(runs), "trivial"};
  if (isolate) args.insert(args.begin() + 1, "--isolate");
  return args;
}

// PHP's own request on the same script and variables, each in a forked child.
std::vector<std::string> ForkedRequests(const std::string& script, int runs) {
  return {KESTRIN_EMBED_LOOP_PATH, "--fork", std::to_string(runs), script, "x=1", "y=2", "z=3"};
}

// One round's times per run of every contender.
struct Round {
  Cost isolated, in_process, bare_fork, runner_isolated, runner_in_process, forked_request;
};

// The median over the rounds of a / (b + c), in CPU time and in wall time.
template <typename Pick>
std::pair<double, double> MedianRatio(const std::vector<Round>& rounds, Pick a, Pick b, Pick c) {
  std::vector<double> cpu, wall;
  for (const Round& round : rounds) {
    cpu.push_back(a(round).cpu / (b(round).cpu + c(round).cpu));
    wall.push_back(a(round).wall / (b(round).wall + c(round).wall));
  }
  return {Median(cpu), Median(wall)};
}

void FillDefaults(kestrin::TPHPVariables& variables) {
  variables.Clear();
  const char* entries[][2] = {{"result", ""}, {"x", "1"}, {"y", "2"}, {"z", "3"}};
  for (const auto& [name, value] : entries) {
    kestrin::TPHPVariable& entry = variables.Add();
    entry.Name = name;
    entry.Value = value;
  }
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/kestrin_bench_process.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string script = std::string(dir) + "/trivial.php";
  std::ofstream(script) << "<?php $result = $x + $y + $z;\n";
  // Dated an hour back: OPcache keeps no file younger than opcache.file_update_protection.
  const timeval hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimes(script.c_str(), hour_ago);
  // The runner passes the default line's variables too.

  try {
    kestrin::EngineProcess isolated;
    std::string result;
    bool completed = true;
    isolated.OnReadBack = [&](std::size_t, const std::string& value) { result = value; };
    isolated.OnRunEnded = [&](const kestrin::TPHPRunEnd& end) {
      completed = completed && end.Outcome == kestrin::TPHPRunOutcome::roCompleted;
    };
    const kestrin::StartReport report = isolated.Start({});
    if (!report.started) {
      std::printf("engine process: no start (%s): no figure\n",
                  report.failure.value_or("").c_str());
      return 1;
    }
    kestrin::TPHPVariables isolated_variables;
    FillDefaults(isolated_variables);

    kestrin::TPHPEngine engine;
    kestrin::TPHPScript php(engine);
    engine.StartupEngine();
    if (!engine.EngineActive()) {
      std::printf("in process: no start: no figure\n");
      return 1;
    }

    std::vector<Round> rounds;
    // Page faults per run of the process tree: kestrin_run --isolate, kestrin_run, PHP's own.
    std::vector<double> faults[3];
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
      Round times;
      times.isolated = CostPerCall([&] {
        isolated.BeginRun(script, isolated_variables);
        isolated.WaitRun();
      });
      times.in_process = CostPerCall([&] {
        FillDefaults(php.Variables);
        php.RunFile(script);
      });
      times.bare_fork = CostPerCall([] {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        int status = 0;
        waitpid(child, &status, 0);
      });
      const auto runner_isolated =
          CostPerRunOf([&](int runs) { return Runner(dir, true, runs); }, faults[0]);
      const auto runner_in_process =
          CostPerRunOf([&](int runs) { return Runner(dir, false, runs); }, faults[1]);
      const auto forked_request =
          CostPerRunOf([&](int runs) { return ForkedRequests(script, runs); }, faults[2]);
      failed = !runner_isolated || !runner_in_process || !forked_request;
      if (failed) break;
      times.runner_isolated = *runner_isolated;
      times.runner_in_process = *runner_in_process;
      times.forked_request = *forked_request;
      rounds.push_back(times);
    }
    const double engine_process_mib = ResidentMiB(isolated.Pid());
    const double own_mib = ResidentMiB(getpid());
    engine.ShutdownEngine();
    isolated.Shutdown();
    std::string proof;
    {
      const std::string errors = std::string(dir) + "/stderr.txt";
      kestrin::bench::RunMeasured(ForkedRequests(script, kProcessRuns), "/dev/null", errors);
      std::ifstream in(errors);
      for (std::string line; std::getline(in, line);) proof = line;
      unlink(errors.c_str());
    }
    unlink(script.c_str());
    rmdir(dir);
    if (failed) {
      std::printf("kestrin_run or kestrin_embed_loop --fork failed: no figure\n");
      return 1;
    }
    if (!completed || result != "6" || php.Variables[0].Value != "6") {
      std::printf("isolated runs: wrong result (%s): no figure\n", result.c_str());
      return 1;
    }

    auto median_of = [&](Cost Round::*field) {
      std::vector<double> cpu, wall;
      for (const Round& round : rounds) {
        cpu.push_back((round.*field).cpu);
        wall.push_back((round.*field).wall);
      }
      return Cost{Median(wall), Median(cpu)};
    };
    const Cost isolated_run = median_of(&Round::isolated);
    const Cost in_process_run = median_of(&Round::in_process);
    const Cost bare_fork = median_of(&Round::bare_fork);
    const Cost runner_isolated = median_of(&Round::runner_isolated);
    const Cost runner_in_process = median_of(&Round::runner_in_process);
    const Cost forked_request = median_of(&Round::forked_request);
    const auto print = [](const char* what, const Cost& cost) {
      std::printf("  %s: %.1f us CPU, %.1f us wall\n", what, cost.cpu * 1e6, cost.wall * 1e6);
    };
    std::printf(
        "per run, medians of %d rounds of all in turn (CPU time of the whole process tree; a bare "
        "fork of this %.0f MiB process, the engine process %.0f MiB):\n",
        kRounds, own_mib, engine_process_mib);
    print("isolated run (engine process)", isolated_run);
    print("the same run in process", in_process_run);
    print("bare fork+_exit+wait", bare_fork);
    print("kestrin_run --isolate --repeat", runner_isolated);
    print("kestrin_run --repeat", runner_in_process);
    print("PHP's own request in a forked child (kestrin_embed_loop --fork)", forked_request);
    std::printf("  %s\n", proof.c_str());
    std::printf(
        "  page faults per run of the process tree: kestrin_run --isolate %.0f, kestrin_run %.0f, "
        "PHP's own request in a forked child %.0f\n",
        Median(faults[0]), Median(faults[1]), Median(faults[2]));

    kestrin::bench::Figures figures;
    using On = kestrin::bench::Figures::On;
    const auto pick = [](Cost Round::*field) {
      return std::function<Cost(const Round&)>(
          [field](const Round& round) { return round.*field; });
    };
    const auto none = std::function<Cost(const Round&)>([](const Round&) { return Cost{}; });
    const auto [cpu, wall] = MedianRatio(rounds, pick(&Round::isolated), pick(&Round::bare_fork),
                                         pick(&Round::in_process));
    figures.AtMost("isolated run against a bare fork plus the same run in process (x)", On::kCpu,
                   cpu, wall, kTarget);
    const auto [runner_cpu, runner_wall] =
        MedianRatio(rounds, pick(&Round::runner_isolated), pick(&Round::bare_fork),
                    pick(&Round::runner_in_process));
    figures.AtMost("kestrin_run --isolate against a bare fork plus kestrin_run --repeat (x)",
                   On::kCpu, runner_cpu, runner_wall, kTarget);
    const auto [own_cpu, own_wall] =
        MedianRatio(rounds, pick(&Round::isolated), pick(&Round::forked_request), none);
    const auto [own_runner_cpu, own_runner_wall] =
        MedianRatio(rounds, pick(&Round::runner_isolated), pick(&Round::forked_request), none);
    std::printf(
        "against PHP's own request in a forked child: an isolated run %.2fx CPU (%.2fx wall), "
        "kestrin_run --isolate %.2fx CPU (%.2fx wall)\n",
        own_cpu, own_wall, own_runner_cpu, own_runner_wall);
    return figures.ExitStatus();
  } catch (const std::exception& failure) {
    std::printf("failed: %s\n", failure.what());
    return 1;
  }
}

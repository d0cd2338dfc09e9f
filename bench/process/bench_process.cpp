// kestrin_bench_process: a run in the engine process, each in a child of its own, against what
// it cannot do without, measured in one program: a bare fork, _exit and wait of a process of
// the same size (this one, with the runtime started in it too) plus the same run in process.
// Target: at most 1.5 times that sum. The same for whole runs of `kestrin_run --isolate
// --repeat N` against that fork plus a run of `kestrin_run --repeat N` (per run: N runs less
// none). Printed beside them: PHP's own request, each in a child forked from the started
// runtime (`kestrin_embed_loop --fork`), what a forked run costs before any of our code.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "php_engine.h"
#include "php_script.h"
#include "run_quietly.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kRunsPerRound = 300;
constexpr double kTarget = 1.5;

// The median over the rounds of the time per call.
template <typename Body>
double SecondsPerCall(Body&& body) {
  std::vector<double> rounds;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kRunsPerRound; ++i) body();
    rounds.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kRunsPerRound);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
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

// The time per run of a command given its count of runs: N runs less none, the least of the
// rounds; -1 when a run of it failed.
template <typename Command>
double SecondsPerRunOf(Command&& command) {
  constexpr int kRuns = 1000;
  auto whole = [&](int runs) {
    double least = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      if (kestrin::bench::RunQuietly(command(runs)) != 0) return -1.0;
      least = std::min(least, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return least;
  };
  const double many = whole(kRuns);
  const double none = whole(0);
  return many < 0 || none < 0 ? -1 : (many - none) / kRuns;
}

// `kestrin_run [--isolate] --repeat N` on the script's function.
double RunnerSecondsPerRun(const std::string& dir, bool isolate) {
  return SecondsPerRunOf([&](int runs) {
    std::vector<std::string> args = {KESTRIN_RUN_PATH, "--php-dir",          dir,
                                     "--repeat",       std::to_string(runs), "trivial"};
    if (isolate) args.insert(args.begin() + 1, "--isolate");
    return args;
  });
}

// PHP's own request on the same script and variables, each in a forked child.
double ForkedRequestSecondsPerRun(const std::string& script) {
  return SecondsPerRunOf([&](int runs) {
    return std::vector<std::string>{
        KESTRIN_EMBED_LOOP_PATH, "--fork", std::to_string(runs), script, "x=1", "y=2", "z=3"};
  });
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
    const double isolated_run = SecondsPerCall([&] {
      isolated.BeginRun(script, isolated_variables);
      isolated.WaitRun();
    });
    const double engine_process_mib = ResidentMiB(isolated.Pid());

    kestrin::TPHPEngine engine;
    kestrin::TPHPScript php(engine);
    engine.StartupEngine();
    if (!engine.EngineActive()) {
      std::printf("in process: no start: no figure\n");
      return 1;
    }
    const double in_process_run = SecondsPerCall([&] {
      FillDefaults(php.Variables);
      php.RunFile(script);
    });
    const double own_mib = ResidentMiB(getpid());
    const double bare_fork = SecondsPerCall([] {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      int status = 0;
      waitpid(child, &status, 0);
    });
    engine.ShutdownEngine();
    isolated.Shutdown();
    const double runner_isolated = RunnerSecondsPerRun(dir, true);
    const double runner_in_process = RunnerSecondsPerRun(dir, false);
    const double forked_request = ForkedRequestSecondsPerRun(script);
    unlink(script.c_str());
    rmdir(dir);
    if (runner_isolated < 0 || runner_in_process < 0 || forked_request < 0) {
      std::printf("kestrin_run or kestrin_embed_loop --fork failed: no figure\n");
      return 1;
    }

    if (!completed || result != "6" || php.Variables[0].Value != "6") {
      std::printf("isolated runs: wrong result (%s): no figure\n", result.c_str());
      return 1;
    }
    const double yardstick = bare_fork + in_process_run;
    const double ratio = isolated_run / yardstick;
    const bool met = ratio <= kTarget;
    std::printf(
        "isolated run: %.1f us per run; bare fork+_exit+wait of a %.0f MiB process (engine "
        "process: %.0f MiB) %.1f us + in-process run %.1f us = %.1f us: %.2fx (target at most "
        "%.2fx): %s\n",
        isolated_run * 1e6, own_mib, engine_process_mib, bare_fork * 1e6, in_process_run * 1e6,
        yardstick * 1e6, ratio, kTarget, met ? "met" : "NOT met");
    const double runner_yardstick = bare_fork + runner_in_process;
    const double runner_ratio = runner_isolated / runner_yardstick;
    const bool runner_met = runner_ratio <= kTarget;
    std::printf(
        "kestrin_run --isolate: %.1f us per run; bare fork %.1f us + kestrin_run in process "
        "%.1f us = %.1f us: %.2fx (target at most %.2fx): %s\n",
        runner_isolated * 1e6, bare_fork * 1e6, runner_in_process * 1e6, runner_yardstick * 1e6,
        runner_ratio, kTarget, runner_met ? "met" : "NOT met");
    std::printf(
        "PHP's own request, each in a child forked from the started runtime (kestrin_embed_loop "
        "--fork): %.1f us per run; an isolated run %.2fx that, kestrin_run --isolate %.2fx\n",
        forked_request * 1e6, isolated_run / forked_request, runner_isolated / forked_request);
    return met && runner_met ? 0 : 1;
  } catch (const std::exception& failure) {
    std::printf("failed: %s\n", failure.what());
    return 1;
  }
}

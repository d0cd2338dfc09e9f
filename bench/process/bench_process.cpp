// kestrin_bench_process: a run in the engine process, each in a child of its own, against what
// it cannot do without: a bare fork, _exit and wait of a process of the same size (this one,
// with the runtime started in it too) plus one request of PHP's own request cycle on the same
// library (kestrin_embed_loop). The three alternate within each round; the figure is the median
// of the rounds' ratios. Target: at most 1.5 times that sum; exits non-zero on a miss.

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
#include "figures.h"
#include "php_engine.h"
#include "php_script.h"
#include "run_quietly.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr int kRunsPerRound = 300;
constexpr long kEmbedRuns = 4000;
constexpr double kTarget = 1.5;

// The time per call of a block of calls.
template <typename Body>
double SecondsPerCall(Body&& body) {
  const auto start = Clock::now();
  for (int i = 0; i < kRunsPerRound; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count() / kRunsPerRound;
}

// One request of PHP's embed loop: a process of kEmbedRuns + 1 runs less one of a single run.
double EmbedSecondsPerRun(const std::string& script) {
  auto loop = [&](long runs) {
    return kestrin::bench::RunMeasured(
        {KESTRIN_EMBED_LOOP_PATH, std::to_string(runs), script, "x=1", "y=2", "z=3"});
  };
  const kestrin::bench::ProcessRun one = loop(1);
  const kestrin::bench::ProcessRun many = loop(kEmbedRuns + 1);
  if (one.status != 0 || many.status != 0) return -1;
  return (many.seconds - one.seconds) / kEmbedRuns;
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

  try {
    kestrin::EngineProcess isolated;
    std::string result;
    bool completed = true;
    isolated.OnReadBack = [&](std::size_t, const std::string& value) { result = value; };
    isolated.OnRunEnded = [&](const kestrin::RunEnd& end) {
      completed = completed && end.outcome == kestrin::RunOutcome::kCompleted;
    };
    const kestrin::StartReport report = isolated.Start({});
    if (!report.started) {
      std::printf("engine process: no start (%s): no figure\n",
                  report.failure.value_or("").c_str());
      return 1;
    }
    kestrin::TPHPVariables isolated_variables;
    FillDefaults(isolated_variables);

    // The runtime started here too, so that the bare fork forks a process of the same kind.
    kestrin::TPHPEngine engine;
    kestrin::TPHPScript php(engine);
    engine.StartupEngine();
    if (!engine.EngineActive()) {
      std::printf("in process: no start: no figure\n");
      return 1;
    }
    FillDefaults(php.Variables);
    php.RunFile(script);
    const double own_mib = ResidentMiB(getpid());

    std::vector<double> isolated_runs, bare_forks, embed_runs, ratios;
    for (int round = 0; round < kRounds; ++round) {
      isolated_runs.push_back(SecondsPerCall([&] {
        isolated.BeginRun(script, isolated_variables);
        isolated.WaitRun();
      }));
      bare_forks.push_back(SecondsPerCall([] {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        int status = 0;
        waitpid(child, &status, 0);
      }));
      embed_runs.push_back(EmbedSecondsPerRun(script));
      if (embed_runs.back() < 0) {
        std::printf("kestrin_embed_loop failed: no figure\n");
        return 1;
      }
      ratios.push_back(isolated_runs.back() / (bare_forks.back() + embed_runs.back()));
    }
    const double helper_mib = ResidentMiB(isolated.HelperPid());
    engine.ShutdownEngine();
    isolated.Shutdown();
    unlink(script.c_str());
    rmdir(dir);

    if (!completed || result != "6" || php.Variables[0].Value != "6") {
      std::printf("isolated runs: wrong result (%s): no figure\n", result.c_str());
      return 1;
    }
    using kestrin::bench::Median;
    std::printf(
        "isolated run: %.1f us per run; bare fork+_exit+wait of a %.0f MiB process (engine "
        "process: %.0f MiB) %.1f us + a request of PHP's embed loop %.1f us\n",
        Median(isolated_runs) * 1e6, own_mib, helper_mib, Median(bare_forks) * 1e6,
        Median(embed_runs) * 1e6);
    kestrin::bench::Figures figures;
    figures.AtMost("isolated run against a bare fork plus PHP's own request (x)", Median(ratios),
                   kTarget);
    return figures.ExitStatus();
  } catch (const std::exception& failure) {
    std::printf("failed: %s\n", failure.what());
    return 1;
  }
}

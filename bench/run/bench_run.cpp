// Whole processes: `kestrin_run --repeat N` on a trivial function against N runs of the PHP
// command line on the same script. Prints the time per run of each and their ratio.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_quietly.h"

namespace {

constexpr int kRuns = 1000;
constexpr double kTargetSpeedup = 300.0;

template <typename Body>
double SecondsOf(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrin-bench-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path script = dir / "trivial.php";
  std::ofstream(script) << "<?php $result = 'done';\n";

  int host_status = 0;
  const double host = SecondsOf([&] {
    host_status = kestrin::bench::RunQuietly({KESTRIN_RUN_PATH, "--php-dir", dir.string(),
                                              "--repeat", std::to_string(kRuns), "trivial", ""});
  });
  int cli_failures = 0;
  const double cli = SecondsOf([&] {
    for (int i = 0; i < kRuns; ++i) {
      if (kestrin::bench::RunQuietly({"php8.2", "-f", script.string()}) != 0) ++cli_failures;
    }
  });
  std::filesystem::remove_all(dir);

  if (host_status != 0 || cli_failures != 0) {
    std::printf("runner: kestrin_run exit %d, php8.2 failures %d: no figure\n", host_status,
                cli_failures);
    return 1;
  }
  const double speedup = cli / host;
  std::printf(
      "runner: kestrin_run --repeat %d: %.1f us per run; php8.2 -f: %.0f us per run; "
      "%.0fx faster (target at least %.0fx: %s)\n",
      kRuns, host / kRuns * 1e6, cli / kRuns * 1e6, speedup, kTargetSpeedup,
      speedup >= kTargetSpeedup ? "met" : "MISSED");
  return 0;
}

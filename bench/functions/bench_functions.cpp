// Functions built on real libraries from Debian's packages (league/commonmark rendering this
// project's README, a Twig template, a YAML parse with symfony/yaml), each per run in
// `kestrin_run --repeat` against PHP's own request cycle on the same library with OPcache
// (kestrin_embed_loop running the same scripts), all contenders in turn within every round.
// `php-cgi -T` with Debian's ini (OPcache on), and with OPcache off, is printed beside them.
// The same runs isolated, as the window runs them (`kestrin_run --isolate --repeat`: each in a
// process of its own), are held to php-cgi -T with OPcache, in CPU time and in wall time.
// Times in CPU time of the whole process tree (the verdict) and in wall time. Exits non-zero
// when a figure misses its target.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "figures.h"
#include "interleaved.h"

namespace {

constexpr int kRounds = 9;
constexpr long kRuns = 200;
constexpr double kTarget = 1.02;
constexpr double kIsolatedTarget = 1.3;

// The last line that a command wrote to stderr: the embed loop's proof of OPcache.
std::string LastErrorLine(const std::vector<std::string>& command) {
  const std::string errors =
      "/tmp/kestrin-bench-functions-" + std::to_string(getpid()) + "-stderr.txt";
  kestrin::bench::RunMeasured(command, "/dev/null", errors);
  std::ifstream in(errors);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  std::remove(errors.c_str());
  return last;
}

}  // namespace

int main() {
  const std::string dir = KESTRIN_BENCH_FUNCTIONS;
  kestrin::bench::Figures figures;
  for (const char* function : {"commonmark", "twig", "yaml"}) {
    const std::string script = dir + function + ".php";
    auto ours = [&](long runs) {
      return std::vector<std::string>{KESTRIN_RUN_PATH,     "--php-dir", dir, "--repeat",
                                      std::to_string(runs), function,    ""};
    };
    auto embed = [&](long runs) {
      return std::vector<std::string>{KESTRIN_EMBED_LOOP_PATH, std::to_string(runs), script};
    };
    auto isolated = [&](long runs) {
      return std::vector<std::string>{KESTRIN_RUN_PATH, "--isolate",          "--php-dir", dir,
                                      "--repeat",       std::to_string(runs), function,    ""};
    };
    auto cgi = [&](long runs) {
      return std::vector<std::string>{KESTRIN_PHP_CGI_NAME, "-q", "-T", std::to_string(runs),
                                      script};
    };
    auto cgi_uncached = [&](long runs) {
      return std::vector<std::string>{KESTRIN_PHP_CGI_NAME, "-q",  "-d", "opcache.enable=0", "-T",
                                      std::to_string(runs), script};
    };
    // Files that a first run writes (Twig's compiled templates) are kept by OPcache only once
    // they are two seconds old.
    kestrin::bench::Seconds(ours, 1);
    sleep(3);
    const kestrin::bench::Timings times =
        kestrin::bench::Interleaved({{"kestrin_run --repeat", ours},
                                     {"kestrin_embed_loop", embed},
                                     {KESTRIN_PHP_CGI_NAME " -T", cgi},
                                     {KESTRIN_PHP_CGI_NAME " -T, OPcache off", cgi_uncached},
                                     {"kestrin_run --isolate --repeat", isolated}},
                                    kRuns, kRounds);
    const std::string what =
        std::string(function) + ": kestrin_run against PHP's embed loop with OPcache (x)";
    const std::string isolated_what =
        std::string(function) + ": kestrin_run --isolate against " KESTRIN_PHP_CGI_NAME " -T (x)";
    if (times.failed) {
      figures.Failed(what.c_str(), "a contender failed");
      figures.Failed(isolated_what.c_str(), "a contender failed");
      continue;
    }
    using kestrin::bench::Median;
    using kestrin::bench::RatioOf;
    std::printf(
        "%s, per run, CPU (wall): kestrin_run --repeat %.2f ms (%.2f), PHP's embed loop %.2f ms "
        "(%.2f), " KESTRIN_PHP_CGI_NAME
        " -T %.2f ms (%.2f), OPcache off %.2f ms (%.2f), "
        "kestrin_run --isolate --repeat %.2f ms (%.2f)\n",
        function, Median(times.per_run_cpu[0]) * 1e3, Median(times.per_run[0]) * 1e3,
        Median(times.per_run_cpu[1]) * 1e3, Median(times.per_run[1]) * 1e3,
        Median(times.per_run_cpu[2]) * 1e3, Median(times.per_run[2]) * 1e3,
        Median(times.per_run_cpu[3]) * 1e3, Median(times.per_run[3]) * 1e3,
        Median(times.per_run_cpu[4]) * 1e3, Median(times.per_run[4]) * 1e3);
    std::printf("  %s\n", LastErrorLine(embed(kRuns)).c_str());
    std::printf("  kestrin_run against " KESTRIN_PHP_CGI_NAME
                " -T: %.2fx in CPU time, %.2fx in wall time\n",
                RatioOf(times.per_run_cpu, 0, 2), RatioOf(times.per_run, 0, 2));
    using On = kestrin::bench::Figures::On;
    figures.AtMost(what.c_str(), On::kCpu, RatioOf(times.per_run_cpu, 0, 1),
                   RatioOf(times.per_run, 0, 1), kTarget);
    // Isolated, the target holds in both: what a run costs and what the user waits for.
    for (const On on : {On::kCpu, On::kWall}) {
      figures.AtMost(isolated_what.c_str(), on, RatioOf(times.per_run_cpu, 4, 2),
                     RatioOf(times.per_run, 4, 2), kIsolatedTarget);
    }
  }
  return figures.ExitStatus();
}

// Whole processes, each contender in turn within every round, figures the medians over the
// rounds: a trivial run in `kestrin_run --repeat` against PHP's own request cycle on the same
// library (kestrin_embed_loop, with OPcache checking the script at every request as ours) and
// against `php-cgi -n -T`; the first run after start; the system calls per run; a call-heavy
// script; 100 MiB of output into a file against `php -n -f` (both without ini files), and the peak
// memory of that run. Every time is taken in wall time and in CPU time of the whole process tree;
// each target says which one its verdict is on. Exits non-zero when a figure misses its target.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "interleaved.h"
#include "run_quietly.h"

namespace {

using kestrin::bench::Command;
using kestrin::bench::Contender;
using kestrin::bench::Figures;
using kestrin::bench::Median;
using kestrin::bench::RatioOf;
using kestrin::bench::RunMeasured;
using kestrin::bench::Timings;

constexpr int kRounds = 9;
constexpr long kTrivialRuns = 4000;
constexpr long kCallRuns = 40;
constexpr long kSyscallRuns = 200;

// System calls of the whole process, children included, as strace -c counts them.
long SystemCalls(const std::vector<std::string>& command, const std::string& dir) {
  const std::string summary = dir + "/strace.txt";
  std::vector<std::string> traced = {"strace", "-f", "-c", "-o", summary};
  traced.insert(traced.end(), command.begin(), command.end());
  if (RunMeasured(traced).status != 0) return -1;
  std::ifstream in(summary);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("total") != std::string::npos) last = line;
  }
  // "100.00    0.082048          14      5635       245 total"
  std::istringstream fields(last);
  std::string percent, seconds, usecs;
  long calls = -1;
  fields >> percent >> seconds >> usecs >> calls;
  return calls;
}

double SystemCallsPerRun(const Command& command, const std::string& dir) {
  const long one = SystemCalls(command(1), dir);
  const long many = SystemCalls(command(kSyscallRuns + 1), dir);
  if (one < 0 || many < 0) return -1;
  return static_cast<double>(many - one) / static_cast<double>(kSyscallRuns);
}

// A script dated an hour back: OPcache keeps no file younger than opcache.file_update_protection.
std::string Write(const std::filesystem::path& dir, const std::string& name,
                  const std::string& text) {
  const std::filesystem::path path = dir / name;
  std::ofstream(path) << text;
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  return path.string();
}

// The last line that a command wrote to stderr: the embed loop's proof of OPcache.
std::string LastErrorLine(const std::vector<std::string>& command, const std::string& dir) {
  const std::string errors = dir + "/stderr.txt";
  RunMeasured(command, "/dev/null", errors);
  std::ifstream in(errors);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

// The medians of one contender's time per run, in both measures.
void PrintPerRun(const char* name, const Timings& times, std::size_t c, double scale,
                 const char* unit) {
  std::printf("  %s: %.2f %s CPU, %.2f %s wall\n", name, Median(times.per_run_cpu[c]) * scale, unit,
              Median(times.per_run[c]) * scale, unit);
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrin-bench-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Output lands on tmpfs where there is one, so that the disk does not weigh.
  const std::string out_dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : dir.string();
  const std::string output_file = out_dir + "/kestrin-bench-output-" + std::to_string(getpid());
  const std::string trivial = Write(dir, "trivial.php", "<?php $result = $x + $y + $z;\n");
  const std::string calls =
      Write(dir, "calls.php",
            "<?php function fib($n) { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }\n"
            "function twice($v) { return $v * 2; }\n"
            "$sum = fib(20); foreach (range(1, 200) as $i) $sum += array_sum(array_map('twice', "
            "range(1, 100)));\n$result = (string)$sum;\n");
  const std::string large =
      Write(dir, "large.php",
            "<?php $chunk = str_repeat('x', 1 << 20); for ($i = 0; $i < 100; $i++) echo $chunk;\n"
            "$result = 'done';\n");
  const std::string php_dir = dir.string() + "/";

  auto ours = [&](const char* function) {
    return [=](long runs) {
      return std::vector<std::string>{KESTRIN_RUN_PATH,   "--php-dir",          php_dir,
                                      "--repeat",         std::to_string(runs), function,
                                      "$x=1; $y=2; $z=3;"};
    };
  };
  auto embed = [&](const std::string& script) {
    return [=](long runs) {
      return std::vector<std::string>{
          KESTRIN_EMBED_LOOP_PATH, std::to_string(runs), script, "x=1", "y=2", "z=3"};
    };
  };
  // PHP's own request cycle with OPcache checking the script's file at every request, as the
  // bridge has OPcache check a function's own script (an edit runs at the next run): the
  // trivial run's yardstick. The loop that checks it only every opcache.revalidate_freq seconds
  // is printed beside it.
  const Command embed_revalidated = [&](long runs) {
    return std::vector<std::string>{KESTRIN_EMBED_LOOP_PATH,
                                    "--revalidate",
                                    std::to_string(runs),
                                    trivial,
                                    "x=1",
                                    "y=2",
                                    "z=3"};
  };
  auto cgi = [&](const std::string& script) {
    return [=](long runs) {
      return std::vector<std::string>{KESTRIN_PHP_CGI_NAME, "-n",  "-q", "-T",
                                      std::to_string(runs), script};
    };
  };
  const Command cli = [&](long) {
    return std::vector<std::string>{KESTRIN_PHP_CLI_NAME, "-f", trivial};
  };
  // Debian's ini as ours is, OPcache on: the peer of a first run after start.
  const Command cgi_cached = [&](long runs) {
    return std::vector<std::string>{KESTRIN_PHP_CGI_NAME, "-q", "-T", std::to_string(runs),
                                    trivial};
  };

  Figures figures;
  using On = Figures::On;

  // The trivial run.
  const std::vector<Contender> contenders = {
      {"kestrin_run --repeat", ours("trivial")},
      {"kestrin_embed_loop", embed(trivial)},
      {KESTRIN_PHP_CGI_NAME " -n -T", cgi(trivial)},
      {KESTRIN_PHP_CLI_NAME " -f", cli},
      {KESTRIN_PHP_CGI_NAME " -T 1", cgi_cached},
      {"kestrin_embed_loop --revalidate", embed_revalidated}};
  const Timings trivial_times = kestrin::bench::Interleaved(contenders, kTrivialRuns, kRounds);
  if (trivial_times.failed) {
    figures.Failed("trivial run", "a contender failed");
  } else {
    std::printf("trivial run, per run (medians of %d interleaved rounds):\n", kRounds);
    for (const std::size_t c : std::initializer_list<std::size_t>{0, 1, 2, 5}) {
      PrintPerRun(contenders[c].name, trivial_times, c, 1e6, "us");
    }
    std::printf("  %s\n", LastErrorLine(embed(trivial)(kTrivialRuns), dir.string()).c_str());
    std::printf("  %s\n", LastErrorLine(embed_revalidated(kTrivialRuns), dir.string()).c_str());
    std::printf(
        "  kestrin_run against kestrin_embed_loop, the script checked every "
        "opcache.revalidate_freq seconds: %.2fx in CPU time, %.2fx in wall time\n",
        RatioOf(trivial_times.per_run_cpu, 0, 1), RatioOf(trivial_times.per_run, 0, 1));
    figures.AtMost(
        "trivial run: kestrin_run against PHP's embed loop with OPcache, the script checked at "
        "every request as ours (x)",
        On::kCpu, RatioOf(trivial_times.per_run_cpu, 0, 5), RatioOf(trivial_times.per_run, 0, 5),
        1.1);
    figures.AtMost("trivial run: kestrin_run against " KESTRIN_PHP_CGI_NAME " -n -T (x)", On::kCpu,
                   RatioOf(trivial_times.per_run_cpu, 0, 2), RatioOf(trivial_times.per_run, 0, 2),
                   0.9);
    std::printf(
        "first run after start, launch to exit, wall (CPU): kestrin_run %.1f ms "
        "(%.1f), " KESTRIN_PHP_CGI_NAME
        " -T 1 (OPcache on) %.1f ms (%.1f), PHP's embed loop %.1f ms (%.1f), " KESTRIN_PHP_CGI_NAME
        " -n %.1f ms (%.1f), " KESTRIN_PHP_CLI_NAME " -f %.1f ms (%.1f)\n",
        Median(trivial_times.single[0]) * 1e3, Median(trivial_times.single_cpu[0]) * 1e3,
        Median(trivial_times.single[4]) * 1e3, Median(trivial_times.single_cpu[4]) * 1e3,
        Median(trivial_times.single[1]) * 1e3, Median(trivial_times.single_cpu[1]) * 1e3,
        Median(trivial_times.single[2]) * 1e3, Median(trivial_times.single_cpu[2]) * 1e3,
        Median(trivial_times.single[3]) * 1e3, Median(trivial_times.single_cpu[3]) * 1e3);
    figures.AtMost("first run after start: kestrin_run against " KESTRIN_PHP_CGI_NAME " -T 1 (x)",
                   On::kWall, RatioOf(trivial_times.single_cpu, 0, 4),
                   RatioOf(trivial_times.single, 0, 4), 1.1);
    const auto speedup = [&](const std::vector<std::vector<double>>& single,
                             const std::vector<std::vector<double>>& per_run) {
      std::vector<double> speedups;
      for (std::size_t round = 0; round < single[3].size(); ++round) {
        speedups.push_back(single[3][round] / per_run[0][round]);
      }
      return Median(speedups);
    };
    figures.AtLeast("a run in kestrin_run --repeat against a " KESTRIN_PHP_CLI_NAME
                    " -f process (times faster)",
                    On::kCpu, speedup(trivial_times.single_cpu, trivial_times.per_run_cpu),
                    speedup(trivial_times.single, trivial_times.per_run), 300);
  }

  // System calls per trivial run.
  const double our_calls = SystemCallsPerRun(ours("trivial"), dir.string());
  const double embed_calls = SystemCallsPerRun(embed(trivial), dir.string());
  const double cgi_calls = SystemCallsPerRun(cgi(trivial), dir.string());
  if (our_calls < 0 || embed_calls < 0 || cgi_calls < 0) {
    figures.Failed("system calls per run", "strace failed");
  } else {
    std::printf("system calls per trivial run: PHP's embed loop %.1f, " KESTRIN_PHP_CGI_NAME
                " -n -T %.1f\n",
                embed_calls, cgi_calls);
    figures.AtMost("system calls per trivial run in kestrin_run", our_calls, 16);
  }

  // A call-heavy script, where the script's own work weighs most.
  const Timings call_times = kestrin::bench::Interleaved(
      {{"kestrin_run --repeat", ours("calls")}, {"kestrin_embed_loop", embed(calls)}}, kCallRuns,
      kRounds);
  if (call_times.failed) {
    figures.Failed("call-heavy run", "a contender failed");
  } else {
    std::printf("call-heavy run, per run (medians of %d interleaved rounds):\n", kRounds);
    PrintPerRun("kestrin_run --repeat", call_times, 0, 1e3, "ms");
    PrintPerRun("kestrin_embed_loop", call_times, 1, 1e3, "ms");
    std::printf("  %s\n", LastErrorLine(embed(calls)(kCallRuns), dir.string()).c_str());
    figures.AtMost("call-heavy run: kestrin_run against PHP's embed loop with OPcache (x)",
                   On::kCpu, RatioOf(call_times.per_run_cpu, 0, 1),
                   RatioOf(call_times.per_run, 0, 1), 1.05);
  }

  // 100 MiB of output into a file, end to end, and the peak memory of that run. The target
  // compares like with like: both without ini files (-n), so that neither loads the extensions
  // of Debian's ini folders. Both with them (kestrin_run as shipped, php with its cli ini
  // files) is printed beside it.
  auto without_ini = [](std::vector<std::string> command) {
    command.insert(command.begin() + 1, "-n");
    return command;
  };
  kestrin::bench::PairedRounds big;
  std::vector<double> peaks, idles, ini_ratios;
  bool big_failed = false;
  for (int round = 0; round < kRounds && !big_failed; ++round) {
    const auto host = RunMeasured(without_ini(ours("large")(1)), output_file);
    const std::uintmax_t written = std::filesystem::file_size(output_file);
    const auto php = RunMeasured({KESTRIN_PHP_CLI_NAME, "-n", "-f", large}, output_file);
    const auto idle = RunMeasured(without_ini(ours("trivial")(1)));
    const auto host_ini = RunMeasured(ours("large")(1), output_file);
    const auto php_ini = RunMeasured({KESTRIN_PHP_CLI_NAME, "-f", large}, output_file);
    big_failed = host.status != 0 || php.status != 0 || idle.status != 0 || host_ini.status != 0 ||
                 php_ini.status != 0 || written < (std::uintmax_t{100} << 20);
    big.Add({host.seconds, host.cpu_seconds}, {php.seconds, php.cpu_seconds});
    peaks.push_back(host.peak_mib);
    idles.push_back(idle.peak_mib);
    ini_ratios.push_back(host_ini.seconds / php_ini.seconds);
  }
  std::filesystem::remove(output_file);
  if (big_failed) {
    figures.Failed("100 MiB of output", "a contender failed");
  } else {
    std::printf(
        "100 MiB of output into a file, wall (CPU): kestrin_run -n %.0f ms "
        "(%.0f), " KESTRIN_PHP_CLI_NAME
        " -n -f "
        "%.0f ms (%.0f); peak memory %.0f MiB, idle %.0f MiB; with the ini files on both sides "
        "%.2fx wall\n",
        big.First().wall * 1e3, big.First().cpu * 1e3, big.Second().wall * 1e3,
        big.Second().cpu * 1e3, Median(peaks), Median(idles), Median(ini_ratios));
    figures.AtMost(
        "100 MiB of output into a file, end to end: kestrin_run -n against " KESTRIN_PHP_CLI_NAME
        " -n -f "
        "(x)",
        On::kWall, big.CpuRatio(), big.WallRatio(), 1.5);
    figures.AtMost("peak memory of that run against the output plus idle (x)",
                   Median(peaks) / (100 + Median(idles)), 1.4);
  }

  std::filesystem::remove_all(dir);
  return figures.ExitStatus();
}

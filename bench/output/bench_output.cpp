// How output moves, whole processes measured in turn within every round: an isolated run's
// output into a file against the same run in process, wall time and CPU of the process tree;
// in process against php-cgi -T with output_buffering=0 at sizes from 1 KB to 100 MB (per run:
// a process of N + 1 runs less one of a single run); the peak memory of the process tree for
// 100 MiB, isolated against in process; and the first-byte latency of a loop that
// prints a line every 100 ms, for --raw in both modes beside php -r. Exits non-zero when a
// figure misses its target.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "figures.h"
#include "run_quietly.h"

namespace {

using kestrin::bench::Figures;
using kestrin::bench::Median;
using kestrin::bench::SpawnQuietly;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

// Wall time, CPU of the whole tree (what the process and the children it waited for used), the
// peak resident memory summed over the tree's processes (each one's own peak), and the peak of
// the tree's proportional memory (Pss, summed at each sample). Resident memory counts a page
// that forked processes share in each of them: an isolated run's engine process, its spare
// children and the run's child share most of a started runtime that way, so the sum of their
// peaks counts it several times over. Pss counts each page once, shared out among the processes
// that map it. Pss has no peak of its own: it is sampled every millisecond, since a run of
// 100 MiB into a file is over in about 100 ms (every 5 ms, the in-process peak of 20 MiB was
// seen as 9 MiB, a sample before the runtime had started).
struct TreeRun {
  int status = -1;
  double seconds = 0;
  double cpu = 0;
  double peak_mib = 0;
  double peak_pss_mib = 0;
};

// The figure in KiB of the first line of /proc/PID/FILE that starts with `field`; 0 when none.
long ProcKiB(pid_t pid, const char* file, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

long PssKiB(pid_t pid) {
  return ProcKiB(pid, "smaps_rollup", "Pss:");
}

long PeakKiB(pid_t pid) {
  return ProcKiB(pid, "status", "VmHWM:");
}

void Tree(pid_t pid, std::vector<pid_t>& out) {
  out.push_back(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child = 0; children >> child;) Tree(child, out);
}

TreeRun RunTree(const std::vector<std::string>& args, const std::string& out, bool sample) {
  TreeRun run;
  const auto start = Clock::now();
  const pid_t pid = SpawnQuietly(args, out);
  if (pid < 0) return run;
  std::atomic<bool> done = false;
  std::map<pid_t, long> peaks;
  std::thread sampler([&] {
    while (sample && !done) {
      std::vector<pid_t> tree;
      Tree(pid, tree);
      long pss = 0;
      for (const pid_t member : tree) {
        peaks[member] = std::max(peaks[member], PeakKiB(member));
        pss += PssKiB(member);
      }
      run.peak_pss_mib = std::max(run.peak_pss_mib, static_cast<double>(pss) / 1024);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  done = true;
  sampler.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto seconds = [](timeval t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  for (const auto& [member, kib] : peaks) run.peak_mib += static_cast<double>(kib) / 1024;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Seconds from launch to the first byte on stdout; negative when none came.
double FirstByte(std::vector<std::string> args) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  double seconds = -1;
  char byte = 0;
  pollfd readable{ends[0], POLLIN, 0};
  if (pid > 0 && poll(&readable, 1, 10'000) == 1 && read(ends[0], &byte, 1) == 1) {
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  close(ends[0]);
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  return seconds;
}

std::string Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrin-bench-output-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string out_dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : dir.string();
  const std::string out = out_dir + "/kestrin-bench-output-" + std::to_string(getpid());
  // $size bytes in pieces of 64 KiB at most.
  Write(dir / "sized.php",
        "<?php $size = (int) $size; $piece = str_repeat('o', min($size, 65536));\n"
        "for ($left = $size; $left > 0; $left -= strlen($piece)) {\n"
        "  echo $left >= strlen($piece) ? $piece : substr($piece, 0, $left);\n}\n");
  const std::string loop = "for ($i = 0; $i < 50; $i++) { echo \"$i\\n\"; usleep(100000); }";
  Write(dir / "loop.php", "<?php " + loop + "\n");
  auto ours = [&](bool isolated, long size, long repeat) {
    std::vector<std::string> args = {KESTRIN_RUN_PATH, "--php-dir", dir.string()};
    if (isolated) args.push_back("--isolate");
    if (repeat != 1) args.insert(args.end(), {"--repeat", std::to_string(repeat)});
    args.insert(args.end(), {"sized", "$size=" + std::to_string(size)});
    return args;
  };
  Figures figures;

  // Isolated against in process, 10 MB and 100 MB into a file.
  for (const long size : {10'000'000L, 100'000'000L}) {
    std::vector<double> walls, cpus, in_wall, in_cpu, iso_wall, iso_cpu;
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
      const TreeRun in = RunTree(ours(false, size, 1), out, false);
      const TreeRun iso = RunTree(ours(true, size, 1), out, false);
      failed = in.status != 0 || iso.status != 0;
      walls.push_back(iso.seconds / in.seconds);
      cpus.push_back(iso.cpu / in.cpu);
      in_wall.push_back(in.seconds);
      in_cpu.push_back(in.cpu);
      iso_wall.push_back(iso.seconds);
      iso_cpu.push_back(iso.cpu);
    }
    const std::string what = std::to_string(size / 1'000'000) + " MB of output into a file";
    if (failed) {
      figures.Failed(what.c_str(), "a contender failed");
      continue;
    }
    std::printf("%s: isolated %.1f ms (CPU %.1f ms), in process %.1f ms (CPU %.1f ms)\n",
                what.c_str(), Median(iso_wall) * 1e3, Median(iso_cpu) * 1e3, Median(in_wall) * 1e3,
                Median(in_cpu) * 1e3);
    figures.AtMost((what + ", isolated against in process, wall (x)").c_str(), Median(walls), 1.2);
    figures.AtMost((what + ", isolated against in process, CPU of the tree (x)").c_str(),
                   Median(cpus), 1.2);
  }

  // In process against php-cgi -T, per run, at every size.
  for (const long size : {1'000L, 100'000L, 1'000'000L, 10'000'000L, 100'000'000L}) {
    const long runs = size <= 1'000'000 ? 200 : (size <= 10'000'000 ? 20 : 4);
    auto cgi = [&](long repeat) {
      return std::vector<std::string>{KESTRIN_PHP_CGI_NAME,        "-q", "-d",
                                      "output_buffering=0",        "-T", std::to_string(repeat),
                                      (dir / "sized.php").string()};
    };
    // php-cgi takes no variables: the size goes in as a constant of the script.
    Write(dir / "sized_cgi.php", "<?php $size = " + std::to_string(size) + "; ?>" +
                                     std::string("<?php include __DIR__ . '/sized.php';"));
    auto cgi_sized = [&](long repeat) {
      std::vector<std::string> args = cgi(repeat);
      args.back() = (dir / "sized_cgi.php").string();
      return args;
    };
    std::vector<double> ratios, cpu_ratios, ours_times, cgi_times;
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
      const TreeRun our_one = RunTree(ours(false, size, 1), out, false);
      const TreeRun our_many = RunTree(ours(false, size, runs + 1), out, false);
      const TreeRun cgi_one = RunTree(cgi_sized(1), out, false);
      const TreeRun cgi_many = RunTree(cgi_sized(runs + 1), out, false);
      failed = our_one.status != 0 || our_many.status != 0 || cgi_one.status != 0 ||
               cgi_many.status != 0;
      const double our_run = (our_many.seconds - our_one.seconds) / static_cast<double>(runs);
      const double cgi_run = (cgi_many.seconds - cgi_one.seconds) / static_cast<double>(runs);
      ratios.push_back(our_run / cgi_run);
      cpu_ratios.push_back((our_many.cpu - our_one.cpu) / (cgi_many.cpu - cgi_one.cpu));
      ours_times.push_back(our_run);
      cgi_times.push_back(cgi_run);
    }
    const std::string what = std::to_string(size) +
                             " bytes of output per run, in process against " +
                             KESTRIN_PHP_CGI_NAME + " -T";
    if (failed) {
      figures.Failed(what.c_str(), "a contender failed");
      continue;
    }
    std::printf("%s: %.3f ms against %.3f ms per run; CPU of the tree %.2fx\n", what.c_str(),
                Median(ours_times) * 1e3, Median(cgi_times) * 1e3, Median(cpu_ratios));
    figures.AtMost((what + ", wall (x)").c_str(), Median(ratios), 1.3);
  }

  // Peak memory of the process tree, 100 MiB, isolated against in process: counted as Pss (the
  // target), with the sum of each process's resident peak beside it.
  {
    std::vector<double> ratios, isolated, in_process, isolated_rss, in_process_rss;
    bool failed = false;
    for (int round = 0; round < 3 && !failed; ++round) {
      const TreeRun in = RunTree(ours(false, 100L << 20, 1), out, true);
      const TreeRun iso = RunTree(ours(true, 100L << 20, 1), out, true);
      failed = in.status != 0 || iso.status != 0;
      ratios.push_back(iso.peak_pss_mib / in.peak_pss_mib);
      isolated.push_back(iso.peak_pss_mib);
      in_process.push_back(in.peak_pss_mib);
      isolated_rss.push_back(iso.peak_mib);
      in_process_rss.push_back(in.peak_mib);
    }
    if (failed) {
      figures.Failed("peak memory of 100 MiB of output", "a contender failed");
    } else {
      std::printf(
          "peak memory of the process tree, 100 MiB of output: isolated %.1f MiB Pss (%.1f MiB"
          " resident peaks summed), in process %.1f MiB Pss (%.1f MiB)\n",
          Median(isolated), Median(isolated_rss), Median(in_process), Median(in_process_rss));
      figures.AtMost(
          "peak memory (Pss) of the tree, 100 MiB of output, isolated against in process (x)",
          Median(ratios), 1.2);
    }
  }

  // The first byte of the loop.
  {
    std::vector<double> in, iso, cli;
    for (int round = 0; round < 5; ++round) {
      in.push_back(FirstByte({KESTRIN_RUN_PATH, "--raw", "--php-dir", dir.string(), "loop", ""}));
      iso.push_back(FirstByte(
          {KESTRIN_RUN_PATH, "--raw", "--isolate", "--php-dir", dir.string(), "loop", ""}));
      cli.push_back(FirstByte({KESTRIN_PHP_CLI_NAME, "-r", loop}));
    }
    std::printf(
        "first byte of a line every 100 ms: --raw %.1f ms, --raw --isolate %.1f "
        "ms, " KESTRIN_PHP_CLI_NAME " -r %.1f ms\n",
        Median(in) * 1e3, Median(iso) * 1e3, Median(cli) * 1e3);
    figures.AtMost("first byte, kestrin_run --raw (s)", Median(in), 0.2);
    figures.AtMost("first byte, kestrin_run --raw --isolate (s)", Median(iso), 0.2);
  }

  std::filesystem::remove(out);
  std::filesystem::remove_all(dir);
  return figures.ExitStatus();
}

#pragma once

// Starts a command (searched on PATH) with stdout and stderr on /dev/null (or into files) and
// waits for it: its exit status, its wall time, the CPU time of its whole process tree (its own
// and that of the children it waited for, as wait4 reports them) and its peak resident memory.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cost.h"

extern char** environ;

namespace kestrin::bench {

struct ProcessRun {
  int status = -1;         // exit status, or -1 when it could not start or did not exit
  double seconds = 0;      // launch to exit
  double cpu_seconds = 0;  // user and system time of the process and its waited-for children
  double peak_mib = 0;     // peak resident set
  long page_faults = 0;    // minor and major, of the process and its waited-for children
};

// Starts the command without waiting for it; -1 when it could not start.
inline pid_t SpawnQuietly(std::vector<std::string> args,
                          const std::string& stdout_path = "/dev/null",
                          const std::string& stderr_path = "/dev/null") {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// User plus system time of a rusage, in seconds.
inline double CpuSeconds(const rusage& usage) {
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline ProcessRun RunMeasured(std::vector<std::string> args,
                              const std::string& stdout_path = "/dev/null",
                              const std::string& stderr_path = "/dev/null") {
  ProcessRun run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = SpawnQuietly(std::move(args), stdout_path, stderr_path);
  if (pid < 0) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds = CpuSeconds(usage);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  run.page_faults = usage.ru_minflt + usage.ru_majflt;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Returns the command's exit status, or -1 when it could not start or did not exit.
inline int RunQuietly(std::vector<std::string> args) {
  return RunMeasured(std::move(args)).status;
}

}  // namespace kestrin::bench

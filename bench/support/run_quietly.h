#pragma once

// Starts a command (searched on PATH) with stdout and stderr on /dev/null (or stdout into a
// file) and waits for it: its exit status, its wall time and its peak resident memory.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace kestrin::bench {

struct ProcessRun {
  int status = -1;      // exit status, or -1 when it could not start or did not exit
  double seconds = 0;   // launch to exit
  double peak_mib = 0;  // peak resident set
};

inline ProcessRun RunMeasured(std::vector<std::string> args,
                              const std::string& stdout_path = "/dev/null") {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ProcessRun run;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Returns the command's exit status, or -1 when it could not start or did not exit.
inline int RunQuietly(std::vector<std::string> args) {
  return RunMeasured(std::move(args)).status;
}

}  // namespace kestrin::bench

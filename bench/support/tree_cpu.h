#pragma once

// CPU time of this process's whole tree, for figures measured from inside it: this process
// (all its threads), the children it has waited for (and theirs), and the descendants still
// running, such as a helper process and the children that helper has waited for (from /proc,
// in clock ticks: good for batches of many runs, not for one).

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "run_quietly.h"

namespace kestrin::bench {

// User, system and waited-for children's time of a running process; its parent in `parent`.
inline double LiveProcessCpuSeconds(pid_t pid, pid_t* parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the name: state, ppid (field 4), ... utime, stime, cutime, cstime (fields 14-17).
  std::vector<std::string> fields;
  std::size_t at = name_end + 2;
  while (at < stat.size() && fields.size() < 15) {
    const std::size_t end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 15) return -1;
  *parent = static_cast<pid_t>(std::atol(fields[1].c_str()));
  double ticks = 0;
  for (std::size_t field = 11; field < 15; ++field) ticks += std::atof(fields[field].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's threads and the children it has waited for (and theirs).
inline double OwnCpuSeconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return CpuSeconds(self) + CpuSeconds(children);
}

// The descendants still running (or not yet waited for), with the children they waited for.
inline double LiveDescendantsCpuSeconds() {
  std::map<pid_t, std::vector<std::pair<pid_t, double>>> by_parent;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      pid_t parent = 0;
      const double cpu = LiveProcessCpuSeconds(pid, &parent);
      if (cpu >= 0) by_parent[parent].push_back({pid, cpu});
    }
    closedir(proc);
  }
  double total = 0;
  std::vector<pid_t> pending = {getpid()};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    for (const auto& [child, cpu] : by_parent[pid]) {
      total += cpu;
      pending.push_back(child);
    }
  }
  return total;
}

// Wall time and CPU time of the process tree spent in `body`. The walk through /proc stays
// outside this process's own part.
template <typename Body>
Cost TreeCostOf(Body&& body) {
  const double live = LiveDescendantsCpuSeconds();
  const double own = OwnCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  body();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double own_after = OwnCpuSeconds();
  return {wall, own_after - own + LiveDescendantsCpuSeconds() - live};
}

}  // namespace kestrin::bench

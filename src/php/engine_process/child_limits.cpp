/*
 * Reads process figures from /proc and puts kernel limits on the calling process. The count from
 * UserTasks is the base to which ApplyRunLimits adds its allowance, and ResidentBytes gives a
 * figure to hold against RunMemoryLimit. A limit that cannot be set is passed over without a
 * report.
 */
#include "child_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrin {

namespace {

// The first `size - 1` bytes of a /proc file, or "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[4096];
  const ssize_t length = read(fd, text, sizeof text);
  close(fd);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::size_t RunMemoryLimit(std::size_t memory_limit_ceiling) {
  return 3 * memory_limit_ceiling + (std::size_t{256} << 20);
}

std::optional<std::size_t> UserTasks() {
  const uid_t user = getuid();
  if (user == 0) return std::nullopt;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::size_t tasks = 0;
  // The first number after "Uid:" is the real user id; the tab after it keeps user 100 from
  // matching 1000.
  const std::string uid_line = "\nUid:\t" + std::to_string(user) + "\t";
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string status = ReadSmallFile(std::string("/proc/") + entry->d_name + "/status");
    if (status.find(uid_line) == std::string::npos) continue;
    // RLIMIT_NPROC counts threads, not processes, so a process with 12 threads adds 12.
    const std::size_t threads = status.find("\nThreads:");
    tasks += threads == std::string::npos
                 ? 1
                 : std::strtoul(status.c_str() + threads + std::strlen("\nThreads:"), nullptr, 10);
  }
  closedir(proc);
  return tasks;
}

void ApplyRunLimits(std::optional<std::size_t> user_tasks) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const int score = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (score >= 0) {
    [[maybe_unused]] const ssize_t written = write(score, "1000", 4);
    close(score);
  }
  rlimit processes{};
  if (user_tasks && getrlimit(RLIMIT_NPROC, &processes) == 0) {
    rlim_t wanted = static_cast<rlim_t>(*user_tasks + kRunProcesses);
    if (processes.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, processes.rlim_max);
    // Soft and hard limit are lowered together, so an unprivileged run cannot raise its own again;
    // 300 tasks give 4396, or less under a lower hard limit.
    const rlimit limit{wanted, wanted};
    setrlimit(RLIMIT_NPROC, &limit);
  }
}

std::optional<std::size_t> ResidentBytes(pid_t pid) {
  const std::string statm = ReadSmallFile("/proc/" + std::to_string(pid) + "/statm");
  if (statm.empty()) return std::nullopt;
  // The second field of statm is the resident size in pages: "5000 1200 ..." with 4096-byte pages
  // gives 4915200 bytes.
  const char* resident = std::strchr(statm.c_str(), ' ');
  if (resident == nullptr) return std::nullopt;
  return static_cast<std::size_t>(std::strtoull(resident + 1, nullptr, 10)) *
         static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace kestrin

#pragma once

// Reading the process table as tests need it. Processes end while they are read (the engine
// process's spares come and go): an entry that vanishes, or whose file cannot be read, counts as
// gone, never as a failure of the test.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::testing {

// What /proc/<pid>/stat says of a process: none when it has gone (or was never there).
struct ProcessStat {
  std::string command;  // as the kernel keeps it: at most 15 characters
  char state = '?';     // 'R', 'S', 'T', 'Z', ...
  pid_t parent = 0;
};

inline std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(got));
  // "pid (command) state ppid ...": the command may hold blanks and parentheses.
  const std::size_t open_paren = text.find('(');
  const std::size_t close_paren = text.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren + 4 >= text.size()) {
    return std::nullopt;
  }
  ProcessStat stat;
  stat.command = text.substr(open_paren + 1, close_paren - open_paren - 1);
  stat.state = text[close_paren + 2];
  stat.parent = static_cast<pid_t>(std::atoi(text.c_str() + close_paren + 4));
  return stat;
}

// The processes whose parent is `parent` and whose command is `command`, as far as they are
// still there.
inline std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& command) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    if (stat && stat->parent == parent && stat->command == command) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// How many processes (threads included, as RLIMIT_NPROC counts them) have `uid` as their real
// user, as far as they are still there.
inline int ThreadsOfUser(uid_t uid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return count;
  while (const dirent* entry = readdir(proc)) {
    if (std::atoi(entry->d_name) <= 0) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/status";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0) continue;
    const std::string text(buffer, static_cast<std::size_t>(got));
    const std::size_t uid_at = text.find("\nUid:");
    const std::size_t threads_at = text.find("\nThreads:");
    if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
    if (static_cast<uid_t>(std::atol(text.c_str() + uid_at + 5)) != uid) continue;
    count += std::atoi(text.c_str() + threads_at + 9);
  }
  closedir(proc);
  return count;
}

// The children of `parent` as the kernel lists them; none when it has gone.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  const std::string path =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return children;
  std::string text;
  char buffer[4096];
  for (ssize_t got = 0; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  std::size_t at = 0;
  while ((at = text.find_first_of("0123456789", at)) != std::string::npos) {
    children.push_back(static_cast<pid_t>(std::atoi(text.c_str() + at)));
    at = text.find(' ', at);
  }
  return children;
}

// Waits up to 10 s until the process has ended: gone, or a zombie until its parent reaps it.
inline bool EndedWithin10s(pid_t pid) {
  for (int wait = 0; wait < 1000; ++wait) {
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    if (!stat || stat->state == 'Z') return true;
    usleep(10'000);
  }
  return false;
}

}  // namespace kestrin::testing

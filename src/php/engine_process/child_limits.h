#pragma once

// What keeps a runaway run from taking the machine, while a run may hold whatever a run in the
// host's own process may hold (thousands of suspended Fibers, a large output):
// - the kernel's OOM killer takes a run's process first (oom_score_adj 1000), before the host
//   and the rest of the desktop;
// - the engine process watches the resident memory of the run in progress and ends a run that
//   outgrows RunMemoryLimit(), with a line that names the limit. Resident memory counts what is
//   really used: a Fiber's stack reservation, or the runtime's own reserved stack
//   (runtime_stack.h), costs nothing until it is touched;
// - no core files;
// - for a user other than root, at most kRunProcesses more processes of that user while the
//   run is on (RLIMIT_NPROC; the kernel applies no such limit to root), so that a fork storm
//   stops there; whatever the run started is ended with it either way.

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace kestrin {

inline constexpr std::size_t kRunProcesses = 4096;

// The resident memory a run's process may reach: three times the memory-limit ceiling (the
// runtime ends a compile that outgrows twice the limit itself, "Hard memory limit"; once more
// for the output it collects and the C libraries' memory) plus 256 MiB.
std::size_t RunMemoryLimit(std::size_t memory_limit_ceiling);

// The tasks that the real user of this process has now (for RLIMIT_NPROC); none when that is
// root, which no such limit binds, or it cannot be told.
std::optional<std::size_t> UserTasks();

// In the run's process: no core files, first to go when the machine runs out of memory, and,
// with a count of the user's tasks, at most kRunProcesses beyond it.
void ApplyRunLimits(std::optional<std::size_t> user_tasks);

// The resident memory of process `pid` in bytes; none when it has gone.
std::optional<std::size_t> ResidentBytes(pid_t pid);

}  // namespace kestrin

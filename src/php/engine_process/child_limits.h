#pragma once

// The resource limits of a run child, so that a runaway run fails on its own instead of
// taking the machine's memory.
//
// The limit is on the data segment (RLIMIT_DATA), which since Linux 4.7 counts every private
// writable mapping: the heap, PHP's memory chunks, Fiber stacks, and also the runtime's
// reserved stack (runtime_stack.h), up to 16 GiB of MAP_NORESERVE address space that costs no
// memory. An address-space limit (RLIMIT_AS) counts that reservation just the same. So the
// limit is what the child holds when it is forked plus a headroom: the reservation is allowed,
// only growth beyond it is bounded.

#include <cstddef>

namespace kestrin {

// The growth a run is allowed: twice the memory-limit ceiling, where the runtime itself ends a
// compile that outgrows the limit ("Hard memory limit", exit status 137), once more for the
// output that the run collects and the C libraries' own memory, and 256 MiB for the rest.
std::size_t RunDataHeadroom(std::size_t memory_limit_ceiling);

// In the child: the data limit at its present size plus `headroom` (soft and hard, so that the
// script cannot raise it), and no core files.
void ApplyRunLimits(std::size_t headroom);

}  // namespace kestrin

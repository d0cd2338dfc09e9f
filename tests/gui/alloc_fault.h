#pragma once

// Fault injection for tests: makes the next allocation through operator new of at least a given
// size throw std::bad_alloc, as a real shortage would. Qt's own strings allocate with malloc
// and are not affected.

#include <cstddef>

namespace kestrin {

void FailNextAllocationOfAtLeast(std::size_t bytes);
void StopFailingAllocations();

}  // namespace kestrin

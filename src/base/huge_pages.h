#pragma once

// Large buffers (a script's output, the run log's entry for it) are written once from end to
// end: on huge pages they take a page fault per 2 MiB instead of one per 4 KiB. Only a hint;
// where the kernel gives no huge pages nothing changes.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kestrin {

// Asks for huge pages for the whole 2 MiB pages inside [data, data + size).
inline void AdviseHugePages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kestrin

/*
 * Replaces the program's global operator new and delete with malloc and free, plus one size limit
 * shared by all threads. A test arms the limit, runs the code that should meet the shortage, then
 * disarms it. The forms of new here all end in the plain throwing one, where the limit is checked.
 */
#include "alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> fail_at_least{0};

}  // namespace

namespace kestrin {

void FailNextAllocationOfAtLeast(std::size_t bytes) {
  fail_at_least = bytes;
}

// Needed when nothing large enough was allocated, or the fault would hit some later allocation.
void StopFailingAllocations() {
  fail_at_least = 0;
}

}  // namespace kestrin

void* operator new(std::size_t size) {
  // One failure only: whoever disarms first throws.
  std::size_t limit = fail_at_least.load();
  if (limit != 0 && size >= limit && fail_at_least.compare_exchange_strong(limit, 0)) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for a shortage, so a zero size asks for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

// The other forms go the same way, so that whatever a library allocates here, our delete frees.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // Going through the throwing form lets an armed failure reach nothrow callers too, as null.
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size) {
  return operator new(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
  return operator new(size, nothrow);
}

void operator delete[](void* memory) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

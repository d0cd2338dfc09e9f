#pragma once

// A large stack of its own for the calls into the PHP runtime, on the calling thread.
//
// PHP 8.2 has no stack guard: recursion that re-enters the engine through internal code
// (array_map callbacks, __toString) and freeing or serializing a deeply nested array grow the
// C stack until the process dies. On a stack of a gigabyte or more the memory limit ends such
// a script first. PHP 8.4 guards its stack as php-cli does (an Error after the RLIMIT_STACK
// size), measured on this stack; freeing a nested array it does not guard. The stack is reserved,
// not committed: only the pages a call touches take memory, and the deep ones are given back after
// the call.
//
// The switch stays on the calling thread, so every notification does too and a run stays
// synchronous. Nothing may leave `body` by exception or longjmp: the caller catches inside.

#include <cstddef>

namespace kestrin {

class RuntimeStack {
 public:
  // The process's stack, mapped on first use: 16 GiB of address space, or less where that
  // cannot be had (RuntimeStackSizeHook can ask for another size). nullptr when none can be
  // mapped (then calls run on the caller's own stack).
  //
  // An overflow of it (a recursion in C with more than 16 bytes of stack for each byte of
  // request memory: none is known) cannot be recovered from, as PHP is then somewhere inside
  // its own state: the process writes why on stderr and dies of the SIGSEGV.
  static RuntimeStack* Get() noexcept;

  // Runs body(argument) on this stack and returns its result. A call made while already on it
  // runs in place.
  int Call(int (*body)(void* argument) noexcept, void* argument) noexcept;

  std::size_t Size() const { return size_; }
  // Bytes of the stack that are resident now (a test's and a benchmark's view).
  std::size_t ResidentBytes() const noexcept;
  // Whether the address lies in the guard below the stack.
  bool InGuard(const void* address) const noexcept;

 private:
  RuntimeStack(char* base, std::size_t size) : base_(base), size_(size) {}
  static void Trampoline() noexcept;
  void ReleaseDeepPages() noexcept;

  char* base_;        // the guard's start; the usable stack follows it
  std::size_t size_;  // usable bytes above the guard
  bool inside_ = false;
  unsigned calls_since_asked_ = 0;
};

// Runs body(argument) on the runtime's stack where there is one, in place otherwise.
int CallOnRuntimeStack(int (*body)(void* argument) noexcept, void* argument) noexcept;

// A hook for tests. Defined weakly with the host's answer in runtime_stack.cpp; a test program
// that needs another answer links a definition of its own.
//
// The stack's size in bytes, asked for before the stack is first mapped; 0: the sizes above.
std::size_t RuntimeStackSizeHook() noexcept;

}  // namespace kestrin

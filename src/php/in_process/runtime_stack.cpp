#include "runtime_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIN_ASAN 1
#endif
#ifdef KESTRIN_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Always built in (the build requires the header): a build made before valgrind was installed
// must run clean under it too. Outside valgrind the client requests cost a few instructions.
#include <valgrind/valgrind.h>

namespace kestrin {

namespace {

// Tried in this order until one can be reserved. The memory limit's ceiling (in_process_engine.cpp)
// is chosen so that every recursion known to grow the C stack hits the limit first.
constexpr std::size_t kSizes[] = {std::size_t{16} << 30, std::size_t{4} << 30, std::size_t{1} << 30,
                                  std::size_t{256} << 20};
// Below the stack: a frame larger than this could jump over it.
constexpr std::size_t kGuard = std::size_t{1} << 20;
// The top of the stack that stays resident between calls; what a deep call touched below it
// is given back.
constexpr std::size_t kKeepResident = std::size_t{4} << 20;

struct PendingCall {
  int (*body)(void*) noexcept;
  void* argument;
  int result;
};
PendingCall* pending = nullptr;

#if defined(__x86_64__)
// The switch itself, on x86-64: saves the callee-saved registers and the floating-point control
// words on the current stack, keeps its stack pointer in *save, and resumes the stack at load
// the same way. Unlike swapcontext it makes no system call (the signal mask is not touched).
extern "C" void kestrin_switch_stack(void** save, void* load);
asm(R"(
  .pushsection .text
  .p2align 4
  .globl kestrin_switch_stack
  .hidden kestrin_switch_stack
  .type kestrin_switch_stack, @function
kestrin_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size kestrin_switch_stack, .-kestrin_switch_stack
  .popsection
)");
void* caller_stack_pointer = nullptr;
#else
ucontext_t caller_context;
ucontext_t stack_context;
#endif

#ifdef KESTRIN_ASAN
void* caller_fake_stack = nullptr;
const void* caller_bottom = nullptr;
std::size_t caller_size = 0;
#endif

RuntimeStack* the_stack = nullptr;

// An overflow of the runtime's stack cannot be recovered from: PHP is somewhere inside its
// own state. Say why on stderr before the process dies, instead of a bare "Segmentation fault".
struct sigaction previous_segv {};
char overflow_message[160];
std::size_t overflow_message_length = 0;

void OnSegv(int signal, siginfo_t* info, void* context) {
  if (the_stack != nullptr && info != nullptr && the_stack->InGuard(info->si_addr)) {
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, overflow_message, overflow_message_length);
    ::signal(SIGSEGV, SIG_DFL);
    return;  // the fault repeats, now with the default action
  }
  if ((previous_segv.sa_flags & SA_SIGINFO) != 0 && previous_segv.sa_sigaction != nullptr) {
    previous_segv.sa_sigaction(signal, info, context);
  } else if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN &&
             previous_segv.sa_handler != nullptr) {
    previous_segv.sa_handler(signal);
  } else {
    ::signal(SIGSEGV, SIG_DFL);
  }
}

// The overflow handler needs a stack of its own: the one that overflowed has no room left.
void InstallOverflowReport(std::size_t stack_size) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    constexpr std::size_t kSignalStack = 64 * 1024;
    void* memory = std::malloc(kSignalStack);
    if (memory != nullptr) {
      stack_t own{};
      own.ss_sp = memory;
      own.ss_size = kSignalStack;
      if (sigaltstack(&own, nullptr) != 0) std::free(memory);
    }
  }
  const int length = snprintf(overflow_message, sizeof overflow_message,
                              "kestrin: a PHP script overflowed the runtime's stack of %zu MiB; "
                              "the host cannot go on\n",
                              stack_size >> 20);
  overflow_message_length = length > 0 ? static_cast<std::size_t>(length) : 0;
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previous_segv);
}

}  // namespace

RuntimeStack* RuntimeStack::Get() noexcept {
  static bool attempted = false;
  if (attempted) return the_stack;
  attempted = true;
  const std::size_t asked = RuntimeStackSizeHook();
  const std::size_t asked_only[] = {std::max(asked, 2 * kKeepResident)};
  for (const std::size_t size : asked != 0 ? std::span<const std::size_t>(asked_only)
                                           : std::span<const std::size_t>(kSizes)) {
    void* memory = mmap(nullptr, kGuard + size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) continue;
    char* base = static_cast<char*>(memory);
    if (mprotect(base, kGuard, PROT_NONE) != 0) {
      munmap(memory, kGuard + size);
      continue;
    }
    VALGRIND_STACK_REGISTER(base + kGuard, base + kGuard + size);
    // Never unmapped: the stack lives as long as the runtime, which stays loaded.
    static RuntimeStack stack(base, size);
    the_stack = &stack;
    InstallOverflowReport(size);
    break;
  }
  return the_stack;
}

void RuntimeStack::Trampoline() noexcept {
#ifdef KESTRIN_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &caller_bottom, &caller_size);
#endif
  pending->result = pending->body(pending->argument);
#ifdef KESTRIN_ASAN
  // This stack's frame ends here: nothing of it is kept.
  __sanitizer_start_switch_fiber(nullptr, caller_bottom, caller_size);
#endif
#if defined(__x86_64__)
  void* finished = nullptr;
  kestrin_switch_stack(&finished, caller_stack_pointer);
  __builtin_unreachable();
#endif
  // With ucontext, returning resumes uc_link, the caller.
}

int RuntimeStack::Call(int (*body)(void*) noexcept, void* argument) noexcept {
  if (inside_) return body(argument);
  PendingCall call{body, argument, 0};
#if defined(__x86_64__)
  // The first switch to the stack "returns" into Trampoline, as if it had been called there:
  // the saved registers (control words, r15 ... rbx, rbp = 0), the return address, and a null
  // return address above it that ends backtraces.
  char* top = base_ + kGuard + size_;
#ifdef KESTRIN_ASAN
  // Trampoline leaves by a switch, not a return, so the sanitizer's marks of its frame stay.
  constexpr std::size_t kTopFrames = 64 * 1024;
  __asan_unpoison_memory_region(top - kTopFrames, kTopFrames);
#endif
  auto** frame = reinterpret_cast<void**>(top - 9 * sizeof(void*));
  std::uint32_t control[2] = {0, 0};
  asm volatile("stmxcsr %0" : "=m"(control[0]));
  asm volatile("fnstcw %0" : "=m"(control[1]));
  std::memcpy(&frame[0], control, sizeof control);
  for (int i = 1; i <= 6; ++i) frame[i] = nullptr;
  frame[7] = reinterpret_cast<void*>(&RuntimeStack::Trampoline);
  frame[8] = nullptr;
#else
  if (getcontext(&stack_context) != 0) return body(argument);
  stack_context.uc_stack.ss_sp = base_ + kGuard;
  stack_context.uc_stack.ss_size = size_;
  stack_context.uc_link = &caller_context;
  makecontext(&stack_context, &RuntimeStack::Trampoline, 0);
#endif
  pending = &call;
  inside_ = true;
#ifdef KESTRIN_ASAN
  __sanitizer_start_switch_fiber(&caller_fake_stack, base_ + kGuard, size_);
#endif
#if defined(__x86_64__)
  kestrin_switch_stack(&caller_stack_pointer, frame);
#else
  swapcontext(&caller_context, &stack_context);
#endif
#ifdef KESTRIN_ASAN
  __sanitizer_finish_switch_fiber(caller_fake_stack, nullptr, nullptr);
#endif
  inside_ = false;
  pending = nullptr;
  ReleaseDeepPages();
  return call.result;
}

// Whether the call went deeper than the part kept. Markers on the 16 pages just below that
// part tell at the cost of a few reads: a deep call overwrites them. A frame may pass over them
// without writing, so every 64th call also asks the system whether the page below them is
// resident (the stack grows down page by page); under valgrind, which counts reads below a
// stack's pointer as errors, every call does.
void RuntimeStack::ReleaseDeepPages() noexcept {
  constexpr std::uint64_t kMarker = 0x6b65737472696e21;  // "kestrin!"
  constexpr std::size_t kMarkers = 16;
  constexpr unsigned kAskEvery = 64;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  char* kept_end = base_ + kGuard + size_ - kKeepResident;
  auto marker = [&](std::size_t i) {
    return reinterpret_cast<volatile std::uint64_t*>(kept_end - (i + 1) * page);
  };
  const bool use_markers = !RUNNING_ON_VALGRIND;
  bool deep = false;
  for (std::size_t i = 0; use_markers && i < kMarkers && !deep; ++i) deep = *marker(i) != kMarker;
  if (!deep && (!use_markers || ++calls_since_asked_ >= kAskEvery)) {
    calls_since_asked_ = 0;
    unsigned char resident = 0;
    deep = mincore(kept_end - (kMarkers + 1) * page, page, &resident) == 0 && (resident & 1) != 0;
  }
  if (!deep) return;
  madvise(base_ + kGuard, size_ - kKeepResident, MADV_DONTNEED);
  for (std::size_t i = 0; use_markers && i < kMarkers; ++i) *marker(i) = kMarker;
}

std::size_t RuntimeStack::ResidentBytes() const noexcept {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages;
  try {
    pages.resize(size_ / page);
  } catch (...) {
    return 0;
  }
  if (mincore(base_ + kGuard, size_, pages.data()) != 0) return 0;
  std::size_t count = 0;
  for (const unsigned char flags : pages) count += flags & 1;
  return count * page;
}

bool RuntimeStack::InGuard(const void* address) const noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(base_);
  return at >= base && at < base + kGuard;
}

int CallOnRuntimeStack(int (*body)(void*) noexcept, void* argument) noexcept {
  RuntimeStack* stack = RuntimeStack::Get();
  return stack != nullptr ? stack->Call(body, argument) : body(argument);
}

__attribute__((weak)) std::size_t RuntimeStackSizeHook() noexcept {
  return 0;
}

}  // namespace kestrin

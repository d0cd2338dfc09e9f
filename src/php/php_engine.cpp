#include "php_engine.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "php_runtime.h"
#include "runtime_stack.h"

namespace kestrin {

namespace {

// The runtime's diagnostic codes are bits 0 to 10 in the order of TPHPErrorType.
constexpr int kErrorTypeBits = 11;

// Sets `flag` to `value` when the scope ends, however it ends.
struct SetOnExit {
  bool& flag;
  bool value;
  ~SetOnExit() { flag = value; }
};

}  // namespace

TPHPErrorType PHPErrorTypeFromCode(int code) {
  for (int bit = 0; bit < kErrorTypeBits; ++bit) {
    if (code == (1 << bit)) return static_cast<TPHPErrorType>(bit);
  }
  return TPHPErrorType::etUnknown;
}

TPHPEngine::TPHPEngine() = default;

TPHPEngine::~TPHPEngine() {
  // No notification reaches handlers whose owner may be gone already.
  OnEngineStartup = nullptr;
  OnEngineShutdown = nullptr;
  OnLogMessage = nullptr;
  OnScriptError = nullptr;
}

std::size_t TPHPEngine::MemoryLimitCeiling() const {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Deep recursion in C (serializing a nested array, __toString calling itself) was measured at
  // up to 7.5 bytes of stack per byte of request memory: a sixteenth of the stack keeps the
  // memory limit ahead of the stack's end.
  const RuntimeStack* stack = RuntimeStack::Get();
  const std::size_t stack_share = stack != nullptr ? stack->Size() / 16 : 128 * kMiB;
  std::size_t ceiling = MaxMemoryLimit;
  if (ceiling == 0) {
    ceiling = std::size_t{1} << 30;
    // Such a recursion makes the stack resident too: leave room for it in the machine's memory.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
      ceiling =
          std::min(ceiling, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 10);
    }
  }
  ceiling = std::min(ceiling, stack_share);
  return std::max(ceiling / kMiB, std::size_t{2}) * kMiB;
}

const char* TPHPEngine::LibraryName() {
  return KESTRIN_PHP_LIBRARY_NAME;
}

void TPHPEngine::StartupEngine() {
  if (active_ || starting_or_stopping_) return;
  starting_or_stopping_ = true;
  const SetOnExit done{starting_or_stopping_, false};
  if (!runtime_) runtime_ = std::make_unique<Runtime>(*this);
  const kestrin_bridge_calls* calls = nullptr;
  try {
    calls = &Runtime::Load(DLLFolder);
  } catch (...) {
    if (ReportDLLError) throw;
    return;
  }
  if (!runtime_->Start(*calls)) return;
  try {
    NotifyEngineStartup();
  } catch (...) {
    // A failing startup handler is absorbed: the engine stays stopped.
    runtime_->Abandon();
    return;
  }
  active_ = true;
}

void TPHPEngine::ShutdownEngine() {
  if (!active_ || starting_or_stopping_) return;
  // PHP cannot shut down under its own frames (a handler called from inside a run).
  runtime_->CheckNoScriptRuns();
  starting_or_stopping_ = true;
  const SetOnExit done{starting_or_stopping_, false};
  // Counts as stopped however the shut-down ends; a failed one raises no notification.
  const SetOnExit inactive{active_, false};
  runtime_->Stop();
  NotifyEngineShutdown();
}

void TPHPEngine::InterruptScript(int signal_number) noexcept {
  Runtime::Interrupt(signal_number);
}

std::string TPHPEngine::RuntimeVersion() const {
  return RuntimeReady() ? runtime_->Version() : std::string();
}

bool TPHPEngine::RuntimeReady() const {
  return active_ && runtime_ && runtime_->Started();
}

// --- Notifications ---------------------------------------------------------------------------

void TPHPEngine::NotifyEngineStartup() {
  std::lock_guard lock(notify_lock_);
  if (OnEngineStartup) OnEngineStartup(*this);
}

void TPHPEngine::NotifyEngineShutdown() {
  std::lock_guard lock(notify_lock_);
  if (OnEngineShutdown) OnEngineShutdown(*this);
}

void TPHPEngine::NotifyLogMessage(TPHPScript* sender, const std::string& text) {
  std::lock_guard lock(notify_lock_);
  if (OnLogMessage) OnLogMessage(sender, text);
}

void TPHPEngine::NotifyScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                                   const std::string& file_name, int line_no) {
  std::lock_guard lock(notify_lock_);
  if (OnScriptError) OnScriptError(sender, text, type, file_name, line_no);
}

}  // namespace kestrin

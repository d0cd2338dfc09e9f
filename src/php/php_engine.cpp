/*
 * Forwards a host's calls to one of two runtimes, in process or in an engine process, and passes
 * their events back to the host's handlers. StartupEngine picks the runtime from Isolated and
 * points engine_ at it; until the first start engine_ is null, and the calls that go through it do
 * nothing or give -1, false or an empty string. The runtimes report through the private
 * EngineEvents base, whose overrides take notify_lock_ and call a handler if one is set.
 */
#include "php_engine.h"

#include <string>

#include "in_process_engine.h"
#include "isolated_engine.h"
#include "scope_guard.h"

namespace kestrin {

TPHPEngine::TPHPEngine() = default;

TPHPEngine::~TPHPEngine() {
  // No notification reaches handlers whose owner may be gone already.
  OnEngineStartup = nullptr;
  OnEngineShutdown = nullptr;
  OnLogMessage = nullptr;
  OnScriptError = nullptr;
}

std::size_t TPHPEngine::MemoryLimitCeiling() const {
  // Qualified, because the plain name would find this member and hide the namespace's function.
  return kestrin::MemoryLimitCeiling(MaxMemoryLimit);
}

const char* TPHPEngine::LibraryName() {
  return RuntimeLibraryName();
}

void TPHPEngine::StartupEngine() {
  if (EngineActive() || starting_or_stopping_) return;
  starting_or_stopping_ = true;
  // Clears the flag when Start throws too; otherwise every later start and stop would return at
  // once.
  const ScopeGuard done([this] { starting_or_stopping_ = false; });
  // The base is private, so the conversion must happen here: std::make_unique could not make it.
  EngineEvents& events = *this;
  if (Isolated) {
    if (!in_engine_process_) {
      in_engine_process_ = std::make_unique<IsolatedEngine>(*this, events, EngineProcessPath);
    }
    engine_ = in_engine_process_.get();
  } else {
    if (!in_process_) in_process_ = std::make_unique<InProcessEngine>(*this, events);
    engine_ = in_process_.get();
  }
  engine_->Start();
}

void TPHPEngine::ShutdownEngine() {
  if (!EngineActive() || starting_or_stopping_) return;
  // Comes before the flag is set, so a throw here leaves the engine's state as it was.
  engine_->CheckCanStop();
  starting_or_stopping_ = true;
  const ScopeGuard done([this] { starting_or_stopping_ = false; });
  engine_->Stop();
}

void TPHPEngine::InterruptScript(int signal_number) noexcept {
  // Being static, this cannot see which runtime is in use, so it tells both.
  InProcessEngine::Interrupt(signal_number);
  IsolatedEngine::Interrupt(signal_number);
}

int TPHPEngine::EventDescriptor() const {
  return engine_ != nullptr ? engine_->EventDescriptor() : -1;
}

void TPHPEngine::Pump() {
  if (engine_ != nullptr) engine_->Pump();
}

void TPHPEngine::WaitRun(int timeout_ms) {
  if (engine_ != nullptr) engine_->WaitRun(timeout_ms);
}

bool TPHPEngine::RunActive() const {
  return engine_ != nullptr && engine_->RunActive();
}

void TPHPEngine::StopRun(int signal_number) {
  // RunActive also covers a null engine_.
  if (RunActive()) engine_->StopRun(signal_number);
}

void TPHPEngine::RestartIfLost() {
  if (engine_ != nullptr && !starting_or_stopping_) engine_->RestartIfLost();
}

std::string TPHPEngine::RuntimeVersion() const {
  return engine_ != nullptr ? engine_->RuntimeVersion() : std::string();
}

// --- Notifications ---------------------------------------------------------------------------

void TPHPEngine::EngineStartup() {
  std::lock_guard lock(notify_lock_);
  if (OnEngineStartup) OnEngineStartup(*this);
}

void TPHPEngine::EngineShutdown() {
  std::lock_guard lock(notify_lock_);
  if (OnEngineShutdown) OnEngineShutdown(*this);
}

void TPHPEngine::LogMessage(TPHPScript* sender, const std::string& text) {
  std::lock_guard lock(notify_lock_);
  if (OnLogMessage) OnLogMessage(sender, text);
}

void TPHPEngine::ScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                             const std::string& file_name, int line_no) {
  std::lock_guard lock(notify_lock_);
  if (OnScriptError) OnScriptError(sender, text, type, file_name, line_no);
}

}  // namespace kestrin

#include "php_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine_process.h"
#include "failure.h"
#include "php_runtime.h"
#include "runtime_stack.h"
#include "scope_guard.h"

namespace kestrin {

namespace {

// InterruptScript's way to a WaitRun of an isolated run: the signal, and a byte in a pipe that
// the wait watches. Written from signal handlers.
int stop_pipe[2] = {-1, -1};
volatile std::sig_atomic_t stop_signal = SIGTERM;

void DrainStopPipe() {
  char bytes[16];
  while (stop_pipe[0] >= 0 && read(stop_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// The runtime's diagnostic codes are bits 0 to 10 in the order of TPHPErrorType.
constexpr int kErrorTypeBits = 11;

}  // namespace

TPHPErrorType PHPErrorTypeFromCode(int code) {
  for (int bit = 0; bit < kErrorTypeBits; ++bit) {
    if (code == (1 << bit)) return static_cast<TPHPErrorType>(bit);
  }
  return TPHPErrorType::etUnknown;
}

// The engine process and the isolated run in progress.
struct TPHPEngine::Isolation {
  explicit Isolation(const std::string& path)
      : process(path.empty() ? EngineProcess::DefaultHelperPath() : path) {}

  EngineProcess process;
  TPHPScript* script = nullptr;  // whose run is in progress
  OutputCapture output;
  // A notification handler failed during the run: the run is stopped and ends with it.
  std::optional<std::string> handler_failure;
  // The engine process died and its start again failed so.
  std::optional<std::string> restart_failure;
};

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
  const ScopeGuard done([this] { starting_or_stopping_ = false; });
  isolated_ = Isolated;
  if (isolated_) {
    StartupIsolated();
    return;
  }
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
  if (!isolated_) runtime_->CheckNoScriptRuns();
  starting_or_stopping_ = true;
  const ScopeGuard done([this] { starting_or_stopping_ = false; });
  // Counts as stopped however the shut-down ends; a failed one raises no notification.
  const ScopeGuard inactive([this] { active_ = false; });
  if (isolated_) {
    ShutdownIsolated();
  } else {
    runtime_->Stop();
  }
  NotifyEngineShutdown();
}

void TPHPEngine::InterruptScript(int signal_number) noexcept {
  Runtime::Interrupt(signal_number);
  if (stop_pipe[1] >= 0) {
    const int saved_errno = errno;
    stop_signal = signal_number;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);
    errno = saved_errno;
  }
}

// --- Isolated runs ---------------------------------------------------------------------------

void TPHPEngine::StartupIsolated() {
  if (!isolation_) {
    isolation_ = std::make_unique<Isolation>(EngineProcessPath);
    EngineProcess& process = isolation_->process;
    // A failing handler stops the run, which then ends with that failure, as RunFile throws it
    // in process; what the stopped run still sends (the interrupt's own diagnostic) is dropped,
    // as in process nothing runs after the failure.
    auto keep_failure = [this](auto&& notify) {
      if (isolation_->handler_failure) return;
      try {
        notify();
      } catch (const std::exception& failure) {
        KeepHandlerFailure(failure.what());
      } catch (...) {
        KeepHandlerFailure("Unknown failure");
      }
    };
    process.OnLogMessage = [this, keep_failure](const std::string& text) {
      keep_failure([&] { NotifyLogMessage(isolation_->script, text); });
    };
    process.OnScriptError = [this, keep_failure](const std::string& text, TPHPErrorType type,
                                                 const std::string& file_name, int line_no) {
      keep_failure([&] { NotifyScriptError(isolation_->script, text, type, file_name, line_no); });
    };
    process.OnOutput = [this, keep_failure](std::string_view bytes) {
      keep_failure([&] { isolation_->output.Append(bytes); });
    };
    process.OnReadBack = [this](std::size_t index, const std::string& value) {
      TPHPScript* script = isolation_->script;
      if (script != nullptr && index < script->Variables.Count()) {
        script->Variables[index].Value = value;
      }
    };
    process.OnRunEnded = [this](const RunEnd& end) { EndIsolatedRun(end); };
    process.OnRestart = [this](const StartReport& report) {
      active_ = false;
      try {
        TakeStartReport(report);
      } catch (const std::exception& failure) {
        isolation_->restart_failure = failure.what();
      }
    };
  }
  if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_pipe[0] = stop_pipe[1] = -1;
  }
  // A stop asked while no engine ran belongs to none of this engine's runs.
  DrainStopPipe();

  EngineSettings settings;
  settings.HandleErrors = HandleErrors;
  settings.RegisterGlobals = RegisterGlobals;
  settings.HTMLErrors = HTMLErrors;
  settings.MaxInputTime = MaxInputTime;
  settings.IniPath = IniPath;
  settings.IgnoreIni = IgnoreIni;
  settings.DLLFolder = DLLFolder;
  settings.ReportDLLError = ReportDLLError;
  settings.Constants = Constants;
  settings.MaxMemoryLimit = MaxMemoryLimit;
  settings.IniSettings = IniSettings;
  TakeStartReport(isolation_->process.Start(settings));
}

bool TPHPEngine::TakeStartReport(const StartReport& report) {
  try {
    for (const std::string& line : report.log_lines) NotifyLogMessage(nullptr, line);
  } catch (...) {
    // As in process: a failure inside the runtime's start-up is absorbed, the engine stopped.
    if (report.started) isolation_->process.Shutdown();
    return false;
  }
  if (report.failure) throw Failure(*report.failure);
  if (!report.started) return false;
  try {
    NotifyEngineStartup();
  } catch (...) {
    // A failing startup handler is absorbed: the engine stays stopped.
    isolation_->process.Shutdown();
    return false;
  }
  active_ = true;
  return true;
}

void TPHPEngine::ShutdownIsolated() {
  // A run still on is stopped; its end is raised first.
  const ShutdownReport report = isolation_->process.Shutdown();
  for (const std::string& line : report.log_lines) NotifyLogMessage(nullptr, line);
  if (report.failure) throw Failure(*report.failure);
}

void TPHPEngine::BeginIsolatedRun(TPHPScript& script, const std::string& path) {
  if (isolation_->script != nullptr) throw Failure("A script is already running");
  // As in process, a stopped engine runs nothing and gives no output.
  if (!active_ || starting_or_stopping_) {
    script.FinishRun({});
    return;
  }
  isolation_->script = &script;
  isolation_->output = {};
  isolation_->handler_failure.reset();
  isolation_->restart_failure.reset();
  bool begun = false;
  try {
    begun =
        isolation_->process.BeginRun(path, script.Variables, script.MaxExecutionTime.value_or(-1));
  } catch (...) {
    isolation_->script = nullptr;
    throw;
  }
  if (begun) return;
  isolation_->script = nullptr;
  if (isolation_->restart_failure) throw Failure(*std::exchange(isolation_->restart_failure, {}));
  script.FinishRun({});
}

void TPHPEngine::EndIsolatedRun(const RunEnd& end) {
  TPHPScript* script = std::exchange(isolation_->script, nullptr);
  if (script == nullptr) return;
  TPHPRunEnd result;
  if (isolation_->handler_failure) {
    result.Outcome = TPHPRunOutcome::roFailed;
    result.Message = *std::exchange(isolation_->handler_failure, {});
  } else {
    switch (end.outcome) {
      case RunOutcome::kCompleted:
        result.Output = std::move(isolation_->output.bytes);
        result.OutputZero = isolation_->output.first_zero;
        result.PeakMemory = end.peak_memory;
        break;
      case RunOutcome::kFailed:
        result.Outcome = TPHPRunOutcome::roFailed;
        result.Message = end.message;
        break;
      case RunOutcome::kDied:
        result.Outcome = TPHPRunOutcome::roDied;
        result.Message = end.message;
        break;
      case RunOutcome::kStopped:
        result.Outcome = TPHPRunOutcome::roStopped;
        break;
    }
  }
  isolation_->output = {};
  script->FinishRun(std::move(result));
}

void TPHPEngine::KeepHandlerFailure(std::string message) {
  if (isolation_->script == nullptr || isolation_->handler_failure) return;
  isolation_->handler_failure = std::move(message);
  isolation_->process.Stop();
}

int TPHPEngine::EventDescriptor() const {
  return isolated_ && isolation_ ? isolation_->process.EventDescriptor() : -1;
}

void TPHPEngine::Pump() {
  if (isolated_ && isolation_) isolation_->process.Pump();
}

void TPHPEngine::WaitRun(int timeout_ms) {
  if (!isolated_ || !isolation_) return;
  EngineProcess& process = isolation_->process;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (process.RunActive()) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      wait = static_cast<int>(left);
    }
    pollfd ready[2] = {{process.EventDescriptor(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    poll(ready, stop_pipe[0] >= 0 ? 2 : 1, wait);
    if ((ready[1].revents & POLLIN) != 0) {
      DrainStopPipe();
      process.Stop(stop_signal);
    }
    process.Pump();
  }
}

bool TPHPEngine::RunActive() const {
  if (isolated_) return isolation_ && isolation_->script != nullptr;
  return runtime_ && runtime_->ScriptRuns();
}

void TPHPEngine::StopRun(int signal_number) {
  if (!RunActive()) return;
  if (isolated_) {
    isolation_->process.Stop(signal_number);
  } else {
    Runtime::Interrupt(signal_number);
  }
}

void TPHPEngine::RestartIfLost() {
  if (!isolated_ || !isolation_ || !active_ || isolation_->script != nullptr) return;
  isolation_->restart_failure.reset();
  isolation_->process.RestartIfLost();
  if (isolation_->restart_failure) throw Failure(*std::exchange(isolation_->restart_failure, {}));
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

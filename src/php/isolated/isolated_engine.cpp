#include "isolated_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <utility>

#include "failure.h"
#include "php_script.h"
#include "scope_guard.h"

namespace kestrin {

namespace {

// Interrupt's way to a WaitRun: the signal, and a byte in a pipe that the wait watches.
// Written from signal handlers.
int stop_pipe[2] = {-1, -1};
volatile std::sig_atomic_t stop_signal = SIGTERM;

void DrainStopPipe() {
  char bytes[16];
  while (stop_pipe[0] >= 0 && read(stop_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

IsolatedEngine::IsolatedEngine(const EngineSettings& settings, EngineEvents& events,
                               const std::string& engine_process_path)
    : settings_(settings),
      events_(events),
      process_(engine_process_path.empty() ? EngineProcess::DefaultPath() : engine_process_path) {
  process_.OnLogMessage = [this](const std::string& text) {
    Guarded([&] { events_.LogMessage(script_, text); });
  };
  process_.OnScriptError = [this](const std::string& text, TPHPErrorType type,
                                  const std::string& file_name, int line_no) {
    Guarded([&] { events_.ScriptError(script_, text, type, file_name, line_no); });
  };
  process_.OnOutput = [this](std::string_view bytes) {
    if (script_ != nullptr) Guarded([&] { script_output_->Write(bytes); });
  };
  process_.OnReadBack = [this](std::size_t index, const std::string& value) {
    if (script_ != nullptr && index < script_->Variables.Count()) {
      script_->Variables[index].Value = value;
    }
  };
  process_.OnRunEnded = [this](TPHPRunEnd end) { EndRun(std::move(end)); };
  process_.OnRestart = [this](const StartReport& report) {
    active_ = false;
    try {
      TakeStartReport(report);
    } catch (const std::exception& failure) {
      restart_failure_ = failure.what();
    }
  };
}

void IsolatedEngine::Interrupt(int signal_number) noexcept {
  if (stop_pipe[1] >= 0) {
    const int saved_errno = errno;
    stop_signal = signal_number;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);
    errno = saved_errno;
  }
}

template <class Notify>
void IsolatedEngine::Guarded(Notify&& notify) {
  if (handler_failure_) return;
  try {
    notify();
  } catch (const std::exception& failure) {
    KeepHandlerFailure(failure.what());
  } catch (...) {
    KeepHandlerFailure("Unknown failure");
  }
}

void IsolatedEngine::KeepHandlerFailure(std::string message) {
  if (script_ == nullptr || handler_failure_) return;
  handler_failure_ = std::move(message);
  process_.Stop();
}

// --- Start and stop --------------------------------------------------------------------------

void IsolatedEngine::Start() {
  if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_pipe[0] = stop_pipe[1] = -1;
  }
  // A stop asked while no engine ran belongs to none of this engine's runs.
  DrainStopPipe();
  start_failure_.reset();
  const StartReport report = process_.Start(settings_);
  if (report.engine_process_ended) start_failure_ = report.failure;
  TakeStartReport(report);
}

bool IsolatedEngine::TakeStartReport(const StartReport& report) {
  try {
    for (const std::string& line : report.log_lines) events_.LogMessage(nullptr, line);
  } catch (...) {
    // As in process: a failure inside the runtime's start-up is absorbed, the engine stopped.
    if (report.started) process_.Shutdown();
    return false;
  }
  if (report.failure) throw Failure(*report.failure);
  if (!report.started) return false;
  try {
    events_.EngineStartup();
  } catch (...) {
    // A failing startup handler is absorbed: the engine stays stopped.
    process_.Shutdown();
    return false;
  }
  active_ = true;
  return true;
}

void IsolatedEngine::Stop() {
  // Counts as stopped however the shut-down ends; a failed one raises no notification.
  const ScopeGuard inactive([this] { active_ = false; });
  // A run still on is stopped; its end is raised first.
  const ShutdownReport report = process_.Shutdown();
  for (const std::string& line : report.log_lines) events_.LogMessage(nullptr, line);
  if (report.failure) throw Failure(*report.failure);
  events_.EngineShutdown();
}

void IsolatedEngine::RestartIfLost() {
  if (script_ != nullptr) return;
  // A start that the engine process did not live through is tried again at each run, so that
  // each says why it cannot run rather than running nothing.
  if (!active_ && start_failure_) {
    Start();
    return;
  }
  restart_failure_.reset();
  process_.RestartIfLost();
  if (restart_failure_) throw Failure(*std::exchange(restart_failure_, {}));
}

// --- Runs ------------------------------------------------------------------------------------

std::string IsolatedEngine::RunFile(TPHPScript& script, const std::string& path) {
  std::optional<TPHPRunEnd> end;
  script.waiting_ = &end;
  const ScopeGuard done([&script] { script.waiting_ = nullptr; });
  if (std::optional<TPHPRunEnd> now = BeginRunFile(script, path)) {
    end = std::move(now);
  } else {
    WaitRun(-1);
  }
  if (!end) throw Failure("The run did not end");
  if (end->Outcome != TPHPRunOutcome::roCompleted) throw Failure(RunEndMessage(*end));
  return std::move(end->Output);
}

std::optional<TPHPRunEnd> IsolatedEngine::BeginRunFile(TPHPScript& script,
                                                       const std::string& path) {
  if (script_ != nullptr) throw Failure("A script is already running");
  // As in process, a stopped engine runs nothing and gives no output.
  if (!active_) return TPHPRunEnd{};
  script_ = &script;
  // RunFile waits for the run and returns the output whole.
  script_output_.emplace(script, script.waiting_ == nullptr);
  handler_failure_.reset();
  restart_failure_.reset();
  bool begun = false;
  try {
    begun = process_.BeginRun(path, script.Variables, script.MaxExecutionTime.value_or(-1));
  } catch (...) {
    script_ = nullptr;
    throw;
  }
  if (begun) return std::nullopt;
  script_ = nullptr;
  if (restart_failure_) throw Failure(*std::exchange(restart_failure_, {}));
  return TPHPRunEnd{};
}

void IsolatedEngine::EndRun(TPHPRunEnd end) {
  TPHPScript* script = std::exchange(script_, nullptr);
  if (script == nullptr) return;
  if (handler_failure_) {
    end = {TPHPRunOutcome::roFailed, {}, *std::exchange(handler_failure_, {})};
  } else if (end.Outcome == TPHPRunOutcome::roCompleted) {
    end.Output = std::move(script_output_->collected.bytes);
  }
  script_output_.reset();
  script->peak_memory_ = end.PeakMemory;
  script->FinishRun(std::move(end));
}

void IsolatedEngine::WaitRun(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (process_.RunActive()) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      wait = static_cast<int>(left);
    }
    pollfd ready[2] = {{process_.EventDescriptor(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    poll(ready, stop_pipe[0] >= 0 ? 2 : 1, wait);
    if ((ready[1].revents & POLLIN) != 0) {
      DrainStopPipe();
      process_.Stop(stop_signal);
    }
    process_.Pump();
  }
}

}  // namespace kestrin

#pragma once

// The engine whose runtime runs in the engine process (engine_process.h), each run in a child of
// its own, while this process goes on: the host's side. A run's notifications and its end are
// raised from Pump, on the thread that calls it, as they arrive.

#include <optional>
#include <string>

#include "engine.h"
#include "engine_process.h"
#include "engine_settings.h"
#include "output_capture.h"

namespace kestrin {

class IsolatedEngine final : public Engine {
 public:
  // The settings are handed to the engine process at each start; the events are raised here.
  // `engine_process_path` empty: kestrin_php_engine beside the running executable.
  IsolatedEngine(const EngineSettings& settings, EngineEvents& events,
                 const std::string& engine_process_path);

  // Stops a WaitRun under way. Async-signal-safe.
  static void Interrupt(int signal_number) noexcept;

  void Start() override;
  void Stop() override;
  bool Active() const override { return active_; }
  // The runtime's version is the engine process's own.
  std::string RuntimeVersion() const override { return {}; }

  std::string RunFile(TPHPScript& script, const std::string& path) override;
  std::optional<TPHPRunEnd> BeginRunFile(TPHPScript& script, const std::string& path) override;
  bool RunActive() const override { return script_ != nullptr; }
  void StopRun(int signal_number) override { process_.Stop(signal_number); }

  int EventDescriptor() const override { return process_.EventDescriptor(); }
  void Pump() override { process_.Pump(); }
  void WaitRun(int timeout_ms) override;
  void RestartIfLost() override;

 private:
  // Hands the start's log lines and its notification on; false when it did not start.
  bool TakeStartReport(const StartReport& report);
  void EndRun(TPHPRunEnd end);
  // Raises a run's notification; one that fails stops the run, which then ends with that
  // failure, as RunFile throws it in process. What the stopped run still sends (the
  // interrupt's own diagnostic) is dropped, as in process nothing runs after the failure.
  template <class Notify>
  void Guarded(Notify&& notify);
  void KeepHandlerFailure(std::string message);

  const EngineSettings& settings_;
  EngineEvents& events_;
  EngineProcess process_;
  bool active_ = false;
  TPHPScript* script_ = nullptr;               // whose run is in progress
  std::optional<ScriptOutput> script_output_;  // the run's output, to its script
  // A notification handler failed during the run: the run is stopped and ends with it.
  std::optional<std::string> handler_failure_;
  // The engine process died and its start again failed so.
  std::optional<std::string> restart_failure_;
  // The last start failed as the engine process ended (StartReport::engine_process_ended).
  std::optional<std::string> start_failure_;
};

}  // namespace kestrin

#pragma once

// The PHP engine component: starts the embeddable PHP runtime, runs it under a SAPI of our own,
// and reports what happens inside it through four notifications. Every call into PHP lives in
// the bridge module (src/bridge), which the runtime's side loads after the runtime
// (in_process/php_runtime.h); this side holds no PHP headers, so the host starts even where the
// runtime is missing.
//
// Where the runtime runs is the setting Isolated, read at each start (engine.h): in this process
// (InProcessEngine), each run inside the call that asks for it; or in the engine process
// kestrin_php_engine (IsolatedEngine), each run in a child process of its own, while this
// process goes on. Then a run's notifications and its end are raised from Pump, on the thread
// that calls it, as they arrive; WaitRun pumps until the run has ended. The notifications,
// their order and their texts are the same either way.

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine.h"
#include "engine_settings.h"

namespace kestrin {

class TPHPScript;
class InProcessEngine;
class IsolatedEngine;

// The settings read when the engine starts are EngineSettings' (engine_settings.h).
class TPHPEngine : public EngineSettings, private EngineEvents {
 public:
  using EngineEvent = std::function<void(TPHPEngine& sender)>;
  // Sender is the script component whose script runs, or nullptr when none runs.
  using LogMessageEvent = std::function<void(TPHPScript* sender, const std::string& text)>;
  using ScriptErrorEvent =
      std::function<void(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                         const std::string& file_name, int line_no)>;

  TPHPEngine();
  ~TPHPEngine();
  TPHPEngine(const TPHPEngine&) = delete;
  TPHPEngine& operator=(const TPHPEngine&) = delete;

  // PHP 8.2 has no safe mode: read by nothing.
  bool SafeMode = false;
  bool SafeModeGid = false;
  // True: the runtime runs in the engine process, each run in a child of its own, so that a
  // script can neither end, freeze nor change this process.
  bool Isolated = false;
  // The engine process's executable; empty: kestrin_php_engine beside the running executable.
  std::string EngineProcessPath;

  EngineEvent OnEngineStartup;
  EngineEvent OnEngineShutdown;
  LogMessageEvent OnLogMessage;
  ScriptErrorEvent OnScriptError;

  // The runtime library's bare file name, fixed at build time ("libphp8.2.so").
  static const char* LibraryName();
  // The ceiling that MaxMemoryLimit gives: when 0, 1 GiB, or less where the machine's memory
  // or the runtime's stack is smaller (a recursion in C takes up to 8 bytes of stack for each
  // byte of memory); a setting above the stack's share is lowered to it too.
  std::size_t MemoryLimitCeiling() const;

  // Loads and starts the runtime, then raises OnEngineStartup; only then is the engine running.
  // Throws Failure("<library> not found") or Failure("Unable to link <entry point> function");
  // a failure inside the runtime's start-up or the startup handler is absorbed.
  void StartupEngine();
  // When running: shuts the runtime down, raises OnEngineShutdown, counts as stopped. A failed
  // shut-down is passed on without the notification. When stopped: does nothing.
  void ShutdownEngine();
  bool EngineActive() const { return engine_ != nullptr && engine_->Active(); }
  // The running runtime's PHP version ("8.2.36"); "" when the engine is not running.
  std::string RuntimeVersion() const;

  // Isolated runs. In process a run has ended when the call that began it returns: there is
  // nothing to wait for, EventDescriptor() is -1 and Pump and WaitRun do nothing.
  //
  // Readable whenever Pump has something to do; the same descriptor for the engine's life.
  int EventDescriptor() const;
  // Raises the notifications and the run's end that have arrived; never blocks.
  void Pump();
  // Pumps until the run in progress, if any, has ended, or for at most timeout_ms (-1: no
  // limit). A stop signal taken meanwhile (InterruptScript) stops it.
  void WaitRun(int timeout_ms = -1);
  // A run is in progress.
  bool RunActive() const;
  // Asks the run in progress to end: its script's interrupt by `signal_number`, named in the
  // diagnostic; isolated, what that does not end within the stop's grace (kStopGrace in
  // wire.h) is killed with every process it started, and the run ends as
  // stopped.
  void StopRun(int signal_number = SIGTERM);
  // Isolated: an engine process that died, or whose last start it did not live through, is
  // started again now, with its notifications, as the next run would. The start's failure is
  // passed on, and the engine counts as stopped.
  void RestartIfLost();

  // Asks the running script to end at its next safe point, with the diagnostic "The script was
  // interrupted by SIGTERM" (or the signal's name) through OnScriptError; with no script
  // running, the next one ends so at once. Isolated, a WaitRun under way stops its run.
  // Async-signal-safe: for the host's signal handlers.
  static void InterruptScript(int signal_number) noexcept;

 private:
  friend class TPHPScript;

  // Each notification is raised under notify_lock_, on the calling thread. None is ever raised
  // from inside another: a handler's StartupEngine or ShutdownEngine does nothing while either
  // is under way, and a handler can neither stop the engine nor run a script during a run.
  void EngineStartup() override;
  void EngineShutdown() override;
  void LogMessage(TPHPScript* sender, const std::string& text) override;
  void ScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                   const std::string& file_name, int line_no) override;

  bool starting_or_stopping_ = false;
  // Before the engines: one stopped by the destructor may still raise notifications.
  std::mutex notify_lock_;
  // Each made at its first start and kept for the engine's life; engine_ is the one the last
  // start chose.
  std::unique_ptr<InProcessEngine> in_process_;
  std::unique_ptr<IsolatedEngine> in_engine_process_;
  Engine* engine_ = nullptr;
};

}  // namespace kestrin

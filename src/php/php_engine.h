#pragma once

// The PHP engine component: starts the embeddable PHP runtime, runs it under a SAPI of our own,
// and reports what happens inside it through four notifications. Every call into PHP lives in
// the bridge module (src/bridge), which the engine loads after the runtime and reaches through
// its Runtime (php_runtime.h); this side holds no PHP headers, so the host starts even where the
// runtime is missing.
//
// Where the runtime runs is the setting Isolated: in this process, each run inside the call
// that asks for it; or in the engine process kestrin_php_engine (process/engine_process.h),
// each run in a child process of its own, while this process goes on. Then a run's
// notifications and its end are raised from Pump, on the thread that calls it, as they arrive;
// WaitRun pumps until the run has ended. The notifications, their order and their texts are
// the same either way.

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrin {

class TPHPScript;
class EngineProcess;
struct StartReport;
struct RunEnd;

// The kind of a diagnostic; the runtime's codes 1, 2, 4, ... 1024 map onto the values in order.
enum class TPHPErrorType {
  etError,
  etWarning,
  etParse,
  etNotice,
  etCoreError,
  etCoreWarning,
  etCompileError,
  etCompileWarning,
  etUserError,
  etUserWarning,
  etUserNotice,
  etUnknown,
};

TPHPErrorType PHPErrorTypeFromCode(int code);

class TPHPEngine {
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

  // Settings, read when the engine starts.
  bool HandleErrors = true;     // diagnostics reach OnScriptError
  bool RegisterGlobals = true;  // request variables also become globals of the script
  bool HTMLErrors = false;      // diagnostics are plain text
  bool SafeMode = false;        // PHP 8.2 has no safe mode: read by nothing
  bool SafeModeGid = false;
  int MaxInputTime = 0;        // the runtime's max_input_time
  std::string IniPath;         // empty: the runtime finds its php.ini the default way
  bool IgnoreIni = false;      // true: no php.ini and no scanned folder, as php -n
  std::string DLLFolder;       // empty: the runtime is loaded by its bare name
  bool ReportDLLError = true;  // false: a runtime that cannot be loaded leaves the engine
                               // stopped without a failure
  std::vector<std::pair<std::string, std::string>> Constants;  // name, value: defined for
                                                               // every script
  // The highest memory_limit in effect, in bytes; 0: automatic (see MemoryLimitCeiling()).
  // memory_limit -1 (unlimited) and larger values, from php.ini or ini_set(), mean this.
  std::size_t MaxMemoryLimit = 0;
  // Ini settings (name, value) for every run, as php-cli's -d name=value: read at start-up as
  // php.ini lines after the engine's own, so a later one wins and scripts see each through
  // ini_get(). A value that starts with neither a letter, a digit nor a quote is quoted, as
  // php-cli quotes it. A name that is empty or holds "=", or a line break or zero byte in
  // either, fails the start with Failure("Invalid ini setting <name>").
  std::vector<std::pair<std::string, std::string>> IniSettings;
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
  bool EngineActive() const { return active_; }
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
  // diagnostic; isolated, what that does not end within 1 s is killed with every process it
  // started, and the run ends as stopped.
  void StopRun(int signal_number = SIGTERM);
  // Isolated: an engine process that died is started again now, with its notifications, as
  // the next run would. The start's failure is passed on, and the engine counts as stopped.
  void RestartIfLost();

  // Asks the running script to end at its next safe point, with the diagnostic "The script was
  // interrupted by SIGTERM" (or the signal's name) through OnScriptError; with no script
  // running, the next one ends so at once. Isolated, a WaitRun under way stops its run.
  // Async-signal-safe: for the host's signal handlers.
  static void InterruptScript(int signal_number) noexcept;

  class Runtime;  // the engine's side of the bridge (php_runtime.h)

 private:
  friend class TPHPScript;
  struct Isolation;

  void StartupIsolated();
  void ShutdownIsolated();
  // Hands the start's log lines and its notification on; false when it did not start.
  bool TakeStartReport(const StartReport& report);
  // Begins the script's run in the engine process; its end comes through Pump.
  void BeginIsolatedRun(TPHPScript& script, const std::string& path);
  void EndIsolatedRun(const RunEnd& end);
  void KeepHandlerFailure(std::string message);

  // Each notification is raised under notify_lock_, on the calling thread. None is ever raised
  // from inside another: a handler's StartupEngine or ShutdownEngine does nothing while either
  // is under way, and a handler can neither stop the engine nor run a script during a run.
  void NotifyEngineStartup();
  void NotifyEngineShutdown();
  void NotifyLogMessage(TPHPScript* sender, const std::string& text);
  void NotifyScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                         const std::string& file_name, int line_no);
  // Running and able to take a request (false inside the shutdown notification).
  bool RuntimeReady() const;

  bool active_ = false;
  bool isolated_ = false;  // Isolated as the last start read it
  bool starting_or_stopping_ = false;
  // Before runtime_: a runtime stopped by the destructor may still raise notifications.
  std::mutex notify_lock_;
  std::unique_ptr<Runtime> runtime_;
  // Isolated: the engine process, made at the first start and kept for the engine's life.
  std::unique_ptr<Isolation> isolation_;
};

}  // namespace kestrin

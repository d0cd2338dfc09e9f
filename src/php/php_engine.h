#pragma once

// The PHP engine component: loads the embeddable PHP runtime when it starts, runs it under a
// SAPI of our own, and reports what happens inside it through four notifications. Every call
// into PHP lives in the bridge module (php_bridge.cpp), which the engine loads after the
// runtime; this side holds no PHP headers, so the host starts even where the runtime is missing.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrin {

class TPHPScript;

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
  bool SafeMode = false;
  bool SafeModeGid = false;
  int MaxInputTime = 0;         // the runtime's max_input_time
  std::string IniPath;          // empty: the runtime finds its php.ini the default way
  std::string DLLFolder;        // empty: the runtime is loaded by its bare name
  bool ReportDLLError = true;
  std::vector<std::pair<std::string, std::string>> Constants;  // name, value

  EngineEvent OnEngineStartup;
  EngineEvent OnEngineShutdown;
  LogMessageEvent OnLogMessage;
  ScriptErrorEvent OnScriptError;

  // The runtime library's bare file name, fixed at build time ("libphp8.2.so").
  static const char* LibraryName();

  // Loads and starts the runtime, then raises OnEngineStartup; only then is the engine running.
  // Throws Failure("<library> not found") or Failure("Unable to link <entry point> function");
  // a failure inside the runtime's start-up or the startup handler is absorbed.
  void StartupEngine();
  // When running: shuts the runtime down, raises OnEngineShutdown, counts as stopped. A failed
  // shut-down is passed on without the notification. When stopped: does nothing.
  void ShutdownEngine();
  bool EngineActive() const { return active_; }

 private:
  friend class TPHPScript;
  struct Runtime;

  bool active_ = false;
  std::unique_ptr<Runtime> runtime_;
  std::mutex notify_lock_;
};

}  // namespace kestrin

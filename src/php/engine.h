#pragma once

// The engine behind TPHPEngine: where its runtime runs. Two implement it, chosen by the setting
// Isolated when the engine starts:
//   InProcessEngine (in_process/)  the runtime in this process, each run inside the call that
//                                  asks for it; the engine process runs its runs with it too
//   IsolatedEngine (isolated/)     the runtime in the engine process kestrin_php_engine
//                                  (engine_process/), each run in a child of its own while this
//                                  process goes on; a run's notifications and its end come from
//                                  Pump, on the thread that calls it, as they arrive
// Either raises the same notifications, in the same order, through EngineEvents.

#include <csignal>
#include <optional>
#include <string>

namespace kestrin {

class TPHPScript;
struct TPHPRunEnd;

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

inline TPHPErrorType PHPErrorTypeFromCode(int code) {
  // The runtime's diagnostic codes are bits 0 to 10 in the order of TPHPErrorType.
  for (int bit = 0; bit < static_cast<int>(TPHPErrorType::etUnknown); ++bit) {
    if (code == (1 << bit)) return static_cast<TPHPErrorType>(bit);
  }
  return TPHPErrorType::etUnknown;
}

// Where an engine's notifications go: TPHPEngine's handlers in the host, the host's socket in
// the engine process. Sender is the script component whose script runs, or nullptr.
class EngineEvents {
 public:
  virtual void EngineStartup() = 0;
  virtual void EngineShutdown() = 0;
  virtual void LogMessage(TPHPScript* sender, const std::string& text) = 0;
  virtual void ScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                           const std::string& file_name, int line_no) = 0;

 protected:
  ~EngineEvents() = default;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Starts the runtime, raising the start's log lines, then EngineStartup; only then is the
  // engine active. Throws the start's failure ("<library> not found", ...); a failure inside the
  // runtime's start-up or the startup handler is absorbed, and the engine stays stopped.
  virtual void Start() = 0;
  // Throws when the engine cannot stop now (in process: under a running script's frames).
  virtual void CheckCanStop() const {}
  // Shuts the runtime down and raises EngineShutdown; counts as stopped however it ends. A failed
  // shut-down is passed on without the notification.
  virtual void Stop() = 0;
  virtual bool Active() const = 0;
  // The running runtime's PHP version; "" when it is not running.
  virtual std::string RuntimeVersion() const = 0;

  // TPHPScript::RunFile's run: its output, its failure thrown.
  virtual std::string RunFile(TPHPScript& script, const std::string& path) = 0;
  // TPHPScript::BeginRunFile's run: its end when it is over already, else none, and the end
  // comes through the script from Pump.
  virtual std::optional<TPHPRunEnd> BeginRunFile(TPHPScript& script, const std::string& path) = 0;
  virtual bool RunActive() const = 0;
  // Asks the run in progress to end: its script's interrupt by `signal_number`; isolated, what
  // that does not end within the stop's grace (kStopGrace in wire.h) is killed
  // with every process it started, and the run ends as stopped.
  virtual void StopRun(int signal_number) = 0;

  // In process a run has ended when the call that began it returns: nothing to wait for.
  virtual int EventDescriptor() const { return -1; }
  virtual void Pump() {}
  virtual void WaitRun(int /*timeout_ms*/) {}
  virtual void RestartIfLost() {}
};

}  // namespace kestrin

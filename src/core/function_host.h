#pragma once

// The core: the host's logic below the window, with no GUI library. FunctionHost starts and
// stops the PHP engine, writes the engine's log lines and runs a function into its pane; the
// window and the headless runner each give it a pane and call it. It is the core's one way into
// the PHP host components (src/php), which it owns.
//
// A run is begun (BeginRun) and ends when its script's end comes: at once when the engine runs
// in process, from Pump when its runs are isolated (TPHPEngine::Isolated). Run does both and
// waits. One run at a time.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_pane.h"
#include "php_engine.h"
#include "php_script.h"
#include "run_log.h"
#include "run_output.h"
#include "variable_line.h"

namespace kestrin {

// The real directory of the running executable, with a trailing "/".
std::string ExecutableDir();

// Rebuilds the variable list from the variable line: entry "result" first, then each
// assignment, each logged ("  $name = value"), or a skip line for an item without "=".
void AppendVariables(RunLog& log, TPHPVariables& variables, std::string_view variable_line);

// The variable line taken apart: its items (ParseVariableLine) and the log line of each.
struct ParsedVariableLine {
  std::vector<VariableItem> items;
  std::vector<std::string> log_lines;  // "  $name = value" or "  text -> skip"
};
ParsedVariableLine ParseVariables(std::string_view variable_line);
// AppendVariables from a line taken apart before.
void AppendVariables(RunLog& log, TPHPVariables& variables, const ParsedVariableLine& line);

// A diagnostic of the runtime during a run, as the engine reported it.
struct RunDiagnostic {
  TPHPErrorType type = TPHPErrorType::etUnknown;
  std::string message;
  std::string file_name;
  int line_no = 0;
};

// What one run did, for a host that reports runs in a form of its own; the log lines stay as
// they are. Kept until the next run starts.
struct RunRecord {
  std::string function_name;              // as given
  std::string script_path;                // empty when the run failed before it
  std::vector<TPHPVariable> variables;    // the list as handed to the script
  bool executed = false;                  // the script file ran and returned its output
  RunOutput output;                       // every byte of it
  std::optional<std::string> result;      // $result as read back; none if the run ended before
  std::vector<std::string> engine_lines;  // the "phpEngine: ..." lines written during the run
  std::vector<RunDiagnostic> diagnostics;
  std::optional<std::string> failure;              // the message of the "  x: " line
  std::chrono::steady_clock::duration duration{};  // of the script's run alone
  std::size_t peak_memory = 0;                     // bytes

  // Ended without a diagnostic and without a failure line.
  bool Clean() const { return executed && diagnostics.empty() && !failure; }
  // Empty again, as a new record is; the strings and lists keep their room for the next run
  // (the output is the host's to hand on).
  void Reset();
};

class FunctionHost {
 public:
  // Binds the engine's four notifications to the Log... writers below: the one place that binds
  // them (the window and the runner leave them so).
  explicit FunctionHost(LogPane& pane);
  FunctionHost(const FunctionHost&) = delete;
  FunctionHost& operator=(const FunctionHost&) = delete;

  // Sets AppDir and PhpDir, then starts the engine; a failed start is passed on.
  void Start();
  // Stops the engine; a failed stop is passed on.
  void Stop();
  // Begins a run of a function: "Append variables...", the variables, "Execute ...", then the
  // script. Its end writes the output and the value of $result, or a "  x: " line for a
  // failure inside the run, a run's process that ended ("  x: The PHP process ended: <how>")
  // or a stop ("  x: The run was stopped", after the output that came before it, if any), then
  // raises OnRunDone. Failures before the script
  // (while the variables are logged) are passed on, and no run is then on. Does nothing while
  // a run is on.
  void BeginRun(std::string_view function_name, std::string_view variable_line);
  // BeginRun, then waits for the end. False when it wrote a "  x: " line.
  bool Run(std::string_view function_name, std::string_view variable_line);
  // What the last run did (the one in progress, while a run is on).
  const RunRecord& LastRun() const { return last_run_; }
  // Asks the run in progress to end: its script's interrupt by `signal_number`, and, isolated,
  // a kill of what that does not end within the stop's grace (kStopGrace in
  // wire.h). A stop asked while the run is being begun
  // applies once it has.
  void StopRun(int signal_number = SIGTERM);
  // Raised when a run has ended and its lines are written; `ok`: without a "  x: " line.
  std::function<void(bool ok)> OnRunDone;
  // Raised with each piece of a run's output as it arrives, while the run is on (the log's
  // entry for the output comes at the run's end); a failure thrown ends the run with it.
  std::function<void(std::string_view bytes)> OnOutput;

  // The engine's descriptor to watch (-1 in process) and what to call when it is readable.
  int EventDescriptor() const { return engine_.EventDescriptor(); }
  void Pump() { engine_.Pump(); }

  // The engine's lines in the run log.
  void LogEngineStartup();
  void LogEngineShutdown();
  void LogEngineMessage(std::string_view text);
  void LogScriptError(std::string_view text, TPHPErrorType type, std::string_view file_name,
                      int line_no);

  void AddLog(std::string_view message) { log_.AddLog(message); }

  const std::string& AppDir() const { return app_dir_; }
  const std::string& PhpDir() const { return php_dir_; }
  // Another function folder (the --php-dir of either program); a "/" is added where missing,
  // and an empty one stays empty (names relative to the current directory).
  void SetPhpDir(std::string php_dir);

  TPHPEngine& PHPEngine() { return engine_; }
  TPHPScript& php() { return script_; }
  // From BeginRun until the run's end has been written.
  bool RunInProgress() const { return run_on_; }

  // Asks the running script, whichever host runs it, to end (the engine's InterruptScript).
  // Async-signal-safe: for the stop signals' handlers.
  static void InterruptRun(int signal_number) noexcept;

 private:
  void LogRunEnd(TPHPRunEnd end);
  // The run's output as its "  ... -> " entry.
  void LogOutput();
  // Keeps a piece of the run's output and hands it on.
  void TakeOutput(std::string_view bytes);
  // Moves an output that the pane took in place back into a file of the host's.
  void UnplaceOutput();
  // The "  x: " line of a failure inside the run, kept in the run's record too.
  void LogFailure(std::string message);
  void FinishRun(bool ok);

  RunLog log_;
  TPHPEngine engine_;
  TPHPScript script_{engine_};
  std::string app_dir_;
  std::string php_dir_;
  bool run_on_ = false;
  bool run_ok_ = false;
  int stop_asked_ = 0;  // the signal of a stop asked before the script's run had begun
  RunRecord last_run_;
  RunOutput output_;          // of the run in progress
  bool place_tried_ = false;  // the pane was asked to take this run's output in place
  // The last variable line and its items: a run with the same line (kestrin_run --repeat, the
  // window's "start" again) does not parse it again.
  std::optional<std::string> parsed_line_;  // none while parsed_ matches no line
  ParsedVariableLine parsed_;
  std::chrono::steady_clock::time_point run_started_;
};

}  // namespace kestrin

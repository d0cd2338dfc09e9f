#pragma once

// The core: the host's logic below the window, with no GUI library. FunctionHost starts and
// stops the PHP engine, writes the engine's log lines and runs a function into its pane; the
// window and the headless runner each give it a pane and call it. It is the core's one way into
// the PHP host components (src/php), which it owns.

#include <string>
#include <string_view>

#include "log_pane.h"
#include "php_engine.h"
#include "php_script.h"
#include "run_log.h"

namespace kestrin {

// The real directory of the running executable, with a trailing "/".
std::string ExecutableDir();

// Rebuilds the variable list from the variable line: entry "result" first, then each
// assignment, each logged ("  $name = value"), or a skip line for an item without "=".
void AppendVariables(RunLog& log, TPHPVariables& variables, std::string_view variable_line);

class FunctionHost {
 public:
  // Binds the engine's four notifications to the Log... writers below.
  explicit FunctionHost(LogPane& pane);
  FunctionHost(const FunctionHost&) = delete;
  FunctionHost& operator=(const FunctionHost&) = delete;

  // Sets AppDir and PhpDir, then starts the engine; a failed start is passed on.
  void Start();
  // Stops the engine; a failed stop is passed on.
  void Stop();
  // Runs a function once. Failures inside the run itself become a "  x: " line and make it
  // return false; failures before it (while the variables are logged) are passed on.
  bool Run(std::string_view function_name, std::string_view variable_line);

  // The engine's lines in the run log.
  void LogEngineStartup();
  void LogEngineShutdown();
  void LogEngineMessage(std::string_view text);
  void LogScriptError(std::string_view text, int line_no);

  void AddLog(std::string_view message) { log_.AddLog(message); }

  const std::string& AppDir() const { return app_dir_; }
  const std::string& PhpDir() const { return php_dir_; }
  // The headless runner's --php-dir; the window keeps the one Start sets.
  void SetPhpDir(std::string php_dir) { php_dir_ = std::move(php_dir); }

  TPHPEngine& PHPEngine() { return engine_; }
  TPHPScript& php() { return script_; }
  // True while Run is on the stack.
  bool RunInProgress() const { return run_depth_ > 0; }

  // Asks the running script, whichever host runs it, to end (the engine's InterruptScript).
  // Async-signal-safe: for the stop signals' handlers.
  static void InterruptRun(int signal_number) noexcept;

 private:
  RunLog log_;
  TPHPEngine engine_;
  TPHPScript script_{engine_};
  std::string app_dir_;
  std::string php_dir_;
  int run_depth_ = 0;
};

}  // namespace kestrin

#pragma once

// The host's logic below the window: start-up and shut-down of the engine, the function run
// behind the start button, and the run-log lines for the engine's notifications. The window and
// the headless runner each give it a pane and call these handlers; it needs no GUI library.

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
  explicit FunctionHost(LogPane& pane);
  FunctionHost(const FunctionHost&) = delete;
  FunctionHost& operator=(const FunctionHost&) = delete;

  // Sets AppDir and PhpDir, then starts the engine; a failed start is passed on.
  void FormCreate();
  // Stops the engine; a failed stop is passed on.
  void FormDestroy();
  // The function run. Failures inside the run itself become a "  x: " line and make it return
  // false; failures before it (while the variables are logged) are passed on.
  bool butStartClick(std::string_view function_name, std::string_view variable_line);

  void PHPEngineEngineStartup(TPHPEngine& sender);
  void PHPEngineEngineShutdown(TPHPEngine& sender);
  void PHPEngineLogMessage(TPHPScript* sender, const std::string& text);
  void PHPEngineScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                            const std::string& file_name, int line_no);

  void AddLog(std::string_view message) { log_.AddLog(message); }
  void AddLogFmt(std::string_view format, std::initializer_list<LogArg> args) {
    log_.AddLogFmt(format, args);
  }

  const std::string& AppDir() const { return app_dir_; }
  const std::string& PhpDir() const { return php_dir_; }
  // The headless runner's --php-dir; the window keeps the one FormCreate sets.
  void SetPhpDir(std::string php_dir) { php_dir_ = std::move(php_dir); }

  TPHPEngine& PHPEngine() { return engine_; }
  TPHPScript& php() { return script_; }
  // True while butStartClick is on the stack.
  bool RunInProgress() const { return run_depth_ > 0; }

 private:
  RunLog log_;
  TPHPEngine engine_;
  TPHPScript script_{engine_};
  std::string app_dir_;
  std::string php_dir_;
  int run_depth_ = 0;
};

}  // namespace kestrin

#include "function_host.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "failure.h"
#include "variable_line.h"

namespace kestrin {

std::string ExecutableDir() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw Failure(std::string("Cannot find the executable: ") + strerror(errno));
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      return path.substr(0, path.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void AppendVariables(RunLog& log, TPHPVariables& variables, std::string_view variable_line) {
  variables.Clear();
  variables.Add().Name = "result";
  for (const VariableItem& item : ParseVariableLine(variable_line)) {
    if (!item.is_assignment) {
      log.AddLogFmt("  %s -> skip", {item.text});
      continue;
    }
    TPHPVariable& variable = variables.Add();
    variable.Name = item.name;
    variable.Value = item.value;
    log.AddLogFmt("  $%s = %s", {variable.Name, variable.Value});
  }
}

FunctionHost::FunctionHost(LogPane& pane) : log_(pane) {
  engine_.OnEngineStartup = [this](TPHPEngine&) { LogEngineStartup(); };
  engine_.OnEngineShutdown = [this](TPHPEngine&) { LogEngineShutdown(); };
  engine_.OnLogMessage = [this](TPHPScript*, const std::string& text) { LogEngineMessage(text); };
  engine_.OnScriptError = [this](TPHPScript*, const std::string& text, TPHPErrorType,
                                 const std::string&,
                                 int line_no) { LogScriptError(text, line_no); };
  script_.OnRunEnd = [this](TPHPScript&, const TPHPRunEnd& end) {
    bool ok = false;
    try {
      LogRunEnd(end);
      ok = end.Outcome == TPHPRunOutcome::roCompleted;
    } catch (const std::exception& failure) {
      log_.AddLogFmt("  x: %s", {failure.what()});
    } catch (...) {
      log_.AddLog("  x: Unknown failure");
    }
    FinishRun(ok);
  };
}

void FunctionHost::Start() {
  app_dir_ = ExecutableDir();
  php_dir_ = app_dir_ + "php/";
  engine_.StartupEngine();
}

void FunctionHost::Stop() {
  engine_.ShutdownEngine();
}

void FunctionHost::BeginRun(std::string_view function_name, std::string_view variable_line) {
  if (run_on_) return;
  // An engine process that died starts again before the run, with its startup line.
  engine_.RestartIfLost();
  run_on_ = true;
  stop_asked_ = 0;
  try {
    log_.AddLog("Append variables...");
    AppendVariables(log_, script_.Variables, variable_line);
    log_.AddLog("Execute ...");
  } catch (...) {
    run_on_ = false;
    throw;
  }

  try {
    const std::string path = php_dir_ + std::string(TrimControl(function_name)) + ".php";
    script_.BeginRunFile(path);
    if (run_on_ && stop_asked_ != 0) engine_.StopRun(stop_asked_);
  } catch (const std::exception& failure) {
    log_.AddLogFmt("  x: %s", {failure.what()});
    FinishRun(false);
  } catch (...) {
    log_.AddLog("  x: Unknown failure");
    FinishRun(false);
  }
}

bool FunctionHost::Run(std::string_view function_name, std::string_view variable_line) {
  if (run_on_) return false;
  BeginRun(function_name, variable_line);
  engine_.WaitRun();
  return !run_on_ && run_ok_;
}

void FunctionHost::StopRun(int signal_number) {
  if (!run_on_) return;
  if (engine_.RunActive()) {
    engine_.StopRun(signal_number);
  } else {
    stop_asked_ = signal_number;
  }
}

void FunctionHost::LogRunEnd(const TPHPRunEnd& end) {
  if (end.Outcome != TPHPRunOutcome::roCompleted) {
    log_.AddLogFmt("  x: %s", {RunEndMessage(end)});
    return;
  }
  log_.AddLogFmt("  ... -> %s", {end.Output});
  log_.AddLog("Get $result ...");
  // Entry 0 is always "result", so the look-up finds it.
  log_.AddLogFmt("  ... -> %s", {script_.Variables.ByName("result")->Value});
}

void FunctionHost::FinishRun(bool ok) {
  if (!run_on_) return;
  run_on_ = false;
  run_ok_ = ok;
  if (OnRunDone) OnRunDone(ok);
}

void FunctionHost::LogEngineStartup() {
  log_.AddLog("phpEngine: startup");
}

void FunctionHost::LogEngineShutdown() {
  log_.AddLog("phpEngine: shutdown");
}

void FunctionHost::LogEngineMessage(std::string_view text) {
  log_.AddLogFmt("phpEngine: %s", {text});
}

void FunctionHost::LogScriptError(std::string_view text, int line_no) {
  log_.AddLogFmt("phpEngine: %s at line %d", {text, std::int64_t{line_no}});
}

void FunctionHost::InterruptRun(int signal_number) noexcept {
  TPHPEngine::InterruptScript(signal_number);
}

}  // namespace kestrin

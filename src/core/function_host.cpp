/*
 * Runs one function at a time and keeps the log and the run's record in step. BeginRun logs the
 * variables and hands the script to the engine; output pieces then gather in output_ until the end
 * callback moves them into last_run_, writes the closing lines and clears run_on_. That flag gates
 * the rest: a second begin is ignored while it is set, and engine lines enter the record only
 * under it. Failures while the variables are logged reach the caller, while later ones become a
 * log line and a finished run.
 */
#include "function_host.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "failure.h"
#include "variable_line.h"

namespace kestrin {

std::string ExecutableDir() {
  std::vector<char> buffer(4096);
  // readlink cuts a long path silently and adds no terminating zero, so a result that fills the
  // buffer may be incomplete and is read again at twice the size. Only a length below the buffer's
  // is taken as the whole path.
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw Failure(std::string("Cannot find the executable: ") + strerror(errno));
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      // Keeps the last slash: "/opt/app/host" gives "/opt/app/".
      return path.substr(0, path.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void AppendVariables(RunLog& log, TPHPVariables& variables, std::string_view variable_line) {
  AppendVariables(log, variables, ParseVariables(variable_line));
}

ParsedVariableLine ParseVariables(std::string_view variable_line) {
  ParsedVariableLine parsed{ParseVariableLine(variable_line), {}};
  parsed.log_lines.reserve(parsed.items.size());
  for (const VariableItem& item : parsed.items) {
    parsed.log_lines.push_back(item.is_assignment ? FormatLog("  $%s = %s", {item.name, item.value})
                                                  : FormatLog("  %s -> skip", {item.text}));
  }
  return parsed;
}

void AppendVariables(RunLog& log, TPHPVariables& variables, const ParsedVariableLine& line) {
  variables.Clear();
  variables.Add().Name = "result";
  // Items and log_lines run in parallel, one line per item, so a skipped item still logs its line
  // but adds no variable.
  for (std::size_t i = 0; i < line.items.size(); ++i) {
    const VariableItem& item = line.items[i];
    if (item.is_assignment) {
      TPHPVariable& variable = variables.Add();
      variable.Name = item.name;
      variable.Value = item.value;
    }
    log.AddLog(line.log_lines[i]);
  }
}

FunctionHost::FunctionHost(LogPane& pane) : log_(pane) {
  engine_.OnEngineStartup = [this](TPHPEngine&) { LogEngineStartup(); };
  engine_.OnEngineShutdown = [this](TPHPEngine&) { LogEngineShutdown(); };
  engine_.OnLogMessage = [this](TPHPScript*, const std::string& text) { LogEngineMessage(text); };
  engine_.OnScriptError = [this](TPHPScript*, const std::string& text, TPHPErrorType type,
                                 const std::string& file_name,
                                 int line_no) { LogScriptError(text, type, file_name, line_no); };
  script_.OnOutput = [this](TPHPScript&, std::string_view bytes) { TakeOutput(bytes); };
  // Both catches lead on to FinishRun, so a failure while the end is being logged doesn't leave
  // the run marked as on.
  script_.OnRunEnd = [this](TPHPScript&, TPHPRunEnd end) {
    bool ok = false;
    try {
      ok = end.Outcome == TPHPRunOutcome::roCompleted;
      LogRunEnd(std::move(end));
    } catch (const std::exception& failure) {
      LogFailure(failure.what());
    } catch (...) {
      LogFailure("Unknown failure");
    }
    FinishRun(ok);
  };
}

void FunctionHost::Start() {
  app_dir_ = ExecutableDir();
  // Start sets the default folder unconditionally, so a SetPhpDir call has to come after it to
  // last.
  php_dir_ = app_dir_ + "php/";
  engine_.StartupEngine();
}

void FunctionHost::Stop() {
  engine_.ShutdownEngine();
}

void FunctionHost::SetPhpDir(std::string php_dir) {
  if (!php_dir.empty() && php_dir.back() != '/') php_dir += '/';
  php_dir_ = std::move(php_dir);
}

void RunRecord::Reset() {
  function_name.clear();
  script_path.clear();
  variables.clear();
  executed = false;
  result.reset();
  engine_lines.clear();
  diagnostics.clear();
  failure.reset();
  duration = {};
  peak_memory = 0;
}

void FunctionHost::BeginRun(std::string_view function_name, std::string_view variable_line) {
  if (run_on_) return;
  RunRecord& run = last_run_;
  // Reset leaves the output alone, so it is moved out first and passed to StartOver for the new
  // run.
  RunOutput spent = std::move(run.output);
  run.Reset();
  output_.StartOver(std::move(spent));
  place_tried_ = false;
  run.function_name = function_name;
  // An engine process that died starts again before the run, with its startup line; one whose
  // start fails is reported, and nothing runs.
  engine_.RestartIfLost();
  // Set only after the restart: a startup failure leaves no run on, and messages logged during the
  // restart stay out of this run's record.
  run_on_ = true;
  stop_asked_ = 0;
  try {
    const RunLog::Batch batch(log_);
    log_.AddLog("Append variables...");
    if (parsed_line_ != variable_line) {
      // Cleared before parsing, so that a parse that throws cannot leave the old line matched with
      // items that are no longer its own.
      parsed_line_.reset();
      parsed_ = ParseVariables(variable_line);
      parsed_line_.emplace(variable_line);
    }
    AppendVariables(log_, script_.Variables, parsed_);
    run.variables.assign(script_.Variables.begin(), script_.Variables.end());
    log_.AddLog("Execute ...");
  } catch (...) {
    run_on_ = false;
    throw;
  }

  try {
    run.script_path.append(php_dir_).append(TrimControl(function_name)).append(".php");
    run_started_ = std::chrono::steady_clock::now();
    script_.BeginRunFile(run.script_path);
    // In process, the script may already have ended inside BeginRunFile; run_on_ is then false and
    // the pending stop is dropped.
    if (run_on_ && stop_asked_ != 0) engine_.StopRun(stop_asked_);
  } catch (const std::exception& failure) {
    LogFailure(failure.what());
    FinishRun(false);
  } catch (...) {
    LogFailure("Unknown failure");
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
  // Before the engine has an active run there is nothing to interrupt, so the signal is stored and
  // BeginRun applies it after starting the script.
  if (engine_.RunActive()) {
    engine_.StopRun(signal_number);
  } else {
    stop_asked_ = signal_number;
  }
}

void FunctionHost::LogRunEnd(TPHPRunEnd end) {
  const RunLog::Batch batch(log_);
  RunRecord& run = last_run_;
  run.duration = std::chrono::steady_clock::now() - run_started_;
  run.peak_memory = script_.PeakMemory();
  // Moved before any line is logged, because LogOutput and the record's readers take the output
  // from last_run_.
  run.output = std::move(output_);
  if (end.Outcome != TPHPRunOutcome::roCompleted) {
    // A run that was stopped, or whose process died, keeps what the script printed before its
    // end: the window showed that output as it came.
    const bool script_ended =
        end.Outcome == TPHPRunOutcome::roStopped || end.Outcome == TPHPRunOutcome::roDied;
    if (script_ended && run.output.Size() > 0) LogOutput();
    LogFailure(RunEndMessage(end));
    return;
  }
  run.executed = true;
  LogOutput();
  log_.AddLog("Get $result ...");
  // Entry 0 is always "result", so the look-up finds it.
  run.result = script_.Variables.ByName("result")->Value;
  log_.AddLogFmt("  ... -> %s", {*run.result});
}

void FunctionHost::LogOutput() {
  RunOutput& output = last_run_.output;
  // A placed output is already in the pane's file: it is flushed first, then the entry is closed
  // with its final length. Otherwise it is appended from its own file or from memory.
  if (output.Placed()) {
    output.Flush();
    log_.EndPlacedEntry(output.Size());
  } else if (output.InFile()) {
    log_.AddLogWithFile("  ... -> ", output.File(output.Size()));
  } else {
    log_.AddLogFmt("  ... -> %s", {output.Memory()});
  }
}

void FunctionHost::TakeOutput(std::string_view bytes) {
  // Past what is kept as a string, the output goes where its entry will stand if the pane takes
  // it there: written once, as it comes. A line that comes before the entry is due moves it
  // out again, for the rest of the run.
  if (!place_tried_ && output_.Size() + bytes.size() > RunOutput::kSmall) {
    // Set before asking, so a pane that declines is not asked again for each later piece.
    place_tried_ = true;
    if (const std::optional<EntryPlace> place =
            log_.PlaceEntry("  ... -> ", [this] { UnplaceOutput(); })) {
      output_.Place(place->fd, place->at);
    }
  }
  // Kept before OnOutput is called, so a listener that throws does not lose the piece.
  output_.Append(bytes);
  if (OnOutput) OnOutput(bytes);
}

void FunctionHost::UnplaceOutput() {
  // The run's end moves the output into the run's record.
  output_.Unplace();
  last_run_.output.Unplace();
}

void FunctionHost::LogFailure(std::string message) {
  last_run_.failure = std::move(message);
  log_.AddLogFmt("  x: %s", {*last_run_.failure});
}

void FunctionHost::FinishRun(bool ok) {
  // Makes a second finish harmless, as when BeginRunFile throws after the end callback has already
  // closed the run.
  if (!run_on_) return;
  // Cleared before OnRunDone, so the handler sees no run in progress.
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
  std::string line = FormatLog("phpEngine: %s", {text});
  log_.AddLog(line);
  if (RunInProgress()) last_run_.engine_lines.push_back(std::move(line));
}

void FunctionHost::LogScriptError(std::string_view text, TPHPErrorType type,
                                  std::string_view file_name, int line_no) {
  std::string line = FormatLog("phpEngine: %s at line %d", {text, std::int64_t{line_no}});
  log_.AddLog(line);
  if (!RunInProgress()) return;
  last_run_.engine_lines.push_back(std::move(line));
  last_run_.diagnostics.push_back({type, std::string(text), std::string(file_name), line_no});
}

// Static and without use of any host's state, so a signal handler needs no FunctionHost to call
// it.
void FunctionHost::InterruptRun(int signal_number) noexcept {
  TPHPEngine::InterruptScript(signal_number);
}

}  // namespace kestrin

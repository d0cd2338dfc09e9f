/*
 * Takes a script path to its end in one of two ways, picked by the engine's isolated_ flag. In
 * process, the path is checked, the runtime runs it within the call and the result is built here.
 * Isolated, the engine is only told to begin, and the end comes back later through FinishRun.
 * There waiting_ decides who gets it: a RunFile blocked in WaitRun, or else OnRunEnd.
 */
#include "php_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "failure.h"
#include "php_engine.h"
#include "php_runtime.h"
#include "scope_guard.h"

namespace kestrin {

namespace {

// What would keep the runtime from opening the script, said before anything runs: a file that
// is missing or a directory, one that is not a regular file (a pipe would never end), or one the
// host may not read. The runtime then opens it by its path, as OPcache needs it.
void CheckScriptFile(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) {
    const int error = errno;
    // A loop of links, an overlong name or a file used as a directory leads to no file either, so
    // these share the message of a missing one.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) {
      throw Failure("File " + path + " does not exists");
    }
    throw Failure("File " + path + " cannot be opened: " + std::strerror(error));
  }
  if (S_ISDIR(file.st_mode)) throw Failure("File " + path + " does not exists");
  if (!S_ISREG(file.st_mode)) throw Failure("File " + path + " is not a regular file");
  // AT_EACCESS asks with the effective user and group, as opening the file will; the plain check
  // would use the real ones.
  if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    throw Failure("File " + path + " cannot be opened: " + std::strerror(errno));
  }
}

}  // namespace

TPHPVariable* TPHPVariables::ByName(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (TPHPVariable& variable : items_) {
    if (variable.Name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = lower(variable.Name[i]) == lower(name[i]);
    }
    if (same) return &variable;
  }
  return nullptr;
}

std::string RunEndMessage(const TPHPRunEnd& end) {
  switch (end.Outcome) {
    case TPHPRunOutcome::roCompleted:
      return {};
    case TPHPRunOutcome::roFailed:
      return end.Message;
    case TPHPRunOutcome::roDied:
      return "The PHP process ended: " + end.Message;
    case TPHPRunOutcome::roStopped:
      return "The run was stopped";
  }
  return end.Message;
}

std::string TPHPScript::RunFile(const std::string& path) {
  peak_memory_ = 0;
  if (engine_.isolated_) {
    std::optional<TPHPRunEnd> end;
    waiting_ = &end;
    // Cleared on every way out, a throw included; otherwise a later end would be written into a
    // local that is gone.
    const ScopeGuard done([this] { waiting_ = nullptr; });
    engine_.BeginIsolatedRun(*this, path);
    engine_.WaitRun();
    // An empty optional means that the wait returned without FinishRun, which is different from a
    // completed run with no output.
    if (!end) throw Failure("The run did not end");
    if (end->Outcome != TPHPRunOutcome::roCompleted) throw Failure(RunEndMessage(*end));
    return std::move(end->Output);
  }
  return RunInProcess(path).bytes;
}

OutputCapture TPHPScript::RunInProcess(const std::string& path) {
  peak_memory_ = 0;
  if (!engine_.RuntimeReady()) return {};
  // stat takes a C string and would stop at the zero byte: for "a\0b" it would check the file "a".
  if (path.find('\0') != std::string::npos) {
    std::string shown;
    for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw Failure("File name " + shown + " contains a zero byte");
  }
  CheckScriptFile(path);
  return engine_.runtime_->Run(*this, path, peak_memory_);
}

void TPHPScript::BeginRunFile(const std::string& path) {
  if (engine_.isolated_) {
    engine_.BeginIsolatedRun(*this, path);
    return;
  }
  TPHPRunEnd end;
  try {
    OutputCapture output = RunInProcess(path);
    end.Output = std::move(output.bytes);
    end.OutputZero = output.first_zero;
  } catch (const std::exception& failure) {
    // In process a failure becomes an end like any other, so the caller of BeginRunFile learns of
    // it through OnRunEnd and not by a throw.
    end = {TPHPRunOutcome::roFailed, {}, failure.what()};
  } catch (...) {
    end = {TPHPRunOutcome::roFailed, {}, "Unknown failure"};
  }
  FinishRun(std::move(end));
}

std::string TPHPScript::TakeOutput() {
  return engine_.runtime_ ? engine_.runtime_->TakeOutput() : std::string();
}

void TPHPScript::FinishRun(TPHPRunEnd end) {
  // In process the runtime was handed peak_memory_ itself and end.PeakMemory is still 0, so
  // copying it would wipe the figure.
  if (engine_.isolated_) peak_memory_ = end.PeakMemory;
  if (waiting_ != nullptr) {
    *waiting_ = std::move(end);
  } else if (OnRunEnd) {
    // Nothing of this object is touched after the handler, which may already have begun the next
    // run.
    OnRunEnd(*this, std::move(end));
  }
}

}  // namespace kestrin

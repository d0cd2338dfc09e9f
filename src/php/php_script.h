#pragma once

// The script component: holds the variable list and runs one script file per call as one
// request of the engine's runtime, waiting for its end (RunFile) or not (BeginRunFile).

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

class TPHPEngine;
class InProcessEngine;
class IsolatedEngine;

struct TPHPVariable {
  std::string Name;
  std::string Value;
};

// The ordered variable list. References returned by Add stay valid until Clear.
class TPHPVariables {
 public:
  void Clear() { items_.clear(); }
  TPHPVariable& Add() { return items_.emplace_back(); }
  // The first entry whose Name equals name, ignoring the case of A to Z; nullptr if none.
  TPHPVariable* ByName(std::string_view name);

  std::size_t Count() const { return items_.size(); }
  TPHPVariable& operator[](std::size_t index) { return items_[index]; }
  const TPHPVariable& operator[](std::size_t index) const { return items_[index]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::deque<TPHPVariable> items_;
};

enum class TPHPRequestType { prtGet, prtPost };

// How a run ended.
enum class TPHPRunOutcome {
  roCompleted,  // the request ran; Output holds exactly the bytes it wrote (none with OnOutput)
  roFailed,     // Message: the failure that RunFile throws (a missing file, a failing handler)
  roDied,       // isolated: the run's process ended on its own; Message says how
  roStopped,    // isolated: a stop killed the run's process
};

struct TPHPRunEnd {
  TPHPRunOutcome Outcome = TPHPRunOutcome::roCompleted;
  std::string Output;
  std::string Message;
  std::size_t PeakMemory = 0;  // roCompleted: the request's peak when its script ended
};

// What a run that did not complete gives as its failure: the message of roFailed, "The PHP
// process ended: <how>" or "The run was stopped"; empty for roCompleted.
std::string RunEndMessage(const TPHPRunEnd& end);

class TPHPScript {
 public:
  explicit TPHPScript(TPHPEngine& engine) : engine_(engine) {}
  TPHPScript(const TPHPScript&) = delete;
  TPHPScript& operator=(const TPHPScript&) = delete;

  // The end of a run that BeginRunFile began. The handler may begin the next run.
  std::function<void(TPHPScript& sender, TPHPRunEnd end)> OnRunEnd;
  // Where set, the output of a run that BeginRunFile began comes here as the script writes it
  // (in process at each write, isolated as each piece arrives, on the thread that pumps), and
  // the run's end gives none; a failure thrown ends the run with it, as a notification's does.
  // RunFile returns its output whole either way.
  std::function<void(TPHPScript& sender, std::string_view bytes)> OnOutput;

  TPHPVariables Variables;
  // The run's time limit in seconds (0: none), in place of the runtime's max_execution_time;
  // not set: the runtime's own holds (none, or what IniSettings give it, as under php-cli).
  std::optional<int> MaxExecutionTime;
  TPHPRequestType RequestType = TPHPRequestType::prtGet;  // every run is a GET request

  // Runs the file at path as one request and returns its output, exactly the bytes written.
  // Returns "" at once when the engine is not running. Before anything runs it throws
  // Failure("File <path> does not exists") for a missing file or a directory, and a Failure
  // with a clear message for a path with a zero byte in it, a file it cannot open, or one that
  // is not a regular file (a pipe would never end). After the run each entry that names a
  // global of the script holds that global's value as a string (an array gives "Array"; an
  // entry whose global cannot be converted keeps its value). A failing notification handler
  // ends the run and its failure is thrown here; a failure of the runtime itself gives "".
  // Isolated, the run's process ending on its own or stopped throws Failure("The PHP process
  // ended: <how>") or Failure("The run was stopped").
  std::string RunFile(const std::string& path);
  // Begins the same run and returns; its end comes through OnRunEnd, with a failure of RunFile
  // as roFailed. In process the run has ended, and OnRunEnd been raised, when this returns;
  // isolated it ends in the engine's Pump. One run at a time.
  void BeginRunFile(const std::string& path);

  // The peak of the request's memory when the last run's script ended (PHP's
  // memory_get_peak_usage()), in bytes; 0 when nothing ran.
  std::size_t PeakMemory() const { return peak_memory_; }

 private:
  friend class InProcessEngine;
  friend class IsolatedEngine;
  // Hands the end of a begun run to a RunFile waiting for it, else to OnRunEnd.
  void FinishRun(TPHPRunEnd end);

  TPHPEngine& engine_;
  std::size_t peak_memory_ = 0;
  std::optional<TPHPRunEnd>* waiting_ = nullptr;
};

}  // namespace kestrin

#pragma once

// Where a run's output goes as the script writes it (OutputSink), and a run's output as it is
// collected, piece by piece (OutputCapture): in this process from the runtime, or from the
// engine process for an isolated run.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin {

class TPHPScript;

class OutputSink {
 public:
  // Takes a piece of output as the script writes it. A failure thrown drops the rest of the
  // run's output and ends the run with it.
  virtual void Write(std::string_view piece) = 0;
  // The script asked for what it wrote so far to be shown now (flush()): a sink that gathers
  // writes passes them on. Throws as Write does.
  virtual void Flush() {}

 protected:
  ~OutputSink() = default;
};

struct OutputCapture final : OutputSink {
  // Appends a piece. Throws std::bad_alloc; what was collected before stays.
  void Append(std::string_view piece);
  // Append, and where memory runs out, the output given back and a Failure that says so.
  void Write(std::string_view piece) override;

  std::string bytes;
};

// A script component's run: its output goes to its OnOutput as it comes where that is set and
// the run was begun (BeginRunFile), and is collected for the run's end or RunFile where not.
class ScriptOutput final : public OutputSink {
 public:
  ScriptOutput(TPHPScript& script, bool begun);
  void Write(std::string_view piece) override;

  OutputCapture collected;

 private:
  TPHPScript* streamed_to_;  // none: collected
};

}  // namespace kestrin

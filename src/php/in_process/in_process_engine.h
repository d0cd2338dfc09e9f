#pragma once

// The engine whose runtime runs in this process: the host's, when its runs are not isolated,
// and the engine process's, whose children each run one request with it. Each run happens
// inside the call that asks for it, on the calling thread.

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "engine.h"
#include "engine_settings.h"
#include "output_capture.h"

namespace kestrin {

class Runtime;
class TPHPVariables;

// The runtime library's bare file name, fixed at build time ("libphp8.2.so").
const char* RuntimeLibraryName();

// The memory_limit ceiling that a MaxMemoryLimit setting gives in this process: when 0, 1 GiB,
// or a tenth of the machine's memory where that is less; never above the runtime stack's share.
std::size_t MemoryLimitCeiling(std::size_t max_memory_limit);

class InProcessEngine final : public Engine {
 public:
  // The settings are read at the start (RegisterGlobals at each run), the events raised from
  // inside the start, the stop and each run.
  InProcessEngine(const EngineSettings& settings, EngineEvents& events);
  ~InProcessEngine() override;
  InProcessEngine(const InProcessEngine&) = delete;
  InProcessEngine& operator=(const InProcessEngine&) = delete;

  // Hands an interrupt to the runtime once it is loaded. Async-signal-safe.
  static void Interrupt(int signal_number) noexcept;

  void Start() override;
  void CheckCanStop() const override;
  void Stop() override;
  bool Active() const override { return active_; }
  std::string RuntimeVersion() const override;

  std::string RunFile(TPHPScript& script, const std::string& path) override;
  std::optional<TPHPRunEnd> BeginRunFile(TPHPScript& script, const std::string& path) override;
  bool RunActive() const override;
  void StopRun(int signal_number) override { Interrupt(signal_number); }

  // One request: the script at path with the variables, read back into them afterwards, under
  // the time limit in seconds (0: none; -1: the runtime's own); its output goes to `output` as
  // it is written. Nothing runs, and false is returned, while the engine is not running; false
  // too when the runtime itself failed. Throws, before anything runs, for a path with a zero
  // byte, a missing file or a directory ("File <path> does not exists"), one it cannot open or one
  // that is not a regular file; a failing notification handler's failure after the run.
  // `peak_memory` gets the request's peak when its script ended.
  bool Run(const std::string& path, TPHPVariables& variables, int max_execution_time,
           TPHPScript* sender, std::size_t& peak_memory, OutputSink& output);

 private:
  // What would keep the runtime from opening the script, said before anything runs; the file's
  // status, which the run hands the runtime, when nothing does.
  struct stat CheckScriptFile(const std::string& path);

  EngineEvents& events_;
  std::unique_ptr<Runtime> runtime_;  // the engine's side of the bridge (php_runtime.h)
  bool active_ = false;
  // The last script found readable, as stat() saw it: the same file with the same owner, mode
  // and change time (which a change of its permissions or ACL moves on) is readable still.
  std::optional<struct stat> readable_;
};

}  // namespace kestrin

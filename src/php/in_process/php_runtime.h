#pragma once

// The in-process engine's side of the bridge. Every call into PHP passes through Runtime to
// the bridge module (php_bridge_api.h), on the runtime's own
// stack (runtime_stack.h), and every callback of the bridge comes back here, where failures are
// kept and rethrown outside PHP's frames. The runtime is one per process (PHP's
// non-thread-safe build keeps plain globals), so is the bridge; an engine owns it while its
// runtime is started.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_settings.h"
#include "output_capture.h"
#include "php_bridge_api.h"
#include "php_script.h"

namespace kestrin {

// The request's query string: the entries in list order as Name=Value joined with "&", with the
// bytes that would change how PHP parses it percent-encoded ("result=&x=1&y=2&z=3" for the
// default line).
void BuildQueryString(const TPHPVariables& variables, std::string& query);

class Runtime {
 public:
  // The settings are read at the start, RegisterGlobals at each run; the notifications go to
  // `events`.
  Runtime(const EngineSettings& settings, EngineEvents& events)
      : settings_(settings), events_(events) {}
  ~Runtime();  // a started runtime is stopped, whatever fails
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Loads the runtime library and the bridge (once per process; neither is ever unloaded).
  // Throws Failure("<library> not found"), Failure("Unable to link <name> function"), or a
  // failure to load the bridge.
  static const kestrin_bridge_calls& Load(const std::string& dll_folder);
  // Hands an interrupt to the bridge once it is loaded. Async-signal-safe.
  static void Interrupt(int signal_number) noexcept;

  // Module start-up with the engine's settings. False when the runtime failed, or a handler
  // failed inside it; then the runtime is not left running and this process never starts it
  // again.
  bool Start(const kestrin_bridge_calls& bridge);
  // Module shut-down; a failure is passed on, and the runtime counts as stopped either way.
  void Stop();
  // Stops the runtime, whatever fails, and never starts it again (a failed startup handler).
  void Abandon() noexcept;
  // PHP cannot shut down under its own frames: throws while a script runs.
  void CheckNoScriptRuns() const;
  bool ScriptRuns() const { return output_ != nullptr; }
  bool Started() const { return started_; }
  // The started runtime's PHP version.
  std::string Version() const;
  const EngineSettings& Settings() const { return settings_; }

  // One run of the script at path (which PHP opens itself; `script` its stat(), taken just
  // before) under the time limit in seconds (-1:
  // the runtime's own max_execution_time): the request, its output handed to `output` as the
  // script writes it, and the read-back into `variables`; peak_memory gets the request's peak
  // memory when its script ended. `sender` is the notifications' sender. False when the runtime
  // itself failed (nothing read back).
  bool Run(const std::string& path, const struct stat& script, TPHPVariables& variables,
           int max_execution_time, TPHPScript* sender, std::size_t& peak_memory,
           OutputSink& output);

 private:
  // What a run hands the bridge, and what the read-back hands back. Kept from run to run, with
  // their capacity.
  struct RunBuffers {
    std::vector<TPHPVariable> entries;  // the list as the run started
    std::vector<kestrin_variable> variables;
    std::string query;
    std::vector<std::string> values;  // read back, where `read` says so
    std::vector<bool> read;
    std::vector<void*> slots;  // the bridge's, one per entry
  };
  class RunScope;

  void StopQuietly() noexcept;

  // The one place through which every call into the runtime passes: `call` runs on the calling
  // thread, then the first failure that a callback kept is rethrown here, outside PHP's frames.
  int Enter(int (*call)(const kestrin_bridge_calls& bridge, const void* argument),
            const void* argument);
  void Keep(std::exception_ptr kept) noexcept;

  // The callbacks the bridge makes, from inside PHP's C frames: each catches everything.
  static int WriteOutput(void* context, const char* data, std::size_t length) noexcept;
  static int FlushOutput(void* context) noexcept;
  static int LogMessage(void* context, const char* text, std::size_t length) noexcept;
  static int ScriptError(void* context, int type, const char* message, std::size_t message_length,
                         const char* file, std::size_t file_length, std::uint32_t line) noexcept;
  static int ReadBack(void* context, std::size_t index, const char* value,
                      std::size_t length) noexcept;
  static kestrin_host_calls host_calls_;  // the callbacks above, with the runtime entered

  const EngineSettings& settings_;
  EngineEvents& events_;
  const kestrin_bridge_calls* bridge_ = nullptr;
  bool started_ = false;
  bool spent_ = false;  // a start of the runtime failed: it is never tried again
  // The engine's constants as the runtime started with them; the bridge reads them per request.
  std::vector<std::pair<std::string, std::string>> constants_;
  std::vector<kestrin_variable> constant_entries_;

  // The run in progress, if any (RunScope sets and clears them).
  TPHPScript* running_ = nullptr;  // the sender of the runtime's notifications, if any
  OutputSink* output_ = nullptr;
  RunBuffers buffers_;
  std::exception_ptr failure_;
};

}  // namespace kestrin

#include "in_process_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "failure.h"
#include "php_runtime.h"
#include "php_script.h"
#include "runtime_stack.h"
#include "scope_guard.h"

namespace kestrin {

namespace {

bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// A file that is missing or a directory, one that is not a regular file (a pipe would never
// end), or one the host may not read. The runtime then opens it by its path, as OPcache needs
// it.
struct stat InProcessEngine::CheckScriptFile(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) {
      throw Failure("File " + path + " does not exists");
    }
    throw Failure("File " + path + " cannot be opened: " + std::strerror(error));
  }
  if (S_ISDIR(file.st_mode)) throw Failure("File " + path + " does not exists");
  if (!S_ISREG(file.st_mode)) throw Failure("File " + path + " is not a regular file");
  if (readable_ && SameStatus(*readable_, file)) return file;
  readable_.reset();
  if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    throw Failure("File " + path + " cannot be opened: " + std::strerror(errno));
  }
  readable_ = file;
  return file;
}

std::size_t MemoryLimitCeiling(std::size_t max_memory_limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Deep recursion in C (serializing a nested array, __toString calling itself) was measured at
  // up to 7.5 bytes of stack per byte of request memory: a sixteenth of the stack keeps the
  // memory limit ahead of the stack's end.
  const RuntimeStack* stack = RuntimeStack::Get();
  const std::size_t stack_share = stack != nullptr ? stack->Size() / 16 : 128 * kMiB;
  std::size_t ceiling = max_memory_limit;
  if (ceiling == 0) {
    ceiling = std::size_t{1} << 30;
    // Such a recursion makes the stack resident too: leave room for it in the machine's memory.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
      ceiling =
          std::min(ceiling, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 10);
    }
  }
  ceiling = std::min(ceiling, stack_share);
  return std::max(ceiling / kMiB, std::size_t{2}) * kMiB;
}

const char* RuntimeLibraryName() {
  return KESTRIN_PHP_LIBRARY_NAME;
}

InProcessEngine::InProcessEngine(const EngineSettings& settings, EngineEvents& events)
    : events_(events), runtime_(std::make_unique<Runtime>(settings, events)) {}

InProcessEngine::~InProcessEngine() = default;

bool InProcessEngine::RunActive() const {
  return runtime_->ScriptRuns();
}

void InProcessEngine::Interrupt(int signal_number) noexcept {
  Runtime::Interrupt(signal_number);
}

void InProcessEngine::Start() {
  const kestrin_bridge_calls* calls = nullptr;
  try {
    calls = &Runtime::Load(runtime_->Settings().DLLFolder);
  } catch (...) {
    if (runtime_->Settings().ReportDLLError) throw;
    return;
  }
  if (!runtime_->Start(*calls)) return;
  try {
    events_.EngineStartup();
  } catch (...) {
    // A failing startup handler is absorbed: the engine stays stopped.
    runtime_->Abandon();
    return;
  }
  active_ = true;
}

void InProcessEngine::CheckCanStop() const {
  // PHP cannot shut down under its own frames (a handler called from inside a run).
  runtime_->CheckNoScriptRuns();
}

void InProcessEngine::Stop() {
  // Counts as stopped however the shut-down ends; a failed one raises no notification.
  const ScopeGuard inactive([this] { active_ = false; });
  runtime_->Stop();
  events_.EngineShutdown();
}

std::string InProcessEngine::RuntimeVersion() const {
  return active_ && runtime_->Started() ? runtime_->Version() : std::string();
}

bool InProcessEngine::Run(const std::string& path, TPHPVariables& variables, int max_execution_time,
                          TPHPScript* sender, std::size_t& peak_memory, OutputSink& output) {
  peak_memory = 0;
  // Running and able to take a request (not inside the startup or the shutdown notification).
  if (!active_ || !runtime_->Started()) return false;
  if (path.find('\0') != std::string::npos) {
    std::string shown;
    for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw Failure("File name " + shown + " contains a zero byte");
  }
  const struct stat file = CheckScriptFile(path);
  return runtime_->Run(path, file, variables, max_execution_time, sender, peak_memory, output);
}

std::string InProcessEngine::RunFile(TPHPScript& script, const std::string& path) {
  ScriptOutput output(script, false);
  // What a runtime that failed itself wrote is dropped.
  if (!Run(path, script.Variables, script.MaxExecutionTime.value_or(-1), &script,
           script.peak_memory_, output)) {
    return {};
  }
  return std::move(output.collected.bytes);
}

std::optional<TPHPRunEnd> InProcessEngine::BeginRunFile(TPHPScript& script,
                                                        const std::string& path) {
  TPHPRunEnd end;
  try {
    ScriptOutput output(script, true);
    if (Run(path, script.Variables, script.MaxExecutionTime.value_or(-1), &script,
            script.peak_memory_, output)) {
      end.Output = std::move(output.collected.bytes);
    }
  } catch (const std::exception& failure) {
    end = {TPHPRunOutcome::roFailed, {}, failure.what()};
  } catch (...) {
    end = {TPHPRunOutcome::roFailed, {}, "Unknown failure"};
  }
  return end;
}

}  // namespace kestrin

#include "php_engine.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "failure.h"
#include "php_runtime.h"
#include "runtime_stack.h"

namespace kestrin {

namespace {

// What the bridge uses of the runtime, listed by the build from the bridge's imports.
constexpr const char* kEntryPoints[] = {
#define KESTRIN_PHP_ENTRY(name) #name,
#include "php_entry_points.inc"
#undef KESTRIN_PHP_ENTRY
};

// The longest diagnostic text handed to OnScriptError.
constexpr std::size_t kMaxErrorText = 1023;

// The runtime's diagnostic codes are bits 0 to 10 in the order of TPHPErrorType.
constexpr int kErrorTypeBits = 11;

// The engine whose runtime is started, if any: the runtime is one per process.
TPHPEngine::Runtime* owner = nullptr;

kestrin_host_calls host_calls = {
    nullptr,
    &TPHPEngine::Runtime::WriteOutput,
    &TPHPEngine::Runtime::LogMessage,
    &TPHPEngine::Runtime::ScriptError,
    &TPHPEngine::Runtime::ReadBack,
};

// The bridge once loaded; read by InterruptScript from a signal handler.
const kestrin_bridge_calls* volatile loaded_bridge = nullptr;

const char kAnchor = 0;

// The folder of the binary that holds this code (the executable, or a library linking it),
// with a trailing "/": the bridge module is built beside it.
std::string ModuleDir() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string file = "/proc/self/exe";
  if (dladdr1(&kAnchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    file = map->l_name;
  }
  std::unique_ptr<char, decltype(&std::free)> real(realpath(file.c_str(), nullptr), &std::free);
  if (real) file = real.get();
  return file.substr(0, file.rfind('/') + 1);
}

std::string IniEntries(const TPHPEngine& engine) {
  std::string entries;
  entries += "register_argc_argv=0\n";
  entries += "implicit_flush=1\n";
  entries += std::string("html_errors=") + (engine.HTMLErrors ? "1" : "0") + "\n";
  entries += "max_input_time=" + std::to_string(engine.MaxInputTime) + "\n";
  // Diagnostics go to OnScriptError alone: neither into the output nor into the log again.
  entries += "display_errors=0\n";
  entries += "log_errors=0\n";
  return entries;
}

// Percent-encodes the bytes that would change how the runtime splits and decodes the query
// string, so that $_GET holds exactly the typed names and values. Nothing else is escaped.
void AppendQueryPart(std::string& query, const std::string& part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encoded = [](char c) {
    return c == '\0' || c == '&' || c == ';' || c == '=' || c == '+' || c == '%' || c == '#';
  };
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (!encoded(part[i])) continue;
    query.append(part, plain, i - plain);
    const auto byte = static_cast<unsigned char>(part[i]);
    const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    query.append(escape, sizeof escape);
    plain = i + 1;
  }
  query.append(part, plain, std::string::npos);
}

// Large output would be copied again and again as the string doubles. Beyond a megabyte it
// reserves far ahead instead: address space that is never written costs no memory, so the
// bytes are written once and copied about once more in all. Where the address space is not to
// be had, it grows the usual way.
void AppendOutput(std::string& output, const char* data, std::size_t length) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  constexpr std::size_t kAhead = 16;
  const std::size_t needed = output.size() + length;
  if (needed > output.capacity() && needed > kLarge && needed <= output.max_size() / kAhead) {
    try {
      output.reserve(needed * kAhead);
    } catch (const std::bad_alloc&) {
    }
  }
  output.append(data, length);
}

// Marks the run in progress on the runtime, and clears it however the run ends.
class RunScope {
 public:
  RunScope(TPHPEngine::Runtime& runtime, TPHPScript* script, std::string& output,
           TPHPEngine::Runtime::RunBuffers* read_back)
      : runtime_(runtime) {
    runtime_.in_run = true;
    runtime_.running = script;
    runtime_.output = &output;
    runtime_.read_back = read_back;
  }
  ~RunScope() {
    runtime_.in_run = false;
    runtime_.running = nullptr;
    runtime_.output = nullptr;
    runtime_.read_back = nullptr;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  TPHPEngine::Runtime& runtime_;
};

}  // namespace

void BuildQueryString(const TPHPVariables& variables, std::string& query) {
  query.clear();
  bool first = true;
  for (const TPHPVariable& entry : variables) {
    if (!first) query += '&';
    first = false;
    AppendQueryPart(query, entry.Name);
    query += '=';
    AppendQueryPart(query, entry.Value);
  }
}

TPHPErrorType PHPErrorTypeFromCode(int code) {
  for (int bit = 0; bit < kErrorTypeBits; ++bit) {
    if (code == (1 << bit)) return static_cast<TPHPErrorType>(bit);
  }
  return TPHPErrorType::etUnknown;
}

// --- Loading ---------------------------------------------------------------------------------

const kestrin_bridge_calls& TPHPEngine::Runtime::Load(const std::string& dll_folder) {
  static kestrin_bridge_calls calls{};
  static bool loaded = false;
  if (loaded) return calls;

  const std::string name = LibraryName();
  std::string path = name;
  if (!dll_folder.empty()) path = dll_folder + (dll_folder.back() == '/' ? "" : "/") + name;
  // Global scope: the runtime's shared extensions take its symbols from there. Never closed:
  // PHP leaves its signal handlers in it.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) throw Failure(name + " not found");
  for (const char* entry : kEntryPoints) {
    if (dlsym(library, entry) == nullptr) {
      throw Failure(std::string("Unable to link ") + entry + " function");
    }
  }

  const std::string bridge_path = ModuleDir() + KESTRIN_PHP_BRIDGE_NAME;
  void* bridge = dlopen(bridge_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bridge == nullptr) {
    const char* why = dlerror();
    throw Failure("Unable to load the PHP bridge: " +
                  std::string(why != nullptr ? why : bridge_path));
  }
  auto open_bridge = reinterpret_cast<kestrin_bridge_open_fn>(dlsym(bridge, KESTRIN_BRIDGE_OPEN));
  if (open_bridge == nullptr || open_bridge(KESTRIN_BRIDGE_VERSION, &host_calls, &calls) != 0) {
    throw Failure(bridge_path + " is not the PHP bridge of this build");
  }
  loaded = true;
  loaded_bridge = &calls;
  return calls;
}

void TPHPEngine::InterruptScript(int signal_number) noexcept {
  const kestrin_bridge_calls* calls = loaded_bridge;
  if (calls != nullptr && calls->interrupt != nullptr) calls->interrupt(signal_number);
}

// --- The call into the runtime ---------------------------------------------------------------

// Every call into PHP passes here. It runs on the runtime's own large stack (runtime_stack.h),
// still on the calling thread, so that notifications stay on it. Nothing crosses the switch but
// the status: the bridge neither throws nor longjmps out, and the callbacks keep their failures,
// which are rethrown here, back on the caller's stack.
int TPHPEngine::Runtime::Enter(int (*call)(const kestrin_bridge_calls& calls, const void* argument),
                               const void* argument) {
  failure = nullptr;
  host_calls.context = this;
  struct Pending {
    decltype(call) function;
    const kestrin_bridge_calls* bridge;
    const void* argument;
  } pending{call, bridge, argument};
  const int status = CallOnRuntimeStack(
      [](void* data) noexcept {
        const auto& p = *static_cast<const Pending*>(data);
        return p.function(*p.bridge, p.argument);
      },
      &pending);
  if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
  return status;
}

void TPHPEngine::Runtime::Keep(std::exception_ptr kept) noexcept {
  if (!failure) failure = std::move(kept);
}

int TPHPEngine::Runtime::WriteOutput(void* context, const char* data, std::size_t length) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  if (runtime.output == nullptr) return 0;
  try {
    AppendOutput(*runtime.output, data, length);
    return 0;
  } catch (const std::bad_alloc&) {
    // The output is dropped with the run: give its memory back before saying why.
    const std::size_t collected = runtime.output->size();
    std::string().swap(*runtime.output);
    try {
      runtime.Keep(
          std::make_exception_ptr(Failure("Out of memory while collecting the script's output (" +
                                          std::to_string(collected) + " bytes so far)")));
    } catch (...) {
      runtime.Keep(std::current_exception());
    }
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

int TPHPEngine::Runtime::LogMessage(void* context, const char* text, std::size_t length) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  try {
    runtime.engine.NotifyLogMessage(runtime.running, std::string(text, length));
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

int TPHPEngine::Runtime::ScriptError(void* context, int type, const char* message,
                                     std::size_t message_length, const char* file,
                                     std::size_t file_length, std::uint32_t line) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  try {
    runtime.engine.NotifyScriptError(runtime.running,
                                     std::string(message, std::min(message_length, kMaxErrorText)),
                                     PHPErrorTypeFromCode(type), std::string(file, file_length),
                                     line > INT_MAX ? INT_MAX : static_cast<int>(line));
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

int TPHPEngine::Runtime::ReadBack(void* context, std::size_t index, const char* value,
                                  std::size_t length) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  RunBuffers* run = runtime.read_back;
  if (run == nullptr || index >= run->values.size()) return 0;
  try {
    run->values[index].assign(value, length);
    run->read[index] = true;
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

// --- Start and stop --------------------------------------------------------------------------

TPHPEngine::Runtime::~Runtime() {
  if (started) StopQuietly();
}

bool TPHPEngine::Runtime::Start(const kestrin_bridge_calls& loaded) {
  if (spent) return false;
  if (owner != nullptr && owner != this) {
    throw Failure("The PHP runtime is already started by another engine");
  }
  bridge = &loaded;

  const std::string ini_entries = IniEntries(engine);
  constants = engine.Constants;
  std::vector<kestrin_variable>& entries = constant_entries;
  entries.clear();
  for (const auto& [name, value] : constants) {
    entries.push_back({{name.data(), name.size()}, {value.data(), value.size()}});
  }
  const kestrin_startup settings{
      ini_entries.c_str(), engine.IniPath.c_str(), engine.HandleErrors ? 1 : 0,
      entries.data(),      entries.size(),         engine.MemoryLimitCeiling()};

  owner = this;
  int status = KESTRIN_RUNTIME_FAILED;
  bool handler_failed = false;
  try {
    status = Enter(
        [](const kestrin_bridge_calls& calls, const void* argument) {
          return calls.startup(static_cast<const kestrin_startup*>(argument));
        },
        &settings);
  } catch (...) {
    // A handler failed inside the runtime's start-up (say, a log line's): absorbed.
    handler_failed = true;
    status = KESTRIN_OK;
  }
  if (status != KESTRIN_OK) {
    owner = nullptr;
    spent = true;
    return false;
  }
  started = true;
  if (handler_failed) {
    StopQuietly();
    spent = true;
    return false;
  }
  return true;
}

void TPHPEngine::Runtime::Stop() {
  if (in_run) throw Failure("The PHP engine cannot stop while a script runs");
  struct Stopped {
    Runtime& runtime;
    ~Stopped() {
      runtime.started = false;
      owner = nullptr;
    }
  } stopped{*this};
  const int status = Enter(
      [](const kestrin_bridge_calls& calls, const void*) { return calls.shutdown(); }, nullptr);
  if (status != KESTRIN_OK) throw Failure("The PHP runtime failed to shut down");
}

void TPHPEngine::Runtime::StopQuietly() noexcept {
  try {
    Stop();
  } catch (...) {
  }
}

TPHPEngine::TPHPEngine() = default;

TPHPEngine::~TPHPEngine() {
  // No notification reaches handlers whose owner may be gone already.
  OnEngineStartup = nullptr;
  OnEngineShutdown = nullptr;
  OnLogMessage = nullptr;
  OnScriptError = nullptr;
}

std::size_t TPHPEngine::MemoryLimitCeiling() const {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Deep recursion in C (serializing a nested array, __toString calling itself) was measured at
  // up to 7.5 bytes of stack per byte of request memory: a sixteenth of the stack keeps the
  // memory limit ahead of the stack's end.
  const RuntimeStack* stack = RuntimeStack::Get();
  const std::size_t stack_share = stack != nullptr ? stack->Size() / 16 : 128 * kMiB;
  std::size_t ceiling = MaxMemoryLimit;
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

const char* TPHPEngine::LibraryName() {
  return KESTRIN_PHP_LIBRARY_NAME;
}

void TPHPEngine::StartupEngine() {
  if (active_) return;
  if (!runtime_) runtime_ = std::make_unique<Runtime>(*this);
  const kestrin_bridge_calls* calls = nullptr;
  try {
    calls = &Runtime::Load(DLLFolder);
  } catch (...) {
    if (ReportDLLError) throw;
    return;
  }
  if (!runtime_->Start(*calls)) return;
  try {
    NotifyEngineStartup();
  } catch (...) {
    // A failing startup handler is absorbed: the engine stays stopped.
    runtime_->StopQuietly();
    runtime_->spent = true;
    return;
  }
  active_ = true;
}

void TPHPEngine::ShutdownEngine() {
  if (!active_) return;
  // PHP cannot shut down under its own frames (a handler called from inside a run).
  if (runtime_->in_run) throw Failure("The PHP engine cannot stop while a script runs");
  // Counts as stopped however the shut-down ends; a failed one raises no notification.
  struct Inactive {
    bool& active;
    ~Inactive() { active = false; }
  } inactive{active_};
  runtime_->Stop();
  NotifyEngineShutdown();
}

bool TPHPEngine::RuntimeReady() const {
  return active_ && runtime_ && runtime_->started;
}

std::string TPHPEngine::RunBareRequest(const std::string& path) {
  if (!RuntimeReady()) return {};
  return runtime_->RunBare(path);
}

// --- Notifications ---------------------------------------------------------------------------

void TPHPEngine::NotifyEngineStartup() {
  std::lock_guard lock(notify_lock_);
  if (OnEngineStartup) OnEngineStartup(*this);
}

void TPHPEngine::NotifyEngineShutdown() {
  std::lock_guard lock(notify_lock_);
  if (OnEngineShutdown) OnEngineShutdown(*this);
}

void TPHPEngine::NotifyLogMessage(TPHPScript* sender, const std::string& text) {
  std::lock_guard lock(notify_lock_);
  if (OnLogMessage) OnLogMessage(sender, text);
}

void TPHPEngine::NotifyScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                                   const std::string& file_name, int line_no) {
  std::lock_guard lock(notify_lock_);
  if (OnScriptError) OnScriptError(sender, text, type, file_name, line_no);
}

// --- Runs ------------------------------------------------------------------------------------

std::string TPHPEngine::Runtime::Run(TPHPScript& script, const std::string& path, int& descriptor) {
  if (in_run) throw Failure("A script is already running");

  // The request reads a copy of the list, whatever the handlers do to the list meanwhile. The
  // buffers are the runtime's and keep their capacity from run to run.
  RunBuffers& run = buffers;
  const std::size_t count = script.Variables.Count();
  run.entries.resize(count);
  run.variables.resize(count);
  run.values.resize(count);
  run.read.assign(count, false);
  run.slots.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    TPHPVariable& entry = run.entries[i];
    entry.Name = script.Variables[i].Name;
    entry.Value = script.Variables[i].Value;
    run.variables[i] = {{entry.Name.data(), entry.Name.size()},
                        {entry.Value.data(), entry.Value.size()}};
  }
  BuildQueryString(script.Variables, run.query);
  const std::string max_execution_time = std::to_string(script.MaxExecutionTime);
  kestrin_request request{};
  request.path = path.c_str();
  request.script = descriptor;
  request.query_string = run.query.c_str();
  request.max_execution_time = max_execution_time.c_str();
  request.variables = run.variables.data();
  request.variable_count = run.variables.size();
  request.slots = run.slots.data();
  request.register_globals = engine.RegisterGlobals ? 1 : 0;

  std::string collected;
  int status = KESTRIN_RUNTIME_FAILED;
  {
    RunScope scope(*this, &script, collected, &run);
    descriptor = -1;  // the bridge's from here on
    status = Enter(
        [](const kestrin_bridge_calls& calls, const void* argument) {
          return calls.run(static_cast<const kestrin_request*>(argument));
        },
        &request);
  }
  // A failure of the runtime itself does not reach the caller; what it wrote is dropped.
  if (status != KESTRIN_OK) return {};
  for (std::size_t i = 0; i < count && i < script.Variables.Count(); ++i) {
    if (run.read[i]) script.Variables[i].Value = std::move(run.values[i]);
  }
  return collected;
}

std::string TPHPEngine::Runtime::RunBare(const std::string& path) {
  if (in_run) throw Failure("A script is already running");
  std::string collected;
  int status = KESTRIN_RUNTIME_FAILED;
  {
    RunScope scope(*this, nullptr, collected, nullptr);
    status = Enter(
        [](const kestrin_bridge_calls& calls, const void* argument) {
          return calls.run_bare(static_cast<const char*>(argument));
        },
        path.c_str());
  }
  return status == KESTRIN_OK ? collected : std::string();
}

}  // namespace kestrin

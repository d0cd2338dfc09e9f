#include "php_runtime.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "failure.h"
#include "in_process_engine.h"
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

// The runtime whose module is started, if any: the runtime is one per process.
Runtime* owner = nullptr;

// The bridge once loaded; read by Interrupt from a signal handler.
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

// One "name=value" line, as php-cli's -d makes it: a value that starts with neither a letter, a
// digit nor a quote is put in double quotes.
void AppendIniSetting(std::string& entries, const std::string& name, const std::string& value) {
  const auto breaks_line = [](const std::string& text) {
    return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos;
  };
  if (name.empty() || name.find('=') != std::string::npos || breaks_line(name) ||
      breaks_line(value)) {
    throw Failure("Invalid ini setting " + name);
  }
  const unsigned char first = value.empty() ? 0 : static_cast<unsigned char>(value[0]);
  const bool quoted = first != 0 && !std::isalnum(first) && first != '"' && first != '\'';
  entries += name + "=" + (quoted ? "\"" + value + "\"" : value) + "\n";
}

std::string IniEntries(const EngineSettings& engine) {
  std::string entries;
  entries += "register_argc_argv=0\n";
  entries += "implicit_flush=1\n";
  // No output buffer of the host's: as php-cli and PHP's embed SAPI, whatever php.ini says.
  entries += "output_buffering=0\n";
  entries += std::string("html_errors=") + (engine.HTMLErrors ? "1" : "0") + "\n";
  entries += "max_input_time=" + std::to_string(engine.MaxInputTime) + "\n";
  // No time limit, whatever php.ini says, as php-cli and PHP's embed SAPI: one comes from
  // IniSettings (-d), the script component or the script itself.
  entries += "max_execution_time=0\n";
  // Diagnostics go to OnScriptError alone: neither into the output nor into the log again.
  entries += "display_errors=0\n";
  entries += "log_errors=0\n";
  // OPcache keeps compiled scripts from run to run, their timestamps checked: the function's
  // own at every run (the bridge asks for it), the files it includes as often as
  // opcache.revalidate_freq says.
  entries += "opcache.enable_cli=1\n";
  entries += "opcache.validate_timestamps=1\n";
  for (const auto& [name, value] : engine.IniSettings) AppendIniSetting(entries, name, value);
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

kestrin_host_calls Runtime::host_calls_ = {
    nullptr, &WriteOutput, &LogMessage, &ScriptError, &ReadBack, &FlushOutput,
};

// --- Loading ---------------------------------------------------------------------------------

const kestrin_bridge_calls& Runtime::Load(const std::string& dll_folder) {
  static kestrin_bridge_calls calls{};
  static bool loaded = false;
  if (loaded) return calls;

  const std::string name = RuntimeLibraryName();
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
  if (open_bridge == nullptr || open_bridge(KESTRIN_BRIDGE_VERSION, &host_calls_, &calls) != 0) {
    throw Failure(bridge_path + " is not the PHP bridge of this build");
  }
  loaded = true;
  loaded_bridge = &calls;
  return calls;
}

void Runtime::Interrupt(int signal_number) noexcept {
  const kestrin_bridge_calls* calls = loaded_bridge;
  if (calls != nullptr && calls->interrupt != nullptr) calls->interrupt(signal_number);
}

// --- The call into the runtime ---------------------------------------------------------------

// Every call into PHP passes here. It runs on the runtime's own large stack (runtime_stack.h),
// still on the calling thread, so that notifications stay on it. Nothing crosses the switch but
// the status: the bridge neither throws nor longjmps out, and the callbacks keep their failures,
// which are rethrown here, back on the caller's stack.
int Runtime::Enter(int (*call)(const kestrin_bridge_calls& calls, const void* argument),
                   const void* argument) {
  failure_ = nullptr;
  host_calls_.context = this;
  struct Pending {
    decltype(call) function;
    const kestrin_bridge_calls* bridge;
    const void* argument;
  } pending{call, bridge_, argument};
  const int status = CallOnRuntimeStack(
      [](void* data) noexcept {
        const auto& p = *static_cast<const Pending*>(data);
        return p.function(*p.bridge, p.argument);
      },
      &pending);
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return status;
}

void Runtime::Keep(std::exception_ptr kept) noexcept {
  if (!failure_) failure_ = std::move(kept);
}

int Runtime::WriteOutput(void* context, const char* data, std::size_t length) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  OutputSink* output = runtime.output_;
  if (output == nullptr) return 0;
  try {
    output->Write({data, length});
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

int Runtime::FlushOutput(void* context) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  OutputSink* output = runtime.output_;
  if (output == nullptr) return 0;
  try {
    output->Flush();
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

int Runtime::LogMessage(void* context, const char* text, std::size_t length) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  try {
    runtime.events_.LogMessage(runtime.running_, std::string(text, length));
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

int Runtime::ScriptError(void* context, int type, const char* message, std::size_t message_length,
                         const char* file, std::size_t file_length, std::uint32_t line) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  try {
    runtime.events_.ScriptError(runtime.running_,
                                std::string(message, std::min(message_length, kMaxErrorText)),
                                PHPErrorTypeFromCode(type), std::string(file, file_length),
                                line > INT_MAX ? INT_MAX : static_cast<int>(line));
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

int Runtime::ReadBack(void* context, std::size_t index, const char* value,
                      std::size_t length) noexcept {
  auto& runtime = *static_cast<Runtime*>(context);
  RunBuffers& run = runtime.buffers_;
  if (!runtime.ScriptRuns() || index >= run.values.size()) return 0;
  try {
    run.values[index].assign(value, length);
    run.read[index] = true;
    return 0;
  } catch (...) {
    runtime.Keep(std::current_exception());
  }
  return 1;
}

// --- Start and stop --------------------------------------------------------------------------

Runtime::~Runtime() {
  if (started_) StopQuietly();
}

bool Runtime::Start(const kestrin_bridge_calls& bridge) {
  if (spent_) return false;
  if (owner != nullptr && owner != this) {
    throw Failure("The PHP runtime is already started by another engine");
  }
  bridge_ = &bridge;

  const std::string ini_entries = IniEntries(settings_);
  constants_ = settings_.Constants;
  constant_entries_.clear();
  for (const auto& [name, value] : constants_) {
    constant_entries_.push_back({{name.data(), name.size()}, {value.data(), value.size()}});
  }
  const kestrin_startup settings{ini_entries.c_str(),
                                 settings_.IniPath.c_str(),
                                 settings_.IgnoreIni ? 1 : 0,
                                 settings_.HandleErrors ? 1 : 0,
                                 constant_entries_.data(),
                                 constant_entries_.size(),
                                 MemoryLimitCeiling(settings_.MaxMemoryLimit)};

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
    spent_ = true;
    return false;
  }
  started_ = true;
  if (handler_failed) {
    Abandon();
    return false;
  }
  return true;
}

void Runtime::CheckNoScriptRuns() const {
  if (ScriptRuns()) throw Failure("The PHP engine cannot stop while a script runs");
}

void Runtime::Stop() {
  CheckNoScriptRuns();
  struct Stopped {
    Runtime& runtime;
    ~Stopped() {
      runtime.started_ = false;
      owner = nullptr;
    }
  } stopped{*this};
  const int status = Enter(
      [](const kestrin_bridge_calls& calls, const void*) { return calls.shutdown(); }, nullptr);
  if (status != KESTRIN_OK) throw Failure("The PHP runtime failed to shut down");
}

void Runtime::StopQuietly() noexcept {
  try {
    Stop();
  } catch (...) {
  }
}

void Runtime::Abandon() noexcept {
  StopQuietly();
  spent_ = true;
}

// --- Runs ------------------------------------------------------------------------------------

// Marks the run in progress, and clears it however the run ends.
class Runtime::RunScope {
 public:
  RunScope(Runtime& runtime, TPHPScript* sender, OutputSink& output) : runtime_(runtime) {
    runtime_.running_ = sender;
    runtime_.output_ = &output;
  }
  ~RunScope() {
    runtime_.running_ = nullptr;
    runtime_.output_ = nullptr;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  Runtime& runtime_;
};

std::string Runtime::Version() const {
  if (!started_ || bridge_ == nullptr) return {};
  return bridge_->runtime_version();
}

bool Runtime::Run(const std::string& path, const struct stat& script, TPHPVariables& variables,
                  int max_execution_time, TPHPScript* sender, std::size_t& peak_memory,
                  OutputSink& output) {
  if (ScriptRuns()) throw Failure("A script is already running");

  // The request reads a copy of the list, whatever the handlers do to the list meanwhile.
  RunBuffers& run = buffers_;
  const std::size_t count = variables.Count();
  run.read.assign(count, false);
  // The same list as the last run's (a run repeated) is in place already, query string and all.
  const bool same = run.entries.size() == count &&
                    std::equal(run.entries.begin(), run.entries.end(), variables.begin(),
                               [](const TPHPVariable& kept, const TPHPVariable& given) {
                                 return kept.Name == given.Name && kept.Value == given.Value;
                               });
  if (!same) {
    run.entries.resize(count);
    run.variables.resize(count);
    run.values.resize(count);
    run.slots.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      TPHPVariable& entry = run.entries[i];
      entry.Name = variables[i].Name;
      entry.Value = variables[i].Value;
      run.variables[i] = {{entry.Name.data(), entry.Name.size()},
                          {entry.Value.data(), entry.Value.size()}};
    }
    BuildQueryString(variables, run.query);
  }
  const std::string time_limit = std::to_string(max_execution_time);
  kestrin_request request{};
  request.path = path.c_str();
  request.query_string = run.query.c_str();
  request.max_execution_time = max_execution_time >= 0 ? time_limit.c_str() : nullptr;
  request.variables = run.variables.data();
  request.variable_count = run.variables.size();
  request.slots = run.slots.data();
  request.register_globals = settings_.RegisterGlobals ? 1 : 0;
  peak_memory = 0;
  request.peak_memory = &peak_memory;
  request.script_stat = &script;

  int status = KESTRIN_RUNTIME_FAILED;
  {
    RunScope scope(*this, sender, output);
    status = Enter(
        [](const kestrin_bridge_calls& calls, const void* argument) {
          return calls.run(static_cast<const kestrin_request*>(argument));
        },
        &request);
  }
  // A failure of the runtime itself does not reach the caller.
  if (status != KESTRIN_OK) return false;
  for (std::size_t i = 0; i < count && i < variables.Count(); ++i) {
    if (run.read[i]) variables[i].Value = std::move(run.values[i]);
  }
  return true;
}

}  // namespace kestrin

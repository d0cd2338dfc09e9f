// The bridge module: every call into PHP lives here, behind the plain C boundary of
// php_bridge_api.h. It runs the runtime under a SAPI of our own and turns each run into one
// request. Loaded by the engine after the runtime, it takes the runtime's symbols from the
// already loaded library.
//
// Rules for this file, because PHP longjmps (zend_bailout) through it:
// - built without C++ exceptions; nothing here may throw, and the host's callbacks never let
//   anything out either;
// - no object with a destructor, only C data: a longjmp skips destructors;
// - every entry from the host sits inside zend_first_try, so no bailout ever goes further up.

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "php_bridge_api.h"

extern "C" {
#include "SAPI.h"
#include "php.h"
#include "php_main.h"
#include "php_variables.h"
#include "zend_exceptions.h"
#include "zend_ini.h"
#include "zend_interfaces.h"
}

namespace {

// Where the bridge stands; decides what a diagnostic does.
enum Phase {
  kOutside,   // no request: module start-up and shut-down
  kSetup,     // request start-up and handing over the variables
  kScript,    // the script body runs: a diagnostic ends it
  kReadBack,  // converting the globals: diagnostics are ours and stay silent
  kAfterBody  // request shut-down: reported, nothing ended
};

const kestrin_host_calls* host = nullptr;
const kestrin_request* request = nullptr;  // the request being run, for the server variables
Phase phase = kOutside;
int handle_errors = 1;
int runtime_started = 0;
// Set when a callback of the host failed during this request: its output is dropped from then.
int host_failed = 0;
// Set when the script must end but an exception is in flight: it ends at the next VM interrupt.
int end_requested = 0;
char* ini_entries = nullptr;
char* ini_path = nullptr;
// The engine's constants, the host's memory while the runtime runs.
const kestrin_variable* constants = nullptr;
size_t constant_count = 0;

void (*saved_error_cb)(int, zend_string*, const uint32_t, zend_string*) = nullptr;
void (*saved_interrupt)(zend_execute_data*) = nullptr;
zif_handler saved_chdir = nullptr;
// The host's working directory, kept when a script first calls chdir() in a request.
int saved_cwd = -1;

constexpr int kWarnings = E_WARNING | E_CORE_WARNING | E_COMPILE_WARNING | E_USER_WARNING;

// Ends the running script here, the way exit() does: an unwind exit is uncatchable, runs no
// more of the script and leaks nothing (a bailout out of a C library's callback would leak
// that library's state). Where no exception can be thrown (while compiling, or with no frame),
// it bails out as a fatal error does.
void EndScriptHere() {
  if (phase != kScript) return;
  if (CG(in_compilation) || EG(current_execute_data) == nullptr) {
    zend_objects_store_mark_destructed(&EG(objects_store));
    zend_bailout();
  }
  if (EG(exception) != nullptr) {
    // Already ending, or an exception is in flight that must not be swapped under the code
    // that handles it: end at the next safe point instead.
    if (!zend_is_unwind_exit(EG(exception))) {
      end_requested = 1;
      zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
    }
    return;
  }
  zend_throw_unwind_exit();
}

// The signal that asked the running script to end, 0 if none. Set from a signal handler.
volatile sig_atomic_t interrupt_signal = 0;

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

void OnInterrupt(zend_execute_data* execute_data) {
  if (saved_interrupt != nullptr) saved_interrupt(execute_data);
  // The script body, or code at the end of the request (a shutdown function that never ends).
  if (interrupt_signal != 0 && (phase == kScript || phase == kAfterBody)) {
    const int signal_number = interrupt_signal;
    interrupt_signal = 0;
    // Ends the script as a timeout does: a fatal error, reported like any other.
    zend_error_noreturn(E_ERROR, "The script was interrupted by %s", SignalName(signal_number));
  }
  if (end_requested && phase == kScript && EG(exception) == nullptr) {
    end_requested = 0;
    zend_throw_unwind_exit();
  }
}

// Output of the request. After a failure of the host's side the rest is dropped.
size_t WriteOutput(const char* data, size_t length) {
  if (host_failed) return length;
  if (host->write_output(host->context, data, length) != 0) {
    host_failed = 1;
    EndScriptHere();
  }
  return length;
}

void Flush(void*) {}

int SendHeaders(sapi_headers_struct*) {
  return SAPI_HEADER_SENT_SUCCESSFULLY;
}
void SendHeader(sapi_header_struct*, void*) {}
char* ReadCookies() {
  return nullptr;
}

void LogMessage(const char* message, int) {
  if (host->log_message(host->context, message, strlen(message)) != 0) {
    host_failed = 1;
    EndScriptHere();
  }
}

void RegisterKnown(const char* name, size_t name_length, const char* value, size_t value_length,
                   zval* track_vars_array) {
  zval entry;
  ZVAL_STRINGL_FAST(&entry, value, value_length);
  php_register_known_variable(name, name_length, &entry, track_vars_array);
}

// $_SERVER, built when a script first mentions it.
void RegisterServerVariables(zval* track_vars_array) {
  // PHP_SELF goes outside the array of server variables. In PHP 8.2 a registration with no
  // array does nothing (there are no register_globals any more); it stays for its place in the
  // order.
  php_register_variable("PHP_SELF", "_", nullptr);
  RegisterKnown(ZEND_STRL("SERVER_NAME"), ZEND_STRL("localhost"), track_vars_array);
  RegisterKnown(ZEND_STRL("SERVER_SOFTWARE"), ZEND_STRL("kestrin host"), track_vars_array);
  RegisterKnown(ZEND_STRL("REQUEST_METHOD"), ZEND_STRL("GET"), track_vars_array);
  if (request == nullptr) return;
  // Each entry under its exact name; a later one replaces an earlier one.
  for (size_t i = 0; i < request->variable_count; ++i) {
    const kestrin_variable& variable = request->variables[i];
    RegisterKnown(variable.name.data, variable.name.length, variable.value.data,
                  variable.value.length, track_vars_array);
  }
}

// The entries' values as PHP strings, made once per request for $_GET and the globals alike;
// kept in the request's slots.
zend_string** request_values = nullptr;

zend_string* RequestValue(size_t index) {
  const kestrin_bytes& value = request->variables[index].value;
  if (request_values == nullptr) return zend_string_init_fast(value.data, value.length);
  return zend_string_copy(request_values[index]);
}

void ReleaseRequestValues() {
  if (request_values == nullptr) return;
  for (size_t i = 0; i < request->variable_count; ++i) zend_string_release(request_values[i]);
  request_values = nullptr;
}

// A name that PHP's registration would keep as it is: not empty, no leading blank, no blank,
// "." or "[" to mangle, no zero byte to end it early.
bool IsPlainName(const kestrin_bytes& name) {
  if (name.length == 0 || name.data[0] == ' ') return false;
  for (size_t i = 0; i < name.length; ++i) {
    const char c = name.data[i];
    if (c == ' ' || c == '.' || c == '[' || c == '\0') return false;
  }
  return true;
}

// PHP drops a name nested deeper than max_input_nesting_level from $_GET, with a warning before
// the script starts. Such a name is left out of $_GET here without one (counting every "[", a
// little stricter than PHP's parse).
bool NestsTooDeep(const kestrin_bytes& name) {
  zend_long levels = 0;
  for (size_t i = 0; i < name.length && name.data[i] != '\0'; ++i) levels += name.data[i] == '[';
  return levels > PG(max_input_nesting_level);
}

// A superglobal's name ($_GET, $_SERVER, ...): that global is the runtime's. An entry of that
// name is neither made a global nor read back; it is in $_GET and $_SERVER like any other.
bool IsSuperglobal(const kestrin_bytes& name) {
  return zend_hash_str_exists(CG(auto_globals), name.data, name.length);
}

// $_GET is what PHP's parsing of the run's query string gives. That string encodes the entries
// without loss, so the entries are registered directly, each pair the way PHP registers a
// decoded one (its names mangled as PHP mangles them), instead of splitting and decoding the
// string again. Every entry counts (no max_input_vars cut), and no input filter changes a value:
// $_GET holds exactly the typed values, whatever filter.default says, and filter_input() with
// INPUT_GET does not see them. Everything else is PHP's own.
void TreatData(int arg, char* str, zval* destination) {
  if (arg != PARSE_GET || request == nullptr) {
    php_default_treat_data(arg, str, destination);
    return;
  }
  zval array;
  array_init(&array);
  zval_ptr_dtor_nogc(&PG(http_globals)[TRACK_VARS_GET]);
  ZVAL_COPY_VALUE(&PG(http_globals)[TRACK_VARS_GET], &array);
  if (request->variable_count == 0) return;
  ReleaseRequestValues();
  request_values = reinterpret_cast<zend_string**>(request->slots);
  for (size_t i = 0; i < request->variable_count; ++i) {
    const kestrin_bytes& value = request->variables[i].value;
    request_values[i] = zend_string_init_fast(value.data, value.length);
    zval entry;
    ZVAL_STR_COPY(&entry, request_values[i]);
    const kestrin_bytes& name = request->variables[i].name;
    if (IsPlainName(name)) {
      zend_symtable_str_update(Z_ARRVAL(array), name.data, name.length, &entry);
    } else if (NestsTooDeep(name)) {
      zval_ptr_dtor_nogc(&entry);
    } else {
      // Mangled as PHP mangles it. The name is zero-terminated; like a decoded name, it ends at
      // its first zero byte.
      php_register_variable_ex(name.data, &entry, &array);
    }
  }
}

// chdir() changes the whole process's directory. The first one in a request keeps the host's
// directory, which the end of the request puts back.
void Chdir(INTERNAL_FUNCTION_PARAMETERS) {
  if (saved_cwd < 0) saved_cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  saved_chdir(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void RestoreWorkingDirectory() {
  if (saved_cwd < 0) return;
  [[maybe_unused]] const int restored = fchdir(saved_cwd);
  close(saved_cwd);
  saved_cwd = -1;
}

// setlocale() changes the whole process's locale, and PHP's end of the request sets it to "C"
// rather than back. The first call in a request keeps the host's locale, which the end of the
// request puts back.
zif_handler saved_setlocale = nullptr;
char* saved_locale = nullptr;

void Setlocale(INTERNAL_FUNCTION_PARAMETERS) {
  if (saved_locale == nullptr) {
    const char* current = setlocale(LC_ALL, nullptr);
    if (current != nullptr) saved_locale = strdup(current);
  }
  saved_setlocale(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void RestoreLocale() {
  if (saved_locale == nullptr) return;
  setlocale(LC_ALL, saved_locale);
  free(saved_locale);
  saved_locale = nullptr;
}

// The signals that PHP takes over during a request (its deferring handler stays installed
// after it). Before each request the host's handlers are kept and handed to PHP, which calls
// them for a signal during the request; after it they are put back.
constexpr int kTakenSignals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGQUIT,
                                 SIGTERM, SIGUSR1, SIGUSR2, SIGPROF};
constexpr size_t kTakenSignalCount = sizeof kTakenSignals / sizeof kTakenSignals[0];
struct sigaction host_signal_actions[kTakenSignalCount];
bool host_signals_kept = false;

void KeepHostSignals() {
  host_signals_kept = true;
  for (size_t i = 0; i < kTakenSignalCount; ++i) {
    if (sigaction(kTakenSignals[i], nullptr, &host_signal_actions[i]) != 0) {
      host_signals_kept = false;
    }
  }
}

// The handlers PHP found at its start-up, which each request starts from.
void* startup_signal_handlers[kTakenSignalCount];

void* HandlerOf(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(action.sa_sigaction)
                                             : reinterpret_cast<void*>(action.sa_handler);
}

void KeepStartupSignals() {
  for (size_t i = 0; i < kTakenSignalCount; ++i) {
    struct sigaction action {};
    sigaction(kTakenSignals[i], nullptr, &action);
    startup_signal_handlers[i] = HandlerOf(action);
  }
}

// After php_request_startup: PHP has put back the handlers it found at its start-up, except
// where it set one of its own (SIGPROF, its time limit's); the others become the host's.
void HandHostSignalsToPhp() {
  if (!host_signals_kept) return;
  for (size_t i = 0; i < kTakenSignalCount; ++i) {
    const struct sigaction& action = host_signal_actions[i];
    zend_signal_entry_t& entry = SIGG(handlers)[kTakenSignals[i] - 1];
    if (entry.handler != startup_signal_handlers[i]) continue;
    entry.flags = action.sa_flags;
    entry.handler = HandlerOf(action);
  }
}

void RestoreHostSignals() {
  if (!host_signals_kept) return;
  for (size_t i = 0; i < kTakenSignalCount; ++i) {
    sigaction(kTakenSignals[i], &host_signal_actions[i], nullptr);
  }
  host_signals_kept = false;
}

void HookChdir() {
  auto* function =
      static_cast<zend_function*>(zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("chdir")));
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return;
  saved_chdir = function->internal_function.handler;
  function->internal_function.handler = Chdir;
  function = static_cast<zend_function*>(
      zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("setlocale")));
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return;
  saved_setlocale = function->internal_function.handler;
  function->internal_function.handler = Setlocale;
}

// memory_limit passes here before PHP's own handler: -1 (no limit) and values above the host's
// ceiling become the ceiling. With no limit PHP 8.2 ends the whole process when memory runs out;
// with one, the script ends with the limit's ordinary diagnostic. ini_get() still shows what
// was asked for.
size_t memory_ceiling = 0;
int (*saved_memory_limit)(zend_ini_entry*, zend_string*, void*, void*, void*, int) = nullptr;

int OnMemoryLimit(zend_ini_entry* entry, zend_string* new_value, void* arg1, void* arg2, void* arg3,
                  int stage) {
  zend_long requested = -1;
  if (new_value != nullptr) {
    zend_string* error = nullptr;
    requested = zend_ini_parse_quantity(new_value, &error);
    if (error != nullptr) {
      // Not a quantity: PHP's handler says so.
      zend_string_release(error);
      return saved_memory_limit(entry, new_value, arg1, arg2, arg3, stage);
    }
  }
  if (requested != -1 && (requested < 0 || static_cast<size_t>(requested) <= memory_ceiling)) {
    return saved_memory_limit(entry, new_value, arg1, arg2, arg3, stage);
  }
  char digits[32];
  const int length = snprintf(digits, sizeof digits, "%zu", memory_ceiling);
  zend_string* capped = zend_string_init(digits, static_cast<size_t>(length), 1);
  const int status = saved_memory_limit(entry, capped, arg1, arg2, arg3, stage);
  zend_string_release_ex(capped, 1);
  return status;
}

// php.ini's value is in effect already: it goes through the cap once, then every change does.
void CapMemoryLimit() {
  auto* entry = static_cast<zend_ini_entry*>(
      zend_hash_str_find_ptr(EG(ini_directives), ZEND_STRL("memory_limit")));
  if (entry == nullptr || entry->on_modify == nullptr || memory_ceiling == 0) return;
  saved_memory_limit = entry->on_modify;
  entry->on_modify = OnMemoryLimit;
  OnMemoryLimit(entry, entry->value, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3,
                ZEND_INI_STAGE_STARTUP);
}

bool IsFatal(int orig_type) {
  return (orig_type & E_FATAL_ERRORS) != 0 && (orig_type & E_DONT_BAIL) == 0;
}

// At the memory limit PHP drops the output buffers instead of flushing them (a flush could run
// handlers that need memory). What they hold is output the script has written: hand it to the
// host as it stands, oldest first (the bottom buffer), before PHP drops it.
void SaveBufferedOutput() {
  auto** handlers = static_cast<php_output_handler**>(zend_stack_base(&OG(handlers)));
  const int count = zend_stack_count(&OG(handlers));
  for (int i = 0; i < count; ++i) {
    php_output_buffer& buffer = handlers[i]->buffer;
    if (buffer.used == 0) continue;
    WriteOutput(buffer.data, buffer.used);
    buffer.used = 0;
  }
}

// The runtime's error hook, installed after module start-up. It sees every diagnostic, so it
// applies the runtime's own filter itself.
void OnError(int orig_type, zend_string* file, const uint32_t line, zend_string* message) {
  const int type = orig_type & E_ALL;
  if (IsFatal(orig_type) && zend_alloc_in_memory_limit_error_reporting()) SaveBufferedOutput();
  if (phase == kReadBack) {
    // The read-back's own diagnostics are not the script's. A fatal one still needs PHP's
    // bailout, which the read-back's guard catches.
    if (IsFatal(orig_type)) saved_error_cb(orig_type, file, line, message);
    return;
  }
  // Warnings in exception mode become exceptions: PHP's handler does that.
  const bool throws = EG(error_handling) == EH_THROW && (type & kWarnings) != 0;
  if (throws || !handle_errors || (EG(error_reporting) & type) == 0) {
    saved_error_cb(orig_type, file, line, message);
    return;
  }
  const char* file_name = file != nullptr ? ZSTR_VAL(file) : "";
  const size_t file_length = file != nullptr ? ZSTR_LEN(file) : 0;
  if (host->script_error(host->context, type, ZSTR_VAL(message), ZSTR_LEN(message), file_name,
                         file_length, line) != 0) {
    host_failed = 1;
  }
  // PHP's handler records the error (error_get_last()); with display_errors and log_errors
  // off it shows nothing. Fatal errors bail out inside it.
  saved_error_cb(orig_type, file, line, message);
  // An uncaught exception is reported while its script is already ending.
  if ((orig_type & E_DONT_BAIL) == 0) EndScriptHere();
}

int SapiStartup(sapi_module_struct* module) {
  return php_module_startup(module, nullptr);
}

sapi_module_struct sapi;

void InitSapiModule() {
  memset(&sapi, 0, sizeof sapi);
  sapi.name = const_cast<char*>("kestrin");
  sapi.pretty_name = const_cast<char*>("kestrin host");
  sapi.startup = SapiStartup;
  sapi.ub_write = WriteOutput;
  sapi.flush = Flush;
  sapi.sapi_error = zend_error;
  sapi.send_headers = SendHeaders;
  sapi.send_header = SendHeader;
  sapi.read_cookies = ReadCookies;
  sapi.register_server_variables = RegisterServerVariables;
  sapi.log_message = LogMessage;
}

char* PersistentCopy(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = strlen(text);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

int Startup(const kestrin_startup* settings) {
  if (runtime_started) return KESTRIN_OK;
  handle_errors = settings->handle_errors;
  InitSapiModule();
  zend_signal_startup();
  KeepStartupSignals();
  sapi_startup(&sapi);
  // sapi_startup clears these; they must be in place before module start-up.
  free(ini_entries);
  free(ini_path);
  ini_entries = PersistentCopy(settings->ini_entries);
  ini_path = settings->ini_path != nullptr && *settings->ini_path
                 ? PersistentCopy(settings->ini_path)
                 : nullptr;
  sapi.ini_entries = ini_entries;
  sapi.php_ini_path_override = ini_path;
  sapi.php_ini_ignore_cwd = 1;  // a php.ini in the current directory is never read
  sapi.phpinfo_as_text = 1;
  // The host's working directory is its own: never change it to the script's folder.
  SG(options) |= SAPI_OPTION_NO_CHDIR;

  volatile int started = 0;
  phase = kOutside;
  zend_first_try {
    started = sapi.startup(&sapi) == SUCCESS;
  }
  zend_end_try();
  if (!started) {
    sapi_shutdown();
    return KESTRIN_RUNTIME_FAILED;
  }
  // From here on diagnostics are the scripts'; those of the start-up went to the log.
  saved_error_cb = zend_error_cb;
  zend_error_cb = OnError;
  saved_interrupt = zend_interrupt_function;
  zend_interrupt_function = OnInterrupt;
  // An interrupt asked while no engine ran belongs to none of this engine's runs.
  interrupt_signal = 0;
  // Module start-up installs PHP's own; ours takes over for $_GET only.
  sapi_module.treat_data = TreatData;
  HookChdir();
  memory_ceiling = settings->memory_limit_ceiling;
  CapMemoryLimit();
  constants = settings->constants;
  constant_count = settings->constant_count;
  runtime_started = 1;
  return KESTRIN_OK;
}

int Shutdown() {
  if (!runtime_started) return KESTRIN_OK;
  volatile int ok = 1;
  phase = kOutside;
  zend_first_try {
    php_module_shutdown();
  }
  zend_catch {
    ok = 0;
  }
  zend_end_try();
  sapi_shutdown();
  zend_error_cb = saved_error_cb;
  zend_interrupt_function = saved_interrupt;
  saved_chdir = nullptr;
  saved_setlocale = nullptr;
  saved_memory_limit = nullptr;
  constants = nullptr;
  constant_count = 0;
  runtime_started = 0;
  return ok ? KESTRIN_OK : KESTRIN_RUNTIME_FAILED;
}

void SetRequestInfo(const char* query_string) {
  SG(request_info).request_method = "GET";
  SG(request_info).query_string = const_cast<char*>(query_string);
  SG(request_info).request_uri = nullptr;
  SG(request_info).path_translated = nullptr;
  SG(request_info).content_type = nullptr;
  SG(request_info).content_length = 0;
  SG(request_info).cookie_data = nullptr;
  SG(request_info).argc = 0;
  SG(request_info).argv = nullptr;
  SG(server_context) = nullptr;
}

// What follows php_request_startup in every request: headers count as sent and are never
// sent (header() after output raises no warning), and a "#!" first line is not output.
void AfterRequestStartup() {
  SG(headers_sent) = 1;
  SG(request_info).no_headers = 1;
  CG(skip_shebang) = 1;
  HandHostSignalsToPhp();
  // An interrupt that came before the VM's flag was reset for this request.
  if (interrupt_signal != 0) zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

// What every request's end needs on top of PHP's own: the host's process state back.
void AfterRequestShutdown() {
  RestoreHostSignals();
  RestoreLocale();
  RestoreWorkingDirectory();
}

void Interrupt(int signal_number) {
  interrupt_signal = signal_number;
  if (runtime_started) zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

void SetMaxExecutionTime(const char* seconds) {
  zend_string* name = zend_string_init(ZEND_STRL("max_execution_time"), 0);
  zend_alter_ini_entry_chars(name, seconds, strlen(seconds), ZEND_INI_SYSTEM,
                             ZEND_INI_STAGE_RUNTIME);
  zend_string_release_ex(name, 0);
}

// Defined anew in each request: after module start-up PHP takes no persistent constants.
void DefineConstants() {
  for (size_t i = 0; i < constant_count; ++i) {
    const kestrin_variable& constant = constants[i];
    zend_register_stringl_constant(constant.name.data, constant.name.length, constant.value.data,
                                   constant.value.length, 0, PHP_USER_CONSTANT);
  }
}

void SetGlobals(const kestrin_request* run) {
  for (size_t i = 0; i < run->variable_count; ++i) {
    const kestrin_bytes& name = run->variables[i].name;
    if (IsSuperglobal(name)) continue;
    zval value;
    ZVAL_STR(&value, RequestValue(i));
    zend_hash_str_update(&EG(symbol_table), name.data, name.length, &value);
  }
}

// The script by its path; or, with an open descriptor, from that (the file is not looked up
// again, and PHP closes it).
void ExecuteScript(const char* path, int descriptor) {
  zend_file_handle file;
  FILE* opened = descriptor >= 0 ? fdopen(descriptor, "rb") : nullptr;
  if (opened != nullptr) {
    zend_stream_init_fp(&file, opened, path);
  } else {
    if (descriptor >= 0) close(descriptor);
    zend_stream_init_filename(&file, path);
  }
  file.primary_script = 1;
  zend_try {
    php_execute_script(&file);
  }
  zend_end_try();
  zend_destroy_file_handle(&file);
}

// An object that only the standard handler would convert, and that has no __toString: its
// conversion can only fail, so it is not tried.
bool CannotConvert(zval* value) {
  return Z_TYPE_P(value) == IS_OBJECT && Z_OBJCE_P(value)->__tostring == nullptr &&
         Z_OBJ_HT_P(value)->cast_object == zend_std_cast_object_tostring;
}

// Each entry that names a global gets that global converted to a string, in place, by the
// runtime's own conversion (an array gives "Array"). The conversion of each entry is guarded on
// its own: one that fails (an object without __toString, a throwing __toString, a fatal error)
// leaves that global as it was and its entry with the value it had, and the others go on.
void ReadBackEntry(const kestrin_request* run, size_t index) {
  const kestrin_bytes& name = run->variables[index].name;
  if (IsSuperglobal(name)) return;
  zend_try {
    // After a bailout the script's variables are indirect slots into its frame.
    zval* value = zend_hash_str_find_ind(&EG(symbol_table), name.data, name.length);
    if (value != nullptr) {
      ZVAL_DEREF(value);
      if (!CannotConvert(value)) {
        convert_to_string(value);
        if (Z_TYPE_P(value) == IS_STRING && EG(exception) == nullptr) {
          const char* data = Z_STRVAL_P(value);
          const void* zero = memchr(data, 0, Z_STRLEN_P(value));
          const size_t length = zero != nullptr
                                    ? static_cast<size_t>(static_cast<const char*>(zero) - data)
                                    : Z_STRLEN_P(value);
          if (host->read_back(host->context, index, data, length) != 0) host_failed = 1;
        }
      }
    }
  }
  zend_end_try();
  if (EG(exception) != nullptr) zend_clear_exception();
}

void ReadBack(const kestrin_request* run) {
  for (size_t i = 0; i < run->variable_count; ++i) ReadBackEntry(run, i);
}

void ShutdownRequest() {
  zend_try {
    php_request_shutdown(nullptr);
  }
  zend_end_try();
}

int Run(const kestrin_request* run) {
  volatile int status = KESTRIN_OK;
  volatile int script = run->script;  // closed here unless the script gets to run
  request = run;
  host_failed = 0;
  end_requested = 0;
  phase = kSetup;
  KeepHostSignals();
  SetRequestInfo(run->query_string);
  zend_first_try {
    if (php_request_startup() == FAILURE) {
      status = KESTRIN_RUNTIME_FAILED;
    } else {
      AfterRequestStartup();
      SetMaxExecutionTime(run->max_execution_time);
      DefineConstants();
      if (run->register_globals) SetGlobals(run);
      ReleaseRequestValues();
      phase = kScript;
      script = -1;
      ExecuteScript(run->path, run->script);
      phase = kReadBack;
      ReadBack(run);
    }
  }
  zend_catch {
    status = KESTRIN_RUNTIME_FAILED;
  }
  zend_end_try();
  request_values = nullptr;  // the strings are request memory: gone with it in any case
  if (script >= 0) close(script);
  // Output written from here on (open buffers, shutdown functions) still counts.
  phase = kAfterBody;
  ShutdownRequest();
  phase = kOutside;
  AfterRequestShutdown();
  request = nullptr;
  SG(request_info).query_string = nullptr;
  return status;
}

// The request cycle alone, with none of the run's own steps.
int RunBare(const char* path) {
  volatile int status = KESTRIN_OK;
  request = nullptr;
  host_failed = 0;
  phase = kSetup;
  KeepHostSignals();
  SetRequestInfo(nullptr);
  zend_first_try {
    if (php_request_startup() == FAILURE) {
      status = KESTRIN_RUNTIME_FAILED;
    } else {
      AfterRequestStartup();
      phase = kScript;
      ExecuteScript(path, -1);
    }
  }
  zend_catch {
    status = KESTRIN_RUNTIME_FAILED;
  }
  zend_end_try();
  phase = kAfterBody;
  ShutdownRequest();
  phase = kOutside;
  AfterRequestShutdown();
  request = nullptr;
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kestrin_bridge_open(
    uint32_t version, const kestrin_host_calls* host_calls, kestrin_bridge_calls* bridge) {
  if (version != KESTRIN_BRIDGE_VERSION || host_calls == nullptr || bridge == nullptr) return 1;
  host = host_calls;
  bridge->startup = Startup;
  bridge->shutdown = Shutdown;
  bridge->run = Run;
  bridge->run_bare = RunBare;
  bridge->interrupt = Interrupt;
  return 0;
}

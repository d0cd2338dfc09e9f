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

#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "php_bridge_api.h"

extern "C" {
#include "SAPI.h"
#include "ext/pcre/php_pcre.h"
#include "php.h"
#include "php_main.h"
#include "php_variables.h"
#include "zend_exceptions.h"
#include "zend_ini.h"
#include "zend_interfaces.h"
#include "zend_smart_str.h"
#include "zend_virtual_cwd.h"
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

// The host's signal handlers stay installed through every request: after module start-up PHP is
// told not to put its deferring handler in their place at each request start (SIGG(reset)), so a
// signal during a request reaches the host's handler as it does between requests. The one
// signal PHP still takes at each request start is its time limit's: the host's handler for it is
// kept before the request and put back after it.
constexpr int kTimeLimitSignal = SIGPROF;

constexpr int kWarnings = E_WARNING | E_CORE_WARNING | E_COMPILE_WARNING | E_USER_WARNING;

using ErrorCallback = void (*)(int, zend_string*, const uint32_t, zend_string*);
using IniHandler = int (*)(zend_ini_entry*, zend_string*, void*, void*, void*, int);

// Everything the bridge keeps, by how long it lasts.
struct BridgeState {
  // As long as the module is loaded.
  struct Process {
    const kestrin_host_calls* host = nullptr;
    // The signal that asked the running script to end, 0 if none. Set from a signal handler.
    volatile sig_atomic_t interrupt_signal = 0;
    // The stop ticker of the thread that runs requests (see StartStopTicker).
    timer_t stop_ticker{};
    pthread_t ticker_thread{};
    volatile sig_atomic_t ticker_ready = 0;  // created in this process for ticker_thread
    volatile sig_atomic_t ticking = 0;
  } process;

  // From the runtime's start-up to its shut-down; back to these values after it.
  struct Runtime {
    volatile sig_atomic_t started = 0;  // read from a signal handler
    int handle_errors = 1;
    // Our copies of the settings that module start-up reads.
    char* ini_entries = nullptr;
    char* ini_path = nullptr;
    // The engine's constants, the host's memory while the runtime runs.
    const kestrin_variable* constants = nullptr;
    size_t constant_count = 0;
    size_t memory_ceiling = 0;  // bytes; 0: memory_limit is left alone
    // PHP's own handlers, which ours take the place of and pass on to.
    ErrorCallback php_error_cb = nullptr;
    void (*php_interrupt)(zend_execute_data*) = nullptr;
    zif_handler php_chdir = nullptr;
    zif_handler php_setlocale = nullptr;
    IniHandler php_memory_limit = nullptr;
    char version[32] = {};  // the runtime's PHP_VERSION
    // When OPcache serves the runs: its opcache.revalidate_freq, and the compile it put in
    // place, which ours passes on to.
    zend_ini_entry* revalidate_freq = nullptr;
    zend_op_array* (*php_compile_file)(zend_file_handle*, int) = nullptr;
    // The php:// wrapper as PHP registered it, and ours in its place, which answers for stdin,
    // stdout and stderr.
    php_stream_wrapper* php_wrapper = nullptr;
    php_stream_wrapper_ops php_url_ops = {};
    php_stream_wrapper php_url_wrapper = {};
    // The last run's script by its real path (see KnownRealPath), and the names of the
    // standard streams' constants: kept strings (KeptString).
    zend_string* real_path = nullptr;
    zend_string* stream_names[3] = {};
  } runtime;

  // One request; back to these values when it ends (EndRequest).
  struct Request {
    const kestrin_request* run = nullptr;  // for the server variables, $_GET and the globals
    Phase phase = kOutside;
    // A request is under way: an interrupt starts the stop ticker. Read from a signal handler.
    volatile sig_atomic_t running = 0;
    // The signal that ended code of this request, once taken: whatever still runs of the request
    // is ended too, at the ticker's next tick. Read from a signal handler.
    volatile sig_atomic_t stop_signal = 0;
    volatile sig_atomic_t tick = 0;  // a tick asks the VM to end what still runs
    // The read-back was interrupted: the entries after it are not converted.
    int read_back_interrupted = 0;
    // Set when a callback of the host failed: the request's output is dropped from then on.
    int host_failed = 0;
    // Output was written since the last flush: a flush right after it under implicit_flush is
    // PHP's own, made after every write, and not the script's asking.
    int wrote_since_flush = 0;
    // Set when the script must end but an exception is in flight: it ends at the next VM
    // interrupt.
    int end_requested = 0;
    // What was written to standard error after its last line break (request memory), and the
    // stderr streams open.
    smart_str stderr_line = {};
    int stderr_streams = 0;
    // The entries' values as PHP strings, made once for $_GET and the globals alike; kept in
    // the run's slots.
    zend_string** values = nullptr;
    // The host's working directory and locale, kept when a script first changes them.
    int saved_cwd = -1;
    char* saved_locale = nullptr;
    // The host's handler for the time limit's signal, kept before the request.
    struct sigaction host_time_limit_action = {};
    bool host_time_limit_kept = false;
  } request;
};

BridgeState state;

// A string for the life of the runtime, in persistent memory and flagged interned: a file
// handle, a constant or a hash that holds it neither copies nor frees it.
zend_string* KeptString(const char* text, size_t length) {
  zend_string* kept = zend_string_init(text, length, 1);
  zend_string_hash_val(kept);
  GC_ADD_FLAGS(kept, IS_STR_INTERNED);
  return kept;
}

void FreeKeptString(zend_string*& kept) {
  if (kept == nullptr) return;
  pefree(kept, 1);
  kept = nullptr;
}

// --- Ending the script -----------------------------------------------------------------------

// Ends the running script here, the way exit() does: an unwind exit is uncatchable, runs no
// more of the script and leaks nothing (a bailout out of a C library's callback would leak
// that library's state). Where no exception can be thrown (while compiling, or with no frame),
// it bails out as a fatal error does.
void EndScriptHere() {
  if (state.request.phase != kScript) return;
  if (CG(in_compilation) || EG(current_execute_data) == nullptr) {
    zend_objects_store_mark_destructed(&EG(objects_store));
    zend_bailout();
  }
  if (EG(exception) != nullptr) {
    // Already ending, or an exception is in flight that must not be swapped under the code
    // that handles it: end at the next safe point instead.
    if (!zend_is_unwind_exit(EG(exception))) {
      state.request.end_requested = 1;
      zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
    }
    return;
  }
  zend_throw_unwind_exit();
}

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

// --- Stopping what a signal asked to end ------------------------------------------------------

// After a stop signal the code of the request may sit in a system call that PHP restarts (a read
// from a pipe is retried once after EINTR, and the host's handler may ask for restarts), or go
// on in code that runs after the script (the read-back, shutdown functions). A timer of the
// thread that runs requests then sends it a signal of its own every 10 ms, with a handler that
// lets no system call restart; each tick asks the VM to end whatever still runs, until the
// request is over.
int TickSignal() {
  return SIGRTMIN + 3;
}

void OnStopTick(int) {
  BridgeState::Request& request = state.request;
  if (!request.running || (state.process.interrupt_signal == 0 && request.stop_signal == 0)) {
    return;
  }
  request.tick = 1;
  if (state.runtime.started) zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

// A timer does not survive a fork: the child makes its own.
void ForgetStopTicker() {
  state.process.ticker_ready = 0;
  state.process.ticking = 0;
}

// Before each request: the ticker of the calling thread, made once per process and thread.
void PrepareStopTicker() {
  BridgeState::Process& process = state.process;
  if (process.ticker_ready && pthread_equal(process.ticker_thread, pthread_self())) return;
  if (process.ticker_ready) timer_delete(process.stop_ticker);
  process.ticker_ready = 0;
  static bool fork_handler_set = false;
  if (!fork_handler_set) fork_handler_set = pthread_atfork(nullptr, nullptr, ForgetStopTicker) == 0;
  struct sigaction action {};
  action.sa_handler = OnStopTick;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the tick is there to end system calls
  if (sigaction(TickSignal(), &action, nullptr) != 0) return;
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = TickSignal();
  event._sigev_un._tid = gettid();
  if (timer_create(CLOCK_MONOTONIC, &event, &process.stop_ticker) != 0) return;
  process.ticker_thread = pthread_self();
  process.ticker_ready = 1;
}

// Async-signal-safe.
void StartStopTicker() {
  BridgeState::Process& process = state.process;
  if (!process.ticker_ready || process.ticking || !state.request.running) return;
  process.ticking = 1;
  struct itimerspec every {};
  every.it_value.tv_nsec = 10 * 1000 * 1000;
  every.it_interval.tv_nsec = 10 * 1000 * 1000;
  timer_settime(process.stop_ticker, 0, &every, nullptr);
}

void StopStopTicker() {
  BridgeState::Process& process = state.process;
  if (!process.ticking) return;
  const struct itimerspec stopped {};
  timer_settime(process.stop_ticker, 0, &stopped, nullptr);
  process.ticking = 0;
}

void OnInterrupt(zend_execute_data* execute_data) {
  if (state.runtime.php_interrupt != nullptr) state.runtime.php_interrupt(execute_data);
  BridgeState::Request& request = state.request;
  const Phase phase = request.phase;
  // The signal asked for, or at a tick, the one taken before: code still running after it.
  int signal_number = state.process.interrupt_signal;
  if (signal_number == 0 && request.tick) signal_number = request.stop_signal;
  request.tick = 0;
  if (signal_number != 0 && (phase == kScript || phase == kReadBack || phase == kAfterBody)) {
    state.process.interrupt_signal = 0;
    request.stop_signal = signal_number;
    if (phase == kReadBack) request.read_back_interrupted = 1;
    // Ends the code as a timeout does: a fatal error, reported like any other.
    zend_error_noreturn(E_ERROR, "The script was interrupted by %s", SignalName(signal_number));
  }
  if (request.end_requested && phase == kScript && EG(exception) == nullptr) {
    request.end_requested = 0;
    zend_throw_unwind_exit();
  }
}

// --- Output and the log ----------------------------------------------------------------------

// Output of the request. After a failure of the host's side the rest is dropped.
size_t WriteOutput(const char* data, size_t length) {
  if (state.request.host_failed) return length;
  const kestrin_host_calls& host = *state.process.host;
  if (host.write_output(host.context, data, length) != 0) {
    state.request.host_failed = 1;
    EndScriptHere();
  }
  return length;
}

// The SAPI's unbuffered write: what PHP's output layer writes, each write followed by a flush
// of PHP's own under implicit_flush.
size_t WriteUnbuffered(const char* data, size_t length) {
  state.request.wrote_since_flush = 1;
  return WriteOutput(data, length);
}

// The script's own flush: flush() and fflush(STDOUT) pass it on to the host, which shows what
// it holds of the output now; the flush that implicit_flush makes after every write does not,
// so that the host may gather a burst of short writes.
void FlushOutput() {
  if (state.request.host_failed) return;
  const kestrin_host_calls& host = *state.process.host;
  if (host.flush_output(host.context) != 0) {
    state.request.host_failed = 1;
    EndScriptHere();
  }
}

void Flush(void*) {
  const bool implicit = state.request.wrote_since_flush && (OG(flags) & PHP_OUTPUT_IMPLICITFLUSH);
  state.request.wrote_since_flush = 0;
  if (!implicit) FlushOutput();
}

// Headers work as under php-cli: header(), setcookie() and session_start() succeed until the
// first output and warn after it; none is kept (headers_list() stays empty) or ever sent.
int HandleHeader(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*) {
  return 0;
}
int SendHeaders(sapi_headers_struct*) {
  return SAPI_HEADER_SENT_SUCCESSFULLY;
}
void SendHeader(sapi_header_struct*, void*) {}
char* ReadCookies() {
  return nullptr;
}

// A line of the runtime's log. A failure of the host's side ends the script.
void LogText(const char* text, size_t length) {
  const kestrin_host_calls& host = *state.process.host;
  if (host.log_message(host.context, text, length) != 0) {
    state.request.host_failed = 1;
    EndScriptHere();
  }
}

void LogMessage(const char* message, int) {
  LogText(message, strlen(message));
}

// --- STDIN, STDOUT and STDERR ----------------------------------------------------------------

// The standard streams as php-cli gives them to a script, as the constants and as php://stdin,
// php://stdout and php://stderr. Standard input is empty, as from /dev/null. Standard output is
// the run's output, past any output buffer, as php-cli's goes straight to its descriptor.
// Standard error is the runtime's log: each line written is one log line (without its LF or CR
// LF). The stderr streams of a request write one shared line, as they share one descriptor under
// php-cli; a partial line waits for the rest, whatever flushes it, and is logged as it stands
// when the last stderr stream is closed (at the latest at the end of the request, which closes
// every stream; STDERR stays open until then unless the script closes it).

ssize_t ReadNothing(php_stream* stream, char*, size_t) {
  stream->eof = 1;
  return 0;
}

ssize_t WriteNowhere(php_stream*, const char*, size_t) {
  return -1;
}

ssize_t WriteStdout(php_stream*, const char* data, size_t length) {
  return static_cast<ssize_t>(WriteOutput(data, length));
}

void LogStderrLine(const char* text, size_t length) {
  if (length > 0 && text[length - 1] == '\r') --length;
  LogText(text, length);
}

ssize_t WriteStderr(php_stream*, const char* data, size_t length) {
  smart_str& pending = state.request.stderr_line;
  size_t from = 0;
  while (from < length && !state.request.host_failed) {
    const void* found = memchr(data + from, '\n', length - from);
    if (found == nullptr) {
      smart_str_appendl(&pending, data + from, length - from);
      break;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - data);
    if (pending.s != nullptr && ZSTR_LEN(pending.s) > 0) {
      smart_str_appendl(&pending, data + from, end - from);
      LogStderrLine(ZSTR_VAL(pending.s), ZSTR_LEN(pending.s));
      ZSTR_LEN(pending.s) = 0;
    } else {
      LogStderrLine(data + from, end - from);
    }
    from = end + 1;
  }
  return static_cast<ssize_t>(length);
}

int CloseStream(php_stream*, int) {
  return 0;
}

int CloseStderr(php_stream*, int) {
  if (--state.request.stderr_streams > 0) return 0;
  smart_str& pending = state.request.stderr_line;
  if (pending.s != nullptr && ZSTR_LEN(pending.s) > 0) {
    LogStderrLine(ZSTR_VAL(pending.s), ZSTR_LEN(pending.s));
  }
  smart_str_free(&pending);
  return 0;
}

int FlushNothing(php_stream*) {
  return 0;
}

int FlushStdout(php_stream*) {
  FlushOutput();
  return 0;
}

const php_stream_ops kStdinOps = {WriteNowhere, ReadNothing, CloseStream, FlushNothing, "STDIO",
                                  nullptr,      nullptr,     nullptr,     nullptr};
const php_stream_ops kStdoutOps = {WriteStdout, ReadNothing, CloseStream, FlushStdout, "STDIO",
                                   nullptr,     nullptr,     nullptr,     nullptr};
const php_stream_ops kStderrOps = {WriteStderr, ReadNothing, CloseStderr, FlushNothing, "STDIO",
                                   nullptr,     nullptr,     nullptr,     nullptr};

// php:// with our three streams; everything else is PHP's own. An include of php://stdin is
// refused as PHP refuses it, without allow_url_include.
php_stream* OpenPhpUrl(php_stream_wrapper* wrapper, const char* path, const char* mode, int options,
                       zend_string** opened_path, php_stream_context* context STREAMS_DC) {
  const char* name = strncasecmp(path, "php://", 6) == 0 ? path + 6 : path;
  const php_stream_ops* ops = nullptr;
  if (strcasecmp(name, "stdout") == 0) {
    ops = &kStdoutOps;
  } else if (strcasecmp(name, "stderr") == 0) {
    ops = &kStderrOps;
  } else if (strcasecmp(name, "stdin") == 0 &&
             ((options & STREAM_OPEN_FOR_INCLUDE) == 0 || PG(allow_url_include))) {
    ops = &kStdinOps;
  }
  if (ops == nullptr) {
    return state.runtime.php_wrapper->wops->stream_opener(wrapper, path, mode, options, opened_path,
                                                          context STREAMS_REL_CC);
  }
  php_stream* stream = php_stream_alloc_rel(ops, nullptr, nullptr, mode);
  if (stream != nullptr && ops == &kStderrOps) ++state.request.stderr_streams;
  return stream;
}

// One of our three streams as php_stream_open_wrapper_ex gives it for its URL, without the look-up
// of the wrapper: ours, the stream's URL its path.
php_stream* OpenStandardStream(const php_stream_ops* ops, const char* url, const char* mode) {
  php_stream* stream = php_stream_alloc(ops, nullptr, nullptr, mode);
  if (stream == nullptr) return nullptr;
  if (ops == &kStderrOps) ++state.request.stderr_streams;
  stream->wrapper = &state.runtime.php_url_wrapper;
  stream->orig_path = estrdup(url);
  return stream;
}

// After module start-up: the php:// wrapper that requests find is ours.
void TakeStandardStreams() {
  BridgeState::Runtime& runtime = state.runtime;
  HashTable* wrappers = php_stream_get_url_stream_wrappers_hash_global();
  auto* php = static_cast<php_stream_wrapper*>(zend_hash_str_find_ptr(wrappers, ZEND_STRL("php")));
  if (php == nullptr || php->wops == nullptr || php->wops->stream_opener == nullptr) return;
  runtime.php_wrapper = php;
  runtime.php_url_ops = *php->wops;
  runtime.php_url_ops.stream_opener = OpenPhpUrl;
  runtime.php_url_wrapper = *php;
  runtime.php_url_wrapper.wops = &runtime.php_url_ops;
  zend_hash_str_update_ptr(wrappers, ZEND_STRL("php"), &runtime.php_url_wrapper);
}

// STDIN, STDOUT and STDERR, opened for each request as php-cli opens them.
void DefineStandardStreams() {
  if (state.runtime.php_wrapper == nullptr) return;
  struct Standard {
    const char* constant;
    const php_stream_ops* ops;
    const char* url;
    const char* mode;
  };
  static const Standard kStandard[] = {{"STDIN", &kStdinOps, "php://stdin", "rb"},
                                       {"STDOUT", &kStdoutOps, "php://stdout", "wb"},
                                       {"STDERR", &kStderrOps, "php://stderr", "wb"}};
  zend_string** names = state.runtime.stream_names;
  for (size_t i = 0; i < 3; ++i) {
    const Standard& standard = kStandard[i];
    if (names[i] == nullptr) names[i] = KeptString(standard.constant, strlen(standard.constant));
    php_stream* stream = OpenStandardStream(standard.ops, standard.url, standard.mode);
    if (stream == nullptr) continue;
    zend_constant constant{};
    php_stream_to_zval(stream, &constant.value);
    ZEND_CONSTANT_SET_FLAGS(&constant, 0, 0);
    constant.name = names[i];
    zend_register_constant(&constant);
  }
}

// --- What the request hands the script -------------------------------------------------------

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
  const kestrin_request* run = state.request.run;
  if (run == nullptr) return;
  // Each entry under its exact name; a later one replaces an earlier one.
  for (size_t i = 0; i < run->variable_count; ++i) {
    const kestrin_variable& variable = run->variables[i];
    RegisterKnown(variable.name.data, variable.name.length, variable.value.data,
                  variable.value.length, track_vars_array);
  }
}

zend_string* RequestValue(size_t index) {
  const kestrin_bytes& value = state.request.run->variables[index].value;
  zend_string** values = state.request.values;
  if (values == nullptr) return zend_string_init_fast(value.data, value.length);
  return zend_string_copy(values[index]);
}

void ReleaseRequestValues() {
  zend_string** values = state.request.values;
  if (values == nullptr) return;
  for (size_t i = 0; i < state.request.run->variable_count; ++i) zend_string_release(values[i]);
  state.request.values = nullptr;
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
  const kestrin_request* run = state.request.run;
  if (arg != PARSE_GET || run == nullptr) {
    php_default_treat_data(arg, str, destination);
    return;
  }
  zval array;
  array_init(&array);
  zval_ptr_dtor_nogc(&PG(http_globals)[TRACK_VARS_GET]);
  ZVAL_COPY_VALUE(&PG(http_globals)[TRACK_VARS_GET], &array);
  if (run->variable_count == 0) return;
  ReleaseRequestValues();
  zend_string** values = reinterpret_cast<zend_string**>(run->slots);
  state.request.values = values;
  for (size_t i = 0; i < run->variable_count; ++i) {
    const kestrin_bytes& value = run->variables[i].value;
    values[i] = zend_string_init_fast(value.data, value.length);
    zval entry;
    ZVAL_STR_COPY(&entry, values[i]);
    const kestrin_bytes& name = run->variables[i].name;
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

// --- The host's process state ----------------------------------------------------------------

// chdir() changes the whole process's directory. The first one in a request keeps the host's
// directory, which the end of the request puts back.
void Chdir(INTERNAL_FUNCTION_PARAMETERS) {
  int& saved_cwd = state.request.saved_cwd;
  if (saved_cwd < 0) saved_cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  state.runtime.php_chdir(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void RestoreWorkingDirectory() {
  const int saved_cwd = state.request.saved_cwd;
  if (saved_cwd < 0) return;
  [[maybe_unused]] const int restored = fchdir(saved_cwd);
  close(saved_cwd);
}

// setlocale() changes the whole process's locale, and PHP's end of the request sets it to "C"
// rather than back. The first call in a request keeps the host's locale, which the end of the
// request puts back.
void Setlocale(INTERNAL_FUNCTION_PARAMETERS) {
  char*& saved_locale = state.request.saved_locale;
  if (saved_locale == nullptr) {
    const char* current = setlocale(LC_ALL, nullptr);
    if (current != nullptr) saved_locale = strdup(current);
  }
  state.runtime.php_setlocale(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void RestoreLocale() {
  char* saved_locale = state.request.saved_locale;
  if (saved_locale == nullptr) return;
  setlocale(LC_ALL, saved_locale);
  free(saved_locale);
}

// Our handler in place of an internal function's; the function's own is returned.
zif_handler ReplaceFunction(const char* name, size_t name_length, zif_handler ours) {
  auto* function =
      static_cast<zend_function*>(zend_hash_str_find_ptr(CG(function_table), name, name_length));
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return nullptr;
  const zif_handler own = function->internal_function.handler;
  function->internal_function.handler = ours;
  return own;
}

void HookProcessStateFunctions() {
  state.runtime.php_chdir = ReplaceFunction(ZEND_STRL("chdir"), Chdir);
  if (state.runtime.php_chdir == nullptr) return;
  state.runtime.php_setlocale = ReplaceFunction(ZEND_STRL("setlocale"), Setlocale);
}

void KeepHostSignals() {
  BridgeState::Request& request = state.request;
  request.host_time_limit_kept =
      sigaction(kTimeLimitSignal, nullptr, &request.host_time_limit_action) == 0;
}

void RestoreHostSignals() {
  if (!state.request.host_time_limit_kept) return;
  sigaction(kTimeLimitSignal, &state.request.host_time_limit_action, nullptr);
}

// --- The memory limit's ceiling --------------------------------------------------------------

// memory_limit passes here before PHP's own handler: whatever PHP would take as more than the
// host's ceiling (-1, "no limit", and every larger value, however written) becomes the ceiling.
// With no limit PHP 8.2 ends the whole process when memory runs out; with one, the script ends
// with the limit's ordinary diagnostic. ini_get() still shows what was asked for.
int OnMemoryLimit(zend_ini_entry* entry, zend_string* new_value, void* arg1, void* arg2, void* arg3,
                  int stage) {
  const IniHandler php_memory_limit = state.runtime.php_memory_limit;
  const size_t ceiling = state.runtime.memory_ceiling;
  // PHP's own parse (its handler's): unsigned, so -1 is the largest value, and a value out of
  // range or without digits is taken the way PHP takes it, with a warning.
  if (new_value != nullptr) {
    zend_string* error = nullptr;
    const zend_ulong requested = zend_ini_parse_uquantity(new_value, &error);
    if (error != nullptr) zend_string_release(error);
    if (requested <= ceiling) return php_memory_limit(entry, new_value, arg1, arg2, arg3, stage);
    // PHP's handler gets the ceiling instead: the warning about the value asked for is given
    // here, once, as PHP's handler would give it.
    if (error != nullptr) zend_ini_parse_uquantity_warn(new_value, entry->name);
  }
  char digits[32];
  const int length = snprintf(digits, sizeof digits, "%zu", ceiling);
  zend_string* capped = zend_string_init(digits, static_cast<size_t>(length), 1);
  const int status = php_memory_limit(entry, capped, arg1, arg2, arg3, stage);
  zend_string_release_ex(capped, 1);
  return status;
}

// php.ini's value is in effect already: it goes through the cap once, then every change does.
void CapMemoryLimit() {
  auto* entry = static_cast<zend_ini_entry*>(
      zend_hash_str_find_ptr(EG(ini_directives), ZEND_STRL("memory_limit")));
  if (entry == nullptr || entry->on_modify == nullptr || state.runtime.memory_ceiling == 0) return;
  state.runtime.php_memory_limit = entry->on_modify;
  entry->on_modify = OnMemoryLimit;
  OnMemoryLimit(entry, entry->value, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3,
                ZEND_INI_STAGE_STARTUP);
}

// --- Diagnostics -----------------------------------------------------------------------------

bool IsFatal(int orig_type) {
  return (orig_type & E_FATAL_ERRORS) != 0 && (orig_type & E_DONT_BAIL) == 0;
}

// A buffer that hands its bytes on unchanged: ob_start() without a callback.
bool PassesBytesOn(const php_output_handler& handler) {
  return zend_string_equals_literal(handler.name, "default output handler");
}

// At the memory limit PHP drops the output buffers instead of flushing them (a flush could run
// handlers that need memory). What they hold is output the script has written: hand it to the
// host as it stands, oldest first (the bottom buffer), before PHP drops it. Only while no
// callback lies between a buffer and the output: what a callback would have filtered (itself or
// a buffer above it, whose bytes would pass through it) is dropped, as PHP drops it.
void SaveBufferedOutput() {
  auto** handlers = static_cast<php_output_handler**>(zend_stack_base(&OG(handlers)));
  const int count = zend_stack_count(&OG(handlers));
  for (int i = 0; i < count && PassesBytesOn(*handlers[i]); ++i) {
    php_output_buffer& buffer = handlers[i]->buffer;
    if (buffer.used == 0) continue;
    WriteOutput(buffer.data, buffer.used);
    buffer.used = 0;
  }
}

// The runtime's error hook, installed after module start-up. It sees every diagnostic, so it
// applies the runtime's own filter itself.
void OnError(int orig_type, zend_string* file, const uint32_t line, zend_string* message) {
  const ErrorCallback php_error_cb = state.runtime.php_error_cb;
  const int type = orig_type & E_ALL;
  if (IsFatal(orig_type) && zend_alloc_in_memory_limit_error_reporting()) SaveBufferedOutput();
  if (state.request.phase == kReadBack && !state.request.read_back_interrupted) {
    // The read-back's own diagnostics are not the script's (an interrupt of code it runs is
    // reported). A fatal one still needs PHP's bailout, which the read-back's guard catches.
    if (IsFatal(orig_type)) php_error_cb(orig_type, file, line, message);
    return;
  }
  // Warnings in exception mode become exceptions: PHP's handler does that.
  const bool throws = EG(error_handling) == EH_THROW && (type & kWarnings) != 0;
  if (throws || !state.runtime.handle_errors || (EG(error_reporting) & type) == 0) {
    php_error_cb(orig_type, file, line, message);
    return;
  }
  const char* file_name = file != nullptr ? ZSTR_VAL(file) : "";
  const size_t file_length = file != nullptr ? ZSTR_LEN(file) : 0;
  const kestrin_host_calls& host = *state.process.host;
  if (host.script_error(host.context, type, ZSTR_VAL(message), ZSTR_LEN(message), file_name,
                        file_length, line) != 0) {
    state.request.host_failed = 1;
  }
  // PHP's handler records the error (error_get_last()); with display_errors and log_errors
  // off it shows nothing. Fatal errors bail out inside it.
  php_error_cb(orig_type, file, line, message);
  // An uncaught exception is reported while its script is already ending.
  if ((orig_type & E_DONT_BAIL) == 0) EndScriptHere();
}

// --- The SAPI --------------------------------------------------------------------------------

// OPcache serves only the SAPIs it knows, the command line's among them with
// opcache.enable_cli, and asks for the SAPI's name once, while the module starts. Module start-up
// runs under that name; the runtime has ours again right after it (php_sapi_name()), and
// AfterStartupAsCommandLine puts back what start-up took from the name: PHP_SAPI, FFI's
// restriction and PCRE's lasting cache.
constexpr char kStartupName[] = "cli";

int SapiStartup(sapi_module_struct* module) {
  sapi_module_struct as_command_line = *module;
  as_command_line.name = const_cast<char*>(kStartupName);
  const int status = php_module_startup(&as_command_line, nullptr);
  sapi_module.name = module->name;
  return status;
}

// PHP_SAPI, registered during start-up, gets our name. A permanent interned string, as the
// constant's own is: scripts compiled from here on may take it as a literal.
void NameSapiConstant() {
  auto* constant = static_cast<zend_constant*>(
      zend_hash_str_find_ptr(EG(zend_constants), ZEND_STRL("PHP_SAPI")));
  if (constant == nullptr || Z_TYPE(constant->value) != IS_STRING) return;
  zend_interned_strings_switch_storage(0);
  zend_string* name = zend_string_init_interned(sapi_module.name, strlen(sapi_module.name), 1);
  zend_interned_strings_switch_storage(1);
  ZVAL_INTERNED_STR(&constant->value, name);
}

// FFI's "preload" setting lets the command line use FFI anywhere; for us it means what it meant
// before: the API stays restricted. ini_get() still shows "preload".
void KeepFfiRestricted() {
  auto* entry = static_cast<zend_ini_entry*>(
      zend_hash_str_find_ptr(EG(ini_directives), ZEND_STRL("ffi.enable")));
  if (entry == nullptr || entry->on_modify == nullptr || entry->value == nullptr ||
      !zend_string_equals_literal_ci(entry->value, "preload")) {
    return;
  }
  zend_string* restricted = zend_string_init(ZEND_STRL("0"), 1);
  entry->on_modify(entry, restricted, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3,
                   ZEND_INI_STAGE_STARTUP);
  zend_string_release_ex(restricted, 1);
}

#if PHP_VERSION_ID < 80400
// PCRE keeps its compiled patterns for the life of the process, except under the command line's
// name, where it expects a single request and drops them at each request's end: every run would
// compile (and JIT-compile) each pattern again. The cache is made the lasting one it is for any
// other SAPI, its entries freed as PCRE frees lasting ones (that function is PCRE's own, so it is
// looked up; without it the cache stays as it is). From PHP 8.4 on the cache always lasts.
void (*pcre2_code_free_fn)(pcre2_code*) = nullptr;

void FreePcreCacheEntry(zval* data) {
  auto* entry = static_cast<pcre_cache_entry*>(Z_PTR_P(data));
  if (entry == nullptr) return;
  pcre2_code_free_fn(php_pcre_pce_re(entry));
  free(entry);
}

void KeepPcreCacheAcrossRuns() {
  if (!PCRE_G(per_request_cache)) return;
  pcre2_code_free_fn =
      reinterpret_cast<void (*)(pcre2_code*)>(dlsym(RTLD_DEFAULT, "pcre2_code_free_8"));
  if (pcre2_code_free_fn == nullptr) return;
  zend_hash_init(&PCRE_G(pcre_cache), 0, nullptr, FreePcreCacheEntry, 1);
  PCRE_G(per_request_cache) = false;
}
#else
void KeepPcreCacheAcrossRuns() {}
#endif

// The script's status for the request: the host's, taken right before it, so that OPcache
// checks the script's time without asking the file system again (getlastmod() and getmyinode()
// read it too). Without one, PHP's own way: a stat() of the translated path.
zend_stat_t* GetStat() {
  const kestrin_request* run = state.request.run;
  if (run != nullptr && run->script_stat != nullptr) {
    SG(global_stat) = *run->script_stat;
    return &SG(global_stat);
  }
  const char* path = SG(request_info).path_translated;
  if (path == nullptr || VCWD_STAT(path, &SG(global_stat)) == -1) return nullptr;
  return &SG(global_stat);
}

void AfterStartupAsCommandLine() {
  NameSapiConstant();
  KeepFfiRestricted();
  KeepPcreCacheAcrossRuns();
}

sapi_module_struct kestrin_sapi_module = {
    const_cast<char*>("kestrin"),       // name
    const_cast<char*>("kestrin host"),  // pretty name

    SapiStartup,  // startup
    nullptr,      // shutdown: Shutdown() calls php_module_shutdown itself

    nullptr,  // activate
    nullptr,  // deactivate

    WriteUnbuffered,  // unbuffered write
    Flush,            // flush
    GetStat,          // get stat
    nullptr,          // getenv

    zend_error,  // error handler

    HandleHeader,  // header handler
    SendHeaders,   // send headers handler
    SendHeader,    // send header handler

    nullptr,      // read POST data
    ReadCookies,  // read cookies

    RegisterServerVariables,  // register server variables
    LogMessage,               // log message
    nullptr,                  // get request time
    nullptr,                  // child terminate

    nullptr,  // php.ini path override: set at start-up
    nullptr,  // default POST reader
    nullptr,  // treat data: PHP's own, set by module start-up; ours replaces it after
    nullptr,  // executable location
    0,        // ignore php.ini
    1,        // ignore a php.ini in the current directory
    nullptr,  // get fd
    nullptr,  // force HTTP/1.0
    nullptr,  // get target uid
    nullptr,  // get target gid
    nullptr,  // input filter
    nullptr,  // ini defaults
    1,        // phpinfo as text
    nullptr,  // ini entries: set at start-up
    nullptr,  // additional functions
    nullptr,  // input filter init
};

// --- Compiled scripts ------------------------------------------------------------------------

// OPcache checks a kept script's timestamp at most every opcache.revalidate_freq seconds; the
// function itself is checked at every run, so that an edited function runs its new text at the
// very next run, however often its includes are checked. The run's own script is compiled with
// that frequency at 0, so OPcache compares the file's time with the kept script's and compiles a
// newer file again; the setting is back as soon as the compile is over. PHP's opcache_invalidate()
// is not used: opcache.restrict_api refuses it to a script outside the path it names.
void SetRevalidateFreq(zend_string* value) {
  zend_ini_entry* entry = state.runtime.revalidate_freq;
  entry->on_modify(entry, value, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3,
                   ZEND_INI_STAGE_RUNTIME);
}

zend_op_array* CompileRevalidated(zend_file_handle* file, int type) {
  const auto compile = state.runtime.php_compile_file;
  zend_ini_entry* entry = state.runtime.revalidate_freq;
  if (!file->primary_script || entry->value == nullptr) return compile(file, type);
  SetRevalidateFreq(ZSTR_CHAR('0'));
  zend_op_array* volatile compiled = nullptr;
  volatile bool bailed_out = false;
  zend_try {
    compiled = compile(file, type);
  }
  zend_catch {
    bailed_out = true;
  }
  zend_end_try();
  SetRevalidateFreq(entry->value);
  if (bailed_out) zend_bailout();
  return compiled;
}

void RevalidateEachRunsScript() {
  auto* entry = static_cast<zend_ini_entry*>(
      zend_hash_str_find_ptr(EG(ini_directives), ZEND_STRL("opcache.revalidate_freq")));
  if (entry == nullptr || entry->on_modify == nullptr) return;
  state.runtime.revalidate_freq = entry;
  state.runtime.php_compile_file = zend_compile_file;
  zend_compile_file = CompileRevalidated;
}

void ForgetRevalidation() {
  if (zend_compile_file == CompileRevalidated) zend_compile_file = state.runtime.php_compile_file;
}

// --- Start-up and shut-down ------------------------------------------------------------------

char* PersistentCopy(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = strlen(text);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

// After the runtime's shut-down, or a failed start-up: its part of the state as before it.
void EndRuntime() {
  FreeKeptString(state.runtime.real_path);
  for (zend_string*& name : state.runtime.stream_names) FreeKeptString(name);
  kestrin_sapi_module.ini_entries = nullptr;
  kestrin_sapi_module.php_ini_path_override = nullptr;
  kestrin_sapi_module.php_ini_ignore = 0;
  free(state.runtime.ini_entries);
  free(state.runtime.ini_path);
  state.runtime = BridgeState::Runtime{};
}

void KeepVersion() {
  const zval* version = zend_get_constant_str(ZEND_STRL("PHP_VERSION"));
  if (version == nullptr || Z_TYPE_P(version) != IS_STRING) return;
  snprintf(state.runtime.version, sizeof state.runtime.version, "%s", Z_STRVAL_P(version));
}

const char* RuntimeVersion() {
  return state.runtime.version;
}

int Startup(const kestrin_startup* settings) {
  BridgeState::Runtime& runtime = state.runtime;
  if (runtime.started) return KESTRIN_OK;
  runtime.handle_errors = settings->handle_errors;
  zend_signal_startup();
  sapi_startup(&kestrin_sapi_module);
  // sapi_startup clears these; they must be in place before module start-up.
  runtime.ini_entries = PersistentCopy(settings->ini_entries);
  runtime.ini_path = settings->ini_path != nullptr && *settings->ini_path
                         ? PersistentCopy(settings->ini_path)
                         : nullptr;
  kestrin_sapi_module.ini_entries = runtime.ini_entries;
  kestrin_sapi_module.php_ini_path_override = runtime.ini_path;
  kestrin_sapi_module.php_ini_ignore = settings->ini_ignore != 0 ? 1 : 0;
  // The host's working directory is its own: never change it to the script's folder.
  SG(options) |= SAPI_OPTION_NO_CHDIR;

  volatile int started = 0;
  zend_first_try {
    started = kestrin_sapi_module.startup(&kestrin_sapi_module) == SUCCESS;
  }
  zend_end_try();
  if (!started) {
    sapi_shutdown();
    EndRuntime();
    return KESTRIN_RUNTIME_FAILED;
  }
  AfterStartupAsCommandLine();
  // From here on diagnostics are the scripts'; those of the start-up went to the log.
  runtime.php_error_cb = zend_error_cb;
  zend_error_cb = OnError;
  runtime.php_interrupt = zend_interrupt_function;
  zend_interrupt_function = OnInterrupt;
  // The host's signal handlers stay in place during requests.
  SIGG(reset) = 0;
  // An interrupt asked while no engine ran belongs to none of this engine's runs.
  state.process.interrupt_signal = 0;
  // Module start-up installs PHP's own; ours takes over for $_GET only.
  sapi_module.treat_data = TreatData;
  HookProcessStateFunctions();
  RevalidateEachRunsScript();
  TakeStandardStreams();
  runtime.memory_ceiling = settings->memory_limit_ceiling;
  CapMemoryLimit();
  runtime.constants = settings->constants;
  runtime.constant_count = settings->constant_count;
  KeepVersion();
  runtime.started = 1;
  return KESTRIN_OK;
}

int Shutdown() {
  if (!state.runtime.started) return KESTRIN_OK;
  volatile int ok = 1;
  ForgetRevalidation();
  zend_first_try {
    php_module_shutdown();
  }
  zend_catch {
    ok = 0;
  }
  zend_end_try();
  sapi_shutdown();
  zend_error_cb = state.runtime.php_error_cb;
  zend_interrupt_function = state.runtime.php_interrupt;
  EndRuntime();
  return ok ? KESTRIN_OK : KESTRIN_RUNTIME_FAILED;
}

void Interrupt(int signal_number) {
  state.process.interrupt_signal = signal_number;
  if (state.runtime.started) zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
  StartStopTicker();
}

// --- The request -----------------------------------------------------------------------------

// The script's path is the request's translated path, as php-cli has it: OPcache's
// restrict_api and getlastmod() go by it.
void SetRequestInfo(const char* path, const char* query_string) {
  SG(request_info).request_method = "GET";
  SG(request_info).query_string = const_cast<char*>(query_string);
  SG(request_info).request_uri = nullptr;
  SG(request_info).path_translated = const_cast<char*>(path);
  SG(request_info).content_type = nullptr;
  SG(request_info).content_length = 0;
  SG(request_info).cookie_data = nullptr;
  SG(request_info).argc = 0;
  SG(request_info).argv = nullptr;
  SG(server_context) = nullptr;
}

// What follows php_request_startup: a "#!" first line is not output.
void AfterRequestStartup() {
  CG(skip_shebang) = 1;
  // An interrupt that came before the VM's flag was reset for this request.
  if (state.process.interrupt_signal != 0) {
    zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
    StartStopTicker();
  }
}

void SetMaxExecutionTime(const char* seconds) {
  zend_string* name = zend_string_init(ZEND_STRL("max_execution_time"), 0);
  zend_alter_ini_entry_chars(name, seconds, strlen(seconds), ZEND_INI_SYSTEM,
                             ZEND_INI_STAGE_RUNTIME);
  zend_string_release_ex(name, 0);
}

// Defined anew in each request: after module start-up PHP takes no persistent constants.
void DefineConstants() {
  for (size_t i = 0; i < state.runtime.constant_count; ++i) {
    const kestrin_variable& constant = state.runtime.constants[i];
    zend_register_stringl_constant(constant.name.data, constant.name.length, constant.value.data,
                                   constant.value.length, 0, PHP_USER_CONSTANT);
  }
}

// Each entry a global of its exact name; a later entry of the same name replaces an earlier one.
void SetGlobals() {
  const kestrin_request* run = state.request.run;
  for (size_t i = 0; i < run->variable_count; ++i) {
    const kestrin_bytes& name = run->variables[i].name;
    if (IsSuperglobal(name)) continue;
    zval value;
    ZVAL_STR(&value, RequestValue(i));
    zend_hash_str_update(&EG(symbol_table), name.data, name.length, &value);
  }
}

// The script's real path where PHP's own cache of real paths holds it, with that cache's own
// expiry: handed over with the script, it spares OPcache a resolution of the path at each run
// when it checks that the script it keeps is this one. A path that the cache does not hold is
// left to OPcache, which resolves it and so fills the cache. The string is kept (KeptString)
// until another path or the runtime's end.
zend_string* KnownRealPath(const char* path) {
  const size_t length = strlen(path);
  if (!IS_ABSOLUTE_PATH(path, length)) return nullptr;
  const realpath_cache_bucket* bucket = realpath_cache_lookup(path, length, time(nullptr));
  if (bucket == nullptr || bucket->is_dir) return nullptr;
  zend_string*& kept = state.runtime.real_path;
  if (kept != nullptr && zend_string_equals_cstr(kept, bucket->realpath, bucket->realpath_len)) {
    return kept;
  }
  FreeKeptString(kept);
  kept = KeptString(bucket->realpath, bucket->realpath_len);
  return kept;
}

// The script by its file name, which PHP opens itself: OPcache serves a script handed over so
// (by its path, its timestamp checked on every run), and no stdio FILE is made for it.
void ExecuteScript(const char* path) {
  zend_file_handle file;
  zend_stream_init_filename(&file, path);
  file.primary_script = 1;
  file.opened_path = KnownRealPath(path);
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

// A global that is a reference to a typed property ($result = &$object->count): a string
// stored through it would break the property's type, which PHP never allows. The global itself
// is set to the converted copy instead, and the reference to the property is let go.
void ConvertTypedReference(zval* global) {
  zval copy;
  ZVAL_COPY(&copy, Z_REFVAL_P(global));
  convert_to_string(&copy);
  if (EG(exception) != nullptr) {
    zval_ptr_dtor(&copy);
    return;
  }
  zval_ptr_dtor(global);
  ZVAL_COPY_VALUE(global, &copy);
}

// Each entry that names a global gets that global converted to a string, in place, by the
// runtime's own conversion (an array gives "Array"). The conversion of each entry is guarded on
// its own: one that fails (an object without __toString, a throwing __toString, a fatal error)
// leaves that global as it was and its entry with the value it had, and the others go on.
void ReadBackEntry(size_t index) {
  const kestrin_bytes& name = state.request.run->variables[index].name;
  if (IsSuperglobal(name)) return;
  zend_try {
    // After a bailout the script's variables are indirect slots into its frame.
    zval* value = zend_hash_str_find_ind(&EG(symbol_table), name.data, name.length);
    if (value != nullptr && !CannotConvert(Z_ISREF_P(value) ? Z_REFVAL_P(value) : value)) {
      if (Z_ISREF_P(value) && ZEND_REF_HAS_TYPE_SOURCES(Z_REF_P(value))) {
        ConvertTypedReference(value);
      } else {
        ZVAL_DEREF(value);
        convert_to_string(value);
      }
      if (Z_TYPE_P(value) == IS_STRING && EG(exception) == nullptr) {
        // Every byte, zero bytes too.
        const kestrin_host_calls& host = *state.process.host;
        if (host.read_back(host.context, index, Z_STRVAL_P(value), Z_STRLEN_P(value)) != 0) {
          state.request.host_failed = 1;
        }
      }
    }
  }
  zend_end_try();
  if (EG(exception) != nullptr) zend_clear_exception();
}

void ReadBack() {
  for (size_t i = 0; i < state.request.run->variable_count; ++i) {
    ReadBackEntry(i);
    if (state.request.read_back_interrupted) break;
  }
}

void ShutdownRequest() {
  zend_try {
    php_request_shutdown(nullptr);
  }
  zend_end_try();
}

// What every request's end needs on top of PHP's own: the host's process state back, and the
// request's part of the state as before the request.
void EndRequest() {
  state.request.running = 0;
  StopStopTicker();
  RestoreHostSignals();
  RestoreLocale();
  RestoreWorkingDirectory();
  SG(request_info).query_string = nullptr;
  SG(request_info).path_translated = nullptr;
  state.request = BridgeState::Request{};
}

// One request: variables in, the script, read-back, request end.
int Run(const kestrin_request* run) {
  BridgeState::Request& request = state.request;
  request.run = run;
  request.phase = kSetup;
  PrepareStopTicker();
  request.running = 1;
  KeepHostSignals();
  SetRequestInfo(run->path, run->query_string);
  volatile int status = KESTRIN_OK;
  zend_first_try {
    if (php_request_startup() == FAILURE) {
      status = KESTRIN_RUNTIME_FAILED;
    } else {
      AfterRequestStartup();
      if (run->max_execution_time != nullptr) SetMaxExecutionTime(run->max_execution_time);
      DefineStandardStreams();
      DefineConstants();
      if (run->register_globals) SetGlobals();
      ReleaseRequestValues();
      request.phase = kScript;
      ExecuteScript(run->path);
      if (run->peak_memory != nullptr) *run->peak_memory = zend_memory_peak_usage(false);
      request.phase = kReadBack;
      ReadBack();
    }
  }
  zend_catch {
    status = KESTRIN_RUNTIME_FAILED;
  }
  zend_end_try();
  request.values = nullptr;  // the strings are request memory: gone with it in any case
  // Output written from here on (open buffers, shutdown functions) still counts.
  request.phase = kAfterBody;
  ShutdownRequest();
  EndRequest();
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kestrin_bridge_open(
    uint32_t version, const kestrin_host_calls* host_calls, kestrin_bridge_calls* bridge) {
  if (version != KESTRIN_BRIDGE_VERSION || host_calls == nullptr || bridge == nullptr) return 1;
  state.process.host = host_calls;
  bridge->startup = Startup;
  bridge->shutdown = Shutdown;
  bridge->run = Run;
  bridge->interrupt = Interrupt;
  bridge->runtime_version = RuntimeVersion;
  return 0;
}

#pragma once

// The bridge's boundary: the one room that calls into PHP (php_bridge.cpp, a module of its own,
// built without exceptions, the only code that sees PHP's headers) on one side, the PHP
// components (src/php: engine, script, the runtime's stack) on the other. The components load
// the module after the runtime and reach it through this header alone. Plain C both ways: the
// engine hands the bridge one struct of callbacks, the bridge hands back one struct of calls.
// Every callback into the host is made from inside PHP's C frames, so the host's side of each
// one catches everything and reports a failure by its result alone.

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRIN_BRIDGE_VERSION 7
// The one symbol the bridge exports.
#define KESTRIN_BRIDGE_OPEN "kestrin_bridge_open"

// Results of the bridge's calls.
enum {
  KESTRIN_OK = 0,
  KESTRIN_RUNTIME_FAILED = 1,  // the runtime reported a failure of its own (start-up, request)
};

// Host -> bridge. Each returns 0, or non-zero when the host's side failed: the host keeps that
// failure and the bridge ends the running script as soon as it safely can.
typedef struct kestrin_host_calls {
  void* context;
  // output: bytes the request writes
  int (*write_output)(void* context, const char* data, size_t length);
  // log: a line of the runtime's log (error_log(), standard error, start-up diagnostics)
  int (*log_message)(void* context, const char* text, size_t length);
  // diagnostic: type masked with E_ALL, the message alone, file and line
  int (*script_error)(void* context, int type, const char* message, size_t message_length,
                      const char* file, size_t file_length, uint32_t line);
  // read-back: entry `index` of the request now holds this value (every byte of it)
  int (*read_back)(void* context, size_t index, const char* value, size_t length);
  // flush: the script asked for its output so far to be shown now (flush(), fflush(STDOUT)); not
  // called for the flush that PHP makes after each write under implicit_flush
  int (*flush_output)(void* context);
} kestrin_host_calls;

typedef struct kestrin_bytes {
  const char* data;
  size_t length;
} kestrin_bytes;

// The name is zero-terminated too: where PHP takes a C string (the names of $_GET), it ends at
// its first zero byte, as a decoded query-string name would.
typedef struct kestrin_variable {
  kestrin_bytes name;
  kestrin_bytes value;
} kestrin_variable;

typedef struct kestrin_startup {
  const char* ini_entries;            // "name=value\n" lines that override php.ini
  const char* ini_path;               // NULL: php.ini is found the default way
  int ini_ignore;                     // no php.ini and no scanned folder (php -n)
  int handle_errors;                  // diagnostics reach the host and end the script
  const kestrin_variable* constants;  // defined in every request; valid until shutdown
  size_t constant_count;
  // memory_limit never goes above this many bytes: -1 (unlimited) and larger values, from
  // php.ini or a script, mean this (with no limit, PHP ends the process when memory runs out)
  size_t memory_limit_ceiling;
} kestrin_startup;

typedef struct kestrin_request {
  const char* path;                   // the script, zero-terminated; PHP opens it itself
  const char* query_string;           // zero-terminated, already encoded; $_GET is its parse
  const char* max_execution_time;     // seconds, as the ini value; NULL: the ini's value holds
  const kestrin_variable* variables;  // each one a global and a server variable
  size_t variable_count;
  void** slots;          // variable_count pointers for the bridge to use during the request
  int register_globals;  // the variables also become globals of the script
  size_t* peak_memory;   // out: the request's peak memory when its script ended, in bytes
  // the script's stat() as the host took it right before the request; NULL: PHP takes its own
  const struct stat* script_stat;
} kestrin_request;

// Bridge -> host.
typedef struct kestrin_bridge_calls {
  // startup: the SAPI and the runtime's module start-up; the error hook goes in after it
  int (*startup)(const kestrin_startup* settings);
  // shutdown: module and SAPI shut-down
  int (*shutdown)(void);
  // run: one request: variables in, the script, read-back, request end
  int (*run)(const kestrin_request* request);
  // interrupt: ends the running script (or the next one) at its next safe point with a
  // diagnostic naming the signal; async-signal-safe, for a signal handler of the host's
  void (*interrupt)(int signal_number);
  // runtime_version: the started runtime's PHP_VERSION ("8.2.36"), "" when not started
  const char* (*runtime_version)(void);
} kestrin_bridge_calls;

typedef int (*kestrin_bridge_open_fn)(uint32_t version, const kestrin_host_calls* host,
                                      kestrin_bridge_calls* bridge);

#ifdef __cplusplus
}
#endif

// kestrin_embed_loop [--fork] N SCRIPT [NAME=VALUE...]: PHP's own request cycle through its
// embed SAPI, as the floor that a run of ours is measured against. Starts the runtime once, then
// N times: request start-up, the globals result="" and the given ones, the script by its file
// name, $result read back as a string, request shut-down. Prints the last $result to stderr.
// With --fork each request runs in a child forked from the started runtime, which exits after
// it while this process waits: the floor of a run isolated in a process of its own.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include "sapi/embed/php_embed.h"
}

namespace {

struct Global {
  const char* name;
  size_t name_length;
  const char* value;
  size_t value_length;
};

void SetGlobal(const Global& global) {
  zval value;
  ZVAL_STRINGL_FAST(&value, global.value, global.value_length);
  zend_hash_str_update(&EG(symbol_table), global.name, global.name_length, &value);
}

// One request; the result's bytes go into `result` (at most its size, zero-terminated).
bool RunOnce(const char* script, const Global* globals, int global_count, char* result,
             size_t result_size) {
  if (php_request_startup() == FAILURE) return false;
  volatile bool ok = true;
  zend_try {
    for (int i = 0; i < global_count; ++i) SetGlobal(globals[i]);
    zend_file_handle file;
    zend_stream_init_filename(&file, script);
    file.primary_script = 1;
    php_execute_script(&file);
    zend_destroy_file_handle(&file);
    zval* value = zend_hash_str_find_ind(&EG(symbol_table), ZEND_STRL("result"));
    result[0] = '\0';
    if (value != nullptr) {
      ZVAL_DEREF(value);
      convert_to_string(value);
      snprintf(result, result_size, "%.*s", static_cast<int>(Z_STRLEN_P(value)), Z_STRVAL_P(value));
    }
  }
  zend_catch {
    ok = false;
  }
  zend_end_try();
  php_request_shutdown(nullptr);
  return ok;
}

// One request in a child of its own; the result is the child's, printed by the child.
bool RunForked(const char* script, const Global* globals, int global_count, bool last) {
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    char result[256] = "";
    const bool ok = RunOnce(script, globals, global_count, result, sizeof result);
    if (last) fprintf(stderr, "%s\n", result);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool forked = argc > 1 && strcmp(argv[1], "--fork") == 0;
  if (forked) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    fputs("usage: kestrin_embed_loop [--fork] N SCRIPT [NAME=VALUE...]\n", stderr);
    return 2;
  }
  const long runs = strtol(argv[1], nullptr, 10);
  const char* script = argv[2];
  constexpr int kMaxGlobals = 16;
  Global globals[kMaxGlobals + 1] = {{"result", 6, "", 0}};
  int global_count = 1;
  for (int i = 3; i < argc && global_count <= kMaxGlobals; ++i) {
    const char* equals = strchr(argv[i], '=');
    if (equals == nullptr) continue;
    globals[global_count++] = {argv[i], static_cast<size_t>(equals - argv[i]), equals + 1,
                               strlen(equals + 1)};
  }

  char program[] = "kestrin_embed_loop";
  char* embed_argv[] = {program, nullptr};
  if (php_embed_init(1, embed_argv) == FAILURE) return 1;
  // php_embed_init starts a request of its own: every run gets one of its own instead.
  php_request_shutdown(nullptr);
  char result[256] = "";
  bool ok = true;
  for (long i = 0; i < runs && ok; ++i) {
    ok = forked ? RunForked(script, globals, global_count, i + 1 == runs)
                : RunOnce(script, globals, global_count, result, sizeof result);
  }
  // php_embed_shutdown ends a request before the module.
  php_request_startup();
  php_embed_shutdown();
  if (!forked) fprintf(stderr, "%s\n", result);
  return ok ? 0 : 1;
}

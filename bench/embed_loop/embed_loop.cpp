// kestrin_embed_loop [--fork] [--revalidate] N SCRIPT [NAME=VALUE...]: PHP's own request cycle
// through its embed SAPI, as the floor that a run of ours is measured against. Starts the
// runtime once, then N times: request start-up, the globals result="" and the given ones, the
// script by its file name, $result read back as a string, request shut-down. Prints the last
// $result to stderr. With --fork each request runs in a child forked from the started runtime,
// which exits after it while this process waits: the floor of a run isolated in a process of its
// own. With --revalidate OPcache checks the script's file at every request
// (opcache.revalidate_freq=0), as the host does for a function's own script.
//
// The runtime starts as the host's does: module start-up under the command line's name with
// opcache.enable_cli, so that OPcache serves the requests, the SAPI's own name right after, and
// PCRE's compiled patterns kept across requests. At the end it prints what OPcache did (hits,
// misses) and exits with 3 when more than one request ran and OPcache did not serve them.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include "sapi/embed/php_embed.h"
// after PHP's own headers, which set it up
#include "ext/pcre/php_pcre.h"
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

// OPcache serves only the SAPI names it knows and asks once, while the module starts: start-up
// runs as the command line with opcache.enable_cli added to the embed SAPI's own entries.
int (*embed_startup)(sapi_module_struct*) = nullptr;
char startup_entries[512];
bool revalidate = false;

int StartupAsCommandLine(sapi_module_struct* module) {
  sapi_module_struct as_command_line = *module;
  as_command_line.name = const_cast<char*>("cli");
  snprintf(startup_entries, sizeof startup_entries, "%sopcache.enable_cli=1\n%s",
           module->ini_entries != nullptr ? module->ini_entries : "",
           revalidate ? "opcache.revalidate_freq=0\n" : "");
  as_command_line.ini_entries = startup_entries;
  const int status = embed_startup(&as_command_line);
  sapi_module.name = module->name;
  return status;
}

#if PHP_VERSION_ID < 80400
// Under the command line's name PCRE drops its compiled patterns at each request's end; as for
// any other SAPI (and always from PHP 8.4 on) they are kept for the life of the process. Called
// between requests.
void (*pcre2_code_free_fn)(pcre2_code*) = nullptr;

void FreeKeptPattern(zval* data) {
  auto* entry = static_cast<pcre_cache_entry*>(Z_PTR_P(data));
  pcre2_code_free_fn(php_pcre_pce_re(entry));
  free(entry);
}

bool KeepPatternsAcrossRequests() {
  if (!PCRE_G(per_request_cache)) return true;
  pcre2_code_free_fn =
      reinterpret_cast<void (*)(pcre2_code*)>(dlsym(RTLD_DEFAULT, "pcre2_code_free_8"));
  if (pcre2_code_free_fn == nullptr) return false;
  zend_hash_init(&PCRE_G(pcre_cache), 0, nullptr, FreeKeptPattern, 1);
  PCRE_G(per_request_cache) = false;
  return true;
}
#else
bool KeepPatternsAcrossRequests() {
  return true;
}
#endif

// A number from an array that opcache_get_status() returned; -1 when absent.
long StatusNumber(zval* array, const char* name) {
  zval* value = Z_TYPE_P(array) == IS_ARRAY
                    ? zend_hash_str_find(Z_ARRVAL_P(array), name, strlen(name))
                    : nullptr;
  return value != nullptr && Z_TYPE_P(value) == IS_LONG ? static_cast<long>(Z_LVAL_P(value)) : -1;
}

// What OPcache did in this process and its children, read with opcache_get_status() inside a
// request; hits -1 when OPcache is off. File scope: it is written between setjmp and longjmp.
struct OpcacheCounts {
  long hits = -1;
  long misses = -1;
  long scripts = -1;
} counts;

void ReadOpcacheCounts() {
  zend_try {
    zval name, retval, args[1];
    ZVAL_STRING(&name, "opcache_get_status");
    ZVAL_FALSE(&args[0]);
    if (call_user_function(CG(function_table), nullptr, &name, &retval, 1, args) == SUCCESS) {
      zval* enabled = Z_TYPE(retval) == IS_ARRAY
                          ? zend_hash_str_find(Z_ARRVAL(retval), ZEND_STRL("opcache_enabled"))
                          : nullptr;
      zval* statistics = Z_TYPE(retval) == IS_ARRAY
                             ? zend_hash_str_find(Z_ARRVAL(retval), ZEND_STRL("opcache_statistics"))
                             : nullptr;
      if (enabled != nullptr && Z_TYPE_P(enabled) == IS_TRUE && statistics != nullptr) {
        counts.hits = StatusNumber(statistics, "hits");
        counts.misses = StatusNumber(statistics, "misses");
        counts.scripts = StatusNumber(statistics, "num_cached_scripts");
      }
      zval_ptr_dtor(&retval);
    }
    zval_ptr_dtor(&name);
  }
  zend_end_try();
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
  bool forked = false;
  for (; argc > 1 && strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    if (strcmp(argv[1], "--fork") == 0) {
      forked = true;
    } else if (strcmp(argv[1], "--revalidate") == 0) {
      revalidate = true;
    } else {
      argc = 0;
      break;
    }
  }
  if (argc < 3) {
    fputs("usage: kestrin_embed_loop [--fork] [--revalidate] N SCRIPT [NAME=VALUE...]\n", stderr);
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
  embed_startup = php_embed_module.startup;
  php_embed_module.startup = StartupAsCommandLine;
  if (php_embed_init(1, embed_argv) == FAILURE) return 1;
  // php_embed_init starts a request of its own: every run gets one of its own instead.
  php_request_shutdown(nullptr);
  const bool patterns_kept = KeepPatternsAcrossRequests();
  char result[256] = "";
  bool ok = true;
  for (long i = 0; i < runs && ok; ++i) {
    ok = forked ? RunForked(script, globals, global_count, i + 1 == runs)
                : RunOnce(script, globals, global_count, result, sizeof result);
  }
  // php_embed_shutdown ends a request before the module; OPcache's counts are read in it.
  php_request_startup();
  ReadOpcacheCounts();
  php_embed_shutdown();
  if (!forked) fprintf(stderr, "%s\n", result);
  fprintf(stderr,
          "kestrin_embed_loop: started as \"cli\" with opcache.enable_cli%s, then \"%s\"; PCRE's "
          "patterns %s; OPcache %s: %ld hits, %ld misses, %ld scripts cached, over %ld requests\n",
          revalidate ? " and opcache.revalidate_freq=0" : "", php_embed_module.name,
          patterns_kept ? "kept across requests" : "NOT kept", counts.hits < 0 ? "OFF" : "on",
          counts.hits, counts.misses, counts.scripts, runs);
  if (!ok) return 1;
  // More than one request and not all but the first served by OPcache: not the yardstick.
  return runs > 1 && counts.hits < runs - 1 ? 3 : 0;
}

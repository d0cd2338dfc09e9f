/* Preloaded into a test process: the PHP runtime cannot be loaded, as on a machine without
   its package (libphp8.4-embed, say). Every other library loads as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

void* dlopen(const char* file, int mode) {
  static void* (*real_dlopen)(const char*, int);
  if (file != NULL && strstr(file, "libphp") != NULL) return NULL;
  if (real_dlopen == NULL) {
    void* next = dlsym(RTLD_NEXT, "dlopen");
    memcpy(&real_dlopen, &next, sizeof next);
  }
  return real_dlopen(file, mode);
}

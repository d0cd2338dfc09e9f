/* A stand-in for the PHP runtime library that lacks one entry point the engine needs: it
   defines every symbol the bridge uses (as empty functions: the engine only looks them up) but
   the one that the build renames away. */
#define KESTRIN_PHP_ENTRY(name) \
  void name(void) {}
#include "php_entry_points.inc"

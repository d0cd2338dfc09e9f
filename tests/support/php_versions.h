#pragma once

// The PHP runtime the tests run against, the one the build found (php-config --vernum), for the
// cases whose message or ending differ between PHP versions: each such case has a row per
// version, and a row holds for the runtimes in its range.

namespace kestrin::testing {

struct PhpVersions {
  long from = 0;          // PHP_VERSION_ID, inclusive
  long before = 1000000;  // PHP_VERSION_ID, exclusive

  bool HoldsForTheRuntime() const {
    return from <= KESTRIN_PHP_VERSION_ID && KESTRIN_PHP_VERSION_ID < before;
  }
};

inline constexpr PhpVersions kEveryPhp{};
// From PHP 8.3 on the runtime guards its C stack itself (zend.max_allowed_stack_size, sized from
// RLIMIT_STACK as for php-cli; a Fiber's from fiber.stack_size): a recursion through internal
// code ends with its Error "Maximum call stack size of N bytes ... reached".
inline constexpr PhpVersions kWithoutStackGuard{0, 80300};
inline constexpr PhpVersions kWithStackGuard{80300};
// PHP 8.4 says "Cannot redeclare function f()" where 8.2 said "Cannot redeclare f()".
inline constexpr PhpVersions kBeforePhp84{0, 80400};
inline constexpr PhpVersions kFromPhp84{80400};

}  // namespace kestrin::testing

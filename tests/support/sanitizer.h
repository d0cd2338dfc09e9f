#pragma once

// Whether the tests are built with the address sanitizer (gcc says so with a macro, clang with a
// feature test). Under it the suite runs without Debian's PHP extensions: the sanitizer's
// runtime refuses their RTLD_DEEPBIND loading.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIN_TEST_ASAN 1
#endif
#endif

// Skips a GoogleTest test that needs Debian's posix extension (posix_kill, posix_getpid, ...).
#ifdef KESTRIN_TEST_ASAN
#define KESTRIN_SKIP_WITHOUT_POSIX() \
  GTEST_SKIP() << "needs Debian's posix extension, which the address sanitizer keeps out"
#else
#define KESTRIN_SKIP_WITHOUT_POSIX() static_cast<void>(0)
#endif

#pragma once

// --version of the entry points: our version, and the PHP runtime's as the runtime itself says.

namespace kestrin {

// Prints "PROGRAM VERSION" and "PHP V (LIBRARY)" on stdout, the runtime started in this process
// for it (no display, no engine process). Returns the exit status: 0, or 1 when the runtime
// did not start, which stderr then says.
int PrintVersions(const char* program);

}  // namespace kestrin

#pragma once

// The arguments of kestrin_host that are its own, those left after Qt has taken its options.

#include <optional>
#include <string>

namespace kestrin {

inline constexpr const char* kHostUsage = "usage: kestrin_host [Qt options] [--php-dir DIR]\n";

struct HostArguments {
  std::optional<std::string> php_dir;  // --php-dir: the function folder instead of php/
  std::string error;                   // a usage error's text; empty when the arguments fit
};

// argv[0] is the program.
HostArguments ParseHostArguments(int argc, const char* const* argv);

}  // namespace kestrin

#include "host_arguments.h"

#include <string_view>

namespace kestrin {

HostArguments ParseHostArguments(int argc, const char* const* argv) {
  HostArguments arguments;
  for (int i = 1; i < argc && arguments.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--php-dir") {
      if (i + 1 == argc) {
        arguments.error = "--php-dir needs a value";
      } else {
        arguments.php_dir = argv[++i];
      }
    } else if (!arg.empty() && arg.front() == '-') {
      arguments.error = "unknown option " + std::string(arg);
    } else {
      arguments.error = "unexpected argument " + std::string(arg);
    }
  }
  return arguments;
}

}  // namespace kestrin

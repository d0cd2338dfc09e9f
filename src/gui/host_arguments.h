#pragma once

// The arguments of kestrin_host that are its own, read as GNU programs read them (Qt's
// QCommandLineParser): --php-dir DIR or --php-dir=DIR, -h/--help, --version.

#include <optional>
#include <string>

namespace kestrin {

inline constexpr const char* kHostUsage =
    "usage: kestrin_host [Qt options] [--php-dir DIR]\n"
    "       kestrin_host -h | --help | --version\n";

inline constexpr const char* kHostHelp =
    "Opens the window \"kestrin host\", which runs PHP functions: the scripts of the functions\n"
    "folder, each with a line of variables, in the PHP runtime, each run in a process of its\n"
    "own.\n"
    "\n"
    "  --php-dir DIR     take the functions from DIR instead of the php/ folder beside the\n"
    "                    executable\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the versions of kestrin_host and of the PHP runtime and exit\n"
    "\n"
    "A long option takes its value as --NAME VALUE or --NAME=VALUE. Qt's own options, such as\n"
    "-platform NAME and -style STYLE, apply too.\n"
    "\n"
    "Exit status: 0 when the window was closed; 2 for a usage error, or when there is no\n"
    "display to open the window on.\n";

struct HostArguments {
  std::optional<std::string> php_dir;  // --php-dir: the function folder instead of php/
  bool help = false;
  bool version = false;
  std::string error;  // a usage error's text; empty when the arguments fit
};

// argv[0] is the program. Qt's own options must have been taken out before (QApplication
// does); --help and --version are found among them too.
HostArguments ParseHostArguments(int argc, const char* const* argv);

}  // namespace kestrin

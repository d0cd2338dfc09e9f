// kestrin_run, an entry point: the host without a window, straight on the core. It does what
// the window does, with stdout as the run log's pane and stderr as the error report. Its runs
// are in its own process, or with --isolate each in a process of its own, as the window's.

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "failure.h"
#include "function_host.h"
#include "stop_request.h"

namespace {

constexpr const char* kUsage =
    "usage: kestrin_run [--isolate] [--php-dir DIR] [--repeat N] [FUNCTION [VARIABLES]]\n";

// A pane that hands every entry to stdout at once: it keeps no lines, so there is nothing to
// drop and no cap.
class StdoutPane final : public kestrin::LogPane {
 public:
  void BeginUpdate() override {}
  void EndUpdate() override {}
  void AppendLine(std::string_view entry) override {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fputc('\n', stdout);
  }
  int LineCount() override { return 0; }
  void DeleteFirstLine() override {}
  void SetSelStart(int) override {}
  void ScrollLines(int, int) override {}
};

struct Options {
  std::string php_dir;
  bool has_php_dir = false;
  long repeat = 1;
  bool isolate = false;
  std::string function_name = "test_1";
  std::string variable_line = "$x=1; $y=2; $z=3;";
};

[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "kestrin_run: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  int positional = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_ended && arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--isolate") {
      options.isolate = true;
    } else if (!options_ended && (arg == "--php-dir" || arg == "--repeat")) {
      if (i + 1 == argc) UsageError(std::string(arg) + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--php-dir") {
        options.php_dir = value.empty() || value.back() == '/' ? value : value + "/";
        options.has_php_dir = true;
      } else {
        char* end = nullptr;
        options.repeat = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || options.repeat < 0) {
          UsageError("--repeat needs a count of 0 or more");
        }
      }
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      UsageError("unknown option " + std::string(arg));
    } else if (positional == 0) {
      options.function_name = arg;
      ++positional;
    } else if (positional == 1) {
      options.variable_line = arg;
      ++positional;
    } else {
      UsageError("too many arguments");
    }
  }
  return options;
}

// SIGTERM and SIGINT end the run in progress (its log says so), then the runner stops the
// engine and exits with 128 + the signal's number. A second one ends the process at once.
extern "C" void OnStopSignal(int signal_number) {
  kestrin::TakeStopSignal(signal_number);
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT}) sigaction(signal_number, &action, nullptr);
}

// Runs one handler the way the window does: a failure that leaves it is reported, and the
// runner goes on.
template <typename Handler>
bool Reported(Handler&& handler) {
  try {
    handler();
    return false;
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kestrin::ReportText(failure.what()).c_str());
  } catch (...) {
    std::fflush(stdout);
    std::fputs("Unknown failure.\n", stderr);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  StdoutPane pane;
  kestrin::FunctionHost host(pane);
  host.PHPEngine().Isolated = options.isolate;
  InstallStopHandlers();

  bool failed = Reported([&] { host.Start(); });
  if (options.has_php_dir) host.SetPhpDir(options.php_dir);
  for (long run = 0; run < options.repeat && kestrin::StopSignalTaken() == 0; ++run) {
    bool run_ok = false;
    if (Reported([&] { run_ok = host.Run(options.function_name, options.variable_line); })) {
      failed = true;
    }
    if (!run_ok) failed = true;
  }
  if (Reported([&] { host.Stop(); })) failed = true;
  std::fflush(stdout);
  if (const int stop_signal = kestrin::StopSignalTaken(); stop_signal != 0) {
    std::fprintf(stderr, "kestrin_run: stopped by %s\n",
                 stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + stop_signal;
  }
  return failed ? 1 : 0;
}

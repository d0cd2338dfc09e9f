/*
 * Prints our version, then runs a FunctionHost just long enough to ask the PHP engine for its own.
 */
#include "version_line.h"

#include <cstdio>
#include <exception>
#include <string>

#include "failure.h"
#include "function_host.h"

namespace kestrin {

namespace {

class SilentPane final : public LogPane {
 public:
  void Append(LogEntry, std::int32_t) override {}
};

}  // namespace

int PrintVersions(const char* program) {
  std::printf("%s %s\n", program, KESTRIN_VERSION);
  std::fflush(stdout);
  SilentPane pane;
  FunctionHost host(pane);
  std::string version;
  std::string report;
  try {
    host.Start();
    // Asked before Stop, because the bridge's shut-down resets its version text.
    version = host.PHPEngine().RuntimeVersion();
    host.Stop();
  } catch (const std::exception& failure) {
    report = ReportText(failure.what());
  } catch (...) {
    report = "Unknown failure.";
  }
  if (!report.empty()) std::fprintf(stderr, "%s\n", report.c_str());
  // The version decides the status, not the report: if only Stop throws, stderr gets the report,
  // yet the PHP line follows and 0 is returned.
  if (version.empty()) {
    if (report.empty()) std::fprintf(stderr, "%s: the PHP runtime did not start\n", program);
    return 1;
  }
  std::printf("PHP %s (%s)\n", version.c_str(), TPHPEngine::LibraryName());
  return 0;
}

}  // namespace kestrin

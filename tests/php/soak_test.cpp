// The soak: 10,000 runs of good and faulty scripts in one host, whose resident memory must stay
// within 10 MB of where it stood after the first 100 runs. Labelled "soak"; its own executable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host_test.h"

namespace kestrin::testing {
namespace {

using namespace std::string_literals;

std::size_t ResidentBytes() {
  FILE* status = std::fopen("/proc/self/statm", "r");
  if (status == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(status, "%lu %lu", &size, &resident);
  std::fclose(status);
  return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::string Assignments(int count) {
  std::string line;
  for (int i = 0; i < count; ++i) line += "$v" + std::to_string(i) + "=" + std::to_string(i) + ";";
  return line;
}

class SoakTest : public HostTest {};

TEST_F(SoakTest, TenThousandMixedRunsKeepTheHostsMemory) {
  // A low ceiling keeps the runs that exhaust memory, or recurse until they do, short.
  host.PHPEngine().MaxMemoryLimit = std::size_t{16} << 20;
  Start();
  struct Case {
    std::string function;
    std::string variables;
    int every;  // run at each `every`-th turn of the cycle: the slow ones less often
  };
  const std::string megabyte = "$big=" + std::string(1 << 20, 'b');
  const std::string entries = Assignments(10000);
  const std::vector<Case> cases = {
      {"default", "$x=1; $y=2; $z=3;", 1},
      {"fatal_error", "", 1},
      {"uncaught_exception", "", 1},
      {"parse_error", "", 1},
      {"compile_error", "", 1},
      {"warning_line3", "", 1},
      {"memory_exhausted", "", 1},
      {"memory_unlimited", "", 1},
      {"exit", "", 1},
      {"exit_plain", "", 1},
      {"shutdown_warning", "", 1},
      {"late_warnings", "", 1},
      {"open_buffers", "", 1},
      {"headers", "", 1},
      {"error_log", "", 1},
      {"silenced", "", 1},
      {"exception_mode", "", 1},
      {"read_back", "$array=A; $plain=P; $throwing=T; $named=N; $reference=R", 1},
      {"recursion_userland", "", 1},
      {"recursion_array_map", "", 4},
      {"recursion_tostring", "", 4},
      {"bytes", "$v=x\xff\0y"s, 1},
      {"names", "$a.b=1; $a[b]=2; $_GET=3; $GLOBALS=4; $this=5; $a\0b=6; $\xff=7"s, 1},
      {"chdir", "", 1},
      {"process_state", "", 1},
      {"no_such_function", "", 1},
      {"de\0fault"s, "", 1},
      {"count_globals", megabyte, 4},
      {"count_globals", entries, 8},
      {"nested_array", "", 16},
      {"big_output", "", 32},
      {"time_limit", "", 128},
  };
  constexpr int kRuns = 10000;
  constexpr int kBaselineRuns = 100;
  constexpr std::size_t kAllowed = std::size_t{10} << 20;
  std::size_t baseline = 0, highest = 0;
  int runs = 0;
  for (int turn = 0; runs < kRuns; ++turn) {
    for (const Case& c : cases) {
      if (runs == kRuns) break;
      if (turn % c.every != 0) continue;
      const std::vector<std::string> lines = Run(c.function, c.variables);
      ++runs;
      if (lines.empty() ||
          (lines.back().rfind("  ... -> ", 0) != 0 && lines.back().rfind("  x: ", 0) != 0)) {
        ADD_FAILURE() << c.function << " ended without its last line, run " << runs;
        return;
      }
      if (runs == kBaselineRuns) baseline = ResidentBytes();
      // Every 100 runs, after a good run: right after a heavy one, PHP keeps up to the memory
      // limit's worth of its chunks cached for the next request, which is no leak.
      if (runs > kBaselineRuns && runs % 100 == 0) {
        ExpectDefaultRunWorks();
        ExpectDefaultRunWorks();
        highest = std::max(highest, ResidentBytes());
      }
    }
  }
  const std::size_t last = ResidentBytes();
  std::printf("resident memory: %.1f MB after %d runs, %.1f MB after %d, highest %.1f MB\n",
              static_cast<double>(baseline) / 1e6, kBaselineRuns, static_cast<double>(last) / 1e6,
              runs, static_cast<double>(highest) / 1e6);
  EXPECT_LE(last, baseline + kAllowed);
  EXPECT_LE(highest, baseline + kAllowed);
}

}  // namespace
}  // namespace kestrin::testing

#pragma once

// What every benchmark program shares: medians over interleaved rounds, and figures checked
// against their targets. A program exits non-zero when any figure misses its target.

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kestrin::bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Collects the verdicts of a program's figures.
class Figures {
 public:
  // A figure that must stay at or below its target.
  void AtMost(const char* what, double measured, double target) {
    Print(what, measured, target, measured <= target, "at most");
  }
  // A figure that must reach its target.
  void AtLeast(const char* what, double measured, double target) {
    Print(what, measured, target, measured >= target, "at least");
  }
  // Figures taken both in CPU time of the process tree and in wall time, the verdict on the one
  // that the target names.
  enum class On { kCpu, kWall };
  void AtMost(const char* what, On on, double cpu, double wall, double target) {
    const double measured = on == On::kCpu ? cpu : wall;
    PrintBoth(what, on, cpu, wall, target, measured <= target, "at most");
  }
  void AtLeast(const char* what, On on, double cpu, double wall, double target) {
    const double measured = on == On::kCpu ? cpu : wall;
    PrintBoth(what, on, cpu, wall, target, measured >= target, "at least");
  }
  // A figure that could not be measured counts as missed.
  void Failed(const char* what, const char* why) {
    std::printf("%s: no figure (%s): MISSED\n", what, why);
    all_met_ = false;
  }
  // The program's exit status: 0 when every figure met its target.
  int ExitStatus() const { return all_met_ ? 0 : 1; }

 private:
  void Print(const char* what, double measured, double target, bool met, const char* bound) {
    std::printf("%s: %.2f (target %s %.2f): %s\n", what, measured, bound, target,
                met ? "met" : "MISSED");
    std::fflush(stdout);
    all_met_ = all_met_ && met;
  }

  void PrintBoth(const char* what, On on, double cpu, double wall, double target, bool met,
                 const char* bound) {
    std::printf("%s: %.2f in CPU time, %.2f in wall time (target %s %.2f in %s): %s\n", what, cpu,
                wall, bound, target, on == On::kCpu ? "CPU time" : "wall time",
                met ? "met" : "MISSED");
    std::fflush(stdout);
    all_met_ = all_met_ && met;
  }

  bool all_met_ = true;
};

}  // namespace kestrin::bench

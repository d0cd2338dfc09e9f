// kestrin_bench_php: what the PHP host components add to the runtime, as ratios measured in
// one run.
//   (a) one complete run through TPHPScript (variables in, a trivial script, read-back)
//       against a run of the same script with no variables, so no read-back: the request cycle
//       of the runtime on the same path; target at most 1.2 times it.
//   (c) 100 MiB of script output captured, against a pre-sized copy of the same bytes; target
//       at most 2 times it.
//   (d) runs on the runtime's own stack against the same runs on the caller's; target at most
//       1.05 times them.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "php_engine.h"
#include "php_script.h"
#include "runtime_stack.h"

// While set, the runs go on the caller's stack: the yardstick of (d).
bool bypass_runtime_stack = false;

namespace kestrin {
bool RuntimeStackBypassHook() noexcept {
  return bypass_runtime_stack;
}
}  // namespace kestrin

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Body>
double SecondsPerCall(int calls, Body&& body) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// CPU time of this thread: a block that the scheduler interrupts is not charged for the wait.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Body>
double CpuSecondsPerCall(int calls, Body&& body) {
  const double start = ThreadSeconds();
  for (int i = 0; i < calls; ++i) body();
  return (ThreadSeconds() - start) / calls;
}

std::string WriteScript(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

bool Report(const char* what, double ratio, double ours, double yardstick, const char* unit,
            double scale, double target) {
  const bool met = ratio <= target;
  std::printf("%s: %.2f %s against %.2f %s: %.2fx (target at most %.2fx): %s\n", what, ours * scale,
              unit, yardstick * scale, unit, ratio, target, met ? "met" : "NOT met");
  return met;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/kestrin_bench_php.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string trivial = WriteScript(dir, "trivial.php", "<?php $result = 'done';\n");
  constexpr int kChunks = 100;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const std::string large =
      WriteScript(dir, "large.php",
                  "<?php $chunk = str_repeat('x', " + std::to_string(kChunk) +
                      "); for ($i = 0; $i < " + std::to_string(kChunks) + "; $i++) echo $chunk;\n");

  const std::string calls = WriteScript(
      dir, "calls.php",
      "<?php function fib($n) { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }\n"
      "function twice($v) { return $v * 2; }\n"
      "$sum = fib(20); foreach (range(1, 200) as $i) $sum += array_sum(array_map('twice', "
      "range(1, 100)));\n$result = (string)$sum;\n");

  kestrin::TPHPEngine engine;
  kestrin::TPHPScript script(engine);
  kestrin::TPHPScript bare_script(engine);  // its list stays empty
  bool all_met = true;
  try {
    engine.StartupEngine();
    if (!engine.EngineActive()) {
      std::fputs("The PHP engine did not start.\n", stderr);
      return 2;
    }

    // (a) The run as the host does it: the list rebuilt, the script run, $result looked up.
    auto full_run = [&] {
      script.Variables.Clear();
      script.Variables.Add().Name = "result";
      for (const char* name : {"x", "y", "z"}) {
        kestrin::TPHPVariable& variable = script.Variables.Add();
        variable.Name = name;
        variable.Value.assign(1, '1');  // not = "1": GCC 12 warns falsely on that
      }
      script.RunFile(trivial);
      if (script.Variables.ByName("result")->Value != "done") std::abort();
    };
    auto bare_run = [&] { bare_script.RunFile(trivial); };
    // Short blocks of each in turn, so that both see the same machine, timed in CPU time; the
    // figure is the median over the rounds of each round's ratio.
    constexpr int kWarmUp = 2000;
    constexpr int kCalls = 100;
    constexpr int kRounds = 500;
    CpuSecondsPerCall(kWarmUp, full_run);
    CpuSecondsPerCall(kWarmUp, bare_run);
    std::vector<double> full, bare, ratios;
    for (int round = 0; round < kRounds; ++round) {
      full.push_back(CpuSecondsPerCall(kCalls, full_run));
      bare.push_back(CpuSecondsPerCall(kCalls, bare_run));
      ratios.push_back(full.back() / bare.back());
    }
    all_met &= Report("(a) one run through TPHPScript", Median(ratios), Median(full), Median(bare),
                      "us per run", 1e6, 1.2);

    // (c) 100 MiB of output collected from the script, against the same bytes copied into a
    // string sized for them in advance.
    const std::string chunk(kChunk, 'x');
    std::vector<double> captured, copied, output_ratios;
    for (int round = 0; round < 7; ++round) {
      std::size_t size = 0;
      captured.push_back(SecondsPerCall(1, [&] { size = script.RunFile(large).size(); }));
      if (size != kChunk * kChunks) {
        std::fprintf(stderr, "The script wrote %zu bytes, not %zu.\n", size, kChunk * kChunks);
        return 2;
      }
      copied.push_back(SecondsPerCall(1, [&] {
        std::string copy;
        copy.reserve(kChunk * kChunks);
        for (int i = 0; i < kChunks; ++i) copy.append(chunk);
        if (copy.size() != kChunk * kChunks) std::abort();
      }));
      output_ratios.push_back(captured.back() / copied.back());
    }
    all_met &= Report("(c) 100 MiB of output captured", Median(output_ratios), Median(captured),
                      Median(copied), "ms", 1e3, 2.0);

    // (d) The same call-heavy run on the runtime's own stack and, bypassing it, on the caller's.
    auto calls_run = [&] {
      script.Variables.Clear();
      script.Variables.Add().Name = "result";
      script.RunFile(calls);
    };
    std::vector<double> guarded, unguarded, guard_ratios;
    CpuSecondsPerCall(50, calls_run);
    for (int round = 0; round < 60; ++round) {
      guarded.push_back(CpuSecondsPerCall(10, calls_run));
      bypass_runtime_stack = true;
      unguarded.push_back(CpuSecondsPerCall(10, calls_run));
      bypass_runtime_stack = false;
      guard_ratios.push_back(guarded.back() / unguarded.back());
    }
    if (script.Variables[0].Value != "2026765") {
      std::fprintf(stderr, "The call-heavy script gave %s.\n", script.Variables[0].Value.c_str());
      return 2;
    }
    all_met &= Report("(d) call-heavy script on the runtime's own stack", Median(guard_ratios),
                      Median(guarded), Median(unguarded), "ms per run", 1e3, 1.05);
    // The same for the trivial run of (a), where the switch itself weighs most.
    std::vector<double> trivial_guarded, trivial_unguarded, trivial_ratios;
    for (int round = 0; round < kRounds; ++round) {
      trivial_guarded.push_back(CpuSecondsPerCall(kCalls, full_run));
      bypass_runtime_stack = true;
      trivial_unguarded.push_back(CpuSecondsPerCall(kCalls, full_run));
      bypass_runtime_stack = false;
      trivial_ratios.push_back(trivial_guarded.back() / trivial_unguarded.back());
    }
    all_met &= Report("(d) trivial script on the runtime's own stack", Median(trivial_ratios),
                      Median(trivial_guarded), Median(trivial_unguarded), "us per run", 1e6, 1.05);
    engine.ShutdownEngine();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 2;
  }
  unlink(trivial.c_str());
  unlink(large.c_str());
  unlink(calls.c_str());
  rmdir(dir);
  return all_met ? 0 : 1;
}

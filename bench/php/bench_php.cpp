// kestrin_bench_php: 100 MiB of script output captured through TPHPScript, against the floor of
// a capture: the same bytes copied into a string sized for them in advance. Rounds alternate
// the two; the figure is the median of the rounds' ratios. Exits non-zero on a miss.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "figures.h"
#include "php_engine.h"
#include "php_script.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Body>
double SecondsOf(Body&& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/kestrin_bench_php.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  constexpr int kChunks = 100;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  constexpr int kRounds = 9;
  const std::string large = std::string(dir) + "/large.php";
  std::ofstream(large) << "<?php $chunk = str_repeat('x', " << kChunk << "); for ($i = 0; $i < "
                       << kChunks << "; $i++) echo $chunk;\n";

  kestrin::bench::Figures figures;
  kestrin::TPHPEngine engine;
  kestrin::TPHPScript script(engine);
  try {
    engine.StartupEngine();
    if (!engine.EngineActive()) {
      std::fputs("The PHP engine did not start.\n", stderr);
      return 2;
    }
    const std::string chunk(kChunk, 'x');
    std::vector<double> captured, copied, ratios;
    for (int round = 0; round < kRounds; ++round) {
      std::size_t size = 0;
      captured.push_back(SecondsOf([&] { size = script.RunFile(large).size(); }));
      if (size != kChunk * kChunks) {
        std::fprintf(stderr, "The script wrote %zu bytes, not %zu.\n", size, kChunk * kChunks);
        return 2;
      }
      copied.push_back(SecondsOf([&] {
        std::string copy;
        copy.reserve(kChunk * kChunks);
        for (int i = 0; i < kChunks; ++i) copy.append(chunk);
        if (copy.size() != kChunk * kChunks) std::abort();
      }));
      ratios.push_back(captured.back() / copied.back());
    }
    std::printf("100 MiB of output captured: %.1f ms, a pre-sized copy %.1f ms\n",
                kestrin::bench::Median(captured) * 1e3, kestrin::bench::Median(copied) * 1e3);
    figures.AtMost("100 MiB of output captured against a pre-sized copy (x)",
                   kestrin::bench::Median(ratios), 2.0);
    engine.ShutdownEngine();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 2;
  }
  unlink(large.c_str());
  rmdir(dir);
  return figures.ExitStatus();
}

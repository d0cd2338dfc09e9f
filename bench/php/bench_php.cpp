// kestrin_bench_php: 100 MiB of script output captured through TPHPScript, against the floor of
// a capture: the same bytes copied into a string sized for them in advance and given the page
// advice that the capture gives its buffer (MADV_HUGEPAGE), so that both take the same page
// faults. Prints the advice and the huge pages each side's buffer got. Rounds alternate the two;
// the figure is the median of the rounds' ratios, in CPU time of the process (the verdict) and
// in wall time. Exits non-zero on a miss.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "figures.h"
#include "php_engine.h"
#include "php_script.h"
#include "tree_cpu.h"

namespace {

using kestrin::bench::Median;

// The capture's advice: huge pages for the whole 2 MiB pages of the buffer.
void AdviseHugePages(std::string& buffer) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The first line of a file, or "" when there is none.
std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The anonymous memory of this process on huge pages, in MiB.
double HugePagesMiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("AnonHugePages:", 0) == 0) return std::stod(line.substr(14)) / 1024;
  }
  return 0;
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
    kestrin::bench::PairedRounds rounds;
    std::vector<double> captured_huge, copied_huge;
    for (int round = 0; round < kRounds; ++round) {
      std::size_t size = 0;
      const double huge_before = HugePagesMiB();
      const kestrin::bench::Cost capture = kestrin::bench::TreeCostOf([&] {
        const std::string output = script.RunFile(large);
        size = output.size();
        captured_huge.push_back(HugePagesMiB() - huge_before);
      });
      if (size != kChunk * kChunks) {
        std::fprintf(stderr, "The script wrote %zu bytes, not %zu.\n", size, kChunk * kChunks);
        return 2;
      }
      const kestrin::bench::Cost copy = kestrin::bench::TreeCostOf([&] {
        std::string bytes;
        bytes.reserve(kChunk * kChunks);
        AdviseHugePages(bytes);
        for (int i = 0; i < kChunks; ++i) bytes.append(chunk);
        if (bytes.size() != kChunk * kChunks) std::abort();
        copied_huge.push_back(HugePagesMiB() - huge_before);
      });
      rounds.Add(capture, copy);
    }
    std::printf(
        "100 MiB of output captured: %.1f ms CPU, %.1f ms wall; a pre-sized copy %.1f ms CPU, "
        "%.1f ms wall\n",
        rounds.First().cpu * 1e3, rounds.First().wall * 1e3, rounds.Second().cpu * 1e3,
        rounds.Second().wall * 1e3);
    std::printf(
        "page advice: MADV_HUGEPAGE on both buffers (transparent huge pages: \"%s\", defrag "
        "\"%s\"); on huge pages: the capture's %.0f MiB, the copy's %.0f MiB (medians)\n",
        FirstLine("/sys/kernel/mm/transparent_hugepage/enabled").c_str(),
        FirstLine("/sys/kernel/mm/transparent_hugepage/defrag").c_str(), Median(captured_huge),
        Median(copied_huge));
    figures.AtMost("100 MiB of output captured against a pre-sized copy with the same advice (x)",
                   kestrin::bench::Figures::On::kCpu, rounds.CpuRatio(), rounds.WallRatio(), 2.0);
    engine.ShutdownEngine();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 2;
  }
  unlink(large.c_str());
  rmdir(dir);
  return figures.ExitStatus();
}

#pragma once

// A time taken both in wall time and in CPU time of the process tree, and two contenders'
// times over the rounds.

#include <vector>

#include "figures.h"

namespace kestrin::bench {

// In seconds.
struct Cost {
  double wall = 0;
  double cpu = 0;  // of the whole process tree
};

// Two contenders measured in turn within every round: their times and each round's ratio of
// the first to the second, both ways.
struct PairedRounds {
  std::vector<Cost> first, second;
  std::vector<double> wall_ratios, cpu_ratios;

  void Add(const Cost& a, const Cost& b) {
    first.push_back(a);
    second.push_back(b);
    wall_ratios.push_back(a.wall / b.wall);
    cpu_ratios.push_back(a.cpu / b.cpu);
  }
  // The medians over the rounds.
  static Cost MedianOf(const std::vector<Cost>& costs) {
    std::vector<double> wall, cpu;
    for (const Cost& cost : costs) {
      wall.push_back(cost.wall);
      cpu.push_back(cost.cpu);
    }
    return {Median(wall), Median(cpu)};
  }
  Cost First() const { return MedianOf(first); }
  Cost Second() const { return MedianOf(second); }
  double WallRatio() const { return Median(wall_ratios); }
  double CpuRatio() const { return Median(cpu_ratios); }
};

}  // namespace kestrin::bench

// The main of an in-process benchmark: scripts/bench passes the build directory first, and only
// the --benchmark_* flags are Google Benchmark's to read.
#pragma once

#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

namespace yx::bench {

// Initialises Google Benchmark with this program's "--" flags, runs every benchmark and shuts
// down. `headline` prints first (the figure's meaning and its target).
template <class Headline>
int runBenchmarks(int argc, char** argv, Headline headline) {
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--")) args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  headline();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace yx::bench

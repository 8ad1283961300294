// The benchmarks' entry point. Log lines are dropped: no stream is registered.
#include "Logger.h"

#include <benchmark/benchmark.h>

Logger Log;

BENCHMARK_MAIN();

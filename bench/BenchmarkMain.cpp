// The benchmarks' entry point. Log lines are dropped: no stream is registered.
#include <benchmark/benchmark.h>

#include "Logger.h"

Logger Log;

BENCHMARK_MAIN();

#!/usr/bin/env bash
# Builds, then runs every test (the unit-test program and the behaviour suite) with ctest, then
# builds the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
# The behaviour suite's tests are entries of their own: as many at a time as this process has
# CPUs (nproc counts those of its affinity mask, not the machine's).
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The benchmarks are not part of the default build; building them keeps them compiling.
if ! grep -q "^benchmark_DIR:PATH=benchmark_DIR-NOTFOUND" build/CMakeCache.txt; then
    cmake --build build --target benchmarks -j"$(nproc)"
fi

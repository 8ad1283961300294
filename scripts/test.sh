#!/usr/bin/env bash
# Builds, then runs every test (the unit-test program and the behaviour suite) with ctest, then
# builds the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure
# The benchmarks are not part of the default build; building them keeps them compiling.
if ! grep -q "^benchmark_DIR:PATH=benchmark_DIR-NOTFOUND" build/CMakeCache.txt; then
    cmake --build build --target benchmarks -j"$(nproc)"
fi

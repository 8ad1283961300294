#!/usr/bin/env bash
# Builds, then runs every test (the unit-test program and the behaviour suite) with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure

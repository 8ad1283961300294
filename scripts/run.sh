#!/usr/bin/env bash
# Builds, then runs the unit-test program from build/run; extra arguments go to googletest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd build/run
exec ../unittests "$@"

#!/usr/bin/env bash
# Sends a stop signal to the process (as `kill PID` or a batch system's time limit does) at each of
# the chain writer's writes to disk, one run per stop point, while the threads of the BLAS library
# live (OpenBLAS's workers, where libblas.so.3 is OpenBLAS's), and counts the runs that end inside
# the change under way: ended by the signal before the writing thread restored a signal mask or
# disposition, as the hold of stop signals does at its end. Also counts the runs that the signal
# does not end, and the files that h5dump cannot open whole. Uses the behaviour suite's write
# fault shim (built with the tests) and h5dump (hdf5-tools); takes about a minute.
#
# Usage: scripts/process-stop-points.sh [SIGTERM|SIGINT|SIGHUP|SIGQUIT] [build dir] [every]
#   every: stop at every how manieth write (1 unless given)
set -uo pipefail
cd "$(dirname "$0")/.."
signal=${1:-SIGTERM}
build=$(cd "${2:-build}" && pwd)
every=${3:-1}
number=$(kill -l "${signal#SIG}") || exit 2
shim="$build/libwriteFaultShim.so"
[ -f "$shim" ] || { echo "process-stop-points.sh needs $shim (build the tests)" >&2; exit 2; }
command -v h5dump >/dev/null || { echo "process-stop-points.sh needs h5dump" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/out.hdf5"
command=("$build/stopPointWriter" chain ../testData/input_DetectorTest.yaml "$file" 3)
cd "$build/run"

env LD_PRELOAD="$shim" KORVAN_COUNT_WRITES="$work/writes" "${command[@]}" >/dev/null 2>&1
writes=$(cat "$work/writes")
runs=0
inside=0
notEnded=0
unreadable=0
for ((n = 1; n <= writes; n += every)); do
    rm -f "$file"
    runs=$((runs + 1))
    # The subshell reports the signal into /dev/null.
    status=$( (env LD_PRELOAD="$shim" KORVAN_STOP_AT_WRITE="$n" KORVAN_STOP_SIGNAL="$number" \
        KORVAN_STOP_TARGET=process KORVAN_STOP_MARK=1 "${command[@]}" >"$work/report" 2>/dev/null
        echo $?) 2>/dev/null)
    if [ "$status" -ne $((128 + number)) ]; then
        notEnded=$((notEnded + 1))
        echo "stop $n: not ended by $signal (status $status)"
    elif ! grep -qx "hold released" "$work/report"; then
        inside=$((inside + 1))
        echo "stop $n: ended inside the change"
    fi
    if [ -e "$file" ] && ! h5dump "$file" >/dev/null 2>&1; then
        unreadable=$((unreadable + 1))
        echo "stop $n: unreadable file"
    fi
done
echo "chain, $signal sent to the process: $inside of $runs stop points end inside the change," \
     "$notEnded are not ended by it, $unreadable leave a file that h5dump cannot open"

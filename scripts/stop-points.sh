#!/usr/bin/env bash
# Stops a writer before each of its writes to disk, or fails that write, one run per stop point,
# and counts the stop points that leave an output file that h5dump cannot open whole, or that
# lacks a dataset the writer had reported written out; a failed write must also let the writer
# end normally (not by a signal). Uses strace's fault injection, h5dump (hdf5-tools) and h5py
# (python3-h5py); takes about a minute for the chain.
#
# Usage: scripts/stop-points.sh [images|nested|strings|chain|random|all]
#                               [SIGKILL|SIGTERM|SIGINT|SIGHUP|SIGQUIT|EIO|ENOSPC|all]
#                               [build dir] [runs]
#   images:  a group and 16 images of 64 x 64 floats (stopPointWriter images)
#   nested:  groups three deep with matrices, attributes and batches (stopPointWriter nested)
#   strings: string attributes of 3 to 200,000 characters (stopPointWriter strings)
#   chain:   three exposures of testData/input_DetectorTest.yaml (stopPointWriter chain)
#   EIO, ENOSPC: the write fails with that error instead of a signal stopping the writer
#   all:     every writer but random, or every signal and error, one sweep after the other
#   random: 1500 exposures of the chain, each run stopped by the signal at a random moment of
#           its first two seconds (70 runs unless given)
set -uo pipefail
cd "$(dirname "$0")/.."
mode=${1:-images}
signal=${2:-SIGKILL}
build=$(cd "${3:-build}" && pwd)
if [ "$mode" = all ] || [ "$signal" = all ]; then
    modes=("$mode")
    [ "$mode" = all ] && modes=(images nested strings chain)
    signals=("$signal")
    [ "$signal" = all ] && signals=(SIGKILL SIGTERM SIGINT SIGHUP SIGQUIT EIO ENOSPC)
    for m in "${modes[@]}"; do
        for s in "${signals[@]}"; do
            "$0" "$m" "$s" "$build" ${4:+"$4"} | tail -1
        done
    done
    exit 0
fi
for tool in strace h5dump; do
    command -v "$tool" >/dev/null || { echo "stop-points.sh needs $tool" >&2; exit 2; }
done
python=
for candidate in python3 /usr/bin/python3; do
    "$candidate" -c 'import h5py' 2>/dev/null && { python=$candidate; break; }
done
[ -n "$python" ] || { echo "stop-points.sh needs python3-h5py" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/out.hdf5"
case "$mode" in
    images) command=("$build/stopPointWriter" images "$file") ;;
    nested) command=("$build/stopPointWriter" nested "$file") ;;
    strings) command=("$build/stopPointWriter" strings "$file") ;;
    chain) command=("$build/stopPointWriter" chain ../testData/input_DetectorTest.yaml "$file" 3) ;;
    random) command=("$build/stopPointWriter" chain ../testData/input_DetectorTest.yaml "$file" 1500) ;;
    *) echo "unknown writer $mode" >&2; exit 2 ;;
esac
cd "$build/run"

# Every dataset reported written must read whole; the file must dump whole.
check() {
    h5dump "$file" >/dev/null 2>&1 || return 1
    "$python" - "$file" "$1" <<'EOF' || return 1
import sys, h5py
reported = [line.split()[1] for line in open(sys.argv[2]) if line.startswith("written ")]
with h5py.File(sys.argv[1], "r") as f:
    for path in reported:
        if "@" in path:
            group, name = path.split("@")
            f[group].attrs[name]
            continue
        if path.endswith("/batch"):
            for k in range(3):
                f[path[:-len("batch")] + "batch" + str(k)][()]
            continue
        if isinstance(f[path], h5py.Dataset):
            f[path][()]
        if path.startswith("/Images/image") and len(path) == len("/Images/image00"):
            k = int(path[-2:])
            assert (f[path][()] == k + 0.5).all(), path
        number = path[-6:]
        if path.startswith("/Images/image") and len(number) == 6 and number.isdigit():
            f["/BiasMaps/biasMap" + number][()]
            f["/SmearingMaps/smearingMap" + number][()]
EOF
}

fault="signal=$signal"
case "$signal" in
    EIO | ENOSPC) fault="error=$signal" ;;
esac
if [ "$mode" = random ] && [ "${fault%%=*}" = error ]; then
    echo "random stops take a signal" >&2
    exit 2
fi

if [ "$mode" = random ]; then
    runs=${4:-70}
    unreadable=0
    for ((n = 1; n <= runs; n++)); do
        rm -f "$file"
        "${command[@]}" >"$work/report" 2>/dev/null &
        writer=$!
        sleep "0.$(printf '%03d' $((RANDOM % 1000)))$((RANDOM % 10))"
        sleep "$((RANDOM % 2))"
        kill -s "$signal" "$writer" 2>/dev/null
        wait "$writer" 2>/dev/null
        if [ -e "$file" ] && ! check "$work/report"; then
            unreadable=$((unreadable + 1))
            echo "run $n: unreadable or incomplete"
        fi
    done
    echo "random, $signal: $unreadable of $runs runs stopped at a random moment leave an" \
         "unreadable or incomplete file"
    exit 0
fi

rm -f "$file"
writes=$(strace -f -qq -e trace=pwrite64 -o "$work/trace" "${command[@]}" >/dev/null 2>&1; grep -c pwrite64 "$work/trace")
unreadable=0
absent=0
for ((n = 1; n <= writes; n++)); do
    rm -f "$file"
    # The subshell reports the signal into /dev/null.
    (strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:"$fault":when="$n" \
        "${command[@]}" >"$work/report" 2>/dev/null; echo $? >"$work/status") 2>/dev/null
    if [ "${fault%%=*}" = error ] && [ "$(cat "$work/status")" -gt 1 ]; then
        unreadable=$((unreadable + 1))
        echo "failed write $n: the writer ended with status $(cat "$work/status")"
    elif [ ! -e "$file" ]; then
        # Stopped before the new file's first write-out: no file, and nothing reported lost.
        grep -q '^written ' "$work/report" && { unreadable=$((unreadable + 1)); echo "stop $n: no file"; }
        absent=$((absent + 1))
    elif ! check "$work/report"; then
        unreadable=$((unreadable + 1))
        echo "stop $n: unreadable or incomplete"
    fi
done
echo "$mode, $signal: $unreadable of $writes stop points leave an unreadable or incomplete file" \
     "($absent leave no file yet)"

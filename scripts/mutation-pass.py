#!/usr/bin/env python3
"""Plants faults one at a time into scratch copies of the tree and tells which ones the tests catch.

Usage:
    scripts/mutation-pass.py [options] LIST [LIST ...]

Each fault is planted into a scratch copy of the source tree (never the work tree), the copy's
own build directory is rebuilt incrementally, and both test programs run from its run directory
(unittests, then librarytests) under a timeout. A fault is caught when either program fails,
crashes or hangs; a fault whose copy does not build is reported as such (not a valid fault).
The planted file is restored before the next fault. N scratch copies (--jobs, default 2) work
through the list in parallel; they live in <prefix>-1 .. <prefix>-N (default
/tmp/mutation-scratch-K) and are reused by later runs, so that only what changed is rebuilt.

Options:
    --jobs N                scratch copies working in parallel (default 2)
    --build-jobs N          parallel jobs of each copy's build (default: the machine's cores
                            divided by --jobs)
    --timeout S             seconds each test program may run before it counts as hung
                            (default 900)
    --only ID,ID            run only these faults
    --prefix PATH           scratch copies' path prefix (default /tmp/mutation-scratch)
    --table FILE            also write the table (Markdown) to FILE
    --fail-fast             stop each program at its first failing test (faster; names one test)
    --stop-at-first-catch   skip librarytests when unittests already catches the fault
    --skip-baseline         do not check first that the unchanged tree passes both programs
    --check                 only parse the lists and check that every original snippet occurs
                            once (what ctest's mutationLists runs)

For example, the faults of one list, two at a time:

    scripts/mutation-pass.py --jobs 2 --table pass.md scripts/mutations/charge-transfer.txt

A list is a plain text file of entries:

    # A comment line (outside an entry).
    [CONV-STREAM-ROWS] src/Convolver.cpp
    streamed copy-out also on a row count that is not a multiple of 4
    <<<
        const bool streaming = numRows % 4 == 0 &&
    ===
        const bool streaming = true &&
    >>>

The header line holds the fault's id in brackets and the file, relative to the tree's root; the
next line is a one-line description. Between "<<<" and "===" is the original snippet, which must
occur exactly once in the file; between "===" and ">>>" its replacement (possibly empty). Both
are taken verbatim, line by line (the newline before "===" and ">>>" is not part of them).

The table gives each fault's id, file:line (the first line the fault changes), whether it was
caught, how (which program; failure, crash or hang) and the first failing test names.
"""

import argparse
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ("unittests", "librarytests")


@dataclass
class Fault:
    id: str
    file: str
    original: str
    replacement: str
    description: str
    source: str = ""
    line: int = 0


@dataclass
class Result:
    fault: Fault
    status: str  # caught, missed, no-build
    how: str = ""
    tests: list = field(default_factory=list)


# ---- Lists ---------------------------------------------------------------------------------------

HEADER = re.compile(r"^\[([^\]]+)\]\s+(\S+)\s*$")


def parse_text_list(path):
    faults = []
    lines = Path(path).read_text().split("\n")
    k = 0

    def fail(message):
        sys.exit(f"{path}:{k + 1}: {message}")

    def snippet_until(marker):
        """The lines from k up to the marker line, joined; k moves past the marker."""
        nonlocal k
        start = k
        while k < len(lines) and lines[k] != marker:
            k += 1
        if k == len(lines):
            fail(f"missing '{marker}'")
        k += 1
        return "\n".join(lines[start:k - 1])

    while k < len(lines):
        line = lines[k]
        if not line.strip() or line.lstrip().startswith("#"):
            k += 1
            continue
        header = HEADER.match(line)
        if not header:
            fail(f"expected '[ID] file', found {line!r}")
        if k + 2 >= len(lines) or lines[k + 2] != "<<<":
            k += 1
            fail("expected a description line and then '<<<'")
        description = lines[k + 1].strip()
        k += 3
        original = snippet_until("===")
        replacement = snippet_until(">>>")
        faults.append(Fault(header.group(1), header.group(2), original, replacement, description,
                            str(path)))
    return faults


def load_faults(paths):
    faults = []
    for path in paths:
        faults += parse_text_list(path)
    seen = set()
    problems = []
    for fault in faults:
        if fault.id in seen:
            problems.append(f"{fault.id}: id used twice")
        seen.add(fault.id)
        target = ROOT / fault.file
        if not target.is_file():
            problems.append(f"{fault.id}: no file {fault.file}")
            continue
        text = target.read_text()
        count = text.count(fault.original)
        if count != 1:
            problems.append(f"{fault.id}: original snippet occurs {count} times in {fault.file}")
            continue
        if fault.original == fault.replacement:
            problems.append(f"{fault.id}: replacement equals the original")
            continue
        start = text.index(fault.original)
        common = 0
        while (common < len(fault.original) and common < len(fault.replacement)
               and fault.original[common] == fault.replacement[common]):
            common += 1
        fault.line = text.count("\n", 0, start + common) + 1
    if problems:
        sys.exit("\n".join(problems))
    return faults


# ---- Scratch copies ------------------------------------------------------------------------------


def tree_files():
    """The tree's files as git sees them: tracked and untracked, without the ignored ones."""
    output = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                            check=True, capture_output=True).stdout.decode()
    return sorted(name for name in output.split("\0") if name and (ROOT / name).is_file())


def same_content(a, b):
    if not b.is_file() or a.stat().st_size != b.stat().st_size:
        return False
    return a.read_bytes() == b.read_bytes()


def sync_copy(tree):
    """Makes `tree` hold the work tree's files; unchanged files keep their times (and objects)."""
    files = tree_files()
    wanted = set(files)
    for name in files:
        source = ROOT / name
        target = tree / name
        if not same_content(source, target):
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
            os.utime(target)
    for directory, subdirectories, names in os.walk(tree):
        relative = Path(directory).relative_to(tree)
        if relative == Path("."):
            subdirectories[:] = [d for d in subdirectories if d not in ("build", "logs")]
        for name in names:
            path = relative / name
            if str(path) not in wanted:
                (tree / path).unlink()


def write_now(path, text):
    path.write_text(text)
    # Newer than any object built from it, whatever the clock's resolution.
    now = time.time_ns()
    os.utime(path, ns=(now, now))


class Scratch:
    def __init__(self, prefix, number, build_jobs, timeout, fail_fast):
        self.tree = Path(f"{prefix}-{number}")
        self.build = self.tree / "build"
        self.logs = self.tree / "logs"
        self.build_jobs = build_jobs
        self.timeout = timeout
        self.fail_fast = fail_fast

    def prepare(self):
        self.tree.mkdir(parents=True, exist_ok=True)
        self.logs.mkdir(exist_ok=True)
        sync_copy(self.tree)
        if not (self.build / "CMakeCache.txt").is_file():
            subprocess.run(["cmake", "-S", str(self.tree), "-B", str(self.build),
                            "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                           stdout=subprocess.DEVNULL)

    def compile(self, log):
        with open(log, "w") as output:
            done = subprocess.run(["cmake", "--build", str(self.build), f"-j{self.build_jobs}",
                                   "--target", *PROGRAMS], stdout=output,
                                  stderr=subprocess.STDOUT)
        return done.returncode == 0

    def run_program(self, program, log):
        """(outcome, failing tests): outcome is '' for a pass, else failure, crash or hang."""
        command = [str(self.build / program)]
        if self.fail_fast:
            command.append("--gtest_fail_fast")
        with open(log, "w") as output:
            process = subprocess.Popen(command, cwd=self.build / "run", stdout=output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            try:
                code = process.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
                code = None
        # A failed run of the behaviour suite keeps its log file (librarytests_log_<pid>.txt) in
        # the run directory: moved beside this run's output, so that the run directory stays tidy.
        for suite_log in (self.build / "run").glob("librarytests_log_*.txt"):
            suite_log.replace(Path(log).with_suffix(".suite-log.txt"))
        text = Path(log).read_text(errors="replace")
        failed = []
        # A parametrised test's line goes on ", where GetParam() = ...".
        for match in re.finditer(r"^\[  FAILED  \] ([^\s,]+)", text, re.M):
            if "." in match.group(1) and match.group(1) not in failed:
                failed.append(match.group(1))
        if code == 0:
            return "", []
        if code is None or code < 0 or not failed:
            # Killed, or ended without a verdict: the test that was running.
            running = re.findall(r"^\[ RUN      \] (\S+)", text, re.M)
            finished = set(re.findall(r"^\[ +(?:OK|FAILED|SKIPPED) +\] ([^\s,]+)", text, re.M))
            unfinished = [name for name in running if name not in finished]
            outcome = "hang" if code is None else "crash"
            return outcome, failed + unfinished[-1:]
        return "failure", failed

    def check(self, label, stop_at_first_catch):
        """Runs both programs; (how, tests) of what failed, empty when both pass."""
        hows, tests = [], []
        for program in PROGRAMS:
            outcome, failed = self.run_program(program, self.logs / f"{label}.{program}.log")
            if outcome:
                hows.append(f"{program} {outcome}")
                tests += failed
                if stop_at_first_catch:
                    break
        return ", ".join(hows), tests

    def try_fault(self, fault, stop_at_first_catch):
        path = self.tree / fault.file
        original = path.read_text()
        if original.count(fault.original) != 1:
            return Result(fault, "no-build", "snippet not found in the scratch copy")
        write_now(path, original.replace(fault.original, fault.replacement))
        try:
            if not self.compile(self.logs / f"{fault.id}.build.log"):
                return Result(fault, "no-build", f"see {self.logs / (fault.id + '.build.log')}")
            how, tests = self.check(fault.id, stop_at_first_catch)
            return Result(fault, "caught" if how else "missed", how, tests)
        finally:
            write_now(path, original)


# ---- The pass ------------------------------------------------------------------------------------


def table(results):
    rows = ["| fault | file:line | description | result | how | first failing tests |",
            "|---|---|---|---|---|---|"]
    for r in results:
        tests = ", ".join(r.tests[:3]) + (f" (+{len(r.tests) - 3})" if len(r.tests) > 3 else "")
        rows.append(f"| {r.fault.id} | {r.fault.file}:{r.fault.line} | {r.fault.description} "
                    f"| {r.status} | {r.how} | {tests} |")
    return "\n".join(rows)


def machine_cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("lists", nargs="+")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--build-jobs", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--only", default="")
    parser.add_argument("--prefix", default="/tmp/mutation-scratch")
    parser.add_argument("--table", default="")
    parser.add_argument("--fail-fast", action="store_true")
    parser.add_argument("--stop-at-first-catch", action="store_true")
    parser.add_argument("--skip-baseline", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    # The test programs check what the stop signals do to a writer; a signal this process ignores
    # (under nohup, say) would be ignored by them too.
    for stop in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
        if signal.getsignal(stop) == signal.SIG_IGN:
            signal.signal(stop, signal.SIG_DFL)

    faults = load_faults(args.lists)
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {f.id for f in faults}
        if unknown:
            sys.exit(f"unknown fault ids: {', '.join(sorted(unknown))}")
        faults = [f for f in faults if f.id in wanted]
    if args.check:
        for fault in faults:
            print(f"{fault.id}: {fault.file}:{fault.line}: {fault.description}")
        return 0

    jobs = max(1, min(args.jobs, len(faults)))
    build_jobs = args.build_jobs or max(1, machine_cores() // jobs)
    scratches = [Scratch(args.prefix, k + 1, build_jobs, args.timeout, args.fail_fast)
                 for k in range(jobs)]
    for scratch in scratches:
        scratch.prepare()

    def baseline(scratch):
        if not scratch.compile(scratch.logs / "baseline.build.log"):
            return f"{scratch.tree}: the unchanged tree does not build"
        if not args.skip_baseline and scratch is scratches[0]:
            how, tests = scratch.check("baseline", False)
            if how:
                return f"{scratch.tree}: the unchanged tree fails: {how}: {', '.join(tests)}"
        return ""

    problems = [None] * jobs
    threads = [threading.Thread(target=lambda k=k: problems.__setitem__(k, baseline(scratches[k])))
               for k in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if any(problems):
        sys.exit("\n".join(p for p in problems if p))

    pending = queue.Queue()
    for index, fault in enumerate(faults):
        pending.put((index, fault))
    results = [None] * len(faults)
    lock = threading.Lock()

    def work(scratch):
        while True:
            try:
                index, fault = pending.get_nowait()
            except queue.Empty:
                return
            started = time.time()
            result = scratch.try_fault(fault, args.stop_at_first_catch)
            results[index] = result
            with lock:
                print(f"{fault.id}: {result.status} {result.how} {' '.join(result.tests[:3])} "
                      f"({time.time() - started:.0f} s)", flush=True)

    threads = [threading.Thread(target=work, args=(s,)) for s in scratches]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    text = table(results)
    print(text)
    missed = sum(r.status == "missed" for r in results)
    unbuilt = sum(r.status == "no-build" for r in results)
    print(f"\n{len(results) - missed - unbuilt} caught, {missed} missed, {unbuilt} did not build")
    if args.table:
        Path(args.table).write_text(text + "\n")
    return 1 if missed or unbuilt else 0


if __name__ == "__main__":
    sys.exit(main())

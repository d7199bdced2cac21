#!/usr/bin/env python3
"""Runs a GoogleTest binary for ctest and passes its output and exit code through.

Every test must pass the first time, with one exception: the tests named in
MD_REALTIME_TESTS (a ':'-separated list of full test names) capture real-time audio
and can miss a window when the machine is loaded. When the run failed and every failed
test is one of those, they run once more in a fresh process and that run decides.
A crash, a sanitizer report or any other failed test ends the run at once.

Usage: run_gtest.py BINARY [ARGS...]
"""
import os
import re
import subprocess
import sys

FAILED = re.compile(r"^\[  FAILED  \] (\S+)(?:, where GetParam\(\) = .*?)?(?: \(\d+ ms\))?$")
FINISHED = re.compile(r"^\[==========\] \d+ tests? from \d+ test suites? ran\.")
SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer|runtime error:")


def run(argv):
    """Runs argv, echoing its output line by line. Returns the exit code and the names of
    the failed tests, or None in place of the names when the run may not be retried:
    it did not finish normally or a sanitizer spoke."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    failed = []
    finished = False
    sanitizer = False
    for raw in proc.stdout:
        sys.stdout.buffer.write(raw)
        sys.stdout.buffer.flush()
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        finished = finished or bool(FINISHED.match(line))
        sanitizer = sanitizer or bool(SANITIZER.search(line))
        m = FAILED.match(line)
        # "[  FAILED  ] 2 tests, listed below:" names no test.
        if m and "." in m.group(1) and m.group(1) not in failed:
            failed.append(m.group(1))
    rc = proc.wait()
    return rc, (failed if finished and not sanitizer else None)


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    argv = sys.argv[1:]
    rc, failed = run(argv)
    if rc == 0 or any(a.startswith("--gtest_list_tests") for a in argv):
        return rc
    realtime = {n for n in os.environ.get("MD_REALTIME_TESTS", "").split(":") if n}
    # A crash, a sanitizer report or a failure that names no test is never retried.
    if rc != 1 or not failed or any(name not in realtime for name in failed):
        return rc
    print("run_gtest: real-time test(s) missed their window, running them once more: " + " ".join(failed),
          flush=True)
    again = [a for a in argv if not a.startswith("--gtest_filter=")] + ["--gtest_filter=" + ":".join(failed)]
    rc, _ = run(again)
    return rc


if __name__ == "__main__":
    sys.exit(main())

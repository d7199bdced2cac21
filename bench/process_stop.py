#!/usr/bin/env python3
"""How long a stop takes, against a run of the same program that has nothing to wait for.

    updater_service_stop: "updater --mode stop" of the running updater service (it waits on its
        socket with no deadline near) ÷ "updater --mode getinfo" of the same service (the same
        program start and record read, without a stop to wait for).
    quillane_stop: "Quillane -stop" of a running copy (broadcast, then wait for it to end) ÷
        "Quillane -stop" with no copy running. Under Xvfb; skipped without Quillane or xvfb-run.

Each side is the best of ROUNDS alternating runs.

Usage: process_stop.py MERROWDECK_BINARY   (the updater and Quillane are found beside its build)
"""
import ctypes
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "updater"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "operator"))

ROUNDS = 5
PR_SET_CHILD_SUBREAPER = 36


def timed(run):
    t0 = time.monotonic()
    run()
    return time.monotonic() - t0


def updater_stop(updater):
    import updater_process_test as up
    from waiting import wait_for
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    e = up.Env(updater)
    listener = up.Listener()
    ours, reference = [], []
    try:
        e.ini("[CFG]\nport=%d\n" % listener.port)
        e.run("--mode", "install", expect_rc=0)
        for _ in range(ROUNDS):
            conn = listener.accept(60)
            reference.append(timed(lambda: e.run("--mode", "getinfo", expect_rc=0)))
            ours.append(timed(lambda: e.run("--mode", "stop", expect_rc=0)))
            if conn:
                conn.close()
            wait_for(lambda: not e.service_pids(), "the stopped service to end")
            e.run("--mode", "start", expect_rc=0)
        e.run("--mode", "uninstall", expect_rc=0)
    finally:
        listener.close()
        e.cleanup()
    o, r = min(ours), min(reference)
    print("updater_service_stop: %.2f (ours %.1f ms, reference %.1f ms)" % (o / r, o * 1000, r * 1000))


def quillane_stop(quillane):
    import quillane_process_test as qp
    ours, reference = [], []
    for _ in range(ROUNDS):
        e = qp.Env(quillane)
        try:
            reference.append(timed(lambda: e.run("-stop")))
            first = e.start("--minimized")
            e.listening(first)
            ours.append(timed(lambda: e.run("-stop")))
        finally:
            e.close()
    o, r = min(ours), min(reference)
    print("quillane_stop: %.2f (ours %.1f ms, reference %.1f ms)" % (o / r, o * 1000, r * 1000))


def main():
    build = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[1])))
    updater = os.path.join(build, "updater", "updater")
    quillane = os.path.join(build, "operator", "Quillane")
    if len(sys.argv) > 2 and sys.argv[2] == "--quillane-only":
        quillane_stop(quillane)
        return
    if os.path.exists(updater):
        updater_stop(updater)
    if os.path.exists(quillane):
        if os.environ.get("DISPLAY"):
            quillane_stop(quillane)
        elif shutil.which("xvfb-run"):
            subprocess.run(["xvfb-run", "-a", sys.executable, os.path.abspath(__file__), sys.argv[1],
                            "--quillane-only"], check=False)


if __name__ == "__main__":
    main()

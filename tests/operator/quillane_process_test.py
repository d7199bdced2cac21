"""Quillane as real processes under Xvfb: the single-instance lock, the local broadcast between
copies and "-stop". Every run has its own runtime, config and program-data folders."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import DEADLINE, wait_exit, wait_for  # noqa: E402


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Env:
    def __init__(self, quillane):
        self.quillane = quillane
        self.root = tempfile.mkdtemp(prefix="quillane-")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        for d in ("config", "pd"):
            os.mkdir(os.path.join(self.root, d))
        supp = os.path.join(self.root, "lsan.supp")
        with open(supp, "w") as f:
            # Caches that these libraries keep for the life of the process.
            f.write("leak:libfontconfig.so\nleak:libdbus-1.so\n")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        PROGRAMDATA=os.path.join(self.root, "pd"), LSAN_OPTIONS="suppressions=" + supp)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.procs = []

    def start(self, *args):
        p = subprocess.Popen([self.quillane] + list(args), env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def run(self, *args, timeout=DEADLINE):
        t0 = time.monotonic()
        p = subprocess.run([self.quillane] + list(args), env=self.env, capture_output=True, timeout=timeout)
        return p.returncode, time.monotonic() - t0

    def socket_of(self, proc):
        return os.path.join(self.runtime, "Merrowdeck", "Quillane-%d.sock" % proc.pid)

    def listening(self, proc):
        wait_for(lambda: os.path.exists(self.socket_of(proc)), "Quillane's broadcast socket")

    def mapped(self):
        p = subprocess.run(["xwininfo", "-name", "Merrowdeck"], env=self.env, capture_output=True, text=True)
        return p.returncode == 0 and "IsViewable" in p.stdout

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def case_SecondStartShowsTheFirst(e):
    first = e.start("--minimized")
    e.listening(first)
    check(not e.mapped(), "a --minimized start shows no window")
    rc, _ = e.run()
    check(rc == 0, "the second start exits 0, got %d" % rc)
    wait_for(e.mapped, "the first copy to map its window")
    check(first.poll() is None, "the first copy keeps running")


def case_StopEndsTheRunningCopy(e):
    first = e.start("--minimized")
    e.listening(first)
    # How long the stop takes is a speed figure: bench/process_stop.py.
    rc, _ = e.run("-stop")
    check(rc == 1, "-stop exits 1, got %d" % rc)
    out = first.communicate(timeout=DEADLINE)[0].decode(errors="replace")
    check(first.returncode == 0, "the stopped copy exits 0, got %d: %s" % (first.returncode, out))


def case_StopWithoutCopy(e):
    rc, _ = e.run("-stop")
    check(rc == 1, "-stop without a copy exits 1, got %d" % rc)


def case_KilledCopyDoesNotBlock(e):
    first = e.start("--minimized")
    e.listening(first)
    first.kill()
    first.wait()
    second = e.start("--minimized")
    e.listening(second)
    time.sleep(0.3)
    check(second.poll() is None, "a new copy runs after the old one was killed")
    rc, _ = e.run("-stop")
    check(rc == 1, "-stop exits 1, got %d" % rc)
    wait_exit(second)


def case_StopAgainstAHungCopy(e):
    first = e.start("--minimized")
    e.listening(first)
    first.send_signal(signal.SIGSTOP)
    rc, seconds = e.run("-stop")
    # The lock could be reached on every attempt: 1, as for a copy that quit.
    check(rc == 1, "-stop against a hung copy exits 1, got %d" % rc)
    # It gives the copy its time before giving up (not less; more when the machine is busy).
    check(seconds > 4.5, "-stop gave up after %.2f s" % seconds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quillane", required=True)
    ap.add_argument("--case", required=True)
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", sys.executable] + sys.argv)
    e = Env(a.quillane)
    try:
        globals()["case_" + a.case](e)
    finally:
        e.close()
    print("ok")


if __name__ == "__main__":
    main()

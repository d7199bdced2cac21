#!/usr/bin/env python3
"""Drives the service fixture through its modes with our own service manager.

Each case gets its own PROGRAMDATA and its own copy of the fixture (the recorded binary
path), so cases run in parallel. This process becomes a child subreaper, so the detached
service is reaped here and never lingers as a zombie of an init that does not reap."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service_harness import OWN_CHILDREN, ServiceRig, become_subreaper, check, run_case  # noqa: E402
from waiting import wait_for  # noqa: E402

NAME = "Merrowdeck Fixture"


class Env(ServiceRig):
    def __init__(self, fixture):
        super().__init__(fixture, "service_fixture", NAME, prefix="svcmgr-")
        self.regkey = os.path.join(self.appdata, "registry/SYSTEM/CurrentControlSet/Services/EventLog/Application", NAME)

    def run(self, *args, **kwargs):
        return super().run(*args, timeout=50, **kwargs)

    def config(self, text):
        with open(os.path.join(self.data, "fixture.cfg"), "w") as f:
            f.write(text)

    def markers(self):
        try:
            with open(os.path.join(self.data, "markers.log")) as f:
                return [(l.split()[0], int(l.split()[1]), int(l.split()[2])) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def sanitizer_reports(self):
        try:
            with open(os.path.join(self.data, "service.stderr")) as f:
                text = f.read()
        except FileNotFoundError:
            return ""
        return text if "Sanitizer" in text or "runtime error" in text else ""


def names(env):
    return [m[0] for m in env.markers()]


def case_InstallStartStop(e):
    p = e.run("--mode", "install", expect_rc=0)
    check("Service is installed successfully." in p.stderr, p.stderr)
    check("Service started successfully." in p.stderr, p.stderr)
    check("0x40020101\tinformation" in e.events(), e.events())
    check(len(e.service_pids()) == 1, "one service process expected")
    check(open(os.path.join(e.regkey, "EventMessageFile")).read().strip() == os.path.join(e.install, "Corvina.dll"),
          "event source key")
    p = e.run("--mode", "getinfo", expect_rc=0)
    check(f"Configuration of '{NAME}' service: \n" in p.stdout, p.stdout)
    for line in ("  Type: 0x10\n", "  Start Type: 0x2\n", "  Error Control: 0x1\n", f"  Binary path: {e.binary}\n",
                 "  Account: root\n", "  Load order group: NULL\n", "  Tag ID: 0\n", "  Dependencies: NULL\n"):
        check(line in p.stdout, f"missing {line!r} in {p.stdout}")
    p = e.run("--mode", "start", expect_rc=1)
    check("Cannot start the service because it is already running." in p.stderr, p.stderr)
    p = e.run("--mode", "stop", expect_rc=0)
    check("Service stopped successfully." in p.stderr, p.stderr)
    check(names(e).count("stop") == 1, names(e))
    check("0x40020102\tinformation" in e.events(), e.events())
    check(not e.service_pids(), "the service process should be gone")
    p = e.run("--mode", "stop", expect_rc=0)
    check("Service is already stopped." in p.stderr, p.stderr)
    # Starting again from STOPPED works and runs a fresh start callback.
    p = e.run("--mode", "start", expect_rc=0)
    check("Service started successfully." in p.stderr, p.stderr)
    check(names(e).count("start") == 2, names(e))
    e.run("--mode", "uninstall", expect_rc=0)


def case_InstallTwice(e):
    e.run("--mode", "install", expect_rc=0)
    p = e.run("--mode", "install", expect_rc=1)
    check("CreateService failed: 1073" in p.stderr, p.stderr)
    check(len(e.service_pids()) == 1, "the running service must be untouched")
    e.run("--mode", "uninstall", expect_rc=0)


def case_UninstallRunning(e):
    e.run("--mode", "install", expect_rc=0)
    pid = e.recorded_pid()
    p = e.run("--mode", "uninstall", expect_rc=0)
    for text in ("Service stopped successfully.", "Service deleted successfully."):
        check(text in p.stderr, p.stderr)
    check("stop" in names(e), "stop callback must have run")
    check(not os.path.exists(e.record), "service record must be gone")
    check(not os.path.exists(e.regkey), "event source key must be gone")
    check(not os.path.exists(f"/proc/{pid}") or pid not in e.service_pids(), "process must be gone")
    p = e.run("--mode", "uninstall", expect_rc=1)
    check("OpenService failed: 1060" in p.stderr, p.stderr)
    check("Registry key not found." in p.stderr, p.stderr)
    p = e.run("--mode", "getinfo", expect_rc=1)
    check(p.stdout == "Service does not exist.\n", repr(p.stdout))


def case_PauseResume(e):
    e.run("--mode", "install", expect_rc=0)
    pid = e.recorded_pid()
    os.kill(pid, signal.SIGUSR1)
    wait_for(lambda: "pause" in names(e), what="pause")
    os.kill(pid, signal.SIGUSR2)
    wait_for(lambda: "resume" in names(e), what="resume")
    m = {n: tid for n, _, tid in e.markers()}
    check(m["pause"] == m["first-tick"] == m["resume"] == m["start"], f"callbacks on one service thread: {m}")
    # Power events do not change the reported state.
    p = e.run("--mode", "start", expect_rc=1)
    check("already running" in p.stderr, p.stderr)
    e.run("--mode", "stop", expect_rc=0)
    check(names(e).count("pause") == 1 and names(e).count("resume") == 1, names(e))


def case_SuspendSeenByTheClock(e):
    """A jump of the suspend clock (boot time minus monotonic time) reaches the service as a
    pause followed by a resume; a small one does not."""
    for jump, expected in ((1500, 0), (5000, 1)):
        e.config("suspend_ms=%d\n" % jump)
        e.run("--mode", "install", expect_rc=0)
        wait_for(lambda: "suspend-shift" in names(e), what="suspend shift")
        if expected:
            wait_for(lambda: "resume" in names(e), what="resume after the jump")
        # Two more looks of the control thread at least: no (further) pause comes.
        time.sleep(2.5)
        got = names(e)
        e.run("--mode", "stop", expect_rc=0)
        e.run("--mode", "uninstall", expect_rc=0)
        check(got.count("pause") == expected and got.count("resume") == expected, "jump %d: %s" % (jump, got))
        if expected:
            check(got.index("suspend-shift") < got.index("pause") < got.index("resume"), got)
        os.remove(os.path.join(e.data, "markers.log"))


def case_TsanControlThread(e):
    """Control signals arrive on their own thread while the service thread ticks; run under
    ThreadSanitizer in the TSan build (reports land in service.stderr)."""
    e.run("--mode", "install", expect_rc=0)
    pid = e.recorded_pid()
    for sig in (signal.SIGUSR1, signal.SIGHUP, signal.SIGUSR2) * 5:
        os.kill(pid, sig)
        time.sleep(0.01)
    wait_for(lambda: names(e).count("resume") >= 1 and names(e).count("pause") >= 1, what="power events")
    e.run("--mode", "stop", expect_rc=0)
    check(names(e)[-1] == "stop", names(e))


def case_StopDuringTick(e):
    e.config("tick_ms=200\n")
    e.run("--mode", "install", expect_rc=0)
    wait_for(lambda: names(e).count("tick-begin") >= 2, what="ticks")
    time.sleep(0.07)  # somewhere inside a tick
    # The same signal the stop mode sends, at a moment this test knows.
    pid = e.recorded_pid()
    requested = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000)
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not e.service_pids(), what="service exit")
    p = e.run("--mode", "stop", expect_rc=0)
    check("Service is already stopped." in p.stderr, p.stderr)
    ms = e.markers()
    check(ms[-1][0] == "stop" and ms[-2][0] == "tick-end", ms[-4:])
    stop_at, last_end = ms[-1][1], ms[-2][1]
    check(stop_at - last_end <= 100, f"stop seen {stop_at - last_end} ms after the tick")
    begun_after = [t for n, t, _ in ms if n == "tick-begin" and t > requested]
    check(not begun_after, f"no tick may begin after the stop request: {begun_after}")


def case_FailingStart(e):
    e.config("fail_start=1\n")
    p = e.run("--mode", "install", expect_rc=1)
    check("Service not started." in p.stderr and "Exit Code: 4294967295" in p.stderr, p.stderr)
    check("0xC0020003\terror" in e.events(), e.events())
    check("0x40020101" not in e.events(), "never reported running")
    wait_for(lambda: not e.service_pids(), what="no service process left")
    check(names(e) == ["start"], names(e))


def write_fields(path, fields):
    with open(path, "w") as f:
        f.write("".join(f"{k}={v}\n" for k, v in fields.items()))


def case_StaleRecord(e):
    e.run("--mode", "install", expect_rc=0)
    e.run("--mode", "stop", expect_rc=0)
    sleeper = subprocess.Popen(["sleep", "60"])
    OWN_CHILDREN.add(sleeper.pid)
    try:
        with open(f"/proc/{sleeper.pid}/stat") as f:
            start = f.read().rsplit(")", 1)[1].split()[19]
        boot = open("/proc/sys/kernel/random/boot_id").read().strip()
        # A record that names the sleep with its true start time and claims RUNNING.
        write_fields(os.path.join(e.record, "pid"), {"boot": boot, "pid": sleeper.pid, "starttime": start})
        write_fields(os.path.join(e.record, "status"), {"by": "service", "checkpoint": 0, "controls": 69, "exit": 0,
                                                         "pid": sleeper.pid, "state": 4, "type": 16, "waithint": 0})
        p = e.run("--mode", "stop", expect_rc=0)
        check("Service is already stopped." in p.stderr, p.stderr)
        check(sleeper.poll() is None, "the unrelated process must survive")
        # Garbage in the status file reads as stopped; a new start works.
        with open(os.path.join(e.record, "status"), "wb") as f:
            f.write(b"state=zz\x00\xff\nexit\n")
        p = e.run("--mode", "start", expect_rc=0)
        check("Service started successfully." in p.stderr, p.stderr)
        check(sleeper.poll() is None, "the unrelated process must survive")
        e.run("--mode", "stop", expect_rc=0)
        check(sleeper.poll() is None, "the unrelated process must survive")
    finally:
        sleeper.kill()
        sleeper.wait()
    # A record whose binary cannot be started fails at once, not after the 30 s wait: it ends
    # before that wait could have (how soon is the machine's business).
    config = os.path.join(e.record, "config")
    text = open(config).read().replace(f"binary={e.binary}", "binary=/nonexistent/service")
    open(config, "w").write(text)
    began = time.time()
    p = e.run("--mode", "start", expect_rc=1)
    check("StartService failed: 1053" in p.stderr, p.stderr)
    check(time.time() - began < 30, "a launch failure must not wait for the time-out")
    e.run("--mode", "uninstall", expect_rc=0)


def case_BadServiceName(e):
    for bad in ("../escape", "a/b", ".."):
        p = e.run("--mode", "startname", bad, expect_rc=1)
        check("OpenService failed: 123" in p.stderr, p.stderr)
    check(not os.path.exists(os.path.join(e.data, "Tarnholt/Merrowdeck/escape")), "nothing outside the records")


def case_RelaunchElevated(e):
    out = os.path.join(e.root, "argv.bin")
    elevator = os.path.join(e.root, "elevator.sh")
    with open(elevator, "w") as f:
        f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\0" "$a"; done > "$ARGV_OUT"\n')
    os.chmod(elevator, 0o755)
    os.chmod(e.root, 0o777)
    env = dict(e.env, TARNHOLT_ELEVATOR=elevator, ARGV_OUT=out, ASAN_OPTIONS="detect_leaks=0")
    args = ["--mode", "install", "a b", 'say "hi"', "it's", "  "]
    e.run(*args, env=env, prefix=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"), expect_rc=0)
    # The elevator writes one NUL-ended argument after another: wait for all of them.
    wait_for(lambda: os.path.exists(out) and open(out, "rb").read().count(b"\0") >= len(args) + 1,
             "elevator call")
    got = open(out, "rb").read().split(b"\0")[:-1]
    check(got == [e.binary.encode()] + [a.encode() for a in args], got)


def case_NotLaunchedByManager(e):
    p = e.run("--mode", "service")
    check(p.returncode == 255, f"exit {p.returncode}")
    check("0xC0020002\terror\tStartServiceCtrlDispatcher\t1063" in e.events(), e.events())
    check(not names(e), "no callback may run")


def case_MerrowdeckModes(e):
    """The player's own entry drives the same framework under its service name."""
    import glob
    import socket
    shutil.copy2(e.merrowdeck, os.path.join(e.install, "Merrowdeck"))
    e.binary = os.path.join(e.install, "Merrowdeck")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(os.path.join(e.install, "cfg.ini"), "w") as f:
        f.write(f"[CFG]\nport={port}\nlog_level=INFO\n")
    record = os.path.join(e.data, "Tarnholt/Merrowdeck/services/Tarnholt Merrowdeck")

    def log():
        return "".join(open(p).read() for p in glob.glob(os.path.join(e.data, "Tarnholt/Merrowdeck/logs/main_*.log")))

    e.run("--mode", "install", expect_rc=0)
    check("Service started successfully." in log(), log())
    check(len(e.service_pids()) == 1, "the player runs as a service")
    p = e.run("--mode", "install", expect_rc=1)
    check("CreateService failed: 1073" in log(), log())
    p = e.run("--mode", "getinfo", expect_rc=0)
    check(f"  Binary path: {e.binary}\n" in p.stdout, p.stdout)
    e.run("--mode", "stop", expect_rc=0)
    for text in ("Service stopping...", "Service stopped\n", "Service stopped successfully."):
        check(text in log(), f"{text!r} missing")
    check(not e.service_pids(), "the service process must be gone")
    e.run("--mode", "uninstall", expect_rc=0)
    check(not os.path.exists(record), "record removed")
    p = e.run("--mode", "service")
    check(p.returncode == 255, f"exit {p.returncode}")
    check("StartServiceCtrlDispatcher\t1063" in e.events(), e.events())

    # "killupdater" and "stopall" end processes by their executable path only.
    os.mkdir(os.path.join(e.install, "updater"))
    paths = {"updater": os.path.join(e.install, "updater/updater"), "gui": os.path.join(e.install, "Quillane"),
             "elsewhere": os.path.join(e.root, "Quillane")}
    procs = {}
    for key, path in paths.items():
        shutil.copy2(shutil.which("sleep"), path)
        procs[key] = subprocess.Popen([path, "60"])
        OWN_CHILDREN.add(procs[key].pid)
    try:
        e.run("--mode", "killupdater", expect_rc=0)
        wait_for(lambda: procs["updater"].poll() is not None, what="updater killed")
        check(procs["updater"].returncode == -signal.SIGKILL, procs["updater"].returncode)
        check(procs["gui"].poll() is None, "the GUI must survive killupdater")
        # The service is not installed, so the stop fails: exit 1, and the GUI still goes.
        e.run("--mode", "stopall", expect_rc=1)
        wait_for(lambda: procs["gui"].poll() is not None, what="GUI killed")
        check(procs["elsewhere"].poll() is None, "a same-named binary elsewhere must survive")
    finally:
        for proc in procs.values():
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--merrowdeck", default="")
    a = ap.parse_args()
    become_subreaper()
    e = Env(a.fixture)
    e.merrowdeck = a.merrowdeck

    def case(e):
        globals()["case_" + a.case](e)
        reports = e.sanitizer_reports()
        check(not reports, "the service process reported:\n" + reports)
    run_case(e, case, a.case)


if __name__ == "__main__":
    main()

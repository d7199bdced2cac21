#!/usr/bin/env python3
"""Runs the updater program from a temporary installation (<root>/inst/updater/updater beside
<root>/inst/cfg.ini) with PROGRAMDATA in <root>/data, through its command-line modes.

A python socket listener stands in for the player's control port. This process becomes a child
subreaper, so the detached service is reaped here and never lingers as a zombie."""
import argparse
import glob
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service_harness import NOBODY, ServiceRig, become_subreaper, check, run_case  # noqa: E402
from waiting import DEADLINE, machine_lock, turns, wait_exit, wait_for  # noqa: E402

NAME = "Tarnholt Merrowdeck Updater"


class Env(ServiceRig):
    def __init__(self, updater):
        super().__init__(updater, "updater/updater", NAME, prefix="updater-", install="inst")

    def ini(self, text):
        with open(os.path.join(self.install, "cfg.ini"), "w") as f:
            f.write(text)

    def details(self):
        return "log:" + self.log()

    def console(self, env=None, prefix=()):
        return self.start("--mode", "console", env=env, prefix=prefix)

    def log(self):
        return "".join(open(p, errors="replace").read()
                       for p in sorted(glob.glob(os.path.join(self.appdata, "logs/updater_*.log"))))


class Listener:
    """The player's control port: accepts connections and records when they came."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout):
        self.sock.settimeout(timeout)
        try:
            conn, _ = self.sock.accept()
        except socket.timeout:
            return None
        conn.settimeout(DEADLINE)
        return conn

    def close(self):
        self.sock.close()


def read_messages(conn, count, timeout=DEADLINE):
    data = b""
    for left in turns(timeout):
        if data.count(b"\0") >= count:
            break
        conn.settimeout(left)
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return [m.decode() for m in data.split(b"\0")[:-1]]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def case_Modes(e):
    """argv -> exit code and what the user sees (log line, console text, event)."""
    e.ini("[CFG]\nport=1\n")
    cases = [
        (["--mode", "Service"], 2, "Unknown mode Service", None),
        (["--mode", "bogus"], 2, "Unknown mode bogus", None),
        (["-mode"], 255, "Start, mode = service", "StartServiceCtrlDispatcher\t1063"),
        ([], 255, "Start, mode = service", "StartServiceCtrlDispatcher\t1063"),
        (["--mode", "service"], 255, "Start, mode = service", "StartServiceCtrlDispatcher\t1063"),
        (["-mode", "getinfo"], 1, "Start, mode = getinfo", None),
        (["--mode", "stop"], 1, "OpenService failed: 1060", None),
        (["--mode", "uninstall"], 1, "OpenService failed: 1060", None),
    ]
    for args, rc, line, event in cases:
        before = len(e.log())
        p = e.run(*args, expect_rc=rc)
        check(line in e.log()[before:], f"{args}: {line!r} missing in\n{e.log()[before:]}")
        if event:
            check(event in e.events(), f"{args}: event {event!r} missing in {e.events()}")
    # getinfo needs no administrator: it works as an ordinary user.
    os.chmod(e.data, 0o777)
    p = e.run("--mode", "getinfo", prefix=NOBODY, expect_rc=1)
    check(p.stdout == "Service does not exist.\n", repr(p.stdout))
    check(not e.service_pids(), "no mode may leave a process behind")


def case_ServiceLifecycle(e):
    listener = Listener()
    e.ini(f"[CFG]\nport={listener.port}\n")
    p = e.run("--mode", "install", expect_rc=0)
    log = e.log()
    for text in ("Service is installed successfully.", "Service started successfully."):
        check(text in log, f"{text!r} missing:\n{log}")
    check(os.path.isdir(e.record), "service record")
    check(len(e.service_pids()) == 1, "one updater service process")
    check(e.status().get("state") == "4", f"RUNNING expected: {e.status()}")
    conn = listener.accept(DEADLINE)
    check(conn is not None, "the service connects to the player's port")
    p = e.run("--mode", "getinfo", expect_rc=0)
    check(f"Configuration of '{NAME}' service: \n" in p.stdout, p.stdout)
    check(f"  Binary path: {e.binary}\n" in p.stdout, p.stdout)
    p = e.run("--mode", "start", expect_rc=1)
    check("Cannot start the service because it is already running." in e.log(), e.log())
    # The service waits on its socket with no deadline near; the stop still ends it (how promptly
    # is a speed figure: bench/process_stop.py).
    e.run("--mode", "stop", expect_rc=0)
    log = e.log()
    for text in ("Service stopping...", "Application stopped", "Service stopped\n", "Service stopped successfully."):
        check(text in log, f"{text!r} missing:\n{log}")
    check(e.status().get("state") == "1" and e.status().get("exit") == "0", f"STOPPED expected: {e.status()}")
    check(not e.service_pids(), "the service process must be gone")
    check(conn.recv(1) == b"", "the connection is closed")
    # Started again from STOPPED: a daemon again, RUNNING, connected again; uninstall stops it.
    e.run("--mode", "start", expect_rc=0)
    check(e.status().get("state") == "4", f"RUNNING expected: {e.status()}")
    check(len(e.service_pids()) == 1, "one updater service process")
    pid = e.service_pids()[0]
    check(os.getsid(pid) != os.getsid(0), "the daemon runs in a session of its own")
    conn = listener.accept(DEADLINE)
    check(conn is not None, "connects again after a start")
    e.run("--mode", "uninstall", expect_rc=0)
    check(not e.service_pids(), "uninstall stops the service")
    check(not os.path.exists(e.record), "record removed")
    listener.close()


def case_ConsoleDefaults(e):
    """No "listen" and no "port": 127.0.0.1:27982; the first pass connects at once."""
    # A second test run on this machine may want the default port too.
    with machine_lock("port_27982"):
        console_defaults(e)


def console_defaults(e):
    # Other programs' tests may hold the default port for a moment.
    def bound():
        try:
            return Listener(27982)
        except OSError:
            return None
    listener = wait_for(bound, "port 27982, which stays busy here")
    e.ini("[CFG]\nhostname=example.invalid\n")
    p = e.console()
    conn = listener.accept(DEADLINE)
    check(conn is not None, "no connection to 127.0.0.1:27982")
    conn.sendall(b'{"cmd":"INIT","version":"1.0.0.7"}\0')
    got = read_messages(conn, 2)
    check(got == ['{"client":"updater","cmd":"INIT"}', '{"cmd":"GET_CONFIGS","group":"all"}'], got)
    conn.sendall(b'{"cmd":"SET_PARAMS","params":{"install_time":"25:00"}}\0')
    wait_for(lambda: "install_time" in e.log(), what="the install_time warning")
    check("[WARNING] SET_PARAMS: wrong install_time" in e.log(), e.log())
    for sub in ("logs", "backup", "updates"):
        check(os.path.isdir(os.path.join(e.appdata, sub)), sub)
    check(os.path.isfile(os.path.join(e.appdata, "updater.db")), "updater.db")
    logs = glob.glob(os.path.join(e.appdata, "logs/updater_*.log"))
    check(len(logs) == 1 and len(os.path.basename(logs[0])) == len("updater_YYYY-MM.log"), logs)
    p.send_signal(signal.SIGTERM)
    rc = wait_exit(p)
    check(rc == 0, f"console exit {rc}")
    check("Application stopped" in e.log(), e.log())
    listener.close()


def case_ConnectionRetry(e):
    """A dropped connection is made again at the next 10 s turn, not before; failures are logged."""
    listener = Listener()
    e.ini(f"[CFG]\nlisten=127.0.0.1\nport={listener.port}\n")
    p = e.console()
    conn = listener.accept(DEADLINE)
    check(conn is not None, "first connection")
    first = time.time()
    conn.close()
    conn = listener.accept(DEADLINE)
    second = time.time()
    check(conn is not None, "second connection")
    # At the next turn: not before it, and (however busy the machine) before the one after.
    check(9.0 <= second - first < 19.0, f"reconnected after {second - first:.1f} s")
    conn.close()
    listener.close()
    # Nobody listens now: each turn logs one failure, and the process stays up.
    wait_for(lambda: "errno = 10061" in e.log(), what="a logged connection failure")
    check(p.poll() is None, "the updater keeps running")
    p.send_signal(signal.SIGTERM)
    check(wait_exit(p) == 0, "console exit")


def case_FailedStarts(e):
    # No cfg.ini: the console run ends at once with a non-zero code.
    p = e.console()
    rc = wait_exit(p)
    check(rc != 0, f"exit {rc}")
    check("[FATAL] Can't read ini-file of configurations" in e.log(), e.log())
    check("Updater service started." not in e.log(), "never started")

    # updater.db that is not a database: the same, and the file is left as it was.
    e.ini("[CFG]\nport=1\n")
    db = os.path.join(e.appdata, "updater.db")
    with open(db, "wb") as f:
        f.write(b"not a database" * 100)
    p = e.console()
    rc = wait_exit(p)
    check(rc != 0, f"exit {rc}")
    check("[FATAL] Can't initialize updater database." in e.log(), e.log())
    check(open(db, "rb").read() == b"not a database" * 100, "the file must be left alone")

    # As a service: the start fails, STOPPED is reported with a non-zero code, and no loop runs.
    os.remove(os.path.join(e.install, "cfg.ini"))
    os.remove(db)
    before = len(e.log())
    e.run("--mode", "install", expect_rc=1)
    log = e.log()[before:]
    check("Can't read ini-file of configurations" in log and "Service not started." in log, log)
    check("Exit Code: 4294967295" in log, log)
    check("0xC0020003\terror" in e.events(), e.events())
    wait_for(lambda: not e.service_pids(), what="no service process left")
    check(e.status().get("state") == "1", e.status())
    check("Application stopped" not in log, "the stop callback belongs to a started service")
    e.run("--mode", "uninstall", expect_rc=0)


def case_ReadOnlyDatabase(e):
    """An updater.db that this user cannot write: refused at start, and not changed."""
    e.ini("[CFG]\nport=1\n")
    e.run("--mode", "console", prefix=("timeout", "-s", "TERM", "2"))  # makes the folders and the file
    db = os.path.join(e.appdata, "updater.db")
    check(os.path.isfile(db), "updater.db made by the first run")
    for path, mode in ((e.root, 0o755), (e.data, 0o755), (os.path.join(e.data, "Tarnholt"), 0o755),
                       (e.appdata, 0o777), (os.path.join(e.appdata, "logs"), 0o777),
                       (os.path.join(e.appdata, "backup"), 0o777), (os.path.join(e.appdata, "updates"), 0o777)):
        os.chmod(path, mode)
    for log in glob.glob(os.path.join(e.appdata, "logs/*")):
        os.chmod(log, 0o666)
    os.chmod(db, 0o444)
    before = open(db, "rb").read()
    p = e.console(prefix=NOBODY)
    rc = wait_exit(p)
    check(rc != 0, f"exit {rc}")
    check("[FATAL] Can't initialize updater database." in e.log(), e.log())
    check(open(db, "rb").read() == before, "unchanged")


def case_ElevatedOnce(e):
    """A management mode run by an ordinary user relaunches itself once through the elevator;
    an elevated copy that is still not an administrator reports it instead of relaunching again."""
    out = os.path.join(e.root, "calls.txt")
    elevator = os.path.join(e.root, "elevator.sh")
    # Records each call, then runs the command as the same (unprivileged) user.
    with open(elevator, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$*" >> "$CALLS_OUT"\nexec "$@"\n')
    os.chmod(elevator, 0o755)
    os.chmod(e.root, 0o777)
    os.makedirs(os.path.join(e.appdata, "logs"))
    for path in (e.data, os.path.join(e.data, "Tarnholt"), e.appdata, os.path.join(e.appdata, "logs")):
        os.chmod(path, 0o777)
    env = dict(e.env, TARNHOLT_ELEVATOR=elevator, CALLS_OUT=out, ASAN_OPTIONS="detect_leaks=0")
    e.run("--mode", "stop", env=env, prefix=NOBODY, expect_rc=0)
    wait_for(lambda: "Can't elevate administrator rights: 5" in e.log(), what="the elevated copy's report")
    time.sleep(0.5)
    calls = open(out).read().splitlines()
    check(calls == [f"{e.binary} --mode stop --elevated-copy"], calls)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--updater", required=True)
    ap.add_argument("--case", required=True)
    a = ap.parse_args()
    become_subreaper()
    run_case(Env(a.updater), globals()["case_" + a.case], a.case)


if __name__ == "__main__":
    main()

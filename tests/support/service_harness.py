"""Process tests of our programs as services of our own service manager.

A program is copied into a temporary installation (the service record names the binary by its
path, so each case has its own copy and cases run in parallel) with a PROGRAMDATA of its own,
and driven through its command-line modes (install, start, stop, uninstall, getinfo, ...).

The service manager detaches the service from whoever started it. The test process makes itself
a child subreaper (become_subreaper) before anything starts, so a detached service is reaped
here (reap_orphans) and never lingers as a zombie of an init that does not reap.

    become_subreaper()
    rig = ServiceRig(program, "service_fixture", "Merrowdeck Fixture", prefix="svcmgr-")
    rig.run("--mode", "install", expect_rc=0)
    rig.service_pids(); rig.status(); rig.events()
    rig.cleanup()
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from content_server_harness import pid_alive
from waiting import wait_for

PR_SET_CHILD_SUBREAPER = 36
# setpriv's arguments that run a command as the unprivileged user "nobody".
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
# Children this process started itself: their exit status belongs to their Popen, not to the
# reaper.
OWN_CHILDREN = set()


def become_subreaper():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def proc_state(pid):
    """The state letter and the parent pid of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def reap_orphans():
    """Collects the zombies that were handed to this process (the detached services that ended)."""
    me = os.getpid()
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) in OWN_CHILDREN:
            continue
        state = proc_state(int(d))
        if state and state[0] == "Z" and state[1] == me:
            try:
                os.waitpid(int(d), os.WNOHANG)
            except ChildProcessError:
                pass


def live_pids(binary):
    """Live (non-zombie) processes whose executable is `binary`."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % d) != binary:
                continue
        except OSError:
            continue
        if pid_alive(int(d)):
            pids.append(int(d))
    return pids


def read_fields(path):
    """A service record file's key=value lines as a dict ({} when the file is missing)."""
    try:
        with open(path) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return {}


class ServiceRig:
    """`program` copied to <root>/<install>/<relpath>, with PROGRAMDATA at <root>/data, as the
    service `name`."""

    def __init__(self, program, relpath, name, prefix, install="install"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.install = os.path.join(self.root, install)
        self.binary = os.path.join(self.install, relpath)
        os.makedirs(os.path.dirname(self.binary), exist_ok=True)
        shutil.copy2(program, self.binary)
        self.data = os.path.join(self.root, "data")
        os.mkdir(self.data)
        self.appdata = os.path.join(self.data, "Tarnholt", "Merrowdeck")
        # The service record: its folder holds config, pid and status.
        self.name = name
        self.record = os.path.join(self.appdata, "services", name)
        self.env = dict(os.environ)
        self.env["PROGRAMDATA"] = self.data
        self.env.pop("TARNHOLT_SERVICE", None)
        self.procs = []

    def details(self):
        """What a failed run adds to its report (the program's log, where it has one)."""
        return ""

    def run(self, *args, expect_rc=None, env=None, prefix=(), timeout=60):
        """Runs the program with `args` to its end; with expect_rc, another exit code fails."""
        p = subprocess.run(list(prefix) + [self.binary] + list(args), env=env or self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        reap_orphans()
        if expect_rc is not None and p.returncode != expect_rc:
            fail(f"{args}: exit {p.returncode}, expected {expect_rc}\nstdout:{p.stdout}\nstderr:{p.stderr}\n"
                 f"{self.details()}")
        return p

    def start(self, *args, env=None, prefix=()):
        """Starts the program with `args` and leaves it running; cleanup() ends it."""
        p = subprocess.Popen(list(prefix) + [self.binary] + list(args), env=env or self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        OWN_CHILDREN.add(p.pid)
        self.procs.append(p)
        return p

    def events(self):
        """The event log the service manager and the program write to."""
        try:
            with open(os.path.join(self.appdata, "EventLog", "Application.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def status(self):
        return read_fields(os.path.join(self.record, "status"))

    def recorded_pid(self):
        return int(read_fields(os.path.join(self.record, "pid"))["pid"])

    def service_pids(self):
        """Live processes of our copy of the program."""
        return live_pids(self.binary)

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        pids = self.service_pids()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        # Gone, or a zombie that reap_orphans collects.
        wait_for(lambda: not any(pid_alive(pid) for pid in pids), "the killed service to end")
        reap_orphans()
        shutil.rmtree(self.root, ignore_errors=True)


def run_case(rig, case, name):
    """Runs `case(rig)`, cleans up whatever happened, and says PASS when the case returned."""
    try:
        case(rig)
    finally:
        rig.cleanup()
    print("PASS", name)

#!/usr/bin/env python3
"""How often the real updater's main thread wakes, read with strace over TRACE_SECONDS, in the
states it spends its time in. The updater runs in console mode from a temporary installation,
against the fake content server and the python stand-in for the player's control port.

Prints (each: "N waits (M with time-out 0), ... in S s", or "not measured" without strace):
    updater_wakeups_idle: connected to a player, no update offered
    updater_wakeups_downloading: a 200 MiB package arriving at the updater's own speed limit
    updater_wakeups_package_running: a package that runs (sleeps) while the player stays
        connected: only the package's end and its time-out are waited for
    updater_wakeups_package_running_player_gone: the same with a player that closes after
        STOPPED_FOR_UPDATE, as one being stopped does: the connection keeper's turns come in

Usage: updater_wakeups.py MERROWDECK_BINARY   (the updater is found beside its build)
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "updater"))
sys.path.insert(0, os.path.join(HERE, "support"))
from content_server_harness import ContentServer  # noqa: E402
from update_run_test import PlayerStandIn  # noqa: E402
from waiting import wait_for  # noqa: E402
import loop_syscalls  # noqa: E402

TRACE_SECONDS = 10
PACKAGE_MIB = 200
# The keeper's first turn on a new connection comes 10 s after it was made.
SETTLE_SECONDS = 12


class Run:
    """One updater in its own installation, with its content server and player stand-in."""

    def __init__(self, updater, package=None, package_mib=0, stays=False):
        self.root = tempfile.mkdtemp(prefix="updater-wakeups-")
        inst = os.path.join(self.root, "inst")
        os.makedirs(os.path.join(inst, "updater"))
        binary = os.path.join(inst, "updater", "updater")
        shutil.copy2(updater, binary)
        with open(os.path.join(inst, "version"), "w") as f:
            f.write("1.0.0.5\n")
        scenario = {"media": {}}
        if package is not None or package_mib:
            path = os.path.join(self.root, "package.bin")
            with open(path, "wb") as f:
                if package is not None:
                    f.write(package.replace("{root}", self.root).encode())
                else:
                    block = os.urandom(1 << 20)
                    for _ in range(package_mib):
                        f.write(block)
            os.chmod(path, 0o755)
            scenario["media"]["pkg/p"] = {"path": path}
            scenario["update"] = {"package": "pkg/p", "version": "2.0.0.1", "type": "player"}
        self.server = ContentServer(scenario=scenario).start()
        self.player = PlayerStandIn(inst, stays=stays)
        with open(os.path.join(inst, "cfg.ini"), "w") as f:
            f.write("[CFG]\nhostname=%s\nbase_uri=/api/\nport=%d\n" % (self.server.host, self.player.port))
        env = self.server.env()
        env["PROGRAMDATA"] = os.path.join(self.root, "data")
        self.process = subprocess.Popen([binary, "--mode", "console"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def log(self):
        logs = os.path.join(self.root, "data", "Tarnholt", "Merrowdeck", "logs")
        if not os.path.isdir(logs):
            return ""
        return "".join(open(os.path.join(logs, n), errors="replace").read()
                       for n in sorted(os.listdir(logs)) if n.startswith("updater_"))

    def trace(self):
        return loop_syscalls.trace(self.process.pid, TRACE_SECONDS)

    def stop(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.player.close()
        self.server.stop()
        # The package leads a process group of its own.
        try:
            with open(os.path.join(self.root, "package_pid")) as f:
                os.killpg(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        shutil.rmtree(self.root, ignore_errors=True)


def measure(updater, wait, **kwargs):
    run = Run(updater, **kwargs)
    try:
        wait(run)
        return run.trace()
    finally:
        run.stop()


def main():
    build = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[1])))
    updater = os.path.join(build, "updater", "updater")
    results = {}

    def checked(run):
        wait_for(lambda: "Update check failed" in run.log() or "Start check update" in run.log(), "the update check")
        time.sleep(SETTLE_SECONDS)

    results["idle"] = measure(updater, checked)

    def downloading(run):
        wait_for(lambda: "Start update download" in run.log(), lambda: "the download; log:\n" + run.log())
        time.sleep(1)

    results["downloading"] = measure(updater, downloading, package_mib=PACKAGE_MIB)

    package = "#!/bin/sh\necho $$ > '{root}/package_pid'\nexec sleep 600\n"
    for name, stays in (("package_running", True), ("package_running_player_gone", False)):
        def running(run):
            wait_for(lambda: "Set update status 2" in run.log(), lambda: "the package's run; log:\n" + run.log())
            time.sleep(SETTLE_SECONDS)

        results[name] = measure(updater, running, package=package, stays=stays)

    for name in ("idle", "downloading", "package_running", "package_running_player_gone"):
        print("updater_wakeups_%s: %s" % (name, loop_syscalls.describe(results[name], TRACE_SECONDS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

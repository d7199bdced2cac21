#!/usr/bin/env python3
"""The demo (scripts/demo_run.py) as a whole, with and without a display.

With a display (a private Xvfb), Quillane runs from the demo's program folder and talks to the
demo's service on the control port of that folder's cfg.ini; its autostart entry, lock and log
stay in the demo's folder; Ctrl-C ends Quillane and the service and unregisters the service.
Without one, the demo says in one line how to see the operator's view and plays in console mode.

Usage: demo_operator_test.py --merrowdeck BIN --quillane BIN --case WithDisplay|WithoutDisplay
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from waiting import wait_exit, wait_for  # noqa: E402
from x11_peer import XDisplay  # noqa: E402

SKIP = 77


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def processes_from(folder):
    """Pids of the processes whose executable lies in `folder`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if os.path.dirname(exe) == folder:
            found.append((int(pid), os.path.basename(exe)))
    return found


def control_port(install):
    with open(os.path.join(install, "cfg.ini"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("port="):
                return int(line.split("=", 1)[1])
    return 0


def connected_to(pid, port):
    """True when process `pid` holds an established TCP connection to 127.0.0.1:`port`."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
        with open("/proc/%d/net/tcp" % pid) as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return False
    for row in rows:
        fields = row.split()
        remote, state, inode = fields[2], fields[3], fields[9]
        if state == "01" and inode in inodes and remote == "0100007F:%04X" % port:
            return True
    return False


class Demo:
    def __init__(self, args, display):
        self.root = tempfile.mkdtemp(prefix="demo-operator-")
        self.demo = os.path.join(self.root, "demo")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.install = os.path.join(self.demo, "install")
        self.out_path = os.path.join(self.root, "demo.out")
        env = dict(os.environ, HOME=self.home, SDL_AUDIODRIVER="dummy", PYTHONUNBUFFERED="1")
        for name in ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PROGRAMDATA", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        command = [sys.executable, os.path.join(REPO, "scripts", "demo_run.py"), args.merrowdeck, self.demo,
                   args.quillane]
        self.xvfb = None
        env.pop("DISPLAY", None)
        if display:
            # A display of its own, never the desktop the tests may run on.
            self.display = self.start_xvfb()
            env["DISPLAY"] = self.display
        self.out = open(self.out_path, "w")
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=subprocess.STDOUT, start_new_session=True)

    def start_xvfb(self):
        reader, writer = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(writer,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(writer)
        with os.fdopen(reader) as f:
            number = f.readline().strip()  # written once the server accepts clients
        check(number, "Xvfb started")
        return ":" + number

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def interrupt(self):
        """What Ctrl-C does to the demo; its exit code."""
        self.process.send_signal(signal.SIGINT)
        return wait_exit(self.process)

    def close(self):
        if self.process.poll() is None:
            # A failed check: the demo still stops its own children.
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        # Whatever a failed run left: its own "stopall" ends the service and Quillane.
        leftover = os.path.join(self.install, "Merrowdeck")
        if os.path.exists(leftover) and processes_from(self.install):
            env = dict(os.environ, PROGRAMDATA=os.path.join(self.demo, "programdata"))
            for mode in ("stopall", "uninstall"):
                subprocess.run([leftover, "--mode", mode], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def case_WithDisplay(args):
    if os.geteuid() != 0:
        print("skipped: the demo registers its service with the service manager, which takes root")
        return SKIP
    demo = Demo(args, display=True)
    try:
        data = os.path.join(demo.demo, "programdata", "Tarnholt", "Merrowdeck")

        def quillane():
            return [pid for pid, name in processes_from(demo.install) if name == "Quillane"]

        pids = wait_for(quillane, lambda: "Quillane in the demo's program folder:\n" + demo.output())
        with XDisplay(demo.display) as x:
            wait_for(lambda: x.windows("Merrowdeck"), "Quillane's window on the display")
        port = control_port(demo.install)
        check(port > 0, "the demo's cfg.ini names a control port")
        wait_for(lambda: connected_to(pids[0], port),
                 lambda: "Quillane on the demo's control port %d:\n%s" % (port, demo.output()))
        check(any(name == "Merrowdeck" for _, name in processes_from(demo.install)),
              "the demo's Merrowdeck runs from the demo's program folder")
        autostart = os.path.join(demo.demo, "quillane", "config", "autostart", "Quillane.desktop")
        wait_for(lambda: os.path.exists(autostart), "Quillane's autostart entry in the demo's folder")
        check(not os.path.exists(os.path.join(demo.home, ".config", "autostart")),
              "nothing written to the user's autostart folder")
        check(os.path.exists(os.path.join(demo.demo, "quillane", "runtime", "Merrowdeck")),
              "Quillane's lock and sockets in the demo's runtime folder")
        code = demo.interrupt()
        out = demo.output()
        check(code == 0, "the demo exits 0 after Ctrl-C, got %s:\n%s" % (code, out))
        check(not processes_from(demo.install), "Ctrl-C leaves nothing of the demo running: %s" % processes_from(
            demo.install))
        services = os.path.join(data, "services")
        check(not os.path.isdir(services) or not os.listdir(services), "the demo's service is unregistered")
        check(os.path.exists(os.path.join(data, "logs", "quillane.log")), "Quillane's log beside the service's")
        check("no display" not in out, "no hint about a display when there is one")
    finally:
        demo.close()
    return 0


def case_WithoutDisplay(args):
    demo = Demo(args, display=False)
    try:
        wait_for(lambda: "  playlist | " in demo.output(), lambda: "the console mode playing:\n" + demo.output())
        out = demo.output()
        hints = [line for line in out.splitlines() if "no display" in line]
        check(len(hints) == 1, "one line about the display, got %r" % hints)
        check("xvfb-run" in hints[0] and "scripts/screenshots.sh" in hints[0],
              "the line says how to see the operator's view: %r" % hints[0])
        check("starting Merrowdeck in console mode" in out, "console mode as before:\n" + out)
        check(not [name for _, name in processes_from(demo.install) if name == "Quillane"], "no Quillane started")
        check(not os.path.exists(os.path.join(demo.install, "Quillane")), "no Quillane copied")
        code = demo.interrupt()
        check(code == 0, "the demo exits 0 after Ctrl-C, got %s:\n%s" % (code, demo.output()))
        check(not processes_from(demo.install), "Ctrl-C leaves nothing of the demo running")
    finally:
        demo.close()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--merrowdeck", required=True)
    ap.add_argument("--quillane", required=True)
    ap.add_argument("--case", required=True)
    args = ap.parse_args()
    code = globals()["case_" + args.case](args)
    if code == 0:
        print("ok")
    return code


if __name__ == "__main__":
    sys.exit(main())

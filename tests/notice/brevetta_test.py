#!/usr/bin/env python3
"""Brevetta as a whole process, under QT_QPA_PLATFORM=offscreen, against a fake control server.

Usage: brevetta_test.py <Brevetta binary> <group> [<Merrowdeck binary> <tests/support dir>]
(group: protocol, arguments, lock, retry; service needs the two extra arguments)

Each case copies the binary into a private install folder with its own cfg.ini and a fake
Quillane that records the argument vector it was started with, and points the runtime folder
(lock file and broadcast sockets) at a private folder.
"""
import fcntl
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import DEADLINE, machine_lock, turns, wait_for  # noqa: E402

MUTEX = "{0a7f8940-6023-39e2-dbf0-7444415e0dff}"
FAILURES = []


def qt_env(runtime_root):
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qt_offscreen.supp")
    lsan = os.environ.get("LSAN_OPTIONS", "")
    lsan = (lsan + ":" if lsan else "") + "print_suppressions=0:suppressions=" + supp
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime_root, LSAN_OPTIONS=lsan)


def check(condition, what):
    if condition:
        print("ok   " + what)
    else:
        print("FAIL " + what)
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rig:
    def __init__(self, binary, install_name="install", write_cfg=True, port=None):
        self.tmp = tempfile.mkdtemp(prefix="brevetta.")
        self.install = os.path.join(self.tmp, install_name)
        os.makedirs(self.install)
        self.binary = os.path.join(self.install, "Brevetta")
        shutil.copy2(binary, self.binary)
        self.runtime_root = os.path.join(self.tmp, "run")
        os.makedirs(self.runtime_root, mode=0o700)
        self.runtime = os.path.join(self.runtime_root, "Merrowdeck")
        os.makedirs(self.runtime, mode=0o700)
        self.port = port or free_port()
        if write_cfg:
            with open(os.path.join(self.install, "cfg.ini"), "w") as f:
                f.write("[CFG]\nport=%d\nsvc_host=127.0.0.1\n" % self.port)
        self.record = os.path.join(self.tmp, "record.json")
        self.quillane = self.fake_quillane(os.path.join(self.install, "Quillane"))
        self.proc = None
        self.listener = None

    def fake_quillane(self, path):
        with open(path, "w") as f:
            f.write("#!%s\nimport json, sys\njson.dump(sys.argv, open(%r, 'w'))\n" % (sys.executable, self.record))
        os.chmod(path, 0o755)
        return path

    def start(self, args=()):
        env = qt_env(self.runtime_root)
        self.proc = subprocess.Popen([self.binary] + list(args), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.tmp)
        return self.proc

    def listen(self, port=None):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port or self.port))
        self.listener.listen(4)
        return self.listener

    def accept(self, timeout):
        self.listener.settimeout(timeout)
        try:
            conn, _ = self.listener.accept()
        except socket.timeout:
            return None
        return Peer(conn)

    def recorded(self):
        """What the fake Quillane was started with, once it has written it."""
        def load():
            try:
                with open(self.record) as f:
                    return [json.load(f)]
            except (OSError, ValueError):
                return None
        return wait_for(load, "the fake Quillane's record")[0]

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stderr(self):
        return self.proc.stderr.read().decode("utf-8", "replace") if self.proc.poll() is not None else ""

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.listener:
            self.listener.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def send(self, text):
        self.conn.sendall(text.encode() + b"\0")

    def messages(self, count, timeout=DEADLINE):
        out = []
        for left in turns(timeout, floor=0.01):
            while b"\0" in self.buf and len(out) < count:
                one, self.buf = self.buf.split(b"\0", 1)
                out.append(one.decode())
            if len(out) >= count:
                break
            self.conn.settimeout(left)
            try:
                data = self.conn.recv(4096)
            except socket.timeout:
                break
            if not data:
                break
            self.buf += data
        return out


INIT = '{"cmd":"INIT","instances":[],"version":"1.0.0.1"}'
ANSWERS = ['{"client":"brevetta","cmd":"INIT"}', '{"cmd":"GET_CONFIGS","group":"all"}']
SET_CONFIGS = '{"all":{},"cmd":"SET_CONFIGS","group":"all"}'


def group_protocol(binary):
    # Server sends -> Brevetta sends, starts or exits.
    table = [
        ("INIT then SET_CONFIGS", [INIT, SET_CONFIGS], ANSWERS, True),
        ("INIT alone starts nothing", [INIT], ANSWERS, False),
        ("SET_CONFIGS before INIT is not the answer", [SET_CONFIGS], [], False),
        ("bad input is ignored", ["not json", "[1,2]", '{"cmd":5}', '{"cmd":"BOGUS"}', "{\"cmd\":\"INIT\"", INIT,
                                 '{"cmd":"SET_VOLUME","volume":3}', SET_CONFIGS], ANSWERS, True),
        ("a second SET_CONFIGS changes nothing", [INIT, SET_CONFIGS, SET_CONFIGS], ANSWERS, True),
    ]
    for what, sends, expected, exits in table:
        rig = Rig(binary)
        try:
            rig.listen()
            rig.start()
            peer = rig.accept(DEADLINE)
            check(peer is not None, what + ": connects at start")
            if not peer:
                continue
            for text in sends:
                peer.send(text)
            got = peer.messages(len(expected))
            check(got == expected, "%s: sends %s (got %s)" % (what, expected, got))
            extra = peer.messages(1, timeout=0.5)
            check(extra == [], "%s: nothing more (got %s)" % (what, extra))
            if exits:
                code = rig.wait(DEADLINE)
                check(code == 0, "%s: exits with 0 (got %s)" % (what, code))
                check(rig.recorded() == [rig.quillane], "%s: Quillane started" % what)
                lock = os.path.join(rig.runtime, MUTEX + ".lock")
                with open(lock, "a") as f:
                    try:
                        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        free = True
                    except OSError:
                        free = False
                check(free, what + ": the lock is free for Quillane")
            else:
                code = rig.wait(1.5)
                check(code is None, what + ": still running")
                check(not os.path.exists(rig.record), what + ": Quillane not started")
        finally:
            rig.close()


def group_arguments(binary):
    # Command line -> what Quillane is started as. The install folder has blanks and shell
    # characters, so only a direct start (no shell) finds the file.
    cases = [
        ("none", lambda q: [], lambda q: [q]),
        ("quoted", lambda q: ['"%s"' % q], lambda q: [q]),
        ("unquoted with blanks and shell characters", lambda q: [q], lambda q: [q]),
        ("--minimized", lambda q: [q, "--minimized"], lambda q: [q, "--minimized"]),
        ("only --minimized", lambda q: ["--minimized"], lambda q: [q, "--minimized"]),
    ]
    for what, args, expected in cases:
        rig = Rig(binary, install_name="in stall; $(touch pwned) & 'x'")
        try:
            other = rig.fake_quillane(os.path.join(rig.install, "Other Q'uill;ane"))
            program = rig.quillane if what == "none" or what == "only --minimized" else other
            rig.listen()
            rig.start(args(program))
            peer = rig.accept(DEADLINE)
            check(peer is not None, what + ": connects")
            if not peer:
                continue
            peer.send(INIT)
            peer.send(SET_CONFIGS)
            code = rig.wait(DEADLINE)
            check(code == 0, "%s: exits with 0 (got %s)" % (what, code))
            got = rig.recorded()
            check(got == expected(program), "%s: started as %s (got %s)" % (what, expected(program), got))
            check(not os.path.exists(os.path.join(rig.tmp, "pwned")), what + ": no shell ran")
        finally:
            rig.close()

    # A program that cannot be started: reported, and Brevetta still ends.
    rig = Rig(binary)
    try:
        rig.listen()
        rig.start([os.path.join(rig.tmp, "missing", "Quillane")])
        peer = rig.accept(DEADLINE)
        if peer:
            peer.send(INIT)
            peer.send(SET_CONFIGS)
        code = rig.wait(DEADLINE)
        check(code == 0, "missing program: exits with 0 (got %s)" % code)
        err = rig.stderr()
        check("cannot start" in err and "missing" in err, "missing program: logged (%r)" % err)
    finally:
        rig.close()


def hold_lock(rig):
    """Takes the shared lock and listens for broadcasts, as a running Quillane does."""
    lock = open(os.path.join(rig.runtime, MUTEX + ".lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(os.path.join(rig.runtime, "Quillane-%d.sock" % os.getpid()))
    return lock, sock


def received(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(256).decode()
    except socket.timeout:
        return None


def group_lock(binary):
    # Lock: free (the protocol group), released within 1 s, still held.
    for what, release_after in (("released within 1 s", 0.3), ("still held", None)):
        rig = Rig(binary)
        try:
            rig.listen()
            lock, sock = hold_lock(rig)
            start = time.time()
            rig.start()
            msg = received(sock, DEADLINE)
            check(msg == "WM_START_ANOTHER_INSTANCE", "%s: holder got the broadcast (got %r)" % (what, msg))
            if release_after is not None:
                time.sleep(release_after)
                lock.close()
                peer = rig.accept(DEADLINE)
                check(peer is not None, what + ": runs once the lock is free")
                check(rig.proc.poll() is None, what + ": still running")
            else:
                code = rig.wait(DEADLINE)
                took = time.time() - start
                check(code == 1, "%s: exits with 1 (got %s)" % (what, code))
                # It waits its second for the lock before giving up (not less; how much more is
                # the machine's business).
                check(took > 0.8, "%s: gives up after about a second (%.2f s)" % (what, took))
                check(rig.accept(0.2) is None, what + ": never connected")
                lock.close()
            sock.close()
        finally:
            rig.close()

    # A broadcast shows a hidden window, as a click on the tray icon would: Quillane then comes
    # back visible (no "--minimized").
    rig = Rig(binary)
    try:
        rig.listen()
        rig.start(["--minimized"])
        peer = rig.accept(DEADLINE)
        check(peer is not None, "broadcast: started hidden")
        sock_path = os.path.join(rig.runtime, "Brevetta-%d.sock" % rig.proc.pid)
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sender.sendto(b"SOMETHING_ELSE", sock_path)
        sender.sendto(b"WM_START_ANOTHER_INSTANCE", sock_path)
        sender.close()
        time.sleep(0.5)
        if peer:
            peer.send(INIT)
            peer.send(SET_CONFIGS)
        check(rig.wait(DEADLINE) == 0, "broadcast: exits with 0")
        got = rig.recorded()
        check(got == [rig.quillane], "broadcast: the window was shown (got %s)" % got)
    finally:
        rig.close()

    # A second Brevetta asks the first to show itself and ends with 1; the first keeps going.
    rig = Rig(binary)
    try:
        rig.listen()
        first = rig.start()
        peer = rig.accept(DEADLINE)
        check(peer is not None, "second copy: the first runs")
        second = subprocess.Popen([rig.binary], env=qt_env(rig.runtime_root),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        code = second.wait(DEADLINE)
        check(code == 1, "second copy: exits with 1 (got %s)" % code)
        check(first.poll() is None, "second copy: the first still runs")
        socks = [n for n in os.listdir(rig.runtime) if n.endswith(".sock")]
        check(socks == ["Brevetta-%d.sock" % first.pid], "second copy: only the first listens (%s)" % socks)
    finally:
        rig.close()


def group_retry(binary):
    # No service at first: silent retries every 5 s, then served as soon as it listens.
    rig = Rig(binary)
    try:
        rig.start()
        time.sleep(2)
        check(rig.proc.poll() is None, "no service: keeps running")
        rig.listen()
        listening = time.time()
        peer = rig.accept(DEADLINE)
        took = time.time() - listening
        # At the next 5 s tick: before the tick after it, however busy the machine.
        check(peer is not None and took < 10, "no service: connects at the next 5 s tick (%.2f s)" % took)
        if peer:
            peer.send(INIT)
            check(peer.messages(2) == ANSWERS, "no service: then the handshake")
            peer.send(SET_CONFIGS)
        check(rig.wait(DEADLINE) == 0, "no service: then exits with 0")
        err = rig.stderr()
        check(err == "", "no service: the retries were silent (%r)" % err)
    finally:
        rig.close()

    # The service drops the connection before its handshake: Brevetta connects again at the
    # next tick and is served then.
    rig = Rig(binary)
    try:
        rig.listen()
        rig.start()
        first = rig.accept(DEADLINE)
        check(first is not None, "dropped: connects")
        if first:
            first.conn.close()
        dropped = time.time()
        peer = rig.accept(DEADLINE)
        took = time.time() - dropped
        check(peer is not None and took < 10, "dropped: connects again at the next tick (%.2f s)" % took)
        if peer:
            peer.send(INIT)
            peer.send(SET_CONFIGS)
        check(rig.wait(DEADLINE) == 0, "dropped: then exits with 0")
        check(rig.recorded() == [rig.quillane], "dropped: Quillane started")
    finally:
        rig.close()

    # No cfg.ini: the default address 127.0.0.1:27982 (when that port is free here; a second
    # test run on this machine may want it too).
    with machine_lock("port_27982"):
        rig = Rig(binary, write_cfg=False, port=27982)
        try:
            try:
                rig.listen()
            except OSError:
                print("skip no cfg.ini: port 27982 is in use")
                return
            rig.start()
            check(rig.accept(DEADLINE) is not None, "no cfg.ini: connects to 127.0.0.1:27982")
        finally:
            rig.close()


def group_service(binary):
    # The real service: served at once normally; right after STOP_FOR_UPDATE turned away until
    # the update window ends, then served, and Quillane starts.
    merrowdeck, support = sys.argv[3], sys.argv[4]
    sys.path.insert(0, support)
    from mdservice import Peer, Service, frame

    svc = Service(merrowdeck)
    try:
        svc.start()
        rig = Rig(binary, port=svc.port)
        try:
            rig.start()
            code = rig.wait(DEADLINE)
            check(code == 0, "service: exits with 0 (got %s)" % code)
            check(rig.recorded() == [rig.quillane], "service: Quillane started")
        finally:
            rig.close()

        monitor = Peer(svc.port)
        monitor.init("monitor")
        updater = Peer(svc.port)
        updater.init("updater")
        updater.messages()
        updater.send(frame({"cmd": "STOP_FOR_UPDATE", "version": "2.0.0.1"}))
        check(monitor.messages(count=1) != [], "service: STOP_FOR_UPDATE reached the console")
        monitor.close()
        rig = Rig(binary, port=svc.port)
        try:
            rig.start()
            # Two polls inside the update window: turned away both times.
            code = rig.wait(7)
            check(code is None, "update window: still waiting (got %s)" % code)
            check(not os.path.exists(rig.record), "update window: Quillane not started")
            updater.close()
            ended = time.time()
            code = rig.wait(DEADLINE)
            took = time.time() - ended
            check(code == 0, "after the window: exits with 0 (got %s)" % code)
            check(rig.recorded() == [rig.quillane], "after the window: Quillane started")
            # Within two 5 s polls: before a third one could have come.
            check(took < 15, "after the window: served within two polls (%.2f s)" % took)
        finally:
            rig.close()
        check(svc.alive(), "service: still running")
    finally:
        svc.stop()
        svc.cleanup()


def main():
    binary, group = sys.argv[1], sys.argv[2]
    {"protocol": group_protocol, "arguments": group_arguments, "lock": group_lock,
     "retry": group_retry, "service": group_service}[group](binary)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

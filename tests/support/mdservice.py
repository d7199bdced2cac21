"""Runs Merrowdeck as a real console-mode process for tests, and speaks the NUL-framed control
protocol to it as an independent peer.

The binary is copied into a temporary install folder beside its own cfg.ini (the program finds
cfg.ini next to its own executable), PROGRAMDATA points into the same temporary folder, and the
control port is a free one taken from the kernel. The kernel can hand that port to another test
between our probe and the service's bind, so start() checks that the listener is our own process
and moves to another free port when it is not.
"""
import glob
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile

from waiting import DEADLINE, turns, wait_exit, wait_for


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Service:
    def __init__(self, binary, ini_extra="", port=None):
        self.root = tempfile.mkdtemp(prefix="md-control-")
        self.install = os.path.join(self.root, "install")
        self.programdata = os.path.join(self.root, "pd")
        os.makedirs(self.install)
        os.makedirs(self.programdata)
        self.exe = os.path.join(self.install, "Merrowdeck")
        shutil.copy2(binary, self.exe)
        self.auto_port = port is None
        self.port = port or free_port()
        self.write_ini(ini_extra)
        self.proc = None

    def write_ini(self, ini_extra=""):
        self.ini_extra = ini_extra
        with open(os.path.join(self.install, "cfg.ini"), "w") as f:
            f.write("[CFG]\nport=%d\nlog_level=DEBUG\n%s" % (self.port, ini_extra))

    def start(self, wait_listening=True):
        for attempt in range(5):
            self._launch()
            if not wait_listening:
                return
            if self._wait_own_listener():
                return
            if not self.auto_port:
                raise RuntimeError("port %d is taken by another process" % self.port)
            # Someone else took the probed port first: kill this run and try a fresh port.
            self.proc.kill()
            self.proc.wait()
            self.out.close()
            self.port = free_port()
            self.write_ini(self.ini_extra)
        raise RuntimeError("no free control port after 5 attempts")

    def _launch(self):
        env = dict(os.environ, PROGRAMDATA=self.programdata)
        self.out = open(os.path.join(self.root, "stdout.txt"), "ab")
        self.proc = subprocess.Popen([self.exe, "--mode", "console"], env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.root)

    def _wait_own_listener(self):
        """True once our process listens on the port; False when another process holds it."""
        def listener():
            pids = self.listening_pids()
            if pids is not None:
                return "ours" if not pids or self.proc.pid in pids else "other"
            if self.proc.poll() is not None:
                raise RuntimeError("service exited with %s" % self.proc.returncode)
            return None
        return wait_for(listener, "the service to listen on port %d" % self.port) == "ours"

    def listening_pids(self):
        """None when nobody listens on our port, else the set of listening pids (empty when
        `ss` cannot name the owner)."""
        out = subprocess.run(["ss", "-Hltnp", "sport = :%d" % self.port], capture_output=True,
                             text=True).stdout
        lines = [line for line in out.splitlines() if line.strip()]
        if not lines:
            return None
        return {int(pid) for line in lines for pid in re.findall(r"pid=(\d+)", line)}

    def listening_addresses(self):
        """Local addresses listening on our port, as `ss -ltn` shows them."""
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % self.port], capture_output=True,
                             text=True).stdout
        return [line.split()[3] for line in out.splitlines() if line.strip()]

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if not self.proc:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            wait_exit(self.proc)
        self.out.close()
        return self.proc.returncode

    def wait_log(self, text):
        """True once `text` is in the log. A line is written after the socket work it reports,
        so a peer can see the effect before the line is there."""
        return wait_for(lambda: text in self.log(), lambda: "%r in the log" % text)

    def log(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.programdata, "*", "*", "logs", "main_*"))):
            with open(path, "r", errors="replace") as f:
                text += f.read()
        return text

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def run_scenario(binary, scenario, ini_extra=""):
    """Starts the service, runs scenario(service), and checks that the service then stops with
    exit code 0; it is cleaned up however the scenario ends."""
    service = Service(binary, ini_extra)
    try:
        service.start()
        scenario(service)
        check(service.stop() == 0, "exit code")
        print("all ok")
    finally:
        service.cleanup()


def frame(obj):
    """One protocol message: JSON text (or raw text/bytes) and its NUL."""
    if isinstance(obj, (dict, list)):
        obj = json.dumps(obj, separators=(",", ":"))
    if isinstance(obj, str):
        obj = obj.encode()
    return obj + b"\0"


def parse(raw):
    """A message as JSON; one that is not JSON reads as {"cmd": "<not JSON>", "raw": raw}."""
    try:
        return json.loads(raw)
    except ValueError:
        return {"cmd": "<not JSON>", "raw": raw}


def wait_message(peer, cmd, timeout=DEADLINE, pred=None):
    """The next message `cmd` (that `pred` accepts) and every message read up to it; (None, seen)
    when the connection ends or the deadline passes."""
    seen = []
    for left in turns(timeout):
        raw = peer.message(timeout=left)
        if raw is None:
            break
        msg = parse(raw)
        seen.append(msg)
        if msg.get("cmd") == cmd and (pred is None or pred(msg)):
            return msg, seen
    return None, seen


def request(peer, message, reply):
    """Sends `message` and returns the next `reply` message, or None when none came."""
    peer.send(frame(message))
    return wait_message(peer, reply)[0]


def connect_monitor(port, alive=None, kind="monitor"):
    """A peer that has answered the service's INIT as `kind`, once the service listens on `port`.
    `alive()` turning false (the service ended) ends the wait at once."""
    def attempt():
        try:
            peer = Peer(port)
        except OSError:
            peer = None
        if peer is not None:
            try:
                peer.init(kind)
                return peer
            except (OSError, AssertionError):
                peer.close()
        if alive is not None and not alive():
            raise AssertionError("the service ended before it answered on port %d" % port)
        return None
    return wait_for(attempt, "the control port %d to answer" % port)


class Peer:
    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def _read(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return False
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.buf += data
        return True

    def message(self, timeout=DEADLINE):
        """The next whole message (bytes, without its NUL), or None."""
        for left in turns(timeout, floor=0.01):
            if b"\0" in self.buf or self.closed or not self._read(left):
                break
        if b"\0" not in self.buf:
            return None
        msg, _, self.buf = self.buf.partition(b"\0")
        return msg

    def messages(self, quiet=0.3, count=0, timeout=DEADLINE):
        """Every message that arrives until the line is quiet for `quiet` seconds. The first
        `count` are waited for up to `timeout` seconds each, so a busy machine's delay is not
        taken for a missing message."""
        out = []
        for _ in range(count):
            msg = self.message(timeout=timeout)
            if msg is None:
                return out
            out.append(msg)
        while True:
            msg = self.message(timeout=quiet)
            if msg is None:
                return out
            out.append(msg)

    def init(self, kind="monitor"):
        """Reads the pushed INIT and answers it; returns the INIT as parsed JSON."""
        first = self.message()
        assert first is not None, "no INIT"
        self.send(frame({"cmd": "INIT", "client": kind}))
        return json.loads(first)

    def is_closed(self, timeout=DEADLINE):
        for left in turns(timeout, floor=0.01):
            if self.closed:
                break
            self._read(left)
        return self.closed

    def close(self):
        self.sock.close()

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

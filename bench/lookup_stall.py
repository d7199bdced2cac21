#!/usr/bin/env python3
"""Control round trips of the real program while the live socket's host name takes DELAY seconds
(8 by default) to look up.

The content server's get_live_url names ws://live.stall.test:PORT/live, a name that only a slow
DNS server answers, DELAY seconds after each query. The program runs in a private mount namespace
whose /etc/resolv.conf names that server (nothing outside the namespace changes; the program
itself is not told anything), and the server listens on 127.0.0.77:53: this needs root. Without
it the script says so and ends.

A monitor client sends GET_CONFIGS and waits for SET_CONFIGS, one every PACE_MS, for the whole
run: through the first lookup and the connection to a websocket peer, then, after the peer has
gone, through the reconnect's lookup. Printed: each lookup's span (from the DNS server's own
record), the round trips that overlapped a lookup (count, median, longest) and the others, and
the ratio line: the longest round trip during a lookup ÷ the lookup's own length (1.0: the
program waited for the whole lookup; near 0: it went on with its work).

Usage: lookup_stall.py MERROWDECK_BINARY [DELAY_SECONDS]
       (MD_LOOKUP_STALL_KEEP_LOG=FILE keeps the program's log in FILE)
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import frame, free_port, parse  # noqa: E402
from player_harness import TOKEN, start_player  # noqa: E402

NAME = "live.stall.test"
DNS_ADDRESS = "127.0.0.77"
PACE_MS = 10
NAMESPACE_MARK = "MD_LOOKUP_STALL_NAMESPACE"
PEER = os.path.join(HERE, "..", "tests", "player", "live_stream_peer.py")
PEER_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


class SlowDns:
    """Answers every query DELAY seconds late: an A record 127.0.0.1, nothing for other types."""

    def __init__(self, delay):
        self.delay = delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((DNS_ADDRESS, 53))
        self.lock = threading.Lock()
        self.queries = []  # [name, qtype, asked, answered or None]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(4096)
            threading.Thread(target=self.answer, args=(data, peer, time.monotonic()), daemon=True).start()

    def answer(self, data, peer, asked):
        qid = struct.unpack(">H", data[:2])[0]
        labels, at = [], 12
        while data[at]:
            labels.append(data[at + 1:at + 1 + data[at]].decode())
            at += 1 + data[at]
        qtype = struct.unpack(">H", data[at + 1:at + 3])[0]
        question = data[12:at + 5]
        record = [".".join(labels), qtype, asked, None]
        with self.lock:
            self.queries.append(record)
        time.sleep(self.delay)
        answers, count = b"", 0
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
            count = 1
        self.sock.sendto(struct.pack(">HHHHHH", qid, 0x8180, 1, count, 0, 0) + question + answers, peer)
        with self.lock:
            record[3] = time.monotonic()

    def spans(self, until):
        """The merged [start, end] spans during which a lookup of NAME was under way."""
        with self.lock:
            spans = sorted([q[2], q[3] if q[3] is not None else until] for q in self.queries if q[0] == NAME)
        merged = []
        for start, end in spans:
            if merged and start <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], end)
            else:
                merged.append([start, end])
        return merged


class Monitor:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""
        self.message()  # the service's INIT
        self.sock.sendall(frame({"cmd": "INIT", "client": "monitor"}))

    def message(self):
        while b"\0" not in self.buf:
            data = self.sock.recv(1 << 20)
            if not data:
                raise ConnectionError("the service closed the control connection")
            self.buf += data
        raw, _, self.buf = self.buf.partition(b"\0")
        return parse(raw)

    def round_trip(self):
        """(sent at, seconds) of one GET_CONFIGS answered by SET_CONFIGS."""
        sent = time.monotonic()
        self.sock.sendall(frame({"cmd": "GET_CONFIGS", "group": "account"}))
        while self.message().get("cmd") != "SET_CONFIGS":
            pass
        return sent, time.monotonic() - sent


def log_has(player, text):
    return text in player.main_log()


def run(binary, delay):
    root = tempfile.mkdtemp(prefix="lookup-stall-")
    dns = SlowDns(delay)
    port_file, result_file, go_file = (os.path.join(root, n) for n in ("ws.port", "peer.result", "go"))
    # With a go file that never comes, the peer greets, checks the login and then holds the line.
    peer = subprocess.Popen([PEER_PYTHON, PEER, port_file, os.devnull, TOKEN, result_file, go_file],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    player = None
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(port_file) as f:
            live_url = "ws://%s:%d/live" % (NAME, int(f.read()))
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}],
                    "json": {"get_live_url": {"result": "OK", "live_url": live_url}}}
        with ContentServer(scenario=scenario) as server:
            control_port = free_port()
            player = start_player(binary, server, root, control_port=control_port)
            monitor = None
            while monitor is None:
                try:
                    monitor = Monitor(control_port)
                except OSError:
                    if not player.running():
                        raise RuntimeError("the program ended: " + player.main_log()[-2000:])
                    time.sleep(0.05)
            samples, phase, peer_gone_at = [], "first lookup", None
            started = time.monotonic()
            end = started + 4 * delay + 40
            while time.monotonic() < end:
                samples.append(monitor.round_trip())
                time.sleep(max(0.0, samples[-1][0] + PACE_MS / 1000.0 - time.monotonic()))
                if phase == "first lookup" and log_has(player, "Websocket connected " + live_url):
                    phase = "connected"
                    connected_at = time.monotonic()
                if phase == "connected" and time.monotonic() - connected_at > 2:
                    # The peer goes: the socket reconnects after its delay, and looks the name up again.
                    peer.kill()
                    peer.wait()
                    peer_gone_at = time.monotonic()
                    phase = "reconnecting"
                if phase == "reconnecting" and len(dns.spans(time.monotonic())) >= 2 and all(
                        q[3] is not None for q in dns.queries):
                    break
            finished = time.monotonic()
            log = player.main_log()
            if os.environ.get("MD_LOOKUP_STALL_KEEP_LOG"):
                with open(os.environ["MD_LOOKUP_STALL_KEEP_LOG"], "w") as f:
                    f.write(log)
            code = player.stop()
            player = None
    finally:
        if player is not None:
            player.stop()
        if peer.poll() is None:
            peer.kill()
            peer.wait()

    spans = dns.spans(finished)
    during_samples = [(sent, rtt) for sent, rtt in samples if any(sent < e and sent + rtt > s for s, e in spans)]
    other_samples = [(sent, rtt) for sent, rtt in samples if not any(sent < e and sent + rtt > s for s, e in spans)]
    during = [rtt for _, rtt in during_samples]
    other = [rtt for _, rtt in other_samples]
    print("program: %s (exit code %s)" % (binary, code))
    print("lookups of %s, each answered %.1f s late:" % (NAME, delay))
    for s, e in spans:
        print("  %.3f s .. %.3f s (%.3f s)" % (s - started, e - started, e - s))
    if peer_gone_at is not None:
        print("the websocket peer went away at %.3f s" % (peer_gone_at - started))
    for line in log.splitlines():
        if any(t in line for t in ("LiveSocket connect", "Connect websocket", "Websocket connected",
                                   "Websocket disconnected", "Websocket connection error")):
            print("  log: " + line.strip())
    print("control round trips: %d in %.1f s" % (len(samples), finished - started))
    if during:
        print("  overlapping a lookup: %d, median %.2f ms, longest %.2f ms" % (
            len(during), statistics.median(during) * 1000, max(during) * 1000))
    else:
        print("  overlapping a lookup: none")
    if other:
        print("  otherwise:            %d, median %.2f ms, longest %.2f ms" % (
            len(other), statistics.median(other) * 1000, max(other) * 1000))
    for label, group in (("during a lookup", during_samples), ("otherwise", other_samples)):
        slowest = sorted(group, key=lambda x: -x[1])[:3]
        print("  slowest %s: %s" % (label, ", ".join("%.2f ms at %.3f s" % (r * 1000, t - started)
                                                       for t, r in slowest)))
    if during and spans:
        longest_lookup = max(e - s for s, e in spans)
        print("lookup_stall: %.4f (ours %.1f ms longest control round trip during a lookup, reference %.0f ms "
              "longest lookup)" % (max(during) / longest_lookup, max(during) * 1000, longest_lookup * 1000))
    else:
        print("lookup_stall: not measured (no round trip overlapped a lookup)")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
    if os.environ.get(NAMESPACE_MARK) != "1":
        if os.geteuid() != 0:
            print("lookup_stall: not measured (needs root, for a private mount namespace and a DNS server on "
                  "port 53)")
            return 0
        env = dict(os.environ, **{NAMESPACE_MARK: "1"})
        return subprocess.call(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:], env=env)
    conf = os.path.join(tempfile.mkdtemp(prefix="lookup-stall-ns-"), "resolv.conf")
    with open(conf, "w") as f:
        # One attempt that waits long enough for the late answer.
        f.write("nameserver %s\noptions timeout:%d attempts:1\n" % (DNS_ADDRESS, int(delay) + 20))
    subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
    run(binary, delay)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Start-up never waits for the content server: Merrowdeck in console mode with three player
instances, against a server that accepts connections and never says a word. The control port
answers (INIT, with all three instances) while every instance still has its login or "gettime"
in flight, long before any of them could have timed out. (How soon it answers is a speed
figure: bench/instance_start.py.) Two instances log in with a login and password,
the third signs with a stored token.

Usage: instance_start_e2e.py MERROWDECK_BINARY
"""
import json
import os
import socket
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mdservice import Peer, Service, frame  # noqa: E402
from waiting import wait_for  # noqa: E402

TOKEN = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF"
# The logins' own time-out: a start that waited for the server would answer only after it.
LOGIN_TIMEOUT_S = 30.0


class SilentServer:
    """Accepts every connection and keeps it open without reading or writing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.stopped = True
        self.sock.close()
        for conn in self.held:
            conn.close()


def configs_db(path, rows):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    with db:
        db.execute("CREATE TABLE IF NOT EXISTS configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name))")
        db.executemany("INSERT OR REPLACE INTO configs VALUES(?, ?, ?)", rows)
    db.close()


def seed(service):
    data = os.path.join(service.programdata, "Tarnholt", "Merrowdeck")
    items = []
    for n in (1, 2, 3):
        path = os.path.join(data, str(n))
        items.append({"id": str(n), "data_path": path})
        if n < 3:
            # A plain password (no cipher named): the instance logs in at start.
            rows = [("account", "login", "demo%d" % n), ("account", "password", "pw%d" % n)]
        else:
            rows = [("auth", "identity", "loc-%d" % n), ("auth", "token", TOKEN)]
        configs_db(os.path.join(path, "configs.db"), rows)
    configs_db(os.path.join(data, "main_cfg.db"),
               [("instance", "instances", json.dumps({"items": items})), ("instance", "current", "1")])
    return data


def time_to_init(service, started):
    """Seconds from `started` until a control client holds an INIT listing three instances."""
    def connected():
        try:
            return Peer(service.port)
        except OSError:
            if not service.alive():
                raise AssertionError("service exited with %s" % service.proc.returncode)
            return None
    peer = wait_for(connected, "the control port to answer")
    message = peer.message()
    elapsed = time.monotonic() - started
    assert message is not None, "no INIT"
    init = json.loads(message)
    assert init["cmd"] == "INIT", init
    ids = sorted(item["id"] for item in init["instances"])
    assert ids == ["1", "2", "3"], init
    peer.send(frame({"cmd": "INIT", "client": "monitor"}))
    peer.close()
    return elapsed


def main():
    binary = sys.argv[1]
    server = SilentServer()
    service = Service(binary, ini_extra="hostname=127.0.0.1:%d\nbase_uri=/api/\n" % server.port)
    try:
        data = seed(service)
        started = time.monotonic()
        service.start(wait_listening=False)
        elapsed = time_to_init(service, started)
        print("INIT after %.3f s with a silent server" % elapsed)
        assert elapsed < LOGIN_TIMEOUT_S, "INIT only after %.3f s: the start waited for the server" % elapsed
        # Each instance really is waiting for the server: its requests are connected and unanswered.
        wait_for(lambda: len(server.held) >= 3, lambda: "3 connections to the server, got %d" % len(server.held))
        assert service.alive()
        for n in (1, 2, 3):
            logs = os.path.join(data, str(n), "logs")
            text = "".join(open(os.path.join(logs, f), errors="replace").read()
                           for f in os.listdir(logs) if f.startswith("player_"))
            assert "Merrowdeck instance started." in text, "instance %d: %s" % (n, text[-2000:])
        code = service.stop()
        assert code == 0, "exit code %s" % code
    finally:
        service.cleanup()
        server.close()
    print("OK")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How soon the control port answers after a start, when the content server never answers.

Merrowdeck in console mode with three player instances (two log in with a password, one signs
with a stored token), started against a server that accepts connections and never says a word,
and, as the reference in the same run, against a port where nobody listens (every request fails
at once). The time from the start to an INIT that lists all three instances is measured for
both, best of ROUNDS alternating runs. A start that waited for the silent server would show a
ratio far above 1.

Prints:
    instance_start_init_with_silent_server: ratio (ours X ms, reference Y ms)

Usage: instance_start.py MERROWDECK_BINARY
"""
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "player"))
from instance_start_e2e import SilentServer, seed, time_to_init  # noqa: E402
from mdservice import Service  # noqa: E402

ROUNDS = 5


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def one_start(binary, port):
    service = Service(binary, ini_extra="hostname=127.0.0.1:%d\nbase_uri=/api/\n" % port)
    try:
        seed(service)
        started = time.monotonic()
        service.start(wait_listening=False)
        elapsed = time_to_init(service, started)
        service.stop()
        return elapsed
    finally:
        service.cleanup()


def main():
    binary = sys.argv[1]
    server = SilentServer()
    ours, reference = [], []
    try:
        for _ in range(ROUNDS):
            ours.append(one_start(binary, server.port))
            reference.append(one_start(binary, closed_port()))
    finally:
        server.close()
    best_ours, best_reference = min(ours), min(reference)
    print("instance_start_init_with_silent_server: %.2f (ours %.1f ms, reference %.1f ms)"
          % (best_ours / best_reference, best_ours * 1000, best_reference * 1000))


if __name__ == "__main__":
    main()
